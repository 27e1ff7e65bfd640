#include "daemon/remote.h"

#include <map>
#include <mutex>
#include <set>

#include "base/time_util.h"
#include "daemon/daemon.h"

namespace lumvane {

namespace {

// The phone link of a host that has no phone to talk to: nobody can answer
// and nothing is sent, but it keeps the panes' chat followers, so `read`
// and `wait` see the agents' turns and working states.
class LocalRemote : public Remote {
 public:
  explicit LocalRemote(Daemon& d) : d_(d) {}

  void tick() override {
    // Agents other than Claude Code learn their working state from their
    // transcripts; Claude Code's comes from its terminal title.
    std::vector<int64_t> panes;
    {
      std::lock_guard lk(d_.mu);
      for (Pane* p : d_.model.panes())
        if (!p->agent.empty() && p->agent != "claude" && !p->transcript.empty()) panes.push_back(p->ID);
    }
    bool changed = false;
    for (int64_t id : panes) {
      auto f = follower(id);
      if (!f) continue;
      f->Update();
      bool working = f->Working();
      std::lock_guard lk(d_.mu);
      if (auto loc = d_.model.locate(id)) changed |= loc.tab->setWorking(working, nowMillis());
    }
    if (changed) d_.touch();
  }

  void paneGone(int64_t pane) override {
    std::lock_guard lk(mu_);
    followers_.erase(pane);
    seenWorking_.erase(pane);
  }

  void agentChanged(int64_t pane, const std::string& agent, const std::string& transcript) override {
    std::lock_guard lk(mu_);
    auto it = followers_.find(pane);
    if (it != followers_.end() && (agent.empty() || it->second->Path() != transcript)) followers_.erase(it);
  }

  void agentStopped(int64_t pane) override {
    std::shared_ptr<chat::Follower> f;
    {
      std::lock_guard lk(mu_);
      if (auto it = followers_.find(pane); it != followers_.end()) f = it->second;
    }
    if (f) f->Stopped();
    std::lock_guard lk(d_.mu);
    if (auto loc = d_.model.locate(pane)) {
      loc.tab->pane.stopped = true;
      if (loc.tab->pane.agent != "claude") loc.tab->pane.working = false;
    }
  }

  std::shared_ptr<chat::Follower> follower(int64_t id) override {
    int64_t pane;
    std::string agent, transcript;
    bool stopped;
    {
      std::lock_guard lk(d_.mu);
      auto loc = d_.model.locate(id);
      if (!loc || loc.tab->pane.agent.empty() || loc.tab->pane.transcript.empty()) return nullptr;
      pane = loc.tab->pane.ID;
      agent = loc.tab->pane.agent;
      transcript = loc.tab->pane.transcript;
      stopped = loc.tab->pane.stopped;
    }
    std::lock_guard lk(mu_);
    auto& f = followers_[pane];
    if (!f || f->Path() != transcript) {
      f = std::make_shared<chat::Follower>(pane, transcript, agent);
      if (stopped) f->StoppedBefore();
    }
    return f;
  }

  void feedTitle(int64_t pane, chat::Follower& f) override {
    if (f.Agent() != "claude") return;
    bool working;
    {
      std::lock_guard lk(d_.mu);
      auto loc = d_.model.locate(pane);
      if (!loc) return;
      working = loc.tab->pane.working;
    }
    {
      std::lock_guard lk(mu_);
      if (working) seenWorking_.insert(pane);
      if (!seenWorking_.count(pane)) return;
    }
    f.TitleWorking(working);
  }

 private:
  Daemon& d_;
  std::mutex mu_;  // never held together with the daemon's lock
  std::map<int64_t, std::shared_ptr<chat::Follower>> followers_;
  std::set<int64_t> seenWorking_;
};

}  // namespace

Result<std::unique_ptr<Remote>> newRemote(Daemon& d) { return std::unique_ptr<Remote>(new LocalRemote(d)); }

}  // namespace lumvane
