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

// serveFrom has already turned any error into an answer, so this result always holds a value. An
// op of "x" gives "unknown layout op x".
Result<Answer> layout(Daemon& d, Conn& c, const Req& r) {
  return serveFrom(layoutRequests(), r.str("op"), d, c, r, "unknown layout op ");
}

// d.attach works on the connection itself, so there is no JSON value to return.
Result<Answer> attach(Daemon& d, Conn& c, const Req& r) {
  d.attach(c, r);
  return Answer{Answered{}};
}

// The name is looked up here first because serveFrom can only put it at the end of its text, with
// no list of operations after it. By the second lookup it is known, so the empty text goes unused.
Result<Answer> schedule(Daemon& d, Conn& c, const Req& r) {
  std::string op = r.str("op");
  if (!findRequest(scheduleRequests(), op)) return errorf("unknown schedule op " + op + " (add, ls, rm, run)");
  return serveFrom(scheduleRequests(), op, d, c, r, "");
}

const Request kDaemonRequests[] = {
    {"ping", ping},
    {"stop", stop},
    {"attach", attach, Serving::Holds},
    {"layout", layout, Serving::Quick, layoutRequests},
    {"schedule", schedule, Serving::Quick, scheduleRequests},
};

// The first match wins: a name repeated in a later table would not be reached.
const Request* commandRow(const std::string& cmd) {
  for (RequestTable table : {daemonRequests(), agentRequests(), phoneRequests()})
    if (const Request* row = findRequest(table, cmd)) return row;
  return nullptr;
}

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

// An event decides before "cmd" is looked at. For "schedule" the row of its operation counts, and
// an unknown operation falls back to the row of "schedule" itself.
Serving servingOf(const Req& r) {
  if (!r.str("event").empty()) return Serving::Holds;
  const Request* row = commandRow(r.str("cmd"));
  if (!row) return Serving::Quick;
  if (row->ops)
    if (const Request* op = findRequest(row->ops(), r.str("op"))) return op->serving;
  return row->serving;
}

Answer Daemon::command(Conn& c, const Req& r) {
  std::string cmd = r.str("cmd");
  if (const Request* row = commandRow(cmd)) return answerOf(row->run(*this, c, r));
  return answerOf(errorf("unknown command " + cmd));
}

// The process is taken from the connection, not from anything the request says. The lock covers
// only the copying of shell pids, so the search in paneOfProcess runs on that copy without holding
// up the daemon.
PeerPane Daemon::fromInside(int fd) {
  pid_t pid = peerPid(fd);
  std::map<pid_t, int64_t> shells;
  {
    Lock lk(*this);
    for (const auto& [id, t] : terms) shells[t->Pid()] = id;
  }
  return paneOfProcess(pid, shells);
}

}  // namespace lumvane
