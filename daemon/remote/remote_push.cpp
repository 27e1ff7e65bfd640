/*
 * Wakes phones by posting a small JSON body to the push service they registered, and holds the URL
 * checks and the libcurl exchange this rests on. wake() passes the tab check, copies the link's
 * state and lets choose() apply the throttle, then sendLater() hands each target to a task that
 * runs sendWake(), where the alert is sealed, the URL formed and the answer audited. mu_ covers
 * the throttle times and the count of running sends and is released before a request starts.
 * stop() sets a flag that the default poster watches, then joins the tasks.
 */
#include "daemon/remote/remote_push.h"

#include <thread>

#include "base/files.h"
#include "base/strings.h"
#include "base/time_util.h"
#include "daemon/remote/curl_util.h"
#include "daemon/daemon.h"
#include "daemon/remote/remote_audit.h"
#include "protocol/crypto.h"

namespace lumvane {

using nlohmann::json;

namespace {

// The push service's answer headers are read up to this much; the body not
// at all.
constexpr size_t kMaxPushHeaderBytes = 64 << 10;

// libcurl reports an absent part as an error, so nullopt means the URL has no such part; safeRelay
// relies on this to detect user information.
std::optional<std::string> urlPart(CURLU* u, CURLUPart part) {
  char* s = nullptr;
  if (curl_url_get(u, part, &s, 0) != CURLUE_OK || !s) return std::nullopt;
  std::string out(s);
  curl_free(s);
  return out;
}

CurlUrl parseURL(const std::string& url) {
  CurlUrl u(curl_url());
  if (!u) return u;
  // Any scheme parses, so that the caller can refuse it; the path is kept
  // as written.
  if (curl_url_set(u.get(), CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
    u.reset();
  return u;
}

struct PushExchange {
  size_t headerBytes = 0;
  long status = 0;
  bool answered = false;
  bool tooLarge = false;
};

size_t onPushHeader(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<PushExchange*>(ud);
  std::string_view line(p, size * n);
  x->headerBytes += line.size();
  // The count runs over interim and final heads together. Returning less than was delivered makes
  // libcurl abort the transfer.
  if (x->headerBytes > kMaxPushHeaderBytes) {
    x->tooLarge = true;
    return 0;
  }
  if (line.starts_with("HTTP/")) {
    // For "HTTP/1.1 204 No Content" the first space is at 8, so the three characters from 9 give
    // 204; an unreadable status becomes 0, which does not count as final.
    size_t sp = line.find(' ');
    x->status = sp == std::string_view::npos ? 0 : decimal<int>(line.substr(sp + 1, 3)).value_or(0);
  } else if (line == "\r\n" || line == "\n") {
    // The end of an answer's head: an interim 1xx answer goes on, a final
    // one is all we need, so the transfer ends before its body.
    if (x->status >= 200) {
      // The 0 returned next makes curl_easy_perform fail with a write error, so this flag is what
      // tells postPush that the exchange succeeded.
      x->answered = true;
      return 0;
    }
  }
  return line.size();
}

size_t dropBody(char*, size_t, size_t, void*) { return 0; }

}  // namespace

bool safeRelay(const std::string& url) {
  // A query or fragment is refused even when empty.
  if (url.find_first_of("?#") != std::string::npos) return false;
  // The host comes right after "//": "https:///path" has none.
  size_t authority = url.find("://");
  if (authority == std::string::npos || url.compare(authority + 3, 1, "/") == 0) return false;
  CurlUrl u = parseURL(url);
  if (!u) return false;
  for (CURLUPart p : {CURLUPART_USER, CURLUPART_PASSWORD, CURLUPART_OPTIONS, CURLUPART_QUERY, CURLUPART_FRAGMENT})
    if (urlPart(u.get(), p)) return false;
  auto scheme = urlPart(u.get(), CURLUPART_SCHEME);
  auto host = urlPart(u.get(), CURLUPART_HOST);
  if (!scheme || !host || host->empty()) return false;
  std::string s = asciiLower(*scheme);
  if (s == "https") return true;
  if (s == "http") return *host == "localhost" || *host == "127.0.0.1" || *host == "[::1]";
  return false;
}

std::optional<std::string> pushURL(const std::string& service) {
  CurlUrl u = parseURL(service);
  if (!u) return std::nullopt;
  std::string path = urlPart(u.get(), CURLUPART_PATH).value_or("/");
  // A base of "/base/" gives "/base//v1/push", which cleanPath reduces to "/base/v1/push".
  std::string joined = cleanPath((path.empty() ? "/" : path) + "/v1/push");
  if (curl_url_set(u.get(), CURLUPART_PATH, joined.c_str(), 0) != CURLUE_OK) return std::nullopt;
  return urlPart(u.get(), CURLUPART_URL);
}

PushAnswer postPush(const std::string& url, const std::string& body, std::chrono::milliseconds timeout,
                    const std::atomic<bool>* stop) {
  CurlEasy c = curlHandle("http,https", stop);
  if (!c) return {0, "cannot start an HTTP request"};
  CURL* h = c.get();
  char errbuf[CURL_ERROR_SIZE] = "";
  PushExchange x;
  CurlSlist headers = curlBaseHeaders({"content-type"});
  curlAddHeader(headers, "Content-Type: application/json");
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_POST, 1L);
  // The size goes in before COPYPOSTFIELDS, because libcurl copies the body at that call and would
  // otherwise take its length up to the first NUL.
  curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h, CURLOPT_COPYPOSTFIELDS, body.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, onPushHeader);
  curl_easy_setopt(h, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, dropBody);
  CURLcode rc = curl_easy_perform(h);
  // Checked before rc, which is an error whenever onPushHeader ended the transfer on purpose.
  if (x.answered) return {x.status, ""};
  if (x.tooLarge) return {0, "the push service's answer head is larger than 64 KiB"};
  if (rc == CURLE_OK && x.status >= 200) return {x.status, ""};
  std::string why = errbuf[0] ? errbuf : curl_easy_strerror(rc == CURLE_OK ? CURLE_GOT_NOTHING : rc);
  return {0, "Post " + url + ": " + why};
}

bool wakeAllowed(Daemon& d, int64_t pane, int64_t nowMillis) {
  auto at = d.placedTab(pane);
  if (!at) return true;
  // A snooze ends at its own millisecond: with snoozedUntil 1060000, a wake-up at 1060000 goes
  // out.
  return !at->tab.background && !(nowMillis < at->tab.snoozedUntil);
}

protocol::PushAlert alertFor(Daemon& d, int64_t pane, const std::string& text, const std::string& hostID) {
  protocol::PushAlert a;
  auto at = d.placedTab(pane);
  a.Title = at ? at->streamName + ": " + at->tab.pane.title : "Lumvane";
  a.Body = text.empty() ? "Needs your attention" : text;
  if (pane != 0) a.Pane = pane;
  a.Host = hostID;
  return a;
}

Waker::Waker(Options o) : o_(std::move(o)) {
  if (!o_.post) {
    auto timeout = o_.timeout;
    // Passing stop_ lets stop() cut a request short; a poster supplied in the options gets no such
    // signal and has to return by itself.
    o_.post = [this, timeout](const std::string& url, const std::string& body) {
      return postPush(url, body, timeout, &stop_);
    };
  }
}

Waker::~Waker() { stop(); }

void Waker::stop() {
  // Set before the join, so that requests under way end early instead of holding it up for their
  // full timeout.
  stop_ = true;
  tasks_.stop();
  tasks_.join();
}

int64_t Waker::now() const { return o_.now ? o_.now() : nowMillis(); }

std::vector<WakeTarget> Waker::choose(const WakeView& v) {
  std::vector<WakeTarget> out;
  // Check and stamp happen under one lock, so two wake-ups at the same time cannot both pick the
  // same device.
  std::lock_guard lk(mu_);
  int64_t t = now();
  for (const auto& [cid, reg] : v.push) {
    const protocol::PairedClient* c = nullptr;
    for (const auto& pc : v.clients)
      if (pc.CID == cid) c = &pc;
    if (!c || c->Pending || v.live.count(cid)) continue;
    auto last = lastWake_.find(cid);
    if (last != lastWake_.end() && t - last->second < kWakeEveryMillis) continue;
    // The stamp stays even if the send later fails, so a failing service is not tried again
    // sooner. At exactly 30000 ms after it the device may be woken again.
    lastWake_[cid] = t;
    out.push_back({*c, reg});
  }
  return out;
}

void Waker::wake(Daemon& d, int64_t pane, const std::string& text, const std::function<WakeView()>& view) {
  // Asked before choose(), so a wake-up held back by a background or snoozed tab does not use up a
  // device's 30 seconds.
  if (!wakeAllowed(d, pane, now())) return;
  WakeView v = view();
  std::vector<WakeTarget> targets = choose(v);
  if (targets.empty()) return;
  protocol::PushAlert alert = alertFor(d, pane, text, v.hostID);
  for (auto& t : targets) sendLater(std::move(t), alert);
}

void Waker::sendLater(WakeTarget t, protocol::PushAlert alert) {
  {
    std::lock_guard lk(mu_);
    if (stop_) return;
    // Counted before the task exists, so idle() called right after wake() waits for it.
    running_++;
  }
  auto finished = [this] {
    std::lock_guard lk(mu_);
    running_--;
    done_.notify_all();
  };
  // No task to be had (stopping, or no thread): this device misses this
  // wake-up.
  if (!tasks_.spawn([this, t = std::move(t), alert = std::move(alert), finished](std::stop_token) {
        sendWake(t, alert);
        finished();
      }))
    finished();
}

void Waker::sendWake(const WakeTarget& t, const protocol::PushAlert& alert) {
  json body = {{"id", t.push.ID}};
  if (!t.push.Key.empty()) {
    // A stored key that does not decode or seal sends the wake-up without
    // its alert.
    if (auto key = protocol::UnB64u(t.push.Key)) {
      if (auto sealed = protocol::SealPush(*key, alert)) body["payload"] = *sealed;
      protocol::wipe(*key);
    }
  }
  auto url = pushURL(t.push.Service);
  if (!url) return;
  PushAnswer a = o_.post(*url, protocol::marshal(body));
  if (a.status == 0) {
    audit(o_.dir, "wake-failed", {{"error", a.error}}, t.client);
    return;
  }
  // An HTTP answer of whatever status is logged as woken, 404 and 410 included; wake-failed means
  // that none came.
  audit(o_.dir, "woken", {{"status", a.status}}, t.client);
  if (a.status == 410 && o_.gone) o_.gone(t.client.CID, t.push.ID);
}

void Waker::idle() {
  std::unique_lock lk(mu_);
  done_.wait(lk, [&] { return running_ == 0; });
}

}  // namespace lumvane
