// The HTTP proxy to local ports: reading the phone's message, and requests
// against a real web server on loopback (testing/phone-link/web_server.mjs).
#include <algorithm>
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/strings.h"
#include "base/sync.h"
#include "daemon/remote/remote_http.h"
#include "testing/line_peer.h"

using namespace lumvane;
using nlohmann::json;

namespace {

// Gives null for a message that was accepted, which then fails the comparison with the expected
// refusal.
json refusal(const json& msg) {
  auto r = readProxyRequest(msg);
  return std::holds_alternative<json>(r) ? std::get<json>(r) : json();
}

ProxyRequest accepted(const json& msg) {
  auto r = readProxyRequest(msg);
  // The text after << is evaluated only when the check fails, so std::get<json> does not throw for
  // an accepted message.
  EXPECT_TRUE(std::holds_alternative<ProxyRequest>(r)) << msg << " -> " << std::get<json>(r);
  return std::holds_alternative<ProxyRequest>(r) ? std::get<ProxyRequest>(r) : ProxyRequest{};
}

TEST(ProxyRequestRead, Refusals) {
  // This message is valid as it stands, so each refusal below comes from the one change its case
  // makes.
  json base = {{"t", "http"}, {"id", "r1"}, {"port", 3000}, {"path", "/"}};
  struct Case {
    const char* what;
    json change;
    const char* error;
  } cases[] = {
      {"port 0", {{"port", 0}}, "Bad request."},
      {"port 65536", {{"port", 65536}}, "Bad request."},
      {"port abc", {{"port", "abc"}}, "Bad request."},
      {"port missing", {{"port", nullptr}}, "Bad request."},
      {"path without /", {{"path", "index.html"}}, "Bad request."},
      {"empty id", {{"id", ""}}, "Bad request."},
      {"body %%%", {{"body", "%%%"}}, "Bad request body."},
      {"method with CR LF", {{"method", "GET\r\nX-Evil: 1"}}, "Bad request."},
      {"method with a space", {{"method", "GET /x"}}, "Bad request."},
      {"path with LF", {{"path", "/a\nHost: evil"}}, "Bad request."},
      {"path with CR", {{"path", "/a\r"}}, "Bad request."},
      {"path with NUL", {{"path", std::string("/a\0b", 4)}}, "Bad request."},
      {"path with DEL", {{"path", "/a\x7f"}}, "Bad request."},
      {"header value with CR LF", {{"headers", {{"X-A", "1\r\nX-B: 2"}}}}, "Bad request."},
      {"header value with LF", {{"headers", {{"X-A", "1\n"}}}}, "Bad request."},
      {"header name with colon", {{"headers", {{"X-A: b", "1"}}}}, "Bad request."},
      {"header name with LF", {{"headers", {{"X-A\nB", "1"}}}}, "Bad request."},
      {"empty header name", {{"headers", {{"", "1"}}}}, "Bad request."},
  };
  for (const auto& c : cases) {
    json msg = base;
    for (const auto& [k, v] : c.change.items()) {
      // A null in the change stands for a missing key, as in the "port missing" case, rather than
      // for a null value.
      if (v.is_null())
        msg.erase(k);
      else
        msg[k] = v;
    }
    // The refusal repeats the message's id, so the empty id case expects "" there.
    EXPECT_EQ(refusal(msg), json({{"t", "http-res"}, {"id", msg.value("id", "")}, {"last", true}, {"error", c.error}}))
        << c.what;
  }
  // With no id at all the refusal still has the key, holding an empty text.
  EXPECT_EQ(refusal({{"port", 80}, {"path", "/"}})["id"], "");
}

TEST(ProxyRequestRead, Fields) {
  // The id comes as a number and the port as text, and both are converted rather than refused.
  ProxyRequest r = accepted({{"id", 7},
                             {"port", "8080"},
                             {"path", "/a b/é?q=1"},
                             {"method", "post"},
                             {"body", "aGVsbG8="},
                             {"headers",
                              {{"Connection", "close"},
                               {"HOST", "evil"},
                               {"content-length", "9"},
                               {"Te", "trailers"},
                               {"Transfer-Encoding", "chunked"},
                               {"x-token", "t1"},
                               {"X-NUM", 5},
                               {"accept", "text/html"},
                               {"X-Tab", "a\tb"},
                               {"X-Empty", ""}}}});
  EXPECT_EQ(r.id, "7");
  EXPECT_EQ(r.port, 8080);
  EXPECT_EQ(r.method, "POST");
  // The space becomes %20 and the two UTF-8 bytes of é become %C3%A9, while "?" and "=" stay as
  // they are.
  EXPECT_EQ(r.path, "/a%20b/%C3%A9?q=1");
  EXPECT_EQ(r.body, "hello");
  // Sorted so that the check does not depend on the order in which the JSON object lists its keys.
  std::sort(r.headers.begin(), r.headers.end());
  // Of the ten headers sent, five are hop-by-hop in various cases and X-NUM is not a string, which
  // leaves four. The empty value and the tab are kept.
  EXPECT_EQ(r.headers, (std::vector<std::pair<std::string, std::string>>{
                           {"Accept", "text/html"}, {"X-Empty", ""}, {"X-Tab", "a\tb"}, {"X-Token", "t1"}}));

  // A port of 1.9 loses its fraction, and headers that are not an object are ignored without a
  // refusal.
  ProxyRequest g = accepted({{"id", "r"}, {"port", 1.9}, {"path", "/"}, {"body", ""}, {"headers", "not an object"}});
  EXPECT_EQ(g.method, "GET");
  EXPECT_EQ(g.port, 1);
  EXPECT_TRUE(g.body.empty());
  EXPECT_TRUE(g.headers.empty());
}

TEST(ProxyHeaders, HopByHopAndCanonicalNames) {
  for (const char* h : {"connection", "Keep-Alive", "PROXY-CONNECTION", "transfer-encoding", "upgrade", "te", "Trailer",
                        "host", "Content-Length"})
    EXPECT_TRUE(hopByHop(h)) << h;
  // "trailers" and "hosts" show that whole names are compared, not beginnings.
  for (const char* h : {"content-type", "x-token", "trailers", "hosts", ""}) EXPECT_FALSE(hopByHop(h)) << h;
  EXPECT_EQ(canonicalHeaderKey("x-token"), "X-Token");
  EXPECT_EQ(canonicalHeaderKey("CONTENT-TYPE"), "Content-Type");
  EXPECT_EQ(canonicalHeaderKey("www-authenticate"), "Www-Authenticate");
  // Each dash raises the next character, even a second dash, and the digit passes unchanged, so
  // the "b" after it stays lower case.
  EXPECT_EQ(canonicalHeaderKey("x--a1b"), "X--A1b");
}

// The local web server of the phone-link peers, and what it was sent.
class WebServer {
 public:
  // When node is missing port stays 0 and peer_ stays null, so a test must check ok() before it
  // calls request().
  explicit WebServer(bool dual = false) {
    std::string node = lumvane::testing::nodeForPeers();
    if (node.empty()) return;
    std::vector<std::string> argv{node, lumvane::testing::phoneLinkDir() + "/web_server.mjs"};
    if (dual) argv.push_back("--dual");
    peer_ = std::make_unique<lumvane::testing::LinePeer>(argv);
    // The first line the server prints is JSON that holds its port; the lines after it describe
    // requests.
    if (auto l = peer_->readLine()) port = json::parse(*l)["port"];
  }
  bool ok() const { return port > 0; }
  // Takes the next unread line, so a test that wants the latest request must have read the ones
  // before it. Null when there is no line.
  json request() {
    auto l = peer_->readLine();
    return l ? json::parse(*l) : json();
  }
  int port = 0;

 private:
  std::unique_ptr<lumvane::testing::LinePeer> peer_;
};

// The mutex is needed because the pool calls send from several tasks. The callback holds this, so
// an Answers must outlive the work that uses it.
struct Answers {
  std::mutex mu;
  std::vector<json> pieces;
  ProxySend send() {
    return [this](const json& p) {
      std::lock_guard lk(mu);
      pieces.push_back(p);
    };
  }
  // Takes no lock, so it is for use once sending has ended. An error piece has no "data", so the
  // pieces must be those of a real answer.
  std::string body() const {
    std::string out;
    for (const auto& p : pieces) out += decodeBase64Std(p["data"].get<std::string>()).value();
    return out;
  }
};

std::vector<json> proxy(const json& msg, ProxyOptions o = {}) {
  Answers a;
  proxyHTTP(msg, a.send(), o);
  // proxyHTTP returns only after the last piece, so the list is complete here.
  return a.pieces;
}

// Each header is a name and value pair. The name looked for must be in lower case, and null means
// the header was not sent.
json headerOf(const json& req, const std::string& name) {
  for (const auto& h : req["headers"])
    if (asciiLower(h[0].get<std::string>()) == name) return h[1];
  return nullptr;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  // 251 does not divide the piece size, so a repeated or swapped piece would show: byte 524288,
  // the first of the second piece, is 200 and not 0.
  for (size_t i = 0; i < n; i++) s[i] = static_cast<char>(i % 251);
  return s;
}

// A failed ASSERT returns from the function it stands in, so the macro belongs directly in the
// test body.
#define NEED_SERVER(s) ASSERT_TRUE(s.ok()) << "node or the phone-link packages are missing: run scripts/setup.sh"

TEST(ProxyHTTP, GetPostHead) {
  WebServer srv;
  NEED_SERVER(srv);
  std::string port = std::to_string(srv.port);

  // Connection and Host are there to be dropped; only x-token may reach the server.
  auto get = proxy({{"id", "g"}, {"port", srv.port}, {"path", "/"}, {"headers", {{"x-token", "t1"}, {"Connection", "close"}, {"Host", "evil"}}}});
  ASSERT_EQ(get.size(), 1u);
  EXPECT_EQ(get[0]["t"], "http-res");
  EXPECT_EQ(get[0]["id"], "g");
  EXPECT_EQ(get[0]["status"], 200);
  EXPECT_EQ(get[0]["last"], true);
  EXPECT_EQ(get[0]["data"], base64Std("hello"));
  EXPECT_EQ(get[0]["headers"]["Content-Type"], "text/plain");
  for (const char* h : {"Connection", "Keep-Alive", "Transfer-Encoding", "Content-Length"})
    EXPECT_FALSE(get[0]["headers"].contains(h)) << h;
  json seen = srv.request();
  EXPECT_EQ(seen["method"], "GET");
  EXPECT_EQ(seen["url"], "/");
  EXPECT_EQ(headerOf(seen, "host"), "localhost:" + port);
  EXPECT_EQ(headerOf(seen, "x-token"), "t1");
  // Nothing of the client's own: no Accept, Expect, User-Agent or
  // Accept-Encoding, and the phone's Connection is not passed on.
  for (const char* h : {"accept", "expect", "user-agent", "accept-encoding", "content-type"})
    EXPECT_TRUE(headerOf(seen, h).is_null()) << h << " " << seen;
  // Only the phone's value is ruled out; the header may be absent or hold something else.
  EXPECT_NE(headerOf(seen, "connection"), "close");

  // POST with a body larger than any small-body shortcut of the client.
  std::string big(300000, 'p');
  auto post = proxy({{"id", "p"}, {"port", srv.port}, {"path", "/submit?x=1"}, {"method", "post"}, {"body", base64Std(big)},
                     {"headers", {{"Content-Type", "text/plain"}, {"Content-Length", "3"}}}});
  ASSERT_EQ(post.size(), 1u);
  EXPECT_EQ(post[0]["status"], 200);
  seen = srv.request();
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["url"], "/submit?x=1");
  EXPECT_EQ(decodeBase64Std(seen["body"].get<std::string>()).value(), big);
  EXPECT_EQ(headerOf(seen, "content-type"), "text/plain");
  // The phone claimed 3, but its Content-Length is dropped and the real body size is sent.
  EXPECT_EQ(headerOf(seen, "content-length"), "300000");
  EXPECT_TRUE(headerOf(seen, "expect").is_null());

  // A PUT of nothing, and a DELETE.
  EXPECT_EQ(proxy({{"id", "u"}, {"port", srv.port}, {"path", "/u"}, {"method", "PUT"}})[0]["status"], 200);
  seen = srv.request();
  EXPECT_EQ(seen["method"], "PUT");
  // An empty PUT still goes through the body branch of proxyHTTP, which gives it a length of 0.
  EXPECT_EQ(headerOf(seen, "content-length"), "0");
  EXPECT_TRUE(headerOf(seen, "content-type").is_null());
  EXPECT_EQ(proxy({{"id", "d"}, {"port", srv.port}, {"path", "/d"}, {"method", "delete"}})[0]["status"], 200);
  EXPECT_EQ(srv.request()["method"], "DELETE");

  // HEAD has no body and ends without waiting for one.
  auto t0 = std::chrono::steady_clock::now();
  auto head = proxy({{"id", "h"}, {"port", srv.port}, {"path", "/bytes/5000"}, {"method", "HEAD"}});
  // A client that waited for the 5000 bytes would run into the default limit of 60 seconds, far
  // past these five.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  ASSERT_EQ(head.size(), 1u);
  EXPECT_EQ(head[0]["status"], 200);
  // end() sends the only piece here: no body bytes arrive, but the head was read, so it carries
  // the status and empty data.
  EXPECT_EQ(head[0]["data"], "");
  EXPECT_EQ(head[0]["last"], true);
  EXPECT_EQ(srv.request()["method"], "HEAD");

  // A path is sent as it stands, dot segments included.
  proxy({{"id", "s"}, {"port", srv.port}, {"path", "/a/../b//c"}});
  EXPECT_EQ(srv.request()["url"], "/a/../b//c");
}

TEST(ProxyHTTP, AnswersAsTheyCome) {
  WebServer srv;
  NEED_SERVER(srv);

  auto redirect = proxy({{"id", "r"}, {"port", srv.port}, {"path", "/redirect"}});
  ASSERT_EQ(redirect.size(), 1u);
  // The 302 and its Location go back to the phone, which decides whether to follow.
  EXPECT_EQ(redirect[0]["status"], 302);
  EXPECT_EQ(redirect[0]["headers"]["Location"], "/elsewhere");

  auto multi = proxy({{"id", "m"}, {"port", srv.port}, {"path", "/multi"}});
  // Several values under one name arrive as one text, in the order received.
  EXPECT_EQ(multi[0]["headers"]["X-Multi"], "a, b");
  EXPECT_FALSE(multi[0]["headers"].contains("Connection"));

  auto ten = proxy({{"id", "t"}, {"port", srv.port}, {"path", "/bytes/10"}});
  ASSERT_EQ(ten.size(), 1u);
  EXPECT_EQ(ten[0]["data"], base64Std(pattern(10)));
  EXPECT_EQ(ten[0]["last"], true);
  EXPECT_TRUE(ten[0].contains("status") && ten[0].contains("headers"));

  // Exactly one buffer: a full piece, then an empty last one.
  auto one = proxy({{"id", "o"}, {"port", srv.port}, {"path", "/chunked/524288"}});
  // 524288 bytes fill the buffer, and that piece leaves before the end is known. end() then has
  // nothing left to send but the closing mark.
  ASSERT_EQ(one.size(), 2u);
  EXPECT_EQ(one[0]["last"], false);
  EXPECT_EQ(decodeBase64Std(one[0]["data"].get<std::string>())->size(), 524288u);
  // The whole object is compared, which also proves that status and headers are not repeated.
  EXPECT_EQ(one[1], json({{"t", "http-res"}, {"id", "o"}, {"data", ""}, {"last", true}}));
  EXPECT_FALSE(one[0]["headers"].contains("Transfer-Encoding"));

  // 10 MiB in 512 KiB pieces.
  Answers a;
  proxyHTTP(json{{"id", "b"}, {"port", srv.port}, {"path", "/bytes/10485760"}}, a.send());
  // 10485760 / 524288 is 20 full pieces, and the closing empty one makes 21.
  ASSERT_EQ(a.pieces.size(), 21u);
  for (size_t i = 0; i < 20; i++) {
    EXPECT_EQ(a.pieces[i]["last"], false);
    EXPECT_EQ(a.pieces[i].contains("status"), i == 0);
    EXPECT_EQ(decodeBase64Std(a.pieces[i]["data"].get<std::string>())->size(), kProxyPiece);
  }
  EXPECT_EQ(a.pieces[20]["last"], true);
  EXPECT_EQ(a.body(), pattern(10485760));
}

TEST(ProxyHTTP, CutAt64MiB) {
  WebServer srv;
  NEED_SERVER(srv);
  Answers a;
  proxyHTTP(json{{"id", "x"}, {"port", srv.port}, {"path", "/chunked/104857600"}}, a.send());
  // The server offers 100 MiB. 64 MiB / 512 KiB is 128 pieces, and the full 128th is itself marked
  // last, so no empty piece follows as it does for shorter bodies.
  ASSERT_EQ(a.pieces.size(), 128u);
  for (size_t i = 0; i < 127; i++) ASSERT_EQ(a.pieces[i]["last"], false) << i;
  EXPECT_EQ(a.pieces[127]["last"], true);
  EXPECT_EQ(a.body().size(), kProxyMaxBody);
}

TEST(ProxyHTTP, Failures) {
  WebServer srv;
  NEED_SERVER(srv);

  // A body that breaks off ends the answer with what came, without an error.
  auto cut = proxy({{"id", "c"}, {"port", srv.port}, {"path", "/cut/1000"}});
  ASSERT_FALSE(cut.empty());
  EXPECT_EQ(cut.back()["last"], true);
  EXPECT_FALSE(cut.back().contains("error"));
  Answers joined;
  joined.pieces = cut;
  EXPECT_EQ(joined.body(), pattern(1000));

  // So does the time limit in the middle of a body.
  auto slow = proxy({{"id", "s"}, {"port", srv.port}, {"path", "/slow"}}, {std::chrono::milliseconds(1500)});
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow[0]["status"], 200);
  EXPECT_EQ(slow[0]["data"], base64Std(pattern(10)));
  EXPECT_EQ(slow[0]["last"], true);

  // An answer head past the limit counts as no answer.
  auto big = proxy({{"id", "h"}, {"port", srv.port}, {"path", "/bighead"}});
  // head() returns false, which aborts the transfer, and end() then reports the error instead of
  // the headers read so far.
  EXPECT_EQ(big, std::vector<json>{proxyError("h", "Nothing answered on port " + std::to_string(srv.port) + ".")});

  // Nothing listening. Port 1 is never served on a test machine.
  EXPECT_EQ(proxy({{"id", "n"}, {"port", 1}, {"path", "/"}}),
            std::vector<json>{json({{"t", "http-res"}, {"id", "n"}, {"last", true}, {"error", "Nothing answered on port 1."}})});
  // Port 0 is refused while reading the message, before any connection is tried, hence the other
  // sentence.
  EXPECT_EQ(proxy({{"id", "n"}, {"port", 0}, {"path", "/"}}), std::vector<json>{proxyError("n", "Bad request.")});
}

TEST(ProxyPoolTest, BoundedPerDevice) {
  WebServer srv;
  NEED_SERVER(srv);
  Answers a;
  {
    // One request at a time per device, two waiting; the slow answers end
    // at the time limit.
    ProxyPool pool(1, 2, {std::chrono::milliseconds(700)});
    for (const char* id : {"1", "2", "3", "4"})
      pool.submit("phone-a", {{"id", id}, {"port", srv.port}, {"path", "/slow"}}, a.send());
    pool.submit("phone-b", {{"id", "b"}, {"port", srv.port}, {"path", "/"}}, a.send());
    // The three slow requests run one after another, so this waits for about 3 x 700 ms.
    pool.idle();
  }
  std::vector<std::string> order;
  // The pool is gone by now and its tasks have been joined, so the pieces can be read without the
  // lock.
  for (const auto& p : a.pieces) {
    EXPECT_EQ(p["last"], true);
    order.push_back(p["id"]);
  }
  // Each request gives exactly one piece, so five pieces mean that none was lost or answered
  // twice.
  ASSERT_EQ(order.size(), 5u);
  // The fourth was refused at once; another device was not held up.
  EXPECT_EQ(order[0], "4");
  EXPECT_EQ(a.pieces[0]["error"], "Too many requests.");
  // "b" has its own slot and a quick answer, so it ends while "1" is still waiting for its time
  // limit.
  EXPECT_EQ(order[1], "b");
  EXPECT_EQ(std::vector<std::string>(order.begin() + 2, order.end()), (std::vector<std::string>{"1", "2", "3"}));
}

// Set when it goes: held by the answer callbacks given to the pool.
struct Released {
  explicit Released(lumvane::Event* e) : ev(e) {}
  // Shared by the callbacks' copies, so it fires when the last of them is destroyed.
  ~Released() { ev->fire(); }
  lumvane::Event* ev;
};

TEST(ProxyPoolTest, StopCutsOffTheRequestInFlightAndJoins) {
  WebServer srv;
  NEED_SERVER(srv);
  Answers a;
  lumvane::Event released;
  // With a limit of 50 seconds, a prompt end can only come from the stop, not from the time-out.
  ProxyPool pool(1, 2, {std::chrono::seconds(50)});
  {
    // This reference goes at the end of the block, which leaves only those held by the two
    // submitted callbacks.
    auto mark = std::make_shared<Released>(&released);
    auto send = a.send();
    for (const char* id : {"1", "2"})
      pool.submit("phone-a", {{"id", id}, {"port", srv.port}, {"path", "/slow"}},
                  [send, mark](const json& p) { send(p); });
  }
  // The server reports a request once it has received it, so the stop below is sure to meet a
  // transfer under way.
  srv.request();  // the first is in flight; the second waits
  pool.stop();
  // Once stop returns every task has ended and let go of its job.
  EXPECT_TRUE(released.fired());
  std::lock_guard lk(a.mu);
  ASSERT_FALSE(a.pieces.empty());
  // The waiting request "2" is dropped without any piece, not even a refusal.
  for (const auto& p : a.pieces) EXPECT_EQ(p["id"], "1") << p;
  // The request that was cut off still gets its closing piece, because end() runs after an aborted
  // transfer too.
  EXPECT_EQ(a.pieces.back()["last"], true);
  // Nothing is taken after the stop.
  size_t n = a.pieces.size();
  pool.submit("phone-a", {{"id", "3"}, {"port", srv.port}, {"path", "/"}}, a.send());
  // A submit after the stop returns silently, so the count stays the same.
  EXPECT_EQ(a.pieces.size(), n);
}

}  // namespace
