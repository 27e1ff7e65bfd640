#include "daemon/remote_http.h"

#include <cstdio>
#include <map>
#include <thread>

#include "base/base64.h"
#include "base/strings.h"
#include "daemon/curl_util.h"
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

// A space gives "%20": the percent sign, two digits and the closing zero fill the four bytes
// exactly.
std::string hex2(unsigned char c) {
  char b[4];
  std::snprintf(b, sizeof b, "%%%02X", c);
  return b;
}

// Line ends are cut only at the back, because a header line arrives with its own: " text/html\r\n"
// becomes "text/html".
std::string trimOWS(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return std::string(s);
}

// A message that is no object and a missing key both read as empty text, so callers check for
// emptiness only. Numbers become text: an id of 5 reads as "5".
std::string fieldText(const json& msg, const char* key) {
  if (!msg.is_object()) return "";
  auto it = msg.find(key);
  return it == msg.end() ? "" : jsonValueText(*it);
}

// One exchange with the local server, as libcurl reports it.
struct Exchange {
  // Borrowed from the caller of proxyHTTP; it has to outlive the transfer.
  const ProxySend* send = nullptr;
  std::string id;
  long status = 0;
  std::map<std::string, std::vector<std::string>> headers;  // canonical name -> values
  std::string lastHeader;
  // Counted across interim heads and trailers too; a new status line does not reset them.
  size_t headBytes = 0, headLines = 0;
  bool headDone = false;  // a final (non-1xx) answer's head was read
  bool tooLarge = false;
  bool finished = false;  // the last piece went out
  bool first = true;
  std::string buf;
  // Body bytes already passed on, before base64 and without those still in buf.
  size_t sent = 0;

  // Sends what is buffered, even nothing: an answer without a body still needs one message for its
  // status and headers, which go out with the first piece only.
  void piece(bool last) {
    json p = {{"t", "http-res"}, {"id", id}, {"data", base64Std(buf)}, {"last", last}};
    if (first) {
      json h = json::object();
      for (const auto& [name, values] : headers) {
        // Several values join with ", " into one text.
        std::string joined;
        for (size_t i = 0; i < values.size(); i++) joined += (i ? ", " : "") + values[i];
        h[name] = joined;
      }
      p["status"] = status;
      p["headers"] = std::move(h);
      first = false;
    }
    sent += buf.size();
    buf.clear();
    finished = last;
    (*send)(p);
  }
};

// libcurl calls this once per header line. Returning anything but the line's length aborts the
// transfer, and tooLarge then tells proxyHTTP to report an error instead of a partial answer.
size_t onHeader(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  std::string_view line(p, size * n);
  x->headBytes += line.size();
  if (x->headBytes > kProxyMaxHeadBytes || ++x->headLines > kProxyMaxHeadLines) {
    x->tooLarge = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    // A new answer head: an interim 1xx answer's headers are forgotten.
    size_t sp = line.find(' ');
    // In "HTTP/1.1 404 Not Found" the space is at 8, so the three characters from 9 on give 404.
    // Text that is not a number gives 0.
    x->status = sp == std::string_view::npos ? 0 : std::strtol(std::string(line.substr(sp + 1, 3)).c_str(), nullptr, 10);
    x->headers.clear();
    x->lastHeader.clear();
    x->headDone = false;
    return line.size();
  }
  if (x->headDone) return line.size();  // trailers after the body
  if (line == "\r\n" || line == "\n") {
    // The blank line after a 100 leaves this false, since the final head is still to come.
    x->headDone = x->status >= 200;
    return line.size();
  }
  if (line.front() == ' ' || line.front() == '\t') {
    // An old-style continuation line belongs to the header before it.
    if (!x->lastHeader.empty()) {
      auto& values = x->headers[x->lastHeader];
      if (!values.empty()) values.back() += " " + trimOWS(line);
    }
    return line.size();
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return line.size();
  std::string name = canonicalHeaderKey(trimOWS(line.substr(0, colon)));
  if (name.empty() || hopByHop(name)) {
    // Without this, a continuation line of the dropped header would be added to the last header
    // that was kept.
    x->lastHeader.clear();
    return line.size();
  }
  x->headers[name].push_back(trimOWS(line.substr(colon + 1)));
  x->lastHeader = name;
  return line.size();
}

// Regroups the body into pieces of kProxyPiece bytes, whatever sizes libcurl delivers. If a piece
// lacks 100 bytes and 150 arrive, 100 complete it and 50 stay in buf for the next call.
size_t onBody(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  std::string_view data(p, size * n);
  if (!x->headDone) x->headDone = true;  // a body without a head of its own
  while (!data.empty()) {
    // At the top of each round buf is below a full piece and the total below the maximum, so room
    // is at least 1 and the loop moves on.
    size_t room = std::min(kProxyPiece - x->buf.size(), kProxyMaxBody - x->sent - x->buf.size());
    size_t take = std::min(room, data.size());
    x->buf.append(data.substr(0, take));
    data.remove_prefix(take);
    bool atMax = x->sent + x->buf.size() == kProxyMaxBody;
    if (x->buf.size() == kProxyPiece || atMax) x->piece(atMax);
    if (x->finished) return 0;  // 64 MiB went out: the rest is not read
  }
  return size * n;
}

}  // namespace

// Applied in both directions, ignoring case. Host and Content-Length are listed because proxyHTTP
// writes its own Host and libcurl works out the length from the decoded body.
bool hopByHop(std::string_view name) {
  std::string n = asciiLower(name);
  for (const char* h : {"connection", "keep-alive", "proxy-connection", "transfer-encoding", "upgrade", "te", "trailer",
                        "host", "content-length"})
    if (n == h) return true;
  return false;
}

// "content-TYPE" becomes "Content-Type". Header maps and the duplicate search compare names
// exactly, so they need this one spelling.
std::string canonicalHeaderKey(std::string_view name) {
  std::string out(name);
  bool up = true;
  for (char& c : out) {
    if (up && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!up && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    up = c == '-';
  }
  return out;
}

// With last set, this single message both reports the failure and ends the exchange.
json proxyError(const std::string& id, const std::string& sentence) {
  return {{"t", "http-res"}, {"id", id}, {"last", true}, {"error", sentence}};
}

// Gives either a request ready to send or the finished error message for the phone; nothing is
// sent from here.
std::variant<ProxyRequest, json> readProxyRequest(const json& msg) {
  ProxyRequest r;
  r.id = fieldText(msg, "id");
  std::string path = fieldText(msg, "path");
  std::string method = fieldText(msg, "method");
  for (char& c : method)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  // The port may be a number or text, so 8080 and "8080" both work. Its range is checked as 64
  // bits before it is narrowed to int. A message that is no object fails the check below through
  // its empty id.
  auto [port, hasPort] = msg.is_object() && msg.contains("port") ? jsonValueNum(msg["port"]) : std::pair<int64_t, bool>{0, false};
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
    // "/a b" becomes "/a%20b". A percent sign is left alone, so a path that is already escaped is
    // not escaped twice.
    r.path += c == ' ' || c >= 0x80 ? hex2(c) : std::string(1, static_cast<char>(c));
  }

  if (msg.contains("headers") && msg["headers"].is_object()) {
    for (const auto& [name, value] : msg["headers"].items()) {
      // These are skipped quietly, while a malformed name or value refuses the whole request.
      if (!value.is_string() || hopByHop(name)) continue;
      const auto& v = value.get_ref<const std::string&>();
      if (!isToken(name) || !validHeaderValue(v)) return proxyError(r.id, "Bad request.");
      std::string key = canonicalHeaderKey(name);
      bool replaced = false;
      // JSON keys that differ only in case meet here: "Accept" and "accept" leave one header, with
      // the value read last.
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

// Blocks until the exchange is over. Each way out has sent a message with last set, so the phone
// is not left waiting.
void proxyHTTP(const ProxyRequest& r, const ProxySend& send, const ProxyOptions& o) {
  auto nothing = [&] { send(proxyError(r.id, "Nothing answered on port " + std::to_string(r.port) + ".")); };
  CurlEasy c = curlHandle("http", o.stop);
  CurlUrl u(curl_url());
  if (!c || !u) return nothing();
  CURL* h = c.get();

  // The address is built from its parts, so the path can only ever be a
  // path on 127.0.0.1.
  std::string url = "http://127.0.0.1:" + std::to_string(r.port) + r.path;
  // CURLU_PATH_AS_IS keeps "/../" and "/./" in the path as the phone wrote them.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS) != CURLUE_OK)
    return send(proxyError(r.id, "Bad request."));
  char* host = nullptr;
  bool loopback = curl_url_get(u.get(), CURLUPART_HOST, &host, 0) == CURLUE_OK && host && std::string(host) == "127.0.0.1";
  // The host text was allocated by libcurl and is released on both outcomes; null is allowed.
  curl_free(host);
  if (!loopback) return send(proxyError(r.id, "Bad request."));

  std::vector<std::string> given;
  for (const auto& [k, v] : r.headers) given.push_back(asciiLower(k));
  CurlSlist headers = curlBaseHeaders(given);
  bool ok = true;
  for (const auto& [k, v] : r.headers)
    // "Name;" is libcurl's way to send a header with an empty value.
    ok = ok && curlAddHeader(headers, v.empty() ? k + ";" : k + ": " + v);
  ok = ok && curlAddHeader(headers, "Host: localhost:" + std::to_string(r.port));
  if (!ok) return nothing();

  // libcurl does not copy the URL handle, the header list or the body, so u, headers and r must
  // live until the transfer ends.
  curl_easy_setopt(h, CURLOPT_CURLU, u.get());
  curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
  // The loopback address is reached directly, whatever proxy the
  // environment names.
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(o.timeout.count()));
  // An empty POST, PUT or PATCH still announces a body of length 0, while an empty DELETE is sent
  // without one.
  bool withBody = !r.body.empty() || r.method == "POST" || r.method == "PUT" || r.method == "PATCH";
  if (r.method == "HEAD") {
    // Setting HEAD as a mere method name would make libcurl wait for a body that does not come.
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else if (r.method == "GET" && r.body.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else {
    if (withBody) {
      // The size is given because the body may contain zero bytes.
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(r.body.size()));
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, r.body.data());
    }
    if (r.method != "POST" || !withBody) curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, r.method.c_str());
  }

  Exchange x;
  x.send = &send;
  x.id = r.id;
  x.buf.reserve(kProxyPiece);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(h, CURLOPT_BUFFERSIZE, 128L << 10);
  // The result code is not needed: x shows how far the answer came.
  curl_easy_perform(h);

  // At the size limit onBody sent the last piece and aborted on purpose. Otherwise the rest of the
  // body, possibly empty, is still to be sent, also after a complete answer.
  if (x.finished) return;
  // An answer whose body failed or timed out part way ends with what came.
  if (x.headDone && !x.tooLarge) return x.piece(true);
  nothing();
}

void proxyHTTP(const json& msg, const ProxySend& send, const ProxyOptions& o) {
  auto r = readProxyRequest(msg);
  if (auto* refusal = std::get_if<json>(&r)) return send(*refusal);
  proxyHTTP(std::get<ProxyRequest>(r), send, o);
}

// With a limit of 0 every request would wait for a thread that never starts, so it becomes 1. A
// queue of 0 is allowed and means no waiting.
ProxyPool::ProxyPool(size_t perDevice, size_t queued, ProxyOptions o)
    : perDevice_(perDevice ? perDevice : 1), queued_(queued), o_(o) {
  o_.stop = &stop_;
}

// The order matters: stop_ keeps new work out, clearing the queues lets idle() succeed, and idle()
// then waits for running threads. Jobs still queued are dropped without an answer.
ProxyPool::~ProxyPool() {
  stop_ = true;
  {
    std::lock_guard lk(mu_);
    for (auto& [cid, dev] : devices_) dev.waiting.clear();
  }
  idle();
}

// With perDevice 2 and queued 1, a device's first two requests run, the third waits and the fourth
// is refused. After stop_ a request is dropped silently.
void ProxyPool::submit(const std::string& cid, json msg, ProxySend send) {
  std::unique_lock lk(mu_);
  if (stop_) return;
  Device& dev = devices_[cid];
  if (dev.running >= static_cast<int>(perDevice_)) {
    if (dev.waiting.size() < queued_) {
      dev.waiting.push_back({std::move(msg), std::move(send)});
      return;
    }
    // send runs without mu_, so a slow one does not hold up other devices.
    lk.unlock();
    send(proxyError(fieldText(msg, "id"), "Too many requests."));
    return;
  }
  dev.running++;
  // Counted before the thread exists, so idle() cannot see zero while it starts.
  tasks_++;
  Job job{std::move(msg), std::move(send)};
  try {
    // The thread gets a copy of job, since the handler below needs the original to answer.
    std::thread([this, cid, job]() mutable { work(cid, std::move(job)); }).detach();
  } catch (const std::system_error&) {
    dev.running--;
    tasks_--;
    if (dev.running == 0 && dev.waiting.empty()) devices_.erase(cid);
    done_.notify_all();
    lk.unlock();
    job.send(proxyError(fieldText(job.msg, "id"), "Too many requests."));
  }
}

// A thread keeps its running slot and takes the device's waiting jobs in order of arrival, so
// running changes only when it ends.
void ProxyPool::work(const std::string& cid, Job job) {
  for (;;) {
    proxyHTTP(job.msg, job.send, o_);
    std::lock_guard lk(mu_);
    Device& dev = devices_[cid];
    if (stop_ || dev.waiting.empty()) {
      dev.running--;
      if (dev.running == 0 && dev.waiting.empty()) devices_.erase(cid);
      tasks_--;
      // Notifying under mu_ keeps the destructor from finishing, and done_ from going away, during
      // this call.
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
