// Copies of the daemon's state for its components: each takes mu, copies
// and returns, so no other component ever takes the daemon's lock.
#include "base/time_util.h"
#include "daemon/daemon.h"
#include "daemon/remote/remote.h"

namespace lumvane {

// Reads live fields of the pane, so mu must be held. The view is filled by position: the order
// here has to match PaneView's.
PaneView Daemon::paneViewLocked(const Pane& p) {
  return PaneView{p.ID,         paneTitleLocked(p), p.Cwd, p.live.agent, p.live.transcript, p.live.attention,
                  p.live.working, p.live.stopped};
}

TabView Daemon::tabViewLocked(const Tab& t) {
  return TabView{t.ID, t.Background, t.Settled, t.SnoozedUntil, paneViewLocked(t.pane)};
}

// The whole tree is copied under one hold of mu, so the active ids and the streams belong to the
// same moment.
LayoutSnapshot Daemon::layoutSnapshot() {
  std::lock_guard lk(mu);
  LayoutSnapshot snap;
  snap.activeStream = model.ActiveStream;
  snap.activeTab = model.ActiveTab;
  for (const auto& s : model.Streams) {
    StreamView sv{s.ID, s.Name, {}};
    for (const auto& t : s.Tabs) sv.tabs.push_back(tabViewLocked(t));
    snap.streams.push_back(std::move(sv));
  }
  return snap;
}

std::optional<PlacedTab> Daemon::placedTab(int64_t id) {
  std::lock_guard lk(mu);
  auto loc = model.locate(id);
  if (!loc) return std::nullopt;
  return PlacedTab{loc.stream->Name, tabViewLocked(*loc.tab)};
}

std::map<long, int64_t> Daemon::paneShells() {
  std::lock_guard lk(mu);
  std::map<long, int64_t> out;
  // Entries with a null terminal are passed over, as they have no process id to serve as key.
  for (const auto& [pane, t] : terms)
    if (t) out[static_cast<long>(t->Pid())] = pane;
  return out;
}

std::vector<PaneView> Daemon::agentPanes() {
  std::lock_guard lk(mu);
  std::vector<PaneView> out;
  for (Pane* p : model.panes())
    if (!p->live.agent.empty() && !p->live.transcript.empty()) out.push_back(paneViewLocked(*p));
  return out;
}

// Unlike agentPanes, this does not ask for an agent or a transcript: a located pane is returned
// even when both are empty.
std::optional<PaneView> Daemon::agentPane(int64_t id) {
  std::lock_guard lk(mu);
  auto loc = model.locate(id);
  if (!loc) return std::nullopt;
  return paneViewLocked(loc.tab->pane);
}

// False when the pane is not found; otherwise the answer is whatever setWorking returns.
bool Daemon::setPaneWorking(int64_t pane, bool working) {
  std::lock_guard lk(mu);
  auto loc = model.locate(pane);
  return loc && loc.tab->setWorking(working, nowMillis());
}

void Daemon::agentStopped(int64_t pane) {
  {
    std::lock_guard lk(mu);
    if (auto loc = model.locate(pane)) {
      loc.tab->pane.live.stopped = true;
      // For "claude" the working flag stays as it was; with any other name, the empty one
      // included, stopping clears it as well.
      if (loc.tab->pane.live.agent != "claude") loc.tab->pane.live.working = false;
    }
  }
  // Called after the block above has released mu, and even when the pane was not found.
  if (remote) remote->chatStopped(pane);
}

}  // namespace lumvane
