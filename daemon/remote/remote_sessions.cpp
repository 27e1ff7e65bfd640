// Phone sessions: the table of verified sessions, whether a phone could
// answer a request, and the two pictures every session gets first and
// again after each change: the layout state and the pending approvals.
#include "base/log.h"
#include "base/terminal_text.h"
#include "base/time_util.h"
#include "daemon/approvals.h"
#include "daemon/daemon.h"
#include "daemon/remote/remote.h"

namespace lumvane {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Optional keys are written only when they hold something, and working is looked at only for a
// pane with an agent. ports is null when the port map has no entry for the pane.
json paneJSON(const PaneView& p, const std::vector<int>* ports) {
  json v;
  v["id"] = p.id;
  v["kind"] = "terminal";
  v["title"] = p.title;
  if (!p.cwd.empty()) v["cwd"] = p.cwd;
  if (p.attention) v["attention"] = json{{"kind", p.attention->Kind}, {"text", p.attention->Text}};
  if (!p.agent.empty()) {
    v["agent"] = p.agent;
    if (p.working) v["working"] = true;
  }
  if (ports && !ports->empty()) v["ports"] = *ports;
  return v;
}

}  // namespace

// Open sessions are tried first, so a connected device needs no push registration. Any role other
// than "view" counts as full, the empty one included.
bool Remote::canAnswer() {
  std::lock_guard lk(mu);
  for (const auto& [conn, c] : sessions)
    if (c.Role != "view") return true;
  if (!id.Clients) return false;
  for (const auto& [cid, push] : id.Push) {
    if (push.ID.empty()) continue;
    for (const auto& c : *id.Clients)
      if (c.CID == cid && !c.Pending && c.Role != "view") return true;
  }
  return false;
}

// A null c ends the session. mu is released before the sends and updatePolling, which may join the
// polling task; that task takes mu itself, so joining it under the lock would hang.
void Remote::onSession(int64_t conn, const PairedClient* c) {
  {
    std::lock_guard lk(mu);
    if (c) {
      sessions[conn] = *c;
      id.Seen[c->CID] = nowMillis();
    } else {
      sessions.erase(conn);
      subs.erase(conn);
    }
  }
  if (!c) {
    outbox->forget(conn);
    updatePolling();
    return;
  }
  logLine("device " + stripControls(c->Name) + " connected");
  send(conn, stateMessage(c->Role));
  ordered_json a;
  a["items"] = d.approvals->itemsJSON();
  a["t"] = "approvals";
  send(conn, a);
  updatePolling();
}

// Working directories are refreshed before the snapshot is taken, so the panes in it carry current
// ones.
json Remote::stateMessage(const std::string& role) {
  d.refreshCwds();
  PortMap portMap = portTable.ports();
  LayoutSnapshot snap = d.layoutSnapshot();
  json streams = json::array();
  for (const auto& s : snap.streams) {
    json tabs = json::array();
    for (const auto& t : s.tabs) {
      const std::vector<int>* pp = nullptr;
      if (auto it = portMap.find(t.pane.id); it != portMap.end()) pp = &it->second;
      json tab;
      tab["id"] = t.id;
      // A tab has one pane here, sent as a list of one whose id is also the focused one.
      tab["panes"] = json::array({paneJSON(t.pane, pp)});
      tab["focused"] = t.pane.id;
      if (t.background) tab["background"] = true;
      if (t.settled) tab["settled"] = true;
      if (t.snoozedUntil != 0) tab["snoozedUntil"] = t.snoozedUntil;
      tabs.push_back(std::move(tab));
    }
    streams.push_back(json{{"id", s.id}, {"name", s.name}, {"tabs", std::move(tabs)}});
  }
  std::string active = snap.activeStream;
  // With no active stream set, the first one is named: streams [s1] and "" give "s1". With no
  // streams it stays "".
  if (active.empty() && !snap.streams.empty()) active = snap.streams.front().id;
  json msg;
  msg["t"] = "state";
  msg["host"] = hostName();
  msg["streams"] = std::move(streams);
  msg["active"] = json{{"stream", active}, {"tab", snap.activeTab != 0 ? json(snap.activeTab) : json(nullptr)}};
  msg["features"] = json::array({"server"});
  if (role == "view") msg["role"] = "view";
  return msg;
}

// Works on a copy of the table because stateMessage and send run without mu. The message is built
// per session since it depends on the role.
void Remote::broadcastState() {
  std::map<int64_t, PairedClient> copy;
  {
    std::lock_guard lk(mu);
    copy = sessions;
  }
  for (const auto& [conn, c] : copy) send(conn, stateMessage(c.Role));
}

void Remote::approvalsChanged() {
  ordered_json a;
  a["items"] = d.approvals->itemsJSON();
  a["t"] = "approvals";
  send(-1, a);
}

}  // namespace lumvane
