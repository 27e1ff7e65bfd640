// The daemon's own requests, and the dispatch through every table.
#include "daemon/requests.h"

#include <unistd.h>

namespace lumvane {

using nlohmann::json;

namespace {

Result<Answer> ping(Daemon& d, Conn&, const Req&) {
  return Answer{json{{"bin", d.bin}, {"ok", true}, {"pid", static_cast<int64_t>(getpid())}}};
}

Result<Answer> stop(Daemon& d, Conn&, const Req&) {
  d.requestStop();
  return Answer{json{{"ok", true}}};
}

Result<Answer> layout(Daemon& d, Conn& c, const Req& r) {
  return serveFrom(layoutRequests(), r.str("op"), d, c, r, "unknown layout op ");
}

Result<Answer> schedule(Daemon& d, Conn& c, const Req& r) {
  std::string op = r.str("op");
  if (!findRequest(scheduleRequests(), op)) return errorf("unknown schedule op " + op + " (add, ls, rm, run)");
  return serveFrom(scheduleRequests(), op, d, c, r, "");
}

const Request kDaemonRequests[] = {
    {"ping", ping},
    {"stop", stop},
    {"layout", layout},
    {"schedule", schedule},
};

}  // namespace

RequestTable daemonRequests() { return kDaemonRequests; }

const Request* findRequest(RequestTable table, std::string_view name) {
  for (const auto& r : table)
    if (r.name == name) return &r;
  return nullptr;
}

Answer answerOf(Result<Answer> result) {
  if (!result) return json{{"error", result.error()}};
  return std::move(result).value();
}

Answer serveFrom(RequestTable table, std::string_view name, Daemon& d, Conn& c, const Req& r,
                 const std::string& unknown) {
  const Request* req = findRequest(table, name);
  if (!req) return answerOf(errorf(unknown + std::string(name)));
  return answerOf(req->run(d, c, r));
}

Answer Daemon::command(Conn& c, const Req& r) {
  std::string cmd = r.str("cmd");
  for (RequestTable table : {daemonRequests(), agentRequests(), phoneRequests()})
    if (findRequest(table, cmd)) return serveFrom(table, cmd, *this, c, r, "");
  return answerOf(errorf("unknown command " + cmd));
}

}  // namespace lumvane
