// A paired phone acting on a real daemon, end to end: the test relay and
// the test phone (testing/phone-link) in front of `lumvane serve` with real
// shells. The phone types and presses keys, is refused while view only,
// changes the layout, uploads a file and names it, decides a permission
// request a hook waits on and answers a secret request.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/files.h"
#include "testing/cli_test_util.h"
#include "testing/json_peer.h"

using namespace lumvane::cli::testing;
using lumvane::testing::JsonPeer;
using namespace std::chrono_literals;

namespace {

constexpr auto t = &lumvane::testing::ofType;
constexpr auto rec = &lumvane::testing::recordOf;

using lumvane::testing::slurp;

// A daemon behind the test relay with one approved phone in session.
struct PhoneOnHost {
  std::unique_ptr<JsonPeer> relay;
  std::unique_ptr<DaemonUnderTest> d;
  std::unique_ptr<JsonPeer> phone;
  std::string cid;
  int rid = 0;

  PhoneOnHost() {
    relay = std::make_unique<JsonPeer>(std::vector<std::string>{"relay.mjs"});
    auto l = relay->next([](const json& v) { return v.value("ev", "") == "listening"; });
    EXPECT_TRUE(l);
    if (!l) return;
    d = std::make_unique<DaemonUnderTest>(std::vector<std::string>{
        "LUMVANE_RELAY=" + (*l)["url"].get<std::string>(), "SHELL=/bin/bash"});
    phone = pairPhone("Pixel", d->home() + "/phone.json", cid);
  }
  // Pairs and approves one more phone and opens its session.
  std::unique_ptr<JsonPeer> pairPhone(const std::string& name, const std::string& state, std::string& cidOut) {
    RunResult made = d->cli({"pair", "--json"});
    EXPECT_EQ(made.status, 0) << made.err;
    {
      JsonPeer pairing({"phone.mjs", "pair", json::parse(made.out)["link"], "--state", state, "--name", name});
      auto ok = pairing.next(t("pair-ok"));
      EXPECT_TRUE(ok);
      if (!ok) return nullptr;
      cidOut = (*ok)["cid"];
    }
    EXPECT_EQ(d->cli({"devices", "approve", cidOut}).status, 0);
    auto p = std::make_unique<JsonPeer>(std::vector<std::string>{"phone.mjs", "hello", "--state", state});
    EXPECT_TRUE(p->next(t("hello-ok")));
    p->send({{"t", "ping"}});
    EXPECT_TRUE(p->next(rec("pong"))) << d->log();
    return p;
  }
  bool ready() const { return phone != nullptr; }
  void send(const json& m) { phone->send(m); }
  // The next message of that type from the host.
  std::optional<json> answer(const std::string& type, std::chrono::milliseconds wait = 20s) {
    auto v = phone->next(rec(type), wait);
    return v ? std::optional<json>((*v)["msg"]) : std::nullopt;
  }
  json layout(json m) {
    std::string id = std::to_string(++rid);
    m["t"] = "layout";
    m["rid"] = id;
    send(m);
    auto a = phone->next([&](const json& v) {
      return v.value("t", "") == "rec" && v["msg"].value("t", "") == "result" && v["msg"]["rid"] == id;
    });
    return a ? (*a)["msg"] : json();
  }
  std::string screen(int64_t pane) {
    return d->request({{"cmd", "read"}, {"pane", pane}, {"screen", true}}).value("out", "");
  }
  // Whether a line of the pane's screen is exactly this text.
  bool showsLine(int64_t pane, const std::string& line) {
    std::string s = "\n" + screen(pane) + "\n";
    return s.find("\n" + line + "\n") != std::string::npos;
  }
};

}  // namespace

TEST(PhoneActs, TypesPressesKeysAndIsRefusedWhileViewOnly) {
  PhoneOnHost h;
  ASSERT_TRUE(h.ready());
  int64_t pane = newDetachedPane(*h.d);
  ASSERT_GT(pane, 0);

  h.send({{"t", "text"}, {"pane", pane}, {"text", "echo hi"}, {"submit", true}});
  ASSERT_TRUE(eventually([&] { return h.showsLine(pane, "hi"); }, 20s)) << h.screen(pane);

  // ctrl-c ends cat: the next line is a command again, not cat's input.
  // Once "reading" shows, cat's job holds the terminal.
  h.send({{"t", "text"}, {"pane", pane}, {"text", "sh -c 'echo reading; exec cat'"}, {"submit", true}});
  ASSERT_TRUE(eventually([&] { return h.showsLine(pane, "reading"); }, 20s)) << h.screen(pane);
  h.send({{"t", "key"}, {"pane", pane}, {"key", "ctrl-c"}});
  h.send({{"t", "text"}, {"pane", pane}, {"text", "echo back"}, {"submit", true}});
  ASSERT_TRUE(eventually([&] { return h.showsLine(pane, "back"); }, 20s)) << h.screen(pane);

  // View only: acting messages are refused at once, without reconnecting.
  ASSERT_EQ(h.d->cli({"devices", "view", h.cid}).status, 0);
  EXPECT_EQ(h.layout({{"op", "new-stream"}, {"name", "nope"}})["error"], "This device is view only.");
  h.send({{"t", "http"}, {"id", "h"}, {"port", 1}, {"path", "/"}});
  auto refused = h.answer("http-res");
  ASSERT_TRUE(refused);
  EXPECT_EQ(*refused, json({{"t", "http-res"}, {"id", "h"}, {"last", true}, {"error", "This device is view only."}}));
  h.send({{"t", "text"}, {"pane", pane}, {"text", "echo viewed"}, {"submit", true}});
  h.send({{"t", "ping"}});
  ASSERT_TRUE(h.answer("pong"));
  ASSERT_EQ(h.d->cli({"devices", "full", h.cid}).status, 0);
  h.send({{"t", "text"}, {"pane", pane}, {"text", "echo full again"}, {"submit", true}});
  ASSERT_TRUE(eventually([&] { return h.showsLine(pane, "full again"); }, 20s)) << h.screen(pane);
  // A pane's text is typed in the order it came: had the refused line been
  // typed, it would show before this one.
  EXPECT_FALSE(h.showsLine(pane, "viewed")) << h.screen(pane);

  // What the phone typed is in the audit log, once per message, and only
  // while it had full rights.
  // The log is written off the relay link's task: its last line follows.
  std::string log;
  ASSERT_TRUE(eventually([&] {
    log = slurp(h.d->home() + "/remote-audit.log");
    return log.find("echo full again") != std::string::npos;
  }));
  EXPECT_EQ(log.find("viewed"), std::string::npos);
  EXPECT_NE(log.find("\"text\":\"echo hi\""), std::string::npos) << log;
  EXPECT_NE(log.find("\"key\":\"ctrl-c\""), std::string::npos) << log;
}

TEST(PhoneActs, ChangesTheLayout) {
  PhoneOnHost h;
  ASSERT_TRUE(h.ready());
  json stream = h.layout({{"op", "new-stream"}, {"name", "Phone work"}});
  ASSERT_TRUE(stream.contains("tab")) << stream << h.d->log();
  json tab = h.layout({{"op", "new-tab"}, {"stream", "phone WORK"}, {"title", "second"}});
  ASSERT_TRUE(tab.contains("tab")) << tab;
  EXPECT_EQ(tab["stream"], stream["stream"]);

  auto tabIn = [&](int64_t id) {
    json tree = h.d->request({{"cmd", "layout"}, {"op", "tree"}});
    for (const auto& s : tree["streams"])
      for (const auto& t : s["tabs"])
        if (t["id"] == id) return t;
    return json();
  };
  ASSERT_TRUE(tabIn(tab["tab"]).is_object());
  EXPECT_EQ(paneInTree(*h.d, tab["pane"])["title"], "second");

  int64_t until = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::system_clock::now().time_since_epoch())
                      .count() +
                  3600000;
  json snoozed = h.layout({{"op", "snooze"}, {"tab", tab["tab"]}, {"until", until}});
  EXPECT_EQ(snoozed["tab"], tab["tab"]) << snoozed;
  EXPECT_FALSE(snoozed.contains("error"));
  EXPECT_EQ(tabIn(tab["tab"])["snoozedUntil"], until);
  // The change reaches the phone as a new state.
  auto state = h.phone->next([&](const json& v) {
    if (v.value("t", "") != "rec" || v["msg"].value("t", "") != "state") return false;
    for (const auto& s : v["msg"]["streams"])
      for (const auto& t : s["tabs"])
        if (t["id"] == tab["tab"] && t.contains("snoozedUntil")) return true;
    return false;
  });
  EXPECT_TRUE(state);

  // Closed by its pane's id; the stream's last tab by its own.
  json closed = h.layout({{"op", "close-pane"}, {"pane", tab["pane"]}});
  EXPECT_EQ(closed, json({{"t", "result"}, {"rid", closed["rid"]}}));
  EXPECT_TRUE(tabIn(tab["tab"]).is_null());
  EXPECT_FALSE(h.layout({{"op", "close-tab"}, {"tab", stream["tab"]}}).contains("error"));
  EXPECT_TRUE(tabIn(stream["tab"]).is_null());
  EXPECT_EQ(h.layout({{"op", "close-tab"}, {"tab", stream["tab"]}})["error"], "That tab is gone.");
  json tree = h.d->request({{"cmd", "layout"}, {"op", "tree"}});
  for (const auto& s : tree["streams"]) EXPECT_NE(s["name"], "Phone work");
}

TEST(PhoneActs, UploadsAFileAndNamesItInText) {
  PhoneOnHost h;
  ASSERT_TRUE(h.ready());
  int64_t pane = newDetachedPane(*h.d);
  ASSERT_GT(pane, 0);
  std::string data;
  data.reserve(5 << 20);
  uint32_t x = 12345;
  while (data.size() < (5u << 20)) {
    x = x * 1103515245 + 12345;
    data.push_back(static_cast<char>(x >> 24));
  }
  std::string src = h.d->home() + "/photo.bin";
  std::ofstream(src, std::ios::binary) << data;

  h.send({{"upload", {{"file", src}, {"id", "upload-5mib"}, {"name", "../../My Photo.BIN"}}}});
  auto done = h.answer("uploaded", 40s);
  ASSERT_TRUE(done) << h.d->log();
  EXPECT_EQ(*done, json({{"t", "uploaded"}, {"id", "upload-5mib"}}));
  std::string path = h.d->home() + "/uploads/upload-5mib-My_Photo.bin";
  EXPECT_TRUE(slurp(path) == data);

  h.send({{"t", "text"}, {"pane", pane}, {"text", "wc -c "}});
  h.send({{"t", "text"}, {"pane", pane}, {"text", ""}, {"files", {"upload-5mib"}}, {"submit", true}});
  ASSERT_TRUE(eventually([&] { return h.showsLine(pane, "5242880 " + path); }, 20s)) << h.screen(pane);
  // The upload is logged once, at its first chunk, without its bytes.
  std::string log;
  ASSERT_TRUE(eventually([&] {
    log = slurp(h.d->home() + "/remote-audit.log");
    return std::count(log.begin(), log.end(), '\n') >= 3;
  })) << log;
  size_t first = log.find("\"action\":\"upload\"");
  EXPECT_NE(first, std::string::npos) << log;
  EXPECT_EQ(log.find("\"action\":\"upload\"", first + 1), std::string::npos) << log;
  EXPECT_LT(log.size(), 4096u);
}

TEST(PhoneActs, DecidesAPermissionRequestAndAnswersASecret) {
  PhoneOnHost h;
  ASSERT_TRUE(h.ready());
  int64_t pane = newDetachedPane(*h.d);
  ASSERT_GT(pane, 0);
  std::string home = h.d->home();
  std::string reply = home + "/reply.json";
  ASSERT_EQ(h.d->cli({"send", std::to_string(pane),
                      "echo '{\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"ls\"}}' | '" LUMVANE_BIN
                      "' hook claude PermissionRequest > " + reply + ".tmp; mv " + reply + ".tmp " + reply})
                .status,
            0);
  auto asked = h.phone->next([](const json& v) {
    return v.value("t", "") == "rec" && v["msg"].value("t", "") == "approvals" && !v["msg"]["items"].empty();
  });
  ASSERT_TRUE(asked) << h.d->log();
  std::string id = (*asked)["msg"]["items"][0]["id"];
  h.send({{"t", "decide"}, {"id", id}, {"allow", true}});
  ASSERT_TRUE(eventually([&] { return !slurp(reply).empty(); }, 20s));
  EXPECT_EQ(json::parse(slurp(reply))["hookSpecificOutput"]["decision"]["behavior"], "allow");
  // A second decision for the settled request changes nothing.
  h.send({{"t", "decide"}, {"id", id}, {"allow", false}});

  std::string got = home + "/got.txt";
  ASSERT_EQ(h.d->cli({"send", std::to_string(pane),
                      "'" LUMVANE_BIN "' secret API_TOKEN --why 'for the test' -- sh -c 'echo \"got=$API_TOKEN\" > " +
                          got + "'"})
                .status,
            0);
  auto secret = h.phone->next([](const json& v) {
    return v.value("t", "") == "rec" && v["msg"].value("t", "") == "approvals" && !v["msg"]["items"].empty() &&
           v["msg"]["items"][0].contains("secret");
  });
  ASSERT_TRUE(secret) << h.d->log();
  json item = (*secret)["msg"]["items"][0];
  EXPECT_EQ(item["secret"]["name"], "API_TOKEN");
  const std::string value = "hunter2-very-secret";
  h.send({{"t", "decide"}, {"id", item["id"]}, {"allow", true}, {"answers", {{"API_TOKEN", value}}}});
  ASSERT_TRUE(eventually([&] { return !slurp(got).empty(); }, 20s)) << h.screen(pane);
  EXPECT_EQ(slurp(got), "got=" + value + "\n");

  // Both settled by this device, once each; the value is in no log.
  std::string approvals = slurp(home + "/approvals.log");
  size_t lines = std::count(approvals.begin(), approvals.end(), '\n');
  EXPECT_EQ(lines, 2u) << approvals;
  EXPECT_NE(approvals.find("device Pixel (" + h.cid + ")"), std::string::npos) << approvals;
  for (const char* f : {"approvals.log", "remote-audit.log", "daemon.log", "identity.json", "state.json"})
    EXPECT_EQ(slurp(home + "/" + f).find(value), std::string::npos) << f;
  EXPECT_EQ(h.d->log().find(value), std::string::npos);
}

TEST(PhoneActs, ReachesALocalWebServerThroughTheProxy) {
  PhoneOnHost h;
  ASSERT_TRUE(h.ready());
  JsonPeer web({"web_server.mjs"});
  auto l = web.next([](const json& v) { return v.value("ev", "") == "listening"; });
  ASSERT_TRUE(l);
  int port = (*l)["port"];

  // The pieces of one answer, by the phone's id.
  auto pieces = [&](const std::string& id) {
    std::vector<json> out;
    while (out.empty() || !out.back().value("last", false)) {
      auto p = h.phone->next(
          [&](const json& v) { return v.value("t", "") == "rec" && v["msg"].value("id", "") == id; });
      if (!p) break;
      out.push_back((*p)["msg"]);
    }
    return out;
  };
  h.send({{"t", "http"}, {"id", "root"}, {"port", port}, {"path", "/"}, {"headers", {{"x-token", "t1"}}}});
  h.send({{"t", "http"}, {"id", "big"}, {"port", port}, {"path", "/bytes/600000"}, {"method", "post"},
          {"body", "aGk="}});
  auto root = pieces("root");
  ASSERT_EQ(root.size(), 1u);
  EXPECT_EQ(root[0]["status"], 200);
  EXPECT_EQ(root[0]["data"], "aGVsbG8=");
  auto big = pieces("big");
  ASSERT_EQ(big.size(), 2u);
  EXPECT_EQ(lumvane::decodeBase64Std(big[0]["data"].get<std::string>()).value().size(), 524288u);
  EXPECT_EQ(lumvane::decodeBase64Std(big[1]["data"].get<std::string>()).value().size(), 600000u - 524288u);
  auto seen = web.next([](const json& v) { return v.value("url", "") == "/bytes/600000"; });
  ASSERT_TRUE(seen);
  EXPECT_EQ((*seen)["method"], "POST");
  EXPECT_EQ((*seen)["body"], "aGk=");

  // Nothing listening; and only the page's root is in the audit log.
  h.send({{"t", "http"}, {"id", "none"}, {"port", 1}, {"path", "/"}});
  auto none = pieces("none");
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0]["error"], "Nothing answered on port 1.");
  std::string log;
  ASSERT_TRUE(eventually([&] {
    log = slurp(h.d->home() + "/remote-audit.log");
    return std::count(log.begin(), log.end(), '\n') >= 2;
  })) << log;
  EXPECT_NE(log.find("\"port\":" + std::to_string(port)), std::string::npos) << log;
  EXPECT_EQ(log.find("bytes"), std::string::npos) << log;
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 2) << log;
}

// A FIFO in place of the audit log holds up no phone: the acting message is
// handled, and both phones are still answered, with nothing written.
TEST(PhoneActs, AFifoAsTheAuditLogStallsNoPhone) {
  PhoneOnHost h;
  ASSERT_TRUE(h.ready());
  std::string cid2;
  auto second = h.pairPhone("Tablet", h.d->home() + "/phone2.json", cid2);
  ASSERT_TRUE(second);
  std::string log = h.d->home() + "/remote-audit.log";
  ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0);
  int64_t pane = newDetachedPane(*h.d);
  ASSERT_GT(pane, 0);

  // A key name far past any key: cut in the log, ignored by the pane.
  h.send({{"t", "key"}, {"pane", pane}, {"key", std::string(100000, 'k')}});
  h.send({{"t", "text"}, {"pane", pane}, {"text", "echo through"}, {"submit", true}});
  ASSERT_TRUE(eventually([&] { return h.showsLine(pane, "through"); }, 20s)) << h.screen(pane);
  h.send({{"t", "ping"}});
  EXPECT_TRUE(h.answer("pong"));
  second->send({{"t", "text"}, {"pane", pane}, {"text", "echo second"}, {"submit", true}});
  second->send({{"t", "ping"}});
  EXPECT_TRUE(second->next(rec("pong")));
  ASSERT_TRUE(eventually([&] { return h.showsLine(pane, "second"); }, 20s)) << h.screen(pane);
  struct stat st {};
  ASSERT_EQ(::lstat(log.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}
