// Layout requests from phones: a small set of operations of their own, with
// answer sentences meant for the phone's user, each reaching the daemon
// through the same operations the command line uses.
#include "base/strings.h"
#include "daemon/remote/remote.h"
#include "daemon/requests.h"

namespace lumvane {

using nlohmann::json;

namespace {

const char* kTabGone = "That tab is gone.";

Result<Answer> tabResult(Daemon& d, const Req& r, Daemon::TabChange what) {
  int64_t tab = r.num("tab").first;
  int64_t until = what == Daemon::TabChange::Snooze ? r.num("until").first : 0;
  if (!d.changeTab(tab, what, r.flag("on", true), until)) return errorf(kTabGone);
  return Answer{json{{"tab", tab}}};
}

Result<Answer> mode(Daemon&, Conn&, const Req&) { return errorf("Switch modes with Shift-Tab on this server."); }
Result<Answer> settle(Daemon& d, Conn&, const Req& r) { return tabResult(d, r, Daemon::TabChange::Settle); }
Result<Answer> snooze(Daemon& d, Conn&, const Req& r) { return tabResult(d, r, Daemon::TabChange::Snooze); }
Result<Answer> background(Daemon& d, Conn&, const Req& r) { return tabResult(d, r, Daemon::TabChange::Background); }
Result<Answer> markUnread(Daemon& d, Conn&, const Req& r) { return tabResult(d, r, Daemon::TabChange::MarkUnread); }

Result<Answer> closeTab(Daemon& d, Conn&, const Req& r) {
  if (!d.closeTab(r.num("tab").first)) return errorf(kTabGone);
  return Answer{json::object()};
}

Result<Answer> closePane(Daemon& d, Conn&, const Req& r) {
  if (!d.closeTab(r.num("pane").first)) return errorf(kTabGone);
  return Answer{json::object()};
}

Result<Answer> opened(const Result<Daemon::NewTabIDs>& made) {
  if (!made) return Error{made.error()};
  return Answer{json{{"stream", made->stream}, {"tab", made->tab}, {"pane", made->pane}}};
}

Result<Answer> newTab(Daemon& d, Conn&, const Req& r) {
  if (!r.str("url").empty()) return errorf("Web tabs need the Mac app: this server has no browser.");
  // The phone always names the stream: an empty name finds only a stream
  // whose name is empty.
  auto stream = d.streamID(r.str("stream"));
  if (!stream) return errorf("That stream is gone.");
  return opened(d.newTab(*stream, r.str("title"), r.str("cwd"), "", r.str("run")));
}

Result<Answer> newStream(Daemon& d, Conn&, const Req& r) {
  std::string name = trimSpace(r.str("name"));
  if (name.empty()) return errorf("A stream needs a name.");
  // A tab that fails to start leaves the new stream without tabs.
  return opened(d.newTab(d.newStream(name), "", "", "", ""));
}

Result<Answer> startAgent(Daemon& d, Conn&, const Req& r) {
  int64_t pane = r.num("pane").first;
  std::string agent = r.str("agent");
  if (agent != "claude" && agent != "codex" && agent != "omp" && agent != "agy") return errorf("Unknown agent " + agent);
  if (!d.term(pane)) return errorf("That terminal is gone.");
  // Answered at once; the command is typed after any typing queued before.
  d.queueTyping([&d, pane, agent] { (void)d.sendText(pane, agent, true, true); });
  return Answer{json{{"pane", pane}}};
}

// Each runs on a task of the phone link's layout requests, never on the
// relay's read loop.
const Request kPhoneLayout[] = {
    {"mode", mode},
    {"settle", settle},
    {"snooze", snooze},
    {"background", background},
    {"mark-unread", markUnread},
    {"close-tab", closeTab},
    {"close-pane", closePane},
    {"new-tab", newTab},
    {"new-stream", newStream},
    {"start-agent", startAgent},
};

}  // namespace

json Remote::layout(const Req& r) {
  const Request* op = findRequest(kPhoneLayout, r.str("op"));
  if (!op) return json{{"error", "Not available on this server."}};
  Conn none;  // a phone's request comes on no control connection
  return std::get<json>(answerOf(op->run(d, none, r)));
}

}  // namespace lumvane
