// The HTTP proxy to the host's local ports: a phone's "http" message becomes
// one request to 127.0.0.1 on the port it names, and the answer goes back in
// "http-res" pieces of at most 512 KiB of body, 64 MiB in all.
//
// The phone chooses only the port, the method, the path, the headers and
// the body: the address is always the loopback one, redirects are handed
// back rather than followed, and nothing from the phone can add a line to
// the request (control characters in the method, path or headers refuse
// it). Requests run on tasks of their own, a few at a time per device.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/tasks.h"

namespace lumvane {

inline constexpr size_t kProxyPiece = 512 << 10;
inline constexpr size_t kProxyMaxBody = 64u << 20;
inline constexpr auto kProxyTimeout = std::chrono::seconds(60);
// The local server's answer head (status line and headers) is read up to
// this much and this many lines; past them the answer counts as none.
inline constexpr size_t kProxyMaxHeadBytes = 256 << 10;
inline constexpr size_t kProxyMaxHeadLines = 1000;

// One "http" message, checked.
struct ProxyRequest {
  std::string id;
  int port = 0;
  std::string method;  // upper case, "GET" when none was given
  std::string path;    // as sent, with spaces and bytes past ASCII %-escaped
  std::vector<std::pair<std::string, std::string>> headers;  // canonical names, one value each
  std::string body;
};

// Header names the proxy never passes on, in either direction.
bool hopByHop(std::string_view name);
// "x-token" -> "X-Token": the first letter and each one after "-" upper
// case, the others lower case.
std::string canonicalHeaderKey(std::string_view name);

// The request of an "http" message, or the answer that refuses it
// ("Bad request." or "Bad request body.").
std::variant<ProxyRequest, nlohmann::json> readProxyRequest(const nlohmann::json& msg);
nlohmann::json proxyError(const std::string& id, const std::string& sentence);

using ProxySend = std::function<void(const nlohmann::json&)>;

// The answer of the local server as it comes in, turned into "http-res"
// pieces: the head line by line (status line, header lines, the blank line
// that ends it; interim 1xx heads are dropped), then the body in any cuts.
class ProxyAnswer {
 public:
  ProxyAnswer(std::string id, int port, const ProxySend& send);
  // False once the head is past its limits: the answer counts as none.
  bool head(std::string_view line);
  // False once 64 MiB went out: the rest is not to be read.
  bool body(std::string_view data);
  // The exchange ended (a failure or time-out included): the last piece, or
  // "Nothing answered on port N." when no head came.
  void end();

 private:
  void piece(bool last);

  std::string id_;
  int port_;
  const ProxySend& send_;
  long status_ = 0;
  std::map<std::string, std::vector<std::string>> headers_;  // canonical name -> values
  std::string lastHeader_;
  size_t headBytes_ = 0, headLines_ = 0;
  bool headDone_ = false;  // a final (non-1xx) answer's head was read
  bool tooLarge_ = false;
  bool finished_ = false;  // the last piece went out
  bool first_ = true;
  std::string buf_;
  size_t sent_ = 0;
};

struct ProxyOptions {
  std::chrono::milliseconds timeout = kProxyTimeout;  // the whole exchange
  const std::atomic<bool>* stop = nullptr;            // ends the exchange early
};

// Performs the request and hands every answer piece to send, in order.
void proxyHTTP(const ProxyRequest& r, const ProxySend& send, const ProxyOptions& o = {});
// The same for a raw "http" message, refusals included.
void proxyHTTP(const nlohmann::json& msg, const ProxySend& send, const ProxyOptions& o = {});

// The tasks that run proxied requests: at most perDevice at once for one
// device, the rest waiting in order, at most queued of them; a request past
// that is refused with "Too many requests." at once.
class ProxyPool {
 public:
  explicit ProxyPool(size_t perDevice = 4, size_t queued = 32, ProxyOptions o = {});
  // Cuts off the requests in flight, drops the waiting ones and waits for
  // the tasks.
  ~ProxyPool();
  // The same, and no request starts after it: those submitted are dropped.
  void stop();
  ProxyPool(const ProxyPool&) = delete;
  ProxyPool& operator=(const ProxyPool&) = delete;

  // Returns at once; send is called from the request's task.
  void submit(const std::string& cid, nlohmann::json msg, ProxySend send);
  // Waits until no request runs or waits.
  void idle();

 private:
  struct Job {
    nlohmann::json msg;
    ProxySend send;
  };
  struct Device {
    int running = 0;
    std::deque<Job> waiting;
  };
  void work(const std::string& cid, Job first);

  size_t perDevice_, queued_;
  ProxyOptions o_;
  std::atomic<bool> stop_{false};
  std::mutex mu_;  // a leaf: guards devices_ and tasks_
  std::condition_variable done_;
  std::map<std::string, Device> devices_;
  int tasks_ = 0;
  TaskSet threads_;  // the request tasks; last, so it ends first
};

}  // namespace lumvane
