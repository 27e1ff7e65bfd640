// Push wake-ups: the URL rules, who is woken and how often, the alert, and
// the request against a push service stand-in on loopback that records what
// it gets and opens the sealed alert with the phone's push key.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "daemon/daemon.h"
#include "daemon/remote/remote_push.h"
#include "protocol/crypto.h"
#include "testing/daemon_fixture.h"
#include "testing/in_process_daemon.h"
#include "testing/line_peer.h"

using namespace lumvane;
using nlohmann::json;
using lumvane::testing::TempDir;

namespace {

TEST(SafeRelay, Table) {
  struct Case {
    const char* url;
    bool ok;
  } cases[] = {
      {"https://push.example.com", true},
      {"https://push.example.com/base/path", true},
      {"HTTPS://push.example.com:8443/x", true},
      {"https://10.0.0.1", true},
      {"http://localhost", true},
      {"http://localhost:8080/p", true},
      {"http://127.0.0.1", true},
      {"http://127.0.0.1:9/", true},
      {"http://[::1]", true},
      {"http://[::1]:4000/push", true},
      {"HTTP://127.0.0.1", true},
      {"http://example.com", false},
      {"http://127.0.0.2", false},
      {"http://localhost.example.com", false},
      {"http://[::2]", false},
      {"http://0.0.0.0", false},
      {"https://user@push.example.com", false},
      {"https://user:pw@push.example.com", false},
      {"http://u@localhost", false},
      {"https://push.example.com/?a=1", false},
      {"https://push.example.com/?", false},
      {"https://push.example.com/#frag", false},
      {"https://push.example.com#", false},
      {"ftp://push.example.com", false},
      {"ws://localhost", false},
      {"file:///etc/passwd", false},
      {"https://", false},
      {"https:///path", false},
      {"push.example.com", false},
      {"", false},
      {"https://push example.com", false},
      {"https://push.example.com/\r\nX: y", false},
  };
  for (const auto& c : cases) EXPECT_EQ(safeRelay(c.url), c.ok) << c.url;
}

// Bases with and without a trailing slash must both end up with a single slash before v1. pushURL
// does not apply safeRelay's rules, so the last case is refused by the URL parser alone.
TEST(PushURL, JoinsThePath) {
  EXPECT_EQ(pushURL("https://push.example.com"), "https://push.example.com/v1/push");
  EXPECT_EQ(pushURL("https://push.example.com/"), "https://push.example.com/v1/push");
  EXPECT_EQ(pushURL("https://push.example.com/base"), "https://push.example.com/base/v1/push");
  EXPECT_EQ(pushURL("https://push.example.com/base/"), "https://push.example.com/base/v1/push");
  EXPECT_EQ(pushURL("http://[::1]:4000/a"), "http://[::1]:4000/a/v1/push");
  EXPECT_EQ(pushURL("not a url"), std::nullopt);
}

// The name is built from the cid, which is why the audit checks further down expect "phone
// aaaaaaaaaaaaaaaa".
protocol::PairedClient device(const std::string& cid, bool pending = false, const std::string& role = "") {
  protocol::PairedClient c;
  c.CID = cid;
  c.Name = "phone " + cid;
  c.Pending = pending;
  c.Role = role;
  return c;
}

struct Sent {
  std::string url;
  json body;
};

// A Waker with a clock the test moves and a poster that records.
struct Rig {
  TempDir dir;
  std::atomic<int64_t> clock{1000000};
  // Guards sent and gone, which the callbacks below fill from the Waker's send tasks.
  std::mutex mu;
  std::vector<Sent> sent;
  long answer = 200;
  std::vector<std::pair<std::string, std::string>> gone;
  // Declared after the fields its callbacks use, so it is destroyed first and has joined its tasks
  // while those fields still exist.
  Waker w{{dir.path(), [this] { return clock.load(); },
           [this](const std::string& url, const std::string& body) {
             std::lock_guard lk(mu);
             sent.push_back({url, json::parse(body)});
             return PushAnswer{answer, ""};
           },
           kPushTimeout,
           [this](const std::string& cid, const std::string& id) {
             std::lock_guard lk(mu);
             gone.emplace_back(cid, id);
           }}};
  // Goes through choose() without sending, yet it stamps the devices it returns, so a second call
  // at the same clock value gives none of them.
  std::vector<std::string> chosen(const WakeView& v) {
    std::vector<std::string> out;
    for (const auto& t : w.choose(v)) out.push_back(t.client.CID);
    return out;
  }
  // Waiting for idle first makes an empty result mean that nothing was sent, not that a task is
  // still on its way. The exchange leaves the list empty for the next call.
  std::vector<Sent> taken() {
    w.idle();
    std::lock_guard lk(mu);
    return std::exchange(sent, {});
  }
};

// The clock reads 1000000 at the first call, 1020000 at the second and third, and 1031000 at the
// last. The first phone's stamp is 20000 ms old at the second call, under the 30000 limit, and
// 31000 ms old at the last.
TEST(Wake, AtMostOncePerDeviceIn30Seconds) {
  Rig r;
  WakeView v;
  v.clients = {device("aaaaaaaaaaaaaaaa"), device("bbbbbbbbbbbbbbbb")};
  v.push = {{"aaaaaaaaaaaaaaaa", {"reg-aaaaaaaa", "https://push.example.com", ""}}};
  EXPECT_EQ(r.chosen(v), std::vector<std::string>{"aaaaaaaaaaaaaaaa"});
  r.clock += 20000;
  EXPECT_TRUE(r.chosen(v).empty());
  // A device that registers meanwhile was never woken, so it goes at once.
  v.push["bbbbbbbbbbbbbbbb"] = {"reg-bbbbbbbb", "https://push.example.com", ""};
  EXPECT_EQ(r.chosen(v), std::vector<std::string>{"bbbbbbbbbbbbbbbb"});
  r.clock += 11000;  // 31 s after the first
  // The second phone was stamped at 1020000, just 11000 ms ago, so it is left out although its
  // registration is still there.
  EXPECT_EQ(r.chosen(v), std::vector<std::string>{"aaaaaaaaaaaaaaaa"});
}

TEST(Wake, WhoIsNeverWoken) {
  Rig r;
  WakeView v;
  v.clients = {device("live000000000000"), device("pend000000000000", true), device("none000000000000"),
               device("view000000000000", false, "view")};
  for (const char* cid : {"live000000000000", "pend000000000000", "view000000000000", "gone000000000000"})
    v.push[cid] = {"reg-" + std::string(cid), "https://push.example.com", ""};
  v.live = {"live000000000000"};
  // A live session, a pending device, a device without a registration and a
  // registration whose device was removed wake nobody; a view-only device is
  // woken.
  EXPECT_EQ(r.chosen(v), std::vector<std::string>{"view000000000000"});
}

// Joins a test daemon to a Rig. The member order matters: home exists before the daemon is created
// in it, and r is built before the constructor body reads its clock.
class WakeDaemon : public ::testing::Test {
 protected:
  WakeDaemon() : d(lumvane::testing::newTestDaemon(home.path())) {
    d.whileLocked([&] {
      Stream s;
      s.ID = "s1";
      s.Name = "work";
      // Tab ids are one below their pane's, so the tabs are 1, 3 and 5 for panes 2, 4 and 6, and
      // no id names both a tab and a pane.
      for (int64_t id : {2, 4, 6}) {
        Tab t;
        t.ID = id - 1;
        t.pane.ID = id;
        t.pane.Title = "pane " + std::to_string(id);
        s.Tabs.push_back(t);
      }
      s.Tabs[1].Background = true;
      s.Tabs[2].SnoozedUntil = r.clock + 60000;
      d.model.Streams.push_back(s);
    });
  }
  WakeView view() {
    WakeView v;
    v.clients = {device("aaaaaaaaaaaaaaaa")};
    v.push = {{"aaaaaaaaaaaaaaaa", {"reg-aaaaaaaa", "https://push.example.com/p", ""}}};
    v.hostID = "k1host";
    return v;
  }
  void wake(int64_t pane, const std::string& text) {
    r.w.wake(d, pane, text, [&] { return view(); });
  }

  TempDir home;
  Daemon& d;
  Rig r;
};

TEST_F(WakeDaemon, BackgroundAndSnoozedTabsWakeNobody) {
  wake(4, "Finished");
  wake(6, "Finished");
  wake(3, "by the tab's id");  // the background tab by its own id
  EXPECT_TRUE(r.taken().empty());
  // Once the snooze is over the pane may wake its phones.
  r.clock += 60000;
  // The clock now equals snoozedUntil, 1060000, and wakeAllowed holds back only while it is
  // smaller, so this call goes through at the first possible millisecond.
  wake(6, "Snooze over");
  auto s = r.taken();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].url, "https://push.example.com/p/v1/push");
  // A registration without a key sends its id only.
  EXPECT_EQ(s[0].body, json({{"id", "reg-aaaaaaaa"}}));
}

// Pane 2 and tab 1 are the same place, so both ids give the same title. For id 99 the title falls
// back to the fixed one while the pane number is still carried, and an empty host id is left out
// of the JSON.
TEST_F(WakeDaemon, Alert) {
  EXPECT_EQ(alertFor(d, 2, "", "k1host").toJSON(),
            nlohmann::ordered_json({{"title", "work: pane 2"}, {"body", "Needs your attention"}, {"pane", 2}, {"host", "k1host"}}));
  EXPECT_EQ(alertFor(d, 1, "Approve?", "k1host").Title, "work: pane 2");  // by the tab's id
  EXPECT_EQ(alertFor(d, 99, "Finished", "").toJSON(),
            nlohmann::ordered_json({{"title", "Lumvane"}, {"body", "Finished"}, {"pane", 99}}));
  // A pane that no longer exists still wakes the phones.
  wake(99, "Finished");
  EXPECT_EQ(r.taken().size(), 1u);
}

// The push service stand-in of testing/phone-link.
class PushService {
 public:
  // The peer's first line is JSON with the address to send to. When node is missing or the peer
  // says nothing, url stays empty and ok() reports it to the test.
  PushService() {
    std::string node = lumvane::testing::nodeForPeers();
    if (node.empty()) return;
    peer_ = std::make_unique<lumvane::testing::LinePeer>(
        std::vector<std::string>{node, lumvane::testing::phoneLinkDir() + "/push_service.mjs"});
    auto l = peer_->readLine();
    if (!l) return;
    url = json::parse(*l)["url"];
  }
  bool ok() const { return !url.empty(); }
  // The peer answers a command with one line, which has to be read here or next() would return it
  // in place of a request. A failed ASSERT_TRUE leaves this function, not the calling test.
  void command(const json& c) {
    peer_->send(c.dump() + "\n");
    auto l = peer_->readLine();
    ASSERT_TRUE(l);
  }
  json next() {
    auto l = peer_->readLine();
    return l ? json::parse(*l) : json();
  }
  std::string url;

 private:
  std::unique_ptr<lumvane::testing::LinePeer> peer_;
};

// A missing log gives an empty list. The loop takes text up to a line break, so an unfinished last
// line is left out.
std::vector<json> auditLines(const std::string& dir) {
  std::vector<json> out;
  auto text = readFile(dir + "/remote-audit.log");
  if (!text) return out;
  size_t start = 0;
  for (size_t nl; (nl = text->find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(json::parse(text->substr(start, nl - start)));
  return out;
}

// Calls sendWake directly, so the request and its audit line are finished when the call returns,
// and next() then fetches what the service recorded. The unset clock and poster select the real
// ones.
TEST(WakeOverHTTP, SealedAlertAndAnswers) {
  PushService svc;
  ASSERT_TRUE(svc.ok()) << "node or the phone-link packages are missing: run scripts/setup.sh";
  TempDir dir;
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> gone;
  Waker w({dir.path(), nullptr, nullptr, kPushTimeout, [&](const std::string& cid, const std::string& id) {
             std::lock_guard lk(mu);
             gone.emplace_back(cid, id);
           }});
  protocol::Bytes key = protocol::RandomBytes(32);
  svc.command({{"cmd", "key"}, {"key", protocol::B64u(key)}});
  WakeTarget t{device("aaaaaaaaaaaaaaaa"), {"reg-aaaaaaaa", svc.url + "/base", protocol::B64u(key)}};
  protocol::PushAlert alert{"work: build", std::string(500, 'b'), 7, "k1host"};

  w.sendWake(t, alert);
  json got = svc.next();
  EXPECT_EQ(got["method"], "POST");
  EXPECT_EQ(got["path"], "/base/v1/push");
  // The phone opens the alert with the key it registered; the body is cut.
  EXPECT_EQ(got["alert"], json({{"title", "work: build"}, {"body", std::string(400, 'b')}, {"pane", 7}, {"host", "k1host"}}));
  json body = json::parse(got["body"].get<std::string>());
  EXPECT_EQ(body["id"], "reg-aaaaaaaa");
  EXPECT_EQ(body.size(), 2u);
  // Nothing but the body's type is set by us: no Accept, no Expect.
  std::vector<std::string> names;
  for (const auto& h : got["headers"]) names.push_back(asciiLower(h[0].get<std::string>()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"content-length", "content-type", "host"}));
  for (const auto& h : got["headers"]) {
    if (h[0] == "Content-Type") {
      EXPECT_EQ(h[1], "application/json");
    }
  }

  // A key that does not decode sends the wake-up without its alert.
  t.push.Key = "not base64!";
  w.sendWake(t, alert);
  EXPECT_EQ(json::parse(svc.next()["body"].get<std::string>()), json({{"id", "reg-aaaaaaaa"}}));

  svc.command({{"cmd", "status"}, {"code", 404}});
  w.sendWake(t, alert);
  svc.next();
  // A 404 does not report the registration as gone; the 410 below does, with the id that was sent.
  EXPECT_TRUE(gone.empty());
  svc.command({{"cmd", "status"}, {"code", 410}});
  w.sendWake(t, alert);
  svc.next();
  EXPECT_EQ(gone, (std::vector<std::pair<std::string, std::string>>{{"aaaaaaaaaaaaaaaa", "reg-aaaaaaaa"}}));

  auto lines = auditLines(dir.path());
  ASSERT_EQ(lines.size(), 4u);
  std::vector<json> statuses;
  for (const auto& l : lines) {
    EXPECT_EQ(l["action"], "woken");
    EXPECT_EQ(l["cid"], "aaaaaaaaaaaaaaaa");
    EXPECT_EQ(l["device"], "phone aaaaaaaaaaaaaaaa");
    statuses.push_back(l["status"]);
  }
  EXPECT_EQ(statuses, (std::vector<json>{200, 200, 404, 410}));
}

TEST(WakeOverHTTP, FailuresAreLoggedAndBounded) {
  PushService svc;
  ASSERT_TRUE(svc.ok()) << "node or the phone-link packages are missing: run scripts/setup.sh";
  TempDir dir;
  // The limit is 1500 ms and the flood must be over in under 1400, so a pass shows that the body
  // was cut off and not that the time limit ended the exchange.
  Waker w({dir.path(), nullptr, nullptr, std::chrono::milliseconds(1500), nullptr});
  protocol::PushAlert alert{"t", "b", 1, ""};

  // Nothing listening.
  w.sendWake({device("aaaaaaaaaaaaaaaa"), {"reg-aaaaaaaa", "http://127.0.0.1:1", ""}}, alert);
  // A service that sends an endless body is cut off after its status.
  svc.command({{"cmd", "flood"}});
  auto t0 = std::chrono::steady_clock::now();
  w.sendWake({device("aaaaaaaaaaaaaaaa"), {"reg-aaaaaaaa", svc.url, ""}}, alert);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1400));
  // A service that never answers costs the time limit.
  svc.command({{"cmd", "hang"}});
  w.sendWake({device("aaaaaaaaaaaaaaaa"), {"reg-aaaaaaaa", svc.url, ""}}, alert);

  auto lines = auditLines(dir.path());
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0]["action"], "wake-failed");
  EXPECT_NE(lines[0]["error"].get<std::string>().find("127.0.0.1"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1]["action"], "woken");
  EXPECT_EQ(lines[1]["status"], 200);
  EXPECT_EQ(lines[2]["action"], "wake-failed");
  EXPECT_FALSE(lines[2].contains("status"));

  // A service URL that cannot be formed sends nothing and logs nothing.
  w.sendWake({device("aaaaaaaaaaaaaaaa"), {"reg-aaaaaaaa", "::", ""}}, alert);
  // pushURL gives nothing for "::", and sendWake returns before both the request and the audit.
  EXPECT_EQ(auditLines(dir.path()).size(), 3u);
}

TEST(WakeOverHTTP, StoppingCutsOffSendsInFlight) {
  PushService svc;
  ASSERT_TRUE(svc.ok()) << "node or the phone-link packages are missing: run scripts/setup.sh";
  svc.command({{"cmd", "hang"}});
  TempDir dir;
  auto t0 = std::chrono::steady_clock::now();
  {
    // The limit of 50 s lies well above the 20 s bound at the end, so a send that merely ran into
    // its timeout would fail the test.
    Waker w({dir.path(), nullptr, nullptr, std::chrono::seconds(50), nullptr});
    w.sendLater({device("aaaaaaaaaaaaaaaa"), {"reg-aaaaaaaa", svc.url, ""}}, {"t", "b", 1, ""});
    // Without this wait stop() could run before the task had begun its request, and the test would
    // not show a cut-off.
    svc.next();  // the request arrived and waits
    w.stop();
    // Joined: the cut-off send has logged its failure, and no send starts now.
    auto lines = auditLines(dir.path());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["action"], "wake-failed");
    // sendLater sees the stop flag before it counts the send, so idle() has nothing to wait for
    // and returns.
    w.sendLater({device("bbbbbbbbbbbbbbbb"), {"reg-bbbbbbbb", svc.url, ""}}, {"t", "b", 1, ""});
    w.idle();
  }
  EXPECT_EQ(auditLines(dir.path()).size(), 1u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
}

}  // namespace
