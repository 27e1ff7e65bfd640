// Owned tasks: threads that belong to a record and end before it does.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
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
//
// Jobs given to run() share threads: a thread whose job has returned waits
// for the next one, up to keepSpare() such threads, so a stream of short
// jobs (control requests) creates no thread per job. A job that finds no
// waiting thread gets a new one, so a long job never holds up another.
class TaskSet {
 public:
  TaskSet() = default;
  TaskSet(const TaskSet&) = delete;
  TaskSet& operator=(const TaskSet&) = delete;
  ~TaskSet();

  // Starts fn on a new thread with its stop token. After stop() nothing is
  // started and false is returned; also false when no thread can be made.
  bool spawn(std::function<void(std::stop_token)> fn);
  // Runs fn on a waiting thread of an earlier run(), or else on a new one.
  // False after stop() or when no thread can be made.
  bool run(std::function<void(std::stop_token)> fn);
  // How many threads of run() may wait for a job (none by default).
  void keepSpare(size_t n);
  // Requests every running task to stop, and refuses new ones.
  void stop();
  bool stopping() const;
  // Waits for every task, those that started meanwhile included. Never
  // called from one of the set's own tasks.
  void join();
  // The tasks that have not finished yet (waiting threads of run() too).
  size_t running() const;
  // The threads of run() waiting for a job.
  size_t waiting() const;

 private:
  struct Task {
    std::jthread thread;
    bool done = false;
  };
  void reapLocked();
  bool start(std::function<void(std::stop_token)> fn, bool reusable);

  mutable std::mutex mu_;
  std::list<Task> tasks_;
  std::list<Task> reaped_;  // finished, joined outside mu_
  bool stopping_ = false;
  // Jobs of run() handed to waiting threads, one waiting thread each.
  std::deque<std::function<void(std::stop_token)>> jobs_;
  std::condition_variable_any jobReady_;
  size_t waiting_ = 0;
  size_t spare_ = 0;
};

}  // namespace lumvane
