#include "base/tasks.h"

#include <system_error>

namespace lumvane {

TaskSet::~TaskSet() {
  stop();
  join();
}

void TaskSet::reapLocked() {
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    auto next = std::next(it);
    if (it->done) reaped_.splice(reaped_.end(), tasks_, it);
    it = next;
  }
}

bool TaskSet::spawn(std::function<void(std::stop_token)> fn) {
  std::list<Task> finished;
  std::unique_lock lk(mu_);
  if (stopping_) return false;
  reapLocked();
  finished.swap(reaped_);
  tasks_.emplace_back();
  auto self = std::prev(tasks_.end());
  try {
    self->thread = std::jthread([this, self, fn = std::move(fn)](std::stop_token st) {
      fn(st);
      std::lock_guard done(mu_);
      self->done = true;
    });
  } catch (const std::system_error&) {
    tasks_.erase(self);
    return false;
  }
  lk.unlock();
  // The finished threads have returned or are about to: joining is quick,
  // and done outside the lock they take last.
  finished.clear();
  return true;
}

void TaskSet::stop() {
  std::lock_guard lk(mu_);
  stopping_ = true;
  for (auto& t : tasks_) t.thread.request_stop();
}

bool TaskSet::stopping() const {
  std::lock_guard lk(mu_);
  return stopping_;
}

void TaskSet::join() {
  for (;;) {
    std::list<Task> all;
    {
      std::lock_guard lk(mu_);
      all.splice(all.end(), reaped_);
      all.splice(all.end(), tasks_);
    }
    if (all.empty()) return;
    // Spliced entries stay where they were: a task still running sets its
    // done mark in `all`, which outlives the joins.
    for (auto& t : all)
      if (t.thread.joinable()) t.thread.join();
  }
}

size_t TaskSet::running() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& t : tasks_)
    if (!t.done) n++;
  return n;
}

}  // namespace lumvane
