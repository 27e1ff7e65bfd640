/*
 * Moves the staged layout from mu's side to the writer's: flush takes it under both locks, then
 * writes with only writeMu_ held.
 */
#include "daemon/state_saver.h"

#include <utility>

namespace lumvane {

void StateSaver::stageLocked(std::string state) {
  staged_ = std::move(state);
  pending_ = true;
}

void StateSaver::unlock(std::unique_lock<std::mutex>& lk) {
  // pending_ belongs to mu, so it is copied before the lock goes.
  bool pending = pending_;
  lk.unlock();
  if (pending) flush();
}

void StateSaver::flush() {
  std::lock_guard writing(writeMu_);
  std::string data;
  bool staged;
  {
    std::lock_guard lk(mu_);
    staged = std::exchange(pending_, false);
    if (staged) data.swap(staged_);
  }
  if (staged)
    (void)file_.write(joinPath(dir_, "state.json"), std::move(data));
  else
    (void)file_.retry();
}

}  // namespace lumvane
