// For the MCP tests: a stand-in daemon that answers control requests as
// the real one words them and holds a "wait" for its timeout, or until its
// caller goes away; and the MCP server run in this process on pipes.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "cmd/lumvane/mcp.h"
#include "testing/recording_socket.h"
#include "testing/daemon_fixture.h"

namespace lumvane::cli::testing {

class FakeDaemon {
 public:
  // answer gives the reply to every request but "wait".
  explicit FakeDaemon(std::function<nlohmann::json(const nlohmann::json&)> answer = nullptr)
      : path_(dir_.path() + "/s.sock"), answer_(std::move(answer)) {
    fd_ = listenUnix(path_);
    accepter_ = std::thread([this] { acceptLoop(); });
  }
  ~FakeDaemon() {
    stopping_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    for (auto& t : conns_) t.join();
    ::close(fd_);
  }
  FakeDaemon(const FakeDaemon&) = delete;
  FakeDaemon& operator=(const FakeDaemon&) = delete;

  const std::string& path() const { return path_; }
  // Every request received, without its "v".
  std::vector<nlohmann::json> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  int waiting() const { return waiting_; }
  int mostWaiting() const { return mostWaiting_; }
  // Waits whose caller went away before they ended.
  int gone() const { return gone_; }

 private:
  void acceptLoop() {
    for (;;) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::lock_guard lk(mu_);
      conns_.emplace_back([this, c] { serve(c); });
    }
  }

  void serve(int c) {
    std::string got;
    char buf[65536];
    while (got.find('\n') == std::string::npos) {
      ssize_t n = read(c, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    if (got.empty()) {
      ::close(c);
      return;
    }
    nlohmann::json req = nlohmann::json::parse(got.substr(0, got.find('\n')), nullptr, false);
    if (req.is_object()) req.erase("v");
    {
      std::lock_guard lk(mu_);
      requests_.push_back(req);
    }
    nlohmann::json reply;
    if (req.is_object() && req.value("cmd", "") == "wait") {
      int secs = req.value("timeout", 0);
      ++waiting_;
      {
        // Waits at once, counting only those whose caller has not closed
        // yet: this thread may see a close late on a loaded machine, but
        // the closed socket already says so.
        std::lock_guard lk(mu_);
        int now = 1;
        for (int w : waitFds_)
          if (recv(w, buf, 1, MSG_PEEK | MSG_DONTWAIT) != 0) now++;
        waitFds_.push_back(c);
        mostWaiting_ = std::max(mostWaiting_.load(), now);
      }
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(secs);
      bool left = false;
      while (!stopping_ && std::chrono::steady_clock::now() < until) {
        pollfd p{c, POLLIN, 0};
        if (poll(&p, 1, 20) > 0 && recv(c, buf, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) {
          left = true;
          break;
        }
      }
      {
        std::lock_guard lk(mu_);
        waitFds_.erase(std::find(waitFds_.begin(), waitFds_.end(), c));
      }
      waiting_--;
      if (left) {
        gone_++;
        ::close(c);
        return;
      }
      reply = {{"ok", false},
               {"out", "Still working after " + std::to_string(secs) + " s (lumvane wait " +
                           std::to_string(req.value("pane", 0)) + " --timeout N to wait longer, 0 for no limit)."},
               {"timedOut", true}};
    } else {
      reply = answer_ ? answer_(req) : nlohmann::json{{"ok", true}};
    }
    std::string line = reply.dump() + "\n";
    (void)!send(c, line.data(), line.size(), MSG_NOSIGNAL);
    ::close(c);
  }

  lumvane::testing::TempDir dir_;
  std::string path_;
  std::function<nlohmann::json(const nlohmann::json&)> answer_;
  int fd_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> waiting_{0}, mostWaiting_{0}, gone_{0};
  std::thread accepter_;
  std::mutex mu_;
  std::vector<std::thread> conns_;
  std::vector<nlohmann::json> requests_;
  std::vector<int> waitFds_;
};

// serveMCP in this process, on two pipes.
class InProcessMCP {
 public:
  explicit InProcessMCP(bool readOnly = false) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::abort();
    in_ = in[1];
    serverIn_ = in[0];
    out_ = out[0];
    thread_ = std::thread([this, readOnly, w = out[1]] {
      Status s = serveMCP(serverIn_, w, readOnly);
      result_ = s ? "" : s.error();
      ::close(w);
      finished_ = true;
    });
  }
  ~InProcessMCP() {
    closeInput();
    if (thread_.joinable()) thread_.join();
    ::close(serverIn_);
    ::close(out_);
  }

  void send(const std::string& line) {
    std::string l = line + "\n";
    (void)!write(in_, l.data(), l.size());
  }
  int inputFd() const { return in_; }
  // The next reply line, or nothing by the deadline or at the end.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char b[65536];
      ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) return std::nullopt;
      buf_.append(b, static_cast<size_t>(n));
    }
  }
  void closeInput() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Closes the input, waits for the server to return; every line it wrote
  // that was not read yet, and its error ("" for none).
  std::pair<std::vector<std::string>, std::string> finish() {
    closeInput();
    std::vector<std::string> lines;
    while (auto l = readLine(std::chrono::seconds(60))) lines.push_back(*l);
    thread_.join();
    return {lines, result_};
  }
  bool finished() const { return finished_; }

 private:
  int in_ = -1, serverIn_ = -1, out_ = -1;
  std::string buf_;
  std::thread thread_;
  std::string result_;
  std::atomic<bool> finished_{false};
};

// The tool call line of id (JSON text), tool name and arguments.
inline std::string callLine(const std::string& id, const std::string& tool, const nlohmann::json& args) {
  return R"({"jsonrpc":"2.0","id":)" + id + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + args.dump() + "}}";
}

}  // namespace lumvane::cli::testing
