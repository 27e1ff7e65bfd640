// The layout's saver: the daemon encodes its layout under its lock, and the
// file is written once the lock is let go, so the disk is never written
// under mu.
#pragma once

#include <mutex>
#include <string>

#include "base/files.h"

namespace lumvane {

// Writes go one at a time and each takes the newest layout staged, so an
// older one never lands after a newer one. A write that fails (a full disk)
// is tried again by the next flush, which the main loop's tick makes, until
// one lands: the layout in memory stays the one that counts meanwhile.
class StateSaver {
 public:
  // mu is the daemon's lock; the file is "state.json" in dir, read when
  // written (the daemon's folder is set once, before anything saves).
  StateSaver(std::mutex& mu, const std::string& dir) : mu_(mu), dir_(dir) {}
  StateSaver(const StateSaver&) = delete;
  StateSaver& operator=(const StateSaver&) = delete;

  // Under mu: the layout to write next, in place of one still waiting.
  void stageLocked(std::string state);
  // Lets go of mu (held by lk), then writes what was staged while it was
  // held.
  void unlock(std::unique_lock<std::mutex>& lk);
  // Writes the newest staged layout, or else the one whose write failed.
  // Takes the writer's lock, then mu briefly: never called with mu held.
  void flush();

 private:
  std::mutex& mu_;
  const std::string& dir_;
  std::mutex writeMu_;      // taken before mu, never under it
  std::string staged_;      // under mu
  bool pending_ = false;    // under mu
  SavedFile file_{"save"};  // under writeMu_
};

}  // namespace lumvane
