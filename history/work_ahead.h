// Jobs done on worker threads a few ahead of the one taker, never more than
// a window of results in memory at once, handed over in the order they
// were asked for.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "history/store.h"

namespace lumvane::history {

// Made: what a job makes, with bytes() telling how much memory it holds.
template <class Job, class Made>
class WorkAhead {
 public:
  using Make = std::function<Made(const Job&)>;

  WorkAhead(std::vector<Job> jobs, size_t threads, Make make)
      : jobs_(std::move(jobs)), make_(std::move(make)), done_(jobs_.size()) {
    // No worker when there is no job, nor for one alone (the taker, with
    // nothing else to do, makes it when it asks for it); never more than
    // there are jobs.
    threads = jobs_.size() < 2 ? 0 : std::min(std::max<size_t>(threads, 1), jobs_.size());
    // Results made and waiting are many (the taker takes them in bursts)
    // but bounded by their bytes: memory stays that bound, plus what the
    // threads are making.
    window_ = 8 * threads;
    // With fewer threads than asked for (none: take() makes each), the
    // same work is done more slowly.
    startThreads(workers_, threads, [this] { work(); });
  }

  ~WorkAhead() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    workers_.clear();  // joins
  }

  // The next job's result, once it is made; what making it threw is thrown
  // here.
  Made take() {
    if (workers_.empty()) {
      return make_(jobs_.at(taken_++));
    }
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_.at(taken_).has_value(); });
    Done out = std::move(*done_[taken_]);
    done_[taken_].reset();
    waiting_ -= out.made.bytes();
    taken_++;
    lk.unlock();
    cv_.notify_all();
    if (out.failed) std::rethrow_exception(out.failed);
    return std::move(out.made);
  }

 private:
  struct Done {
    Made made;
    std::exception_ptr failed;
  };

  void work() {
    for (;;) {
      size_t i;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] {
          return stop_ || next_ >= jobs_.size() || next_ == taken_ ||
                 (next_ < taken_ + window_ && waiting_ < kWaitingBytes);
        });
        if (stop_ || next_ >= jobs_.size()) return;
        i = next_++;
      }
      Done d;
      try {
        d.made = make_(jobs_[i]);
      } catch (...) {
        d.made = Made{};
        d.failed = std::current_exception();
      }
      {
        std::lock_guard lk(mu_);
        waiting_ += d.made.bytes();
        done_[i] = std::move(d);
      }
      cv_.notify_all();
    }
  }

  const std::vector<Job> jobs_;
  const Make make_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<Done>> done_;
  static constexpr size_t kWaitingBytes = 48u << 20;
  size_t next_ = 0, taken_ = 0, window_ = 2;
  size_t waiting_ = 0;  // bytes of the results made and not yet taken
  bool stop_ = false;
  std::vector<std::jthread> workers_;  // last: they go before what they use
};

}  // namespace lumvane::history
