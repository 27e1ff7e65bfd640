// Owned tasks: threads that belong to a record and end before it does.
#pragma once

#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <stop_token>
#include <thread>

namespace lumvane {

// A set of tasks, each on a std::jthread of its own. stop() asks every task
// to stop through its stop token (a task that blocks elsewhere is woken by
// its owner, for example by shutting its socket); join() waits for all of
// them. Finished tasks are reaped as new ones start, so a long-lived set
// holds only the running ones. The destructor stops and joins.
class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet();

  // Starts fn on a new thread with its stop token. After stop() nothing is
  // started and false is returned; also false when no thread can be made.
  bool spawn(std::function<void(std::stop_token)> fn);
  // Requests every running task to stop, and refuses new ones.
  void stop();
  bool stopping() const;
  // Waits for every task, those that started meanwhile included. Never
  // called from one of the set's own tasks.
  void join();
  // The tasks that have not finished yet.
  size_t running() const;

 private:
  struct Task {
    std::jthread thread;
    bool done = false;
  };
  void reapLocked();

  mutable std::mutex mu_;
  std::list<Task> tasks_;
  std::list<Task> reaped_;  // finished, joined outside mu_
  bool stopping_ = false;
};

}  // namespace lumvane
