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

bool TaskSet::spawn(std::function<void(std::stop_token)> fn) { return start(std::move(fn), false); }

bool TaskSet::run(std::function<void(std::stop_token)> fn) {
  {
    std::lock_guard lk(mu_);
    if (stopping_) return false;
    if (waiting_ > jobs_.size()) {
      jobs_.push_back(std::move(fn));
      jobReady_.notify_one();
      return true;
    }
  }
  return start(std::move(fn), true);
}

void TaskSet::keepSpare(size_t n) {
  std::lock_guard lk(mu_);
  spare_ = n;
}

bool TaskSet::start(std::function<void(std::stop_token)> fn, bool reusable) {
  std::list<Task> finished;
  std::unique_lock lk(mu_);
  if (stopping_) return false;
  reapLocked();
  finished.swap(reaped_);
  tasks_.emplace_back();
  auto self = std::prev(tasks_.end());
  try {
    self->thread = std::jthread([this, self, reusable, fn = std::move(fn)](std::stop_token st) mutable {
      for (;;) {
        fn(st);
        fn = nullptr;
        std::unique_lock done(mu_);
        // A job queued for a waiting thread is taken by whichever thread
        // looks first; after stop() the queue is still drained, so no job
        // given to run() is dropped.
        if (jobs_.empty()) {
          if (!reusable || stopping_ || waiting_ >= spare_) {
            self->done = true;
            return;
          }
          waiting_++;
          bool got = jobReady_.wait(done, st, [this] { return !jobs_.empty(); });
          waiting_--;
          if (!got) {
            self->done = true;
            return;
          }
        }
        fn = std::move(jobs_.front());
        jobs_.pop_front();
      }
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

size_t TaskSet::waiting() const {
  std::lock_guard lk(mu_);
  return waiting_;
}

}  // namespace lumvane
