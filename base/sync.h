// Small synchronisation helpers shared by the daemon's tasks.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stop_token>

namespace lumvane {

// A channel of capacity one that carries no value. notify() never blocks:
// when a signal is already pending it is dropped. The main loop is the reader.
class ChangeSignal {
 public:
  void notify() {
    {
      std::lock_guard lk(mu_);
      pending_ = true;
    }
    cv_.notify_all();
  }
  // Takes a pending signal without waiting.
  bool tryTake() {
    std::lock_guard lk(mu_);
    bool p = pending_;
    pending_ = false;
    return p;
  }
  // Waits until a signal is pending or the deadline passes; takes it.
  bool waitUntil(std::chrono::steady_clock::time_point deadline) {
    std::unique_lock lk(mu_);
    cv_.wait_until(lk, deadline, [&] { return pending_; });
    bool p = pending_;
    pending_ = false;
    return p;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool pending_ = false;
};

// A one-shot event: fires once, releases every waiter, stays fired.
class Event {
 public:
  void fire() {
    {
      std::lock_guard lk(mu_);
      fired_ = true;
    }
    cv_.notify_all();
  }
  bool fired() const {
    std::lock_guard lk(mu_);
    return fired_;
  }
  void wait() const {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return fired_; });
  }
  // Waits until fired or until st is asked to stop; whether it fired.
  bool wait(std::stop_token st) const {
    // Built before mu_ is taken: a stop already requested runs it here.
    std::stop_callback wake(st, [this] {
      { std::lock_guard lk(mu_); }
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return fired_ || st.stop_requested(); });
    return fired_;
  }
  template <class Rep, class Period>
  bool waitFor(std::chrono::duration<Rep, Period> d) const {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, d, [&] { return fired_; });
  }
  bool waitUntil(std::chrono::steady_clock::time_point t) const {
    std::unique_lock lk(mu_);
    return cv_.wait_until(lk, t, [&] { return fired_; });
  }

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool fired_ = false;
};

}  // namespace lumvane

#include <deque>
#include <optional>

namespace lumvane {

// A first-in, first-out queue of fixed capacity: push waits for room.
// close() ends it: pushes are dropped, pop takes what is left, then gives
// nothing.
template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(size_t capacity) : cap_(capacity) {}
  void push(T v) {
    std::unique_lock lk(mu_);
    notFull_.wait(lk, [&] { return q_.size() < cap_ || closed_; });
    if (closed_) return;
    q_.push_back(std::move(v));
    notEmpty_.notify_one();
  }
  std::optional<T> pop() {
    std::unique_lock lk(mu_);
    notEmpty_.wait(lk, [&] { return !q_.empty() || closed_; });
    if (q_.empty()) return std::nullopt;
    T v = std::move(q_.front());
    q_.pop_front();
    notFull_.notify_one();
    return v;
  }
  void close() {
    {
      std::lock_guard lk(mu_);
      closed_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }
  size_t size() const {
    std::lock_guard lk(mu_);
    return q_.size();
  }

 private:
  size_t cap_;
  mutable std::mutex mu_;
  std::condition_variable notFull_, notEmpty_;
  std::deque<T> q_;
  bool closed_ = false;
};

}  // namespace lumvane
