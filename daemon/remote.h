// The daemon's view of the phone link and of the history keeper: the calls
// the core makes into them. Until a phone can be paired the daemon runs with
// a link that has no phone (nobody can answer, nothing is sent) and without
// a history keeper (nothing is archived).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/result.h"
#include "chat/follower.h"

namespace lumvane {

class Remote {
 public:
  virtual ~Remote() = default;
  virtual void start() {}
  virtual void stop() {}
  virtual void tick() {}
  virtual void broadcastState() {}
  virtual void paneGone(int64_t pane) {}
  virtual void agentChanged(int64_t pane, const std::string& agent, const std::string& transcript) {}
  virtual void agentStopped(int64_t pane) {}
  virtual void shellCommand(int64_t pane, bool started, const std::string& command, int64_t exitCode) {}
  virtual bool canAnswer() { return false; }
  virtual void approvalsChanged() {}
  virtual void wake(int64_t pane, const std::string& text) {}
  // The pane's chat follower (none without an agent and a transcript),
  // made on first use and kept while the transcript stays the same.
  virtual std::shared_ptr<chat::Follower> follower(int64_t id) { return nullptr; }
  // Passes a Claude Code pane's title-based working state to its follower.
  virtual void feedTitle(int64_t pane, chat::Follower& f) {}
};

class Daemon;
// The phone link for a daemon. No phone can be paired yet, so it never fails.
Result<std::unique_ptr<Remote>> newRemote(Daemon& d);

}  // namespace lumvane
