// Whole writes to a descriptor: the one loop that writes all of a buffer,
// again after an interruption, with an optional limit on how long it may
// wait for a descriptor that takes nothing. Also an owned descriptor, and
// a descriptor passed along with bytes on a Unix socket.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <sys/types.h>

#include "base/result.h"

namespace lumvane {

// An owned file descriptor, closed when it goes.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = o.release();
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

// How long a whole write may wait for room. With neither limit it blocks
// as the descriptor does, and a non-blocking one that is full is an error
// (EAGAIN). With a limit a socket is written without blocking; any other
// descriptor must be non-blocking already.
struct WriteLimits {
  // By when all must be written.
  std::optional<std::chrono::steady_clock::time_point> deadline;
  // How long it may go without progress: each write that takes something
  // starts it again. Zero: no waiting at all.
  std::optional<std::chrono::milliseconds> stall;
  // Set by another thread to end the write at once (looked at before each
  // write, and every 20 ms while waiting).
  const std::atomic<bool>* stop = nullptr;
  // Known not to be a socket: written with write() from the start, where
  // otherwise a first send() finds that out.
  bool notSocket = false;
};

// What a whole write came to. On a socket a vanished peer is an error
// (EPIPE), never a SIGPIPE.
struct WriteOutcome {
  size_t written = 0;
  int err = 0;            // errno of the write that failed
  bool timedOut = false;  // a limit ran out with data left
  bool stopped = false;   // *stop was set with data left
  bool ok() const { return err == 0 && !timedOut && !stopped; }
};

WriteOutcome writeAll(int fd, std::string_view data, const WriteLimits& limits = {});

// writeAll as a status: "write: …" on a failed write, "write: i/o timeout"
// when the deadline passes first.
Status sendAll(int fd, std::string_view data);
Status sendAll(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline);

// Sends all of data on a Unix socket, passing fd along with its first byte
// (SCM_RIGHTS); blocks as the socket does.
Status sendWithDescriptor(int sock, std::string_view data, int fd);
// One read of at most n bytes from a Unix socket, as read() would, taking
// any descriptors passed with them (close-on-exec): the first one goes to
// *keep when that holds none yet, every other is closed.
ssize_t readKeepingDescriptor(int sock, char* buf, size_t n, Fd* keep);

// Reads len bytes at off, again after a short read or an interruption:
// how many were read (fewer than len only at the end of the file), or -1
// with errno kept on an error.
ssize_t readAllAt(int fd, char* to, size_t len, uint64_t off);

}  // namespace lumvane
