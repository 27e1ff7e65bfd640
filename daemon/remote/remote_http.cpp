#include "daemon/remote/remote_http.h"

#include <cstdio>
#include <map>
#include <thread>

#include "base/base64.h"
#include "base/strings.h"
#include "daemon/remote/curl_util.h"
#include "daemon/request.h"

namespace lumvane {

using nlohmann::json;

namespace {

// RFC 9110 token characters: what a method and a header name are made of.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
              std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

bool isControl(unsigned char c) { return c < 0x20 || c == 0x7f; }

// A header value may hold tabs and any byte from space up, DEL excepted.
bool validHeaderValue(std::string_view v) {
  for (unsigned char c : v)
    if (isControl(c) && c != '\t') return false;
  return true;
}

std::string hex2(unsigned char c) {
  // A "%", two hex digits and the closing NUL fill the four bytes exactly: 0xC3 gives "%C3".
  char b[4];
  std::snprintf(b, sizeof b, "%%%02X", c);
  return b;
}

std::string trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  // The back also loses CR and LF, because header lines arrive with their line end.
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// A message that is no object and a missing key both read as "", so callers test for empty only.
std::string fieldText(const json& msg, const char* key) {
  if (!msg.is_object()) return "";
  auto it = msg.find(key);
  return it == msg.end() ? "" : jsonValueText(*it);
}

// Any return value other than the byte count makes libcurl abort the transfer, which is how a
// false from head() stops the reading.
size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  return static_cast<ProxyAnswer*>(ud)->head(std::string_view(p, size * n)) ? size * n : 0;
}

size_t onBody(char* p, size_t size, size_t n, void* ud) {
  return static_cast<ProxyAnswer*>(ud)->body(std::string_view(p, size * n)) ? size * n : 0;
}

}  // namespace

// send_ is a reference, so the callable must outlive this object.
ProxyAnswer::ProxyAnswer(std::string id, int port, const ProxySend& send)
    : id_(std::move(id)), port_(port), send_(send) {}

// Sends what buf_ holds. Only the first piece carries status and headers, and sent_ counts raw
// body bytes, not their longer base64 form.
void ProxyAnswer::piece(bool last) {
  json p = {{"t", "http-res"}, {"id", id_}, {"data", base64Std(buf_)}, {"last", last}};
  if (first_) {
    json h = json::object();
    for (const auto& [name, values] : headers_) {
      // Several values join with ", " into one text.
      std::string joined;
      for (size_t i = 0; i < values.size(); i++) joined += (i ? ", " : "") + values[i];
      h[name] = joined;
    }
    p["status"] = status_;
    p["headers"] = std::move(h);
    first_ = false;
  }
  sent_ += buf_.size();
  buf_.clear();
  finished_ = last;
  send_(p);
}

bool ProxyAnswer::head(std::string_view line) {
  if (tooLarge_) return false;
  headBytes_ += line.size();
  if (headBytes_ > kProxyMaxHeadBytes || ++headLines_ > kProxyMaxHeadLines) {
    tooLarge_ = true;
    return false;
  }
  if (line.starts_with("HTTP/")) {
    // A new answer head: an interim 1xx answer's headers are forgotten.
    size_t sp = line.find(' ');
    status_ = 0;
    // In "HTTP/1.1 200 OK" the space is at 8, so the three characters from 9 give 200. A status
    // that does not parse becomes 0.
    if (sp != std::string_view::npos) status_ = decimal<int>(line.substr(sp + 1, 3)).value_or(0);
    headers_.clear();
    lastHeader_.clear();
    headDone_ = false;
    return true;
  }
  if (headDone_) return true;  // trailers after the body
  if (line == "\r\n" || line == "\n") {
    // A 100 leaves headDone_ false, so the status line after it starts a fresh head; a 200 sets
    // it, and later header lines are ignored.
    headDone_ = status_ >= 200;
    return true;
  }
  if (line.empty()) return true;
  if (line.front() == ' ' || line.front() == '\t') {
    // An old-style continuation line belongs to the header before it.
    if (!lastHeader_.empty()) {
      auto& values = headers_[lastHeader_];
      if (!values.empty()) values.back() += " " + trimOWS(line);
    }
    return true;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return true;
  std::string name = canonicalHeaderKey(trimOWS(line.substr(0, colon)));
  if (name.empty() || hopByHop(name)) {
    // Without this, a continuation line of the dropped header would be added to the header kept
    // before it.
    lastHeader_.clear();
    return true;
  }
  headers_[name].push_back(trimOWS(line.substr(colon + 1)));
  lastHeader_ = name;
  return true;
}

bool ProxyAnswer::body(std::string_view data) {
  if (finished_ || tooLarge_) return false;
  if (!headDone_) headDone_ = true;  // a body without a head of its own
  if (buf_.capacity() < kProxyPiece) buf_.reserve(kProxyPiece);
  while (!data.empty()) {
    // The smaller of the space left in this piece and the space left under the total. sent_ plus
    // the buffer never passes kProxyMaxBody, so neither subtraction can wrap.
    size_t room = std::min(kProxyPiece - buf_.size(), kProxyMaxBody - sent_ - buf_.size());
    size_t take = std::min(room, data.size());
    buf_.append(data.substr(0, take));
    data.remove_prefix(take);
    bool atMax = sent_ + buf_.size() == kProxyMaxBody;
    // A full buffer goes out at once with last false, since more may follow; only reaching the
    // total marks it last.
    if (buf_.size() == kProxyPiece || atMax) piece(atMax);
    if (finished_) return false;  // 64 MiB went out: the rest is not read
  }
  return true;
}

void ProxyAnswer::end() {
  // The size limit already sent the last piece, and a second one must not follow.
  if (finished_) return;
  // An answer whose body failed or timed out part way ends with what came.
  if (headDone_ && !tooLarge_) return piece(true);
  finished_ = true;
  send_(proxyError(id_, "Nothing answered on port " + std::to_string(port_) + "."));
}

// The name is compared whole and without regard to case. Host and Content-Length are in the list
// because the request gets its own.
bool hopByHop(std::string_view name) {
  std::string n = asciiLower(name);
  for (const char* h : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te", "trailer",
                        "host", "content-length"})
    if (n == h) return true;
  return false;
}

std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // A "-" is never changed above, so testing c after the conversion is correct.
    up = c == '-';
  }
  return out;
}

json proxyError(const std::string& id, const std::string& sentence) {
  return {{"t", "http-res"}, {"id", id}, {"last", true}, {"error", sentence}};
}

std::variant<ProxyRequest, json> readProxyRequest(const json& msg) {
  ProxyRequest r;
  r.id = fieldText(msg, "id");
  std::string path = fieldText(msg, "path");
  std::string method = fieldText(msg, "method");
  for (char& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // contains comes first because operator[] on a const object requires the key to exist.
  auto [port, hasPort] = msg.is_object() && msg.contains("port") ? jsonValueNum(msg["port"]) : std::pair<int64_t, bool>{0, false};
  // The range is checked on the 64-bit value, so the cast to int below cannot turn a huge number
  // into a valid port.
  if (r.id.empty() || !hasPort || port < 1 || port > 65535 || !path.starts_with("/")) return proxyError(r.id, "Bad request.");
  r.port = static_cast<int>(port);

  std::string body = fieldText(msg, "body");
  if (!body.empty()) {
    auto decoded = decodeBase64Std(body);
    if (!decoded) return proxyError(r.id, "Bad request body.");
    r.body = std::move(decoded.value());
  }

  // Nothing the phone sends may end a line of the request early.
  r.method = method.empty() ? "GET" : method;
  if (!isToken(r.method)) return proxyError(r.id, "Bad request.");
  for (unsigned char c : path) {
    if (isControl(c)) return proxyError(r.id, "Bad request.");
    // "%" passes unchanged, so a path that is already escaped is not escaped twice.
    r.path += c == ' ' || c >= 0x80 ? hex2(c) : std::string(1, static_cast<char>(c));
  }

  if (msg.contains("headers") && msg["headers"].is_object()) {
    for (const auto& [name, value] : msg["headers"].items()) {
      // Values that are not strings and hop-by-hop names are skipped, not refused.
      if (!value.is_string() || hopByHop(name)) continue;
      const auto& v = value.get_ref<const std::string&>();
      if (!isToken(name) || !validHeaderValue(v)) return proxyError(r.id, "Bad request.");
      std::string key = canonicalHeaderKey(name);
      bool replaced = false;
      // Names differing only in case share one key and the later one wins: "X-A" and "x-a" leave a
      // single "X-A".
      for (auto& [k, old] : r.headers)
        if (k == key) {
          old = v;
          replaced = true;
        }
      if (!replaced) r.headers.emplace_back(key, v);
    }
  }
  return r;
}

void proxyHTTP(const ProxyRequest& r, const ProxySend& send, const ProxyOptions& o) {
  auto nothing = [&] { send(proxyError(r.id, "Nothing answered on port " + std::to_string(r.port) + ".")); };
  CurlEasy c = curlHandle("http", o.stop);
  CurlUrl u(curl_url());
  if (!c || !u) return nothing();
  CURL* h = c.get();

  // The address is built from its parts, so the path can only ever be a
  // path on 127.0.0.1.
  std::string url = "http://127.0.0.1:" + std::to_string(r.port) + r.path;
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK)
    return send(proxyError(r.id, "Bad request."));
  char* host = nullptr;
  bool loopback = curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && std::string(host) == "127.0.0.1";
  // The comparison above is done with host by now, and curl_free accepts null.
  curl_free(host);
  if (!loopback) return send(proxyError(r.id, "Bad request."));

  std::vector<std::string> given;
  for (const auto& [k, v] : r.headers) given.push_back(asciiLower(k));
  CurlSlist headers = curlBaseHeaders(given);
  bool ok = true;
  for (const auto& [k, v] : r.headers)
    // "Name;" is libcurl's way to send a header with an empty value.
    ok = ok && curlAddHeader(headers, v.empty() ? k + ";" : k + ": " + v);
  // The phone's own Host was dropped by hopByHop, so this is the one taken from the message's
  // port.
  ok = ok && curlAddHeader(headers, "Host: localhost:" + std::to_string(r.port));
  if (!ok) return nothing();

  curl_easy_setopt(h, CURLOPT_CURLU, u.get());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // The loopback address is reached directly, whatever proxy the
  // environment names.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  // These three methods send a body even when it is empty, so that a PUT of nothing still states a
  // length of 0.
  bool withBody = !r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  if (r.method == "HEAD") {
    // Naming HEAD through CURLOPT_CUSTOMREQUEST alone would leave libcurl waiting for a body that
    // never comes.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (r.method == "GET" && r.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (withBody) {
      // The explicit size lets the body hold NUL bytes. libcurl does not copy CURLOPT_POSTFIELDS,
      // so r.body must stay unchanged until the transfer ends.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
    }
    // CURLOPT_POSTFIELDS implies POST, so other methods, a GET with a body included, put their own
    // name in its place.
    if (r.method != "POST" || !withBody) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  ProxyAnswer answer(r.id, r.port, send);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &answer);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &answer);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 128L << 10);
  // The result code is not looked at: what the answer collected decides what end() sends.
  curl_easy_perform(h);
  answer.end();
}

void proxyHTTP(const json& msg, const ProxySend& send, const ProxyOptions& o) {
  auto r = readProxyRequest(msg);
  if (auto* refusal = std::get_if<json>(&r)) return send(*refusal);
  proxyHTTP(std::get<ProxyRequest>(r), send, o);
}

ProxyPool::ProxyPool(size_t perDevice, size_t queued, ProxyOptions o)
    : perDevice_(perDevice ? perDevice : 1), queued_(queued), o_(o) {
  // Replaces any stop flag the caller's options held.
  o_.stop = &stop_;
}

ProxyPool::~ProxyPool() { stop(); }

void ProxyPool::stop() {
  // The flag goes first, so that running tasks take no further job. The lock is released before
  // the join because work() needs mu_ to finish.
  stop_ = true;
  {
    std::lock_guard lk(mu_);
    for (auto& [cid, dev] : devices_) dev.waiting.clear();
  }
  threads_.stop();
  threads_.join();
}

void ProxyPool::submit(const std::string& cid, json msg, ProxySend send) {
  std::unique_lock lk(mu_);
  if (stop_) return;
  Device& dev = devices_[cid];
  if (dev.running >= static_cast<int>(perDevice_)) {
    if (dev.waiting.size() < queued_) {
      dev.waiting.push_back({std::move(msg), std::move(send)});
      return;
    }
    // send runs without mu_, so a slow callback does not hold up other devices.
    lk.unlock();
    send(proxyError(fieldText(msg, "id"), "Too many requests."));
    return;
  }
  dev.running++;
  tasks_++;
  Job job{std::move(msg), std::move(send)};
  // Shared, so that the job is still here for the refusal below when spawn fails.
  auto jobs = std::make_shared<Job>(std::move(job));
  if (threads_.spawn([this, cid, jobs](std::stop_token) { work(cid, std::move(*jobs)); })) return;
  dev.running--;
  tasks_--;
  if (dev.running == 0 && dev.waiting.empty()) devices_.erase(cid);
  done_.notify_all();
  lk.unlock();
  // No task to be had (stopping, or no thread).
  jobs->send(proxyError(fieldText(jobs->msg, "id"), "Too many requests."));
}

// One task serves its device until the queue is empty. Taking the next job leaves running
// unchanged, since the slot passes straight on.
void ProxyPool::work(const std::string& cid, Job job) {
  for (;;) {
    proxyHTTP(job.msg, job.send, o_);
    std::lock_guard lk(mu_);
    Device& dev = devices_[cid];
    if (stop_ || dev.waiting.empty()) {
      dev.running--;
      // dev dangles after the erase and is not used again.
      if (dev.running == 0 && dev.waiting.empty()) devices_.erase(cid);
      tasks_--;
      done_.notify_all();
      return;
    }
    job = std::move(dev.waiting.front());
    dev.waiting.pop_front();
  }
}

void ProxyPool::idle() {
  std::unique_lock lk(mu_);
  done_.wait(lk, [&] {
    if (tasks_ != 0) return false;
    for (auto& [cid, dev] : devices_)
      if (!dev.waiting.empty()) return false;
    return true;
  });
}

}  // namespace lumvane
