#include "term/output_watch.h"

#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <utility>
#include <vector>

namespace lumvane::term {
namespace {

// How soon a call that could not act is made again.
constexpr int kRetryMs = 10;

class Watch {
 public:
  Status add(int fd, int fd2, ReadyFunc ready) {
    std::lock_guard lk(mu_);
    if (Status s = startLocked(); !s) return s;
    uint64_t key = next_++;
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.u64 = key;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, fd, &ev) < 0) return sysError("watch output", errno);
    if (fd2 >= 0 && ::epoll_ctl(ep_, EPOLL_CTL_ADD, fd2, &ev) < 0) {
      int err = errno;
      ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
      return sysError("watch output", err);
    }
    watched_.emplace(key, Watched{fd, fd2, std::move(ready)});
    return {};
  }

  // False when no watching thread runs to join t.
  bool joinLater(std::thread& t) {
    std::lock_guard lk(mu_);
    if (!startLocked()) return false;
    toJoin_.push_back(std::move(t));
    uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    return true;
  }

 private:
  struct Watched {
    int fd, fd2;
    ReadyFunc ready;
  };

  // The thread runs while it has something to watch or join, and is
  // joined when the next one starts.
  Status startLocked() {
    if (running_) return {};
    if (thread_.joinable()) thread_.join();  // it has let go of mu_ for good
    if (ep_ < 0) ep_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (ep_ < 0) return sysError("watch output: epoll", errno);
    if (wake_ < 0) {
      wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
      if (wake_ < 0) return sysError("watch output: eventfd", errno);
      epoll_event ev{};
      ev.events = EPOLLIN;
      ev.data.u64 = 0;
      if (::epoll_ctl(ep_, EPOLL_CTL_ADD, wake_, &ev) < 0) {
        int err = errno;
        ::close(wake_);
        wake_ = -1;
        return sysError("watch output: epoll", err);
      }
    }
    try {
      thread_ = std::thread([this] { loop(); });
    } catch (const std::system_error& e) {
      return errorf(std::string("watch output: ") + e.what());
    }
    running_ = true;
    return {};
  }

  void loop() {
    epoll_event evs[64];
    std::vector<ReadyFunc> due, again;
    std::vector<std::thread> joins;
    for (;;) {
      {
        std::lock_guard lk(mu_);
        if (watched_.empty() && toJoin_.empty() && again.empty()) {
          running_ = false;
          return;
        }
      }
      int n = ::epoll_wait(ep_, evs, 64, again.empty() ? -1 : kRetryMs);
      if (n < 0 && errno != EINTR) n = 0;
      {
        std::lock_guard lk(mu_);
        for (int i = 0; i < n; i++) {
          uint64_t key = evs[i].data.u64;
          if (key == 0) {
            uint64_t count;
            (void)!::read(wake_, &count, sizeof count);
            continue;
          }
          // Both descriptors of a pair can be in one batch: the first wins.
          auto it = watched_.find(key);
          if (it == watched_.end()) continue;
          ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.fd, nullptr);
          if (it->second.fd2 >= 0) ::epoll_ctl(ep_, EPOLL_CTL_DEL, it->second.fd2, nullptr);
          due.push_back(std::move(it->second.ready));
          watched_.erase(it);
        }
        joins.swap(toJoin_);
      }
      for (auto& t : joins) t.join();
      joins.clear();
      for (auto& f : again) due.push_back(std::move(f));
      again.clear();
      for (auto& f : due)
        if (!f()) again.push_back(std::move(f));
      due.clear();
    }
  }

  std::mutex mu_;
  int ep_ = -1, wake_ = -1;
  uint64_t next_ = 1;  // 0 is the wake-up's
  std::unordered_map<uint64_t, Watched> watched_;
  std::vector<std::thread> toJoin_;
  bool running_ = false;
  std::thread thread_;
};

// Lives as long as the process: terminals may hand themselves back to it
// while the process ends. Its thread does not: it ends once there is
// nothing left to watch.
Watch& watch() {
  static Watch* w = new Watch;
  return *w;
}

}  // namespace

Status watchOutput(int fd, int fd2, ReadyFunc ready) { return watch().add(fd, fd2, std::move(ready)); }

void joinLater(std::thread t) {
  if (!t.joinable()) return;
  if (watch().joinLater(t)) return;
  // No thread to join it: t is on its way out and takes nothing with it.
  t.detach();
}

}  // namespace lumvane::term
