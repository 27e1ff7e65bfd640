// A phone watching the host end to end: the test relay and the simulated
// phone (testing/phone-link) against a daemon record in the test's process
// that serves its control socket, with a real bash pane (shell
// integration, `lumvane show`, a web server) and a pane whose agent
// session follows a transcript the test writes. Also push wake-ups through
// the push service stand-in, whose sealed alert is opened with the phone's
// push key.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "daemon/daemon.h"
#include "daemon/shell_integration.h"
#include "protocol/crypto.h"
#include "testing/daemon_fixture.h"
#include "testing/in_process_daemon.h"
#include "testing/json_peer.h"

using namespace lumvane;
using lumvane::testing::eventually;
using lumvane::testing::JsonPeer;
using lumvane::testing::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

using Pred = std::function<bool(const json&)>;

// An opened record of type t that also passes more.
Pred rec(const std::string& t, Pred more = nullptr) {
  return [t, more](const json& v) {
    return v.value("t", "") == "rec" && v["msg"].value("t", "") == t && (!more || more(v["msg"]));
  };
}

bool has(const json& v, const std::string& key, const std::string& part) {
  return v.contains(key) && v[key].is_string() && v[key].get<std::string>().find(part) != std::string::npos;
}

const char* kPrompt = R"({"type":"user","uuid":"u1","message":{"role":"user","content":"fix the bug"}})";
const char* kReply = R"({"type":"assistant","uuid":"a1","message":{"content":[{"type":"text","text":"Done."}]}})";

// A free loopback port.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  close(fd);
  return port;
}

// A daemon record with its socket served and its shell scripts written.
Daemon& servingDaemon(const std::string& home) {
  Daemon& d = lumvane::testing::newTestDaemon(home);
  EXPECT_TRUE(writeShellIntegration(d.dir, d.bin));
  auto r = newRemote(d);
  EXPECT_TRUE(r) << (r ? "" : r.error());
  d.remote = std::move(r.value());
  d.approvals = std::make_unique<Approvals>(d);
  EXPECT_TRUE(d.serveControl());
  return d;
}

}  // namespace

TEST(PhoneWatch, EndToEnd) {
  JsonPeer relay({"relay.mjs"});
  auto listening = relay.next([](const json& v) { return v.value("ev", "") == "listening"; });
  ASSERT_TRUE(listening);
  TempDir home;
  setenv("LUMVANE_RELAY", (*listening)["url"].get<std::string>().c_str(), 1);
  setenv("SHELL", "/bin/bash", 1);
  Daemon& d = servingDaemon(home.path());
  unsetenv("LUMVANE_RELAY");
  // Every task of the record joined before the test's peers and folder go,
  // however the test ends.
  struct Shutdown {
    Daemon& d;
    ~Shutdown() { d.shutdown(); }
  } shutdown{d};
  Remote& r = *d.remote;
  std::mutex mu;
  int64_t conn = -1;
  r.setTap([&](int64_t c, const std::string& text) {
    std::lock_guard lk(mu);
    if (conn < 0 && c >= 0 && text.find("\"t\":\"state\"") != std::string::npos) conn = c;
  });

  // Paired and approved, then a session.
  auto made = r.pair(false);
  ASSERT_TRUE(made) << made.error();
  std::string state = home.path() + "/phone.json";
  {
    JsonPeer pairing({"phone.mjs", "pair", made.value()["link"], "--state", state, "--name", "watcher"});
    auto ok = pairing.next([](const json& v) { return v.value("t", "") == "pair-ok"; });
    ASSERT_TRUE(ok);
    (void)r.deviceOp("approve", (*ok)["cid"], "");
  }
  JsonPeer phone({"phone.mjs", "hello", "--state", state});
  phone.send({{"t", "ping"}});
  ASSERT_TRUE(phone.next(rec("state")));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lk(mu);
    return conn >= 0;
  }));

  auto shell = d.newTab("work", "", home.path(), "", "");
  auto agent = d.newTab("work", "", home.path(), "", "");
  ASSERT_TRUE(shell && agent);
  for (int64_t p : {shell->pane, agent->pane})
    ASSERT_TRUE(eventually([&] {
      auto t = d.term(p);
      return t && t->Text().find_first_of("$#") != std::string::npos;
    }, 20s));

  // Typing goes in once the prompt is back after the last output: a line
  // typed ahead is redrawn by readline over what the command printed when
  // it wraps, as these long paths make it do.
  auto promptAfter = [&](const std::string& marker) {
    return eventually([&] {
      auto t = d.term(shell->pane);
      if (!t) return false;
      std::string text = t->Text();
      size_t at = text.rfind(marker);
      size_t eol = at == std::string::npos ? at : text.find('\n', at);
      return eol != std::string::npos && text.find_first_of("$#", eol) != std::string::npos;
    }, 20s);
  };

  // The shell pane: its blocks and screen on subscribe, then the screen
  // after typing and a block with its exit code.
  r.subscribe(conn, shell->pane);
  auto reset = phone.next(rec("blocks"));
  ASSERT_TRUE(reset);
  EXPECT_EQ((*reset)["msg"]["reset"], true);
  ASSERT_TRUE(phone.next(rec("screen")));
  ASSERT_TRUE(d.sendText(shell->pane, "echo watch-$((6*7)); sh -c 'exit 3'", true, false).ok());
  ASSERT_TRUE(phone.next(rec("screen", [](const json& m) { return has(m, "text", "watch-42"); })));
  auto ended = phone.next(rec("blocks", [](const json& m) { return m["items"][0].contains("exit"); }));
  ASSERT_TRUE(ended) << r.status().dump();
  EXPECT_EQ((*ended)["msg"]["items"][0]["exit"], 3);
  EXPECT_EQ((*ended)["msg"]["items"][0]["command"], "echo watch-$((6*7)); sh -c 'exit 3'");
  EXPECT_NE((*ended)["msg"]["items"][0]["output"].get<std::string>().find("watch-42"), std::string::npos);

  // A visual shown from inside the pane.
  std::string svg = home.path() + "/plot.svg";
  std::ofstream(svg) << "<svg xmlns='http://www.w3.org/2000/svg'/>";
  ASSERT_TRUE(promptAfter("watch-42\n"));
  ASSERT_TRUE(d.sendText(shell->pane, "'" LUMVANE_BIN "' show " + svg + " --title Plot", true, false).ok());
  auto shown = phone.next(rec("visuals"));
  ASSERT_TRUE(shown);
  EXPECT_EQ((*shown)["msg"]["pane"], shell->pane);
  EXPECT_EQ((*shown)["msg"]["items"][0]["title"], "Plot");
  EXPECT_EQ((*shown)["msg"]["items"][0]["type"], "svg");
  ASSERT_TRUE(phone.next(rec("screen", [](const json& m) {
    return has(m, "text", "Shown: Plot (in this chat on the phone)");
  })));
  // A refusal is printed in the pane, with status 1, and reaches no phone.
  ASSERT_TRUE(promptAfter("Shown: Plot"));
  ASSERT_TRUE(d.sendText(shell->pane, "cd " + home.path() + " && '" LUMVANE_BIN "' show notes.pdf; echo \"rc=$?\"", true,
                         false)
                  .ok());
  ASSERT_TRUE(phone.next(rec("screen", [](const json& m) {
    return has(m, "text", "lumvane show takes .html, .svg, .png, .jpg, .gif or .webp (not .pdf)\nrc=1");
  })));

  // A web server started in the shell pane: its port shows in the state of
  // that pane only, within a few of the daemon's ticks.
  int port = freePort();
  ASSERT_GT(port, 0);
  ASSERT_TRUE(promptAfter("rc=1"));
  ASSERT_TRUE(d.sendText(shell->pane,
                         "'" + lumvane::testing::nodeForPeers() + "' " + lumvane::testing::phoneLinkDir() +
                             "/web_server.mjs --port " + std::to_string(port) + " &",
                         true, false)
                  .ok());
  auto portsOf = [&](const json& st, int64_t pane) {
    for (const auto& s : st["streams"])
      for (const auto& t : s["tabs"])
        if (t["focused"] == pane) return t["panes"][0].value("ports", json::array());
    return json::array();
  };
  ASSERT_TRUE(eventually([&] {
    r.tick();
    return portsOf(r.stateMessage(""), shell->pane) == json::array({port});
  }, 30s));
  EXPECT_EQ(portsOf(r.stateMessage(""), agent->pane), json::array());
  r.broadcastState();
  ASSERT_TRUE(phone.next(rec("state", [&](const json& m) { return portsOf(m, shell->pane) == json::array({port}); })));

  // The agent pane: its session starts through the hook, the phone gets the
  // whole chat, then each line appended to the transcript.
  std::string transcript = home.path() + "/session.jsonl";
  std::ofstream(transcript) << kPrompt << "\n";
  ASSERT_TRUE(d.sendText(agent->pane,
                         "echo '{\"transcript_path\":\"" + transcript +
                             "\",\"session_id\":\"s1\"}' | '" LUMVANE_BIN "' hook claude SessionStart",
                         true, false)
                  .ok());
  ASSERT_TRUE(eventually([&] { return d.agentPane(agent->pane)->transcript == transcript; }, 20s));
  r.subscribe(conn, agent->pane);
  auto full = phone.next(rec("chat", [](const json& m) { return m.value("reset", false); }));
  ASSERT_TRUE(full);
  ASSERT_EQ((*full)["msg"]["items"].size(), 1u);
  EXPECT_EQ((*full)["msg"]["items"][0]["text"], "fix the bug");
  std::ofstream(transcript, std::ios::app) << kReply << "\n";
  auto grew = phone.next(rec("chat", [](const json& m) { return !m["items"].empty() && m["items"][0]["text"] == "Done."; }));
  ASSERT_TRUE(grew);
  EXPECT_FALSE((*grew)["msg"].contains("reset"));

  r.subscribe(conn, std::nullopt);
  EXPECT_FALSE(r.polling());
  lumvane::testing::stopTestDaemon(d);
}

TEST(PhoneWatch, WakeUpsThroughThePushService) {
  JsonPeer service({"push_service.mjs"});
  auto listening = service.next([](const json& v) { return v.value("ev", "") == "listening"; });
  ASSERT_TRUE(listening);
  std::string url = (*listening)["url"];
  std::string key = protocol::B64u(protocol::RandomBytes(32));
  service.send({{"cmd", "key"}, {"key", key}});
  ASSERT_TRUE(service.next([](const json& v) { return v.value("ev", "") == "ok"; }));

  TempDir home;
  unsetenv("LUMVANE_RELAY");
  setenv("SHELL", "/bin/sh", 1);
  // A full device, a view-only one and a pending one, each registered.
  auto device = [](const std::string& cid, bool pending, const std::string& role) {
    PairedClient c;
    c.CID = cid;
    c.Pub = "pub";
    c.Name = "phone " + cid;
    c.Pending = pending;
    c.Role = role;
    return c;
  };
  auto writeIdentity = [&] {
    Identity id;
    id.Key = protocol::B64u(protocol::RandomBytes(32));
    id.Relay = "http://127.0.0.1:9";
    id.Clients = std::vector<PairedClient>{device("fullfullfullfull", false, ""), device("viewviewviewview", false, "view"),
                                           device("pendpendpendpend", true, "")};
    for (const auto& c : *id.Clients) id.Push[c.CID] = DevicePush{"reg-" + c.CID, url + "/base", key};
    ASSERT_TRUE(writeFileAtomic(home.path() + "/identity.json", id.encode()));
  };
  writeIdentity();
  Daemon& d = lumvane::testing::newTestDaemon(home.path());
  d.remote = std::move(newRemote(d).value());
  d.approvals = std::make_unique<Approvals>(d);
  auto tab = d.newTab("work", "", home.path(), "", "");
  ASSERT_TRUE(tab);

  d.remote->wake(tab->pane, "");
  std::map<std::string, json> pushes;
  for (int i = 0; i < 2; i++) {
    auto p = service.next([](const json& v) { return v.value("ev", "") == "push"; });
    ASSERT_TRUE(p);
    json body = json::parse((*p)["body"].get<std::string>());
    pushes[body["id"]] = *p;
  }
  d.remote->flushFeeds();
  ASSERT_EQ(pushes.size(), 2u);
  ASSERT_TRUE(pushes.count("reg-fullfullfullfull") && pushes.count("reg-viewviewviewview"));
  json& one = pushes["reg-fullfullfullfull"];
  EXPECT_EQ(one["method"], "POST");
  EXPECT_EQ(one["path"], "/base/v1/push");
  ASSERT_TRUE(one.contains("alert")) << one.dump();
  EXPECT_EQ(one["alert"]["title"].get<std::string>().rfind("work: ", 0), 0u) << one["alert"].dump();
  EXPECT_EQ(one["alert"]["body"], "Needs your attention");
  EXPECT_EQ(one["alert"]["pane"], tab->pane);
  EXPECT_EQ(one["alert"]["host"], d.remote->hostID());
  std::string audit = readFile(home.path() + "/remote-audit.log").value();
  size_t woken = 0;
  for (size_t at = 0, nl; (nl = audit.find('\n', at)) != std::string::npos; at = nl + 1) {
    json line = json::parse(audit.substr(at, nl - at));
    EXPECT_EQ(line["action"], "woken");
    EXPECT_EQ(line["status"], 200);
    woken++;
  }
  EXPECT_EQ(woken, 2u) << audit;

  // Within 30 s nobody is woken again; a device with a live session never.
  d.remote->wake(tab->pane, "Finished");
  EXPECT_FALSE(service.next([](const json& v) { return v.value("ev", "") == "push"; }, 1s));

  // A fresh link (no wake-up yet) and a service that says the registrations
  // are gone: the full device is connected, the view-only one is woken and
  // loses its registration, in identity.json too.
  writeIdentity();
  d.remote = std::move(newRemote(d).value());
  PairedClient live = device("fullfullfullfull", false, "");
  d.remote->onSession(9, &live);
  service.send({{"cmd", "status"}, {"code", 410}});
  ASSERT_TRUE(service.next([](const json& v) { return v.value("ev", "") == "ok"; }));
  d.remote->wake(tab->pane, "Finished");
  auto gone = service.next([](const json& v) { return v.value("ev", "") == "push"; });
  ASSERT_TRUE(gone);
  EXPECT_EQ(json::parse((*gone)["body"].get<std::string>())["id"], "reg-viewviewviewview");
  EXPECT_EQ((*gone)["alert"]["body"], "Finished");
  d.remote->flushFeeds();
  json saved = json::parse(readFile(home.path() + "/identity.json").value());
  EXPECT_FALSE(saved["push"].contains("viewviewviewview")) << saved.dump();
  EXPECT_TRUE(saved["push"].contains("fullfullfullfull"));
  EXPECT_FALSE(service.next([](const json& v) { return v.value("ev", "") == "push"; }, 500ms));
  lumvane::testing::stopTestDaemon(d);
}
