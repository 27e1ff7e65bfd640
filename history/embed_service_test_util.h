// A stand-in for an embedding service, for tests: an HTTP/1.1 server on
// loopback that answers either request format with deterministic vectors
// (word trigrams hashed into 64 buckets, so texts sharing words are near),
// or with a chosen failure, and records every request it received.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "history/text.h"

namespace lumvane::testing {

// One background thread accepts a connection, reads one request, answers it and closes, so a
// stalled request holds up those behind it. The test's thread changes the settings and collects
// results meanwhile; mu_ guards all they share but stop_, which is atomic.
class EmbedService {
 public:
  enum Mode { Vectors, Unavailable, Unauthorized, Stall, Garbage, Huge, Fixed };
  struct Request {
    std::string method, path, body;
    std::map<std::string, std::string> headers;  // names in lower case
  };

  EmbedService() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port is left at 0, so the kernel picks a free one and getsockname reads it back;
    // services in tests run side by side do not collide.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    task_ = std::thread([this] { serve(); });
  }
  ~EmbedService() {
    // The thread still polls fd_, so it is told to stop and joined before the socket is closed.
    // The join can take one 50 ms poll, or up to 5 s when a client has stopped halfway through its
    // request.
    stop_ = true;
    task_.join();
    ::close(fd_);
  }

  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/embed"; }
  void mode(Mode m, std::string fixed = "") {
    std::lock_guard lk(mu_);
    mode_ = m;
    fixed_ = std::move(fixed);
  }
  // Waits until a stalled request ends; whether its client went away first
  // (false: the stall ran out or the mode changed).
  bool stallEnded() {
    std::unique_lock lk(mu_);
    stalled_.wait(lk, [&] { return !stalls_.empty(); });
    bool gone = stalls_.front();
    stalls_.erase(stalls_.begin());
    return gone;
  }
  // The number of elements of the vectors it makes (64 unless set).
  void dims(size_t n) {
    std::lock_guard lk(mu_);
    dims_ = n;
  }
  std::vector<Request> requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  void clear() {
    std::lock_guard lk(mu_);
    requests_.clear();
  }

  // Counts, not scaled to unit length: a token "cat" becomes "^cat$" and adds one each for "^ca",
  // "cat" and "at$". The buckets come from std::hash, so compare vectors only within one run of
  // the program. dims must be above 0.
  static std::vector<float> vectorOf(const std::string& text, size_t dims = 64) {
    std::vector<float> v(dims, 0);
    for (const std::string& w : history::tokens(text)) {
      std::string p = "^" + w + "$";
      for (size_t i = 0; i + 3 <= p.size(); i++) v[std::hash<std::string>{}(p.substr(i, 3)) % dims] += 1;
    }
    return v;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      // The short wait is what lets the loop notice stop_ when no client comes.
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      handle(c);
      ::close(c);
    }
  }

  bool readMore(int c, std::string& in) {
    pollfd p{c, POLLIN, 0};
    if (::poll(&p, 1, 5000) <= 0) return false;
    char buf[65536];
    ssize_t n = ::read(c, buf, sizeof buf);
    if (n <= 0) return false;
    in.append(buf, static_cast<size_t>(n));
    return true;
  }

  void handle(int c) {
    std::string in;
    size_t end;
    // The head may come in several reads, and the last of them may already hold the start of the
    // body.
    while ((end = in.find("\r\n\r\n")) == std::string::npos)
      if (!readMore(c, in)) return;
    Request r;
    std::string head = in.substr(0, end);
    size_t lineEnd = head.find("\r\n");
    std::string first = head.substr(0, lineEnd);
    r.method = first.substr(0, first.find(' '));
    // For "POST /embed HTTP/1.1" the spaces are at 4 and 11, so the path is the 6 bytes from 5 on.
    r.path = first.substr(first.find(' ') + 1, first.rfind(' ') - first.find(' ') - 1);
    size_t pos = lineEnd == std::string::npos ? head.size() : lineEnd + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string h = head.substr(pos, e - pos);
      size_t colon = h.find(':');
      if (colon != std::string::npos) {
        std::string name = h.substr(0, colon);
        for (char& ch : name) ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        size_t v = h.find_first_not_of(' ', colon + 1);
        // When a header is repeated, the last value wins.
        r.headers[name] = v == std::string::npos ? "" : h.substr(v);
      }
      pos = e + 2;
    }
    size_t want = r.headers.count("content-length") ? std::stoul(r.headers["content-length"]) : 0;
    std::string body = in.substr(end + 4);
    while (body.size() < want)
      if (!readMore(c, body)) return;
    r.body = body.substr(0, want);
    Mode m;
    std::string fixed;
    size_t dims;
    {
      // Recorded before it is answered, so a client that has its answer finds its request in
      // requests(). The settings are copied so that the lock is not held while answering.
      std::lock_guard lk(mu_);
      requests_.push_back(r);
      m = mode_;
      fixed = fixed_;
      dims = dims_;
    }
    std::string status = "200 OK", answer;
    switch (m) {
      case Vectors: {
        // Parsing without exceptions: a body that is not JSON gives a value that is no object, and
        // is answered in the "vector" form instead of ending the thread.
        auto j = nlohmann::json::parse(r.body, nullptr, false);
        bool openai = j.is_object() && j.contains("input");
        std::string text = openai ? j.value("input", "") : j.is_object() ? j.value("text", "") : "";
        nlohmann::json v = vectorOf(text, dims);
        answer = openai ? nlohmann::json{{"data", {{{"embedding", v}, {"index", 0}}}}}.dump()
                        : nlohmann::json{{"vector", v}}.dump();
        break;
      }
      case Unavailable: status = "503 Service Unavailable"; answer = "down"; break;
      case Unauthorized: status = "401 Unauthorized"; answer = "{}"; break;
      case Stall: {
        // Until the test sets another mode (or stops the service), or the
        // client goes away, which is noted.
        bool gone = false;
        // 600 rounds of at most 50 ms: a stall lasts 30 s at the longest.
        for (int i = 0; i < 600 && !stop_ && !gone; i++) {
          pollfd p{c, POLLIN, 0};
          char byte;
          // A readable socket with nothing to receive means that the client closed it. Peeking
          // leaves bytes that did come where they are.
          if (::poll(&p, 1, 50) > 0 && ::recv(c, &byte, 1, MSG_PEEK | MSG_DONTWAIT) <= 0) gone = true;
          // Held only to the end of the round, also on break, so that the block below can lock mu_
          // again.
          std::lock_guard lk(mu_);
          if (mode_ != Stall) break;
        }
        {
          std::lock_guard lk(mu_);
          stalls_.push_back(gone);
        }
        stalled_.notify_all();
        return;
      }
      case Garbage: answer = "{\"vector\": [1, 2,"; break;
      // Valid JSON with 9 MiB of padding, so its length alone can be the reason to refuse it.
      case Huge: answer = "{\"vector\":[1],\"pad\":\"" + std::string(9 << 20, 'x') + "\"}"; break;
      case Fixed: answer = fixed; break;
    }
    std::string out = "HTTP/1.1 " + status + "\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
    size_t done = 0;
    while (done < out.size()) {
      // A client may hang up midway, as over a Huge answer; without MSG_NOSIGNAL the signal would
      // kill the test program.
      ssize_t n = ::send(c, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<size_t>(n);
    }
  }

  std::condition_variable stalled_;
  std::vector<bool> stalls_;  // for each stalled request: whether its client went away
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mu_;
  Mode mode_ = Vectors;
  size_t dims_ = 64;
  std::string fixed_;
  std::vector<Request> requests_;
  std::thread task_;
};

}  // namespace lumvane::testing
