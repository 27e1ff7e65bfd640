// For the command tests: a Unix socket that stands in for the daemon. It
// records each request line it is sent and answers every one with the same
// reply, or holds the connection open without answering. Connections that
// send nothing (a client checking that a daemon answers) are counted but not
// recorded.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testing/daemon_fixture.h"

namespace lumvane::cli::testing {

// A listening Unix socket at path; -1 on failure.
inline int listenUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class RecordingSocket {
 public:
  enum class Mode { kAnswer, kHold };

  explicit RecordingSocket(std::string reply = "{\"ok\":true}\n", std::string path = "", Mode mode = Mode::kAnswer)
      : path_(path.empty() ? dir_.path() + "/s.sock" : std::move(path)), reply_(std::move(reply)), mode_(mode) {
    fd_ = listenUnix(path_);
    if (fd_ < 0) return;
    thread_ = std::thread([this] { serve(); });
  }
  ~RecordingSocket() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  bool up() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }
  int connections() const { return connections_; }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  void serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      connections_++;
      std::string got;
      char buf[65536];
      for (;;) {
        ssize_t n = read(c, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
        if (got.find('\n') != std::string::npos) break;
      }
      if (!got.empty()) {
        {
          std::lock_guard lk(mu_);
          lines_.push_back(got);
        }
        if (mode_ == Mode::kHold) {
          // Until the client goes away.
          while (read(c, buf, sizeof buf) > 0) {
          }
        } else {
          (void)!send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
        }
      }
      ::close(c);
    }
  }

  lumvane::testing::TempDir dir_;
  std::string path_;
  std::string reply_;
  Mode mode_;
  int fd_ = -1;
  std::atomic<int> connections_{0};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace lumvane::cli::testing
