// Pairing a phone with a real daemon through the test relay and the test
// phone (testing/phone-link), the devices it then has, and `lumvane pair`
// in a real terminal with its QR code read back by a real decoder.
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/cli_test_util.h"
#include "cmd/lumvane/pair_cmd.h"
#include "testing/json_peer.h"
#include "testing/tmux.h"

using namespace lumvane::cli::testing;
using lumvane::cli::approves;
using lumvane::cli::QRCode;
using lumvane::cli::renderQR;
using lumvane::testing::JsonPeer;
using namespace std::chrono_literals;

namespace {

constexpr auto t = &lumvane::testing::ofType;

struct Relay : JsonPeer {
  std::string url;
  Relay() : JsonPeer({"relay.mjs"}) {
    auto l = next([](const json& v) { return v.value("ev", "") == "listening"; });
    EXPECT_TRUE(l);
    if (l) url = (*l)["url"];
  }
};

// Pairs the test phone with a link; the device's cid.
std::string pairPhone(const std::string& link, const std::string& state, const std::string& name) {
  JsonPeer phone({"phone.mjs", "pair", link, "--state", state, "--name", name});
  auto ok = phone.next(t("pair-ok"));
  EXPECT_TRUE(ok);
  return ok ? (*ok)["cid"].get<std::string>() : "";
}

// Characters, counting each UTF-8 sequence once.
size_t chars(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

using lumvane::testing::slurp;

}  // namespace

TEST(PairCommand, RenderAndAnswers) {
  QRCode code;
  code.n = 21;
  code.dark.assign(21 * 21, false);
  code.dark[0] = true;  // the top-left module: the second line's third column
  std::string text = renderQR(code);
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  ASSERT_EQ(lines.size(), 13u);
  for (const auto& l : lines) EXPECT_EQ(chars(l), 27u) << l;
  std::string full;
  for (int i = 0; i < 25; i++) full += "\u2588";
  EXPECT_EQ(lines[0], "  " + full);
  EXPECT_EQ(lines[1].substr(2, 9), "\u2588\u2588\u2584");

  struct Case {
    std::string answer;
    bool approves;
  } cases[] = {{"y", true},  {"Y", true},   {"yes", true}, {" YES \r", true}, {"\tyes", true},
               {"n", false}, {"", false},   {"no", false}, {"yess", false},   {"y es", true},
               {"yes please", true}, {" Yes\tplease\r", true}, {"no yes", false}, {"   ", false}};
  for (const auto& c : cases) EXPECT_EQ(approves(c.answer), c.approves) << "[" << c.answer << "]";
}

// The whole life of a paired phone: paired pending, refused approval from
// inside a pane, approved, its session's first messages, a permission
// request that waits while it can answer, view and full, removed.
TEST(PairCommand, PhoneEndToEnd) {
  Relay relay;
  DaemonUnderTest d({"LUMVANE_RELAY=" + relay.url});
  EXPECT_EQ(d.request({{"cmd", "status"}})["status"], "off (no paired devices)");

  // Two pairings open at once: the phone uses the second, and only that
  // one reports it.
  RunResult unused = d.cli({"pair", "--json"});
  ASSERT_EQ(unused.status, 0) << unused.err << d.log();
  std::string otherCode = json::parse(unused.out)["code"];
  RunResult made = d.cli({"pair", "--json"});
  ASSERT_EQ(made.status, 0) << made.err;
  json pairing = json::parse(made.out);
  EXPECT_EQ(made.out.substr(0, 9), "{\"code\":\"");
  std::string code = pairing["code"], link = pairing["link"];
  EXPECT_EQ(code.size(), 43u);
  EXPECT_EQ(pairing["fingerprint"], d.request({{"cmd", "status"}})["fingerprint"]);
  EXPECT_EQ(d.request({{"cmd", "pair-status"}, {"code", code}}), json({{"paired", false}}));

  // The phone picks its own name: control characters and line breaks never
  // reach a terminal or the log.
  std::string state = d.home() + "/phone.json";
  std::string cid = pairPhone(link, state, "Evil\x1b]0;owned\x07\nphone\u202e");
  ASSERT_EQ(cid.size(), 16u);
  json st = d.request({{"cmd", "pair-status"}, {"code", code}});
  EXPECT_EQ(st["paired"], true);
  EXPECT_EQ(st["device"]["cid"], cid);
  EXPECT_EQ(st["device"]["name"], "Evil]0;ownedphone");
  EXPECT_FALSE(st["device"].contains("psk"));
  EXPECT_EQ(d.request({{"cmd", "pair-status"}, {"code", otherCode}}), json({{"paired", false}}));
  EXPECT_NE(d.log().find("paired Evil]0;ownedphone (" + cid + "), pending approval"), std::string::npos) << d.log();
  json devs = d.request({{"cmd", "devices"}})["devices"];
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0]["pending"], true);
  EXPECT_EQ(devs[0]["role"], "full");

  // Approval from inside a pane is refused and changes nothing.
  int64_t pane = newDetachedPane(d);
  ASSERT_GT(pane, 0);
  std::string out = d.home() + "/inside.txt";
  ASSERT_EQ(d.cli({"send", std::to_string(pane),
                   "'" LUMVANE_BIN "' devices approve " + cid + " > " + out + " 2>&1; echo \"exit $?\" >> " + out})
                .status,
            0);
  ASSERT_TRUE(eventually([&] { return slurp(out).find("exit ") != std::string::npos; }, 20s));
  EXPECT_EQ(slurp(out),
            "lumvane: approve devices from a shell outside Lumvane's terminals (e.g. your ssh login), not from inside "
            "one\nexit 1\n");
  EXPECT_EQ(d.request({{"cmd", "devices"}})["devices"][0]["pending"], true);

  // From outside: approved, with a prefix of the cid.
  RunResult ok = d.cli({"devices", "approve", cid.substr(0, 5)});
  ASSERT_EQ(ok.status, 0) << ok.err;
  JsonPeer phone({"phone.mjs", "hello", "--state", state});
  // The session starts with the phone's first record.
  ASSERT_TRUE(phone.next(t("hello-ok")));
  phone.send({{"t", "ping"}});
  auto first = phone.next([](const json& v) { return v.value("t", "") == "rec"; });
  ASSERT_TRUE(first) << d.log();
  EXPECT_EQ((*first)["msg"]["t"], "state");
  EXPECT_FALSE((*first)["msg"].contains("role"));
  EXPECT_EQ((*first)["msg"]["streams"][0]["tabs"][0]["panes"][0]["id"], pane);
  auto second = phone.next([](const json& v) { return v.value("t", "") == "rec"; });
  ASSERT_TRUE(second);
  EXPECT_EQ((*second)["msg"], json({{"t", "approvals"}, {"items", json::array()}}));
  EXPECT_TRUE(eventually([&] { return d.request({{"cmd", "devices"}})["devices"][0]["connected"] == true; }));
  EXPECT_EQ(d.request({{"cmd", "status"}})["connected"], 1);
  EXPECT_EQ(d.request({{"cmd", "status"}})["status"], "online");
  EXPECT_NE(d.log().find("device Evil]0;ownedphone connected"), std::string::npos) << d.log();

  // A phone can answer now, so a permission request waits for a decision
  // and the phone is shown it.
  std::string reply = d.home() + "/reply.json";
  ASSERT_EQ(d.cli({"send", std::to_string(pane),
                   "echo '{\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"ls\"}}' | '" LUMVANE_BIN
                   "' hook claude PermissionRequest > " +
                       reply + ".tmp; mv " + reply + ".tmp " + reply})
                .status,
            0);
  auto asked = phone.next([](const json& v) {
    return v.value("t", "") == "rec" && v["msg"].value("t", "") == "approvals" && !v["msg"]["items"].empty();
  });
  ASSERT_TRUE(asked) << d.log();
  json item = (*asked)["msg"]["items"][0];
  EXPECT_EQ(item["tool"], "Bash");
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(slurp(reply), "");
  ASSERT_EQ(d.cli({"approve", item["id"], "allow"}).status, 0);
  ASSERT_TRUE(eventually([&] { return !slurp(reply).empty(); }, 20s));
  EXPECT_EQ(json::parse(slurp(reply))["hookSpecificOutput"]["decision"]["behavior"], "allow");
  EXPECT_TRUE(phone.next([](const json& v) {
    return v.value("t", "") == "rec" && v["msg"].value("t", "") == "approvals" && v["msg"]["items"].empty();
  }));

  // View, then full: the next state says so at once.
  ASSERT_EQ(d.cli({"devices", "view", cid}).status, 0);
  auto viewState = phone.next([](const json& v) { return v.value("t", "") == "rec" && v["msg"].contains("role"); });
  ASSERT_TRUE(viewState);
  EXPECT_EQ((*viewState)["msg"]["role"], "view");
  ASSERT_EQ(d.cli({"devices", "full", cid}).status, 0);
  auto fullState = phone.next(
      [](const json& v) { return v.value("t", "") == "rec" && v["msg"]["t"] == "state" && !v["msg"].contains("role"); });
  ASSERT_TRUE(fullState);

  // Removed: the phone is sent away and the code no longer reports it.
  ASSERT_EQ(d.cli({"devices", "remove", cid}).status, 0);
  auto kicked = phone.next(t("error"));
  ASSERT_TRUE(kicked);
  EXPECT_EQ((*kicked)["code"], "revoked");
  EXPECT_TRUE(phone.next(t("closed")));
  EXPECT_TRUE(d.request({{"cmd", "devices"}})["devices"].empty());
  EXPECT_EQ(d.request({{"cmd", "pair-status"}, {"code", code}}), json({{"paired", false}}));
  EXPECT_EQ(json::parse(slurp(d.home() + "/identity.json"))["clients"], json::array());
}

TEST(PairCommand, BrokenIdentityStopsTheDaemon) {
  TempDir home;
  std::string path = home.path() + "/identity.json";
  std::ofstream(path) << "{\"key\": ";
  RunResult r = runLumvane({"serve"}, {"LUMVANE_HOME=" + home.path(), "LUMVANE_SOCKET="});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.err.find(path + ": "), std::string::npos) << r.err;
  EXPECT_EQ(slurp(path), "{\"key\": ");
}

TEST(PairCommand, PairInATerminalShowsTheCodeAndAsks) {
  Relay relay;
  DaemonUnderTest d({"LUMVANE_RELAY=" + relay.url});
  auto env = d.env();
  env.push_back("PATH=" + std::string(getenv("PATH")));
  lumvane::testing::Tmux tm(env, 120, 60);
  ASSERT_TRUE(tm.session("p"));
  tm.run("p", "'" LUMVANE_BIN "' pair");
  ASSERT_TRUE(eventually([&] { return tm.shows("p", "Waiting for a device"); }, 20s)) << tm.screen("p");
  std::string screen = tm.screen("p");
  // The link as printed, and as a real decoder reads the drawn code.
  size_t at = screen.find("paste the link there:");
  ASSERT_NE(at, std::string::npos) << screen;
  size_t start = screen.find("  ", screen.find('\n', at) + 1) + 2;
  std::string link = screen.substr(start, screen.find('\n', start) - start);
  EXPECT_NE(link.find("#pair="), std::string::npos) << link;
  EXPECT_NE(screen.find("This server is \""), std::string::npos);
  std::string node = lumvane::testing::nodeForPeers();
  TempDir pictures;
  std::string pgm = pictures.path() + "/qr.pgm";
  RunResult decoded =
      runProgram({node, lumvane::testing::phoneLinkDir() + "/qr_decode.mjs", "--image", pgm}, {}, screen);
  ASSERT_EQ(decoded.status, 0) << decoded.err;
  EXPECT_EQ(json::parse(decoded.out)["data"], link) << screen;
  // The same picture read by a second, unrelated decoder.
  RunResult zbar = runProgram({"/usr/bin/zbarimg", "--raw", "-q", "--nodbus", pgm});
  ASSERT_EQ(zbar.status, 0) << zbar.err;
  EXPECT_EQ(zbar.out, link + "\n");

  std::string cid = pairPhone(link, d.home() + "/phone.json", "Pixel");
  ASSERT_TRUE(eventually([&] { return tm.shows("p", "[y/N]"); }, 20s)) << tm.screen("p");
  EXPECT_TRUE(tm.shows("p", "Pixel (" + cid + ") paired. Let it see and control this server's terminals? [y/N]"));
  tm.run("p", "yes");
  ASSERT_TRUE(eventually([&] { return tm.shows("p", "Done: it connects now."); }, 20s)) << tm.screen("p");
  json devs = d.request({{"cmd", "devices"}})["devices"];
  ASSERT_EQ(devs.size(), 1u);
  EXPECT_EQ(devs[0]["pending"], false);

  // A second pairing answered "n" removes its device again.
  // The first pairing's text must be gone before the second one's is read.
  tm.run("p", "clear");
  ASSERT_TRUE(eventually([&] { return !tm.shows("p", "Waiting for a device"); }, 20s)) << tm.screen("p");
  tm.run("p", "'" LUMVANE_BIN "' pair --link");
  ASSERT_TRUE(eventually([&] { return tm.shows("p", "Waiting for a device"); }, 20s)) << tm.screen("p");
  screen = tm.screen("p");
  EXPECT_EQ(screen.find("\u2588"), std::string::npos);
  start = screen.find("  ", screen.find('\n', screen.find("paste the link there:")) + 1) + 2;
  link = screen.substr(start, screen.find('\n', start) - start);
  std::string other = pairPhone(link, d.home() + "/other.json", "Other");
  ASSERT_TRUE(eventually([&] { return tm.shows("p", "Other (" + other + ") paired"); }, 20s)) << tm.screen("p");
  tm.run("p", "n");
  ASSERT_TRUE(eventually([&] { return tm.shows("p", "Removed it."); }, 20s)) << tm.screen("p");
  EXPECT_EQ(d.request({{"cmd", "devices"}})["devices"].size(), 1u);
}
