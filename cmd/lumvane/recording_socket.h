// For the command tests: a Unix socket that stands in for the daemon. It
// records each request line it is sent and answers every one with the same
// reply. Connections that send nothing (a client checking that a daemon
// answers) are not recorded.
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

class RecordingSocket {
 public:
  explicit RecordingSocket(std::string reply = "{\"ok\":true}\n", std::string path = "")
      : path_(path.empty() ? dir_.path() + "/s.sock" : std::move(path)), reply_(std::move(reply)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    memcpy(addr.sun_path, path_.c_str(), path_.size() + 1);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd_, 64) != 0) {
      ::close(fd_);
      fd_ = -1;
      return;
    }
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
  std::vector<std::string> lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  void serve() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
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
        (void)!send(c, reply_.data(), reply_.size(), MSG_NOSIGNAL);
      }
      ::close(c);
    }
  }

  lumvane::testing::TempDir dir_;
  std::string path_;
  std::string reply_;
  int fd_ = -1;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace lumvane::cli::testing
