/*
 * Moves bytes and descriptors through raw system calls and hands failures back as values. Both
 * sendAll forms and the tail of sendWithDescriptor go through writeAll, whose WriteOutcome
 * asStatus turns into a Status. The reading functions stand apart and return plain counts with
 * errno.
 */
#include "base/fd_io.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

namespace lumvane {

void Fd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

namespace {

// How often a waiting write looks at its stop flag.
constexpr int64_t kStopSliceMs = 20;

}  // namespace

WriteOutcome writeAll(int fd, std::string_view data, const WriteLimits& limits) {
  using Clock = std::chrono::steady_clock;
  const bool limited = limits.deadline || limits.stall;
  // The earlier of the two limits. With a deadline 10 s off and a stall of 500 ms this gives 500
  // ms from now; after progress at 9.8 s it gives the 10 s mark.
  auto until = [&] {
    Clock::time_point t = limits.deadline.value_or(Clock::time_point::max());
    if (limits.stall) t = std::min(t, Clock::now() + *limits.stall);
    return t;
  };
  Clock::time_point deadline = until();
  WriteOutcome o;
  bool socket = !limits.notSocket;
  while (o.written < data.size()) {
    if (limits.stop && limits.stop->load()) {
      o.stopped = true;
      return o;
    }
    const char* p = data.data() + o.written;
    size_t n = data.size() - o.written;
    // Under a limit a full socket must answer EAGAIN at once, so that the waiting happens in poll
    // below, where the limit and the stop flag count.
    ssize_t w = socket ? ::send(fd, p, n, MSG_NOSIGNAL | (limited ? MSG_DONTWAIT : 0)) : ::write(fd, p, n);
    if (w >= 0) {
      o.written += static_cast<size_t>(w);
      if (w > 0 && limits.stall) deadline = until();
      continue;
    }
    if (errno == EINTR) continue;
    // Nothing was written by the refused send, so the same bytes go again through write().
    if (socket && errno == ENOTSOCK) {
      socket = false;
      continue;
    }
    if (!limited || (errno != EAGAIN && errno != EWOULDBLOCK)) {
      o.err = errno;
      return o;
    }
    // Whole milliseconds, cut down: 0.9 ms left counts as none.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) {
      o.timedOut = true;
      return o;
    }
    // poll doesn't see the flag, so a long wait is cut into slices. Its result isn't needed: the
    // next write finds out whether there is room or an error.
    if (limits.stop) left = std::min<int64_t>(left, kStopSliceMs);
    pollfd pfd{fd, POLLOUT, 0};
    (void)::poll(&pfd, 1, static_cast<int>(std::min<int64_t>(left, INT32_MAX)));
  }
  return o;
}

namespace {

// sendAll sets no stop flag, so a failure without an errno is the deadline.
Status asStatus(const WriteOutcome& o) {
  if (o.err) return sysError("write", o.err);
  if (!o.ok()) return errorf("write: i/o timeout");
  return {};
}

}  // namespace

Status sendAll(int fd, std::string_view data) { return asStatus(writeAll(fd, data)); }

Status sendAll(int fd, std::string_view data, std::chrono::steady_clock::time_point deadline) {
  WriteLimits limits;
  limits.deadline = deadline;
  return asStatus(writeAll(fd, data, limits));
}

Status sendWithDescriptor(int sock, std::string_view data, int fd) {
  if (data.empty()) return errorf("write: nothing to carry the descriptor");
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int))] = {};
  iovec iov{const_cast<char*>(data.data()), data.size()};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof(int));
  memcpy(CMSG_DATA(c), &fd, sizeof fd);
  ssize_t w;
  do {
    w = ::sendmsg(sock, &msg, MSG_NOSIGNAL);
  } while (w < 0 && errno == EINTR);
  if (w < 0) return sysError("write", errno);
  // The descriptor went with the first part. If 4 of 10 bytes were taken, the other 6 follow as
  // plain data.
  return sendAll(sock, data.substr(static_cast<size_t>(w)));
}

ssize_t readKeepingDescriptor(int sock, char* buf, size_t n, Fd* keep) {
  // Room for a few: a peer that sends more loses them, closed here.
  alignas(cmsghdr) char control[CMSG_SPACE(4 * sizeof(int))];
  iovec iov{buf, n};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  ssize_t r = ::recvmsg(sock, &msg, MSG_CMSG_CLOEXEC);
  if (r < 0) return r;
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    // cmsg_len counts the header too: with two descriptors 8 bytes remain, 8 / 4 = 2. Each is
    // already open in this process and would leak if neither kept nor closed.
    size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
    for (size_t i = 0; i < count; i++) {
      int fd;
      memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
      if (keep && !*keep) {
        *keep = Fd(fd);
      } else {
        ::close(fd);
      }
    }
  }
  return r;
}

ssize_t readAllAt(int fd, char* to, size_t len, uint64_t off) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, to + got, len - got, static_cast<off_t>(off + got));
    if (n < 0 && errno == EINTR) continue;
    // An error drops the count of bytes read before it.
    if (n < 0) return -1;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

}  // namespace lumvane
