// What the handlers of phone messages hand on to tasks of their own.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>

namespace lumvane {

// Runs the slower work of phone messages (layout requests, usage reports)
// off the relay link's read task: at most `running` jobs at once, each on a
// task started by spawn, the others waiting in order, at most `queued` of
// them. A phone cannot make it start threads without limit.
class PhoneJobs {
 public:
  // Starts fn on a new task; false when none can start (the daemon stops).
  using Spawn = std::function<bool(std::function<void()>)>;
  PhoneJobs(size_t running, size_t queued) : limit_(running), queued_(queued) {}
  PhoneJobs(const PhoneJobs&) = delete;
  PhoneJobs& operator=(const PhoneJobs&) = delete;

  // False when the job was refused: too many wait, or no task can start.
  bool submit(const Spawn& spawn, std::function<void()> job);

 private:
  void work(std::function<void()> job);

  size_t limit_, queued_;
  std::mutex mu_;  // a leaf
  std::deque<std::function<void()>> waiting_;
  size_t running_ = 0;
};

}  // namespace lumvane
