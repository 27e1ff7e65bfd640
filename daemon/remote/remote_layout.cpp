// Layout requests from phones: a small set of operations of their own, with
// answer sentences meant for the phone's user, each reaching the daemon
// through the same operations the command line uses.
#include "base/strings.h"
#include "daemon/daemon.h"
#include "daemon/remote/remote.h"

namespace lumvane {

using nlohmann::json;

namespace {

using Op = json (*)(Daemon& d, const Req& r);

const char* kTabGone = "That tab is gone.";

json tabResult(Daemon& d, const Req& r, Daemon::TabChange what) {
  int64_t tab = r.num("tab").first;
  int64_t until = what == Daemon::TabChange::Snooze ? r.num("until").first : 0;
  if (!d.changeTab(tab, what, r.flag("on", true), until)) return json{{"error", kTabGone}};
  return json{{"tab", tab}};
}

json mode(Daemon&, const Req&) { return json{{"error", "Switch modes with Shift-Tab on this server."}}; }
json settle(Daemon& d, const Req& r) { return tabResult(d, r, Daemon::TabChange::Settle); }
json snooze(Daemon& d, const Req& r) { return tabResult(d, r, Daemon::TabChange::Snooze); }
json background(Daemon& d, const Req& r) { return tabResult(d, r, Daemon::TabChange::Background); }
json markUnread(Daemon& d, const Req& r) { return tabResult(d, r, Daemon::TabChange::MarkUnread); }

json closeTab(Daemon& d, const Req& r) {
  if (!d.closeTab(r.num("tab").first)) return json{{"error", kTabGone}};
  return json::object();
}

json closePane(Daemon& d, const Req& r) {
  if (!d.closeTab(r.num("pane").first)) return json{{"error", kTabGone}};
  return json::object();
}

json opened(const Result<Daemon::NewTabIDs>& made) {
  if (!made) return json{{"error", made.error()}};
  return json{{"stream", made->stream}, {"tab", made->tab}, {"pane", made->pane}};
}

json newTab(Daemon& d, const Req& r) {
  if (!r.str("url").empty()) return json{{"error", "Web tabs need the Mac app: this server has no browser."}};
  // The phone always names the stream: an empty name finds only a stream
  // whose name is empty.
  auto stream = d.streamID(r.str("stream"));
  if (!stream) return json{{"error", "That stream is gone."}};
  return opened(d.newTab(*stream, r.str("title"), r.str("cwd"), "", r.str("run")));
}

json newStream(Daemon& d, const Req& r) {
  std::string name = trimSpace(r.str("name"));
  if (name.empty()) return json{{"error", "A stream needs a name."}};
  // A tab that fails to start leaves the new stream without tabs.
  return opened(d.newTab(d.newStream(name), "", "", "", ""));
}

json startAgent(Daemon& d, const Req& r) {
  int64_t pane = r.num("pane").first;
  std::string agent = r.str("agent");
  if (agent != "claude" && agent != "codex" && agent != "omp" && agent != "agy")
    return json{{"error", "Unknown agent " + agent}};
  if (!d.term(pane)) return json{{"error", "That terminal is gone."}};
  // Answered at once; the command is typed after any typing queued before.
  d.queueTyping([&d, pane, agent] { (void)d.sendText(pane, agent, true, true); });
  return json{{"pane", pane}};
}

const struct {
  std::string_view op;
  Op run;
} kOps[] = {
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
  std::string op = r.str("op");
  for (const auto& o : kOps)
    if (o.op == op) return o.run(d, r);
  return json{{"error", "Not available on this server."}};
}

}  // namespace lumvane
