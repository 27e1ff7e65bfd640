// What subscribed phones watch, on an in-process daemon with real panes:
// screens, command blocks, chat feeds, the working scan, the polling task,
// and the feed queue that keeps a stalled phone from growing the host.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "daemon/remote/remote_watch.h"
#include "testing/daemon_fixture.h"
#include "testing/in_process_daemon.h"

using namespace lumvane;
using lumvane::testing::eventually;
using lumvane::testing::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const char* kPrompt = R"({"type":"user","uuid":"u1","message":{"role":"user","content":"fix the bug"}})";
const char* kReply = R"({"type":"assistant","uuid":"a1","message":{"content":[{"type":"text","text":"Done."}]}})";
const char* kReply2 = R"({"type":"assistant","uuid":"a2","message":{"content":[{"type":"text","text":"More."}]}})";

std::string codex(const std::string& payload) { return R"({"type":"event_msg","payload":)" + payload + "}"; }

class Watch : public ::testing::Test {
 protected:
  Watch() : d(lumvane::testing::newTestDaemon(home.path())) {}
  void SetUp() override {
    unsetenv("LUMVANE_RELAY");
    setenv("SHELL", "/bin/sh", 1);
    d.remote = std::move(newRemote(d).value());
    d.approvals = std::make_unique<Approvals>(d);
    log = lumvane::testing::tapSent(*d.remote);
  }
  void TearDown() override {
    for (int64_t c : {1, 2, 3}) d.remote->subscribe(c, std::nullopt);
    lumvane::testing::stopTestDaemon(d);
  }
  // A pane running cmd (a shell when empty), with text on its screen.
  int64_t pane(const std::string& cmd = "") {
    auto made = d.newTab("", "", home.path(), cmd, "");
    EXPECT_TRUE(made);
    if (!made) return 0;
    // Settled: the same text twice, a moment apart, so a prompt still being
    // drawn does not count as a change that a later check sees.
    std::string last;
    EXPECT_TRUE(eventually([&] {
      auto t = d.term(made->pane);
      std::string now = t ? t->Text() : "";
      bool settled = !now.empty() && now == last;
      last = now;
      if (!settled) std::this_thread::sleep_for(150ms);
      return settled;
    }));
    return made->pane;
  }
  // The messages of type t sent to conn since the last take (every type
  // when t is empty), after the feed queue has drained.
  std::vector<json> take(int64_t conn, const std::string& t = "") {
    d.remote->flushFeeds();
    std::lock_guard lk(log->mu);
    auto& sent = log->msgs;
    std::vector<json> out;
    for (auto it = sent.begin(); it != sent.end();) {
      if (it->first == conn && (t.empty() || it->second["t"] == t)) {
        out.push_back(it->second);
        it = sent.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  void clear() {
    d.remote->flushFeeds();
    std::lock_guard lk(log->mu);
    log->msgs.clear();
  }
  void append(const std::string& path, const std::string& line) { std::ofstream(path, std::ios::app) << line << "\n"; }

  TempDir home;
  Daemon& d;
  std::shared_ptr<lumvane::testing::SentLog> log;  // what the phone link sent
};

}  // namespace

TEST_F(Watch, ShellPaneBlocksAndScreens) {
  int64_t p = pane();
  Remote& r = *d.remote;
  r.shellCommand(p, true, "make", 0);
  EXPECT_TRUE(take(1).empty());  // nobody follows the pane yet

  r.subscribe(1, p);
  EXPECT_TRUE(r.polling());
  auto all = take(1);
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[0]["t"], "blocks");
  EXPECT_EQ(all[0]["reset"], true);
  ASSERT_EQ(all[0]["items"].size(), 1u);
  EXPECT_EQ(all[0]["items"][0]["command"], "make");
  EXPECT_EQ(all[0]["items"][0]["running"], true);
  EXPECT_EQ(all[1]["t"], "screen");
  EXPECT_EQ(all[1]["pane"], p);
  auto [cols, rows] = d.term(p)->Size();
  EXPECT_EQ(all[1]["cols"], cols);
  EXPECT_EQ(all[1]["rows"], rows);
  for (const auto& m : all) EXPECT_NE(m["t"], "chat");

  // An unchanged screen is not sent again; a changed one is, by the poll.
  r.pushScreens(false);
  EXPECT_TRUE(take(1, "screen").empty());
  ASSERT_TRUE(d.sendText(p, "echo typed-$((6*7))", true, false).ok());
  ASSERT_TRUE(eventually([&] {
    for (const auto& m : take(1, "screen"))
      if (m["text"].get<std::string>().find("typed-42") != std::string::npos) return true;
    return false;
  }));

  // The end of a command; an end without a start; a line of spaces.
  r.shellCommand(p, false, "make", 2);
  r.shellCommand(p, false, "ls", 0);
  r.shellCommand(p, true, "   ", 0);
  std::vector<json> ended;
  for (auto& m : take(1, "blocks"))  // the poll may refresh the running one meanwhile
    if (m["items"][0]["running"] == false) ended.push_back(m);
  ASSERT_EQ(ended.size(), 2u);
  EXPECT_FALSE(ended[0].contains("reset"));
  EXPECT_EQ(ended[0]["items"][0]["exit"], 2);
  EXPECT_EQ(ended[0]["items"][0]["running"], false);
  EXPECT_EQ(ended[1]["items"][0]["command"], "ls");
  EXPECT_EQ(ended[1]["items"][0]["exit"], 0);

  // 120 commands: a new follower's reset lists the last 50 of the 100 kept.
  for (int i = 0; i < 120; i++) r.shellCommand(p, true, "c" + std::to_string(i), 0);
  clear();
  r.subscribe(2, p);
  auto reset = take(2, "blocks");
  ASSERT_EQ(reset.size(), 1u);
  ASSERT_EQ(reset[0]["items"].size(), 50u);
  EXPECT_EQ(reset[0]["items"][0]["command"], "c70");
  EXPECT_EQ(reset[0]["items"][49]["command"], "c119");
  // The resubscription forced the screen on both followers.
  EXPECT_EQ(take(1, "screen").size(), 1u);
  EXPECT_EQ(take(2, "screen").size(), 1u);

  // A pane with an agent sends no blocks and gets none on subscribe.
  int64_t agent = pane();
  d.setAgentSession(agent, "codex", "", home.path(), "s");
  r.subscribe(3, agent);
  r.shellCommand(agent, true, "make", 0);
  EXPECT_TRUE(take(3, "blocks").empty());

  // The last subscription ends: polling stops; a new one starts it again.
  for (int64_t c : {1, 2, 3}) r.subscribe(c, std::nullopt);
  EXPECT_FALSE(r.polling());
  r.subscribe(1, p);
  EXPECT_TRUE(r.polling());
  r.subscribe(1, std::nullopt);
  EXPECT_FALSE(r.polling());
}

TEST_F(Watch, ChatFeeds) {
  Remote& r = *d.remote;
  // A pane without an agent: no chat at all.
  int64_t shell = pane();
  r.subscribe(1, shell);
  EXPECT_TRUE(take(1, "chat").empty());

  // An agent session without a transcript: the empty chat.
  int64_t p = pane();
  d.setAgentSession(p, "claude", "", home.path(), "s0");
  r.subscribe(1, p);
  auto empty = take(1, "chat");
  ASSERT_EQ(empty.size(), 1u);
  EXPECT_EQ(empty[0], json({{"t", "chat"}, {"pane", p}, {"items", json::array()}, {"reset", true}, {"working", false}}));

  // A transcript: two phones follow; a new session gives each the whole chat.
  std::string t1 = home.path() + "/one.jsonl";
  append(t1, kPrompt);
  append(t1, kReply);
  r.subscribe(2, p);
  d.setAgentSession(p, "claude", t1, home.path(), "s1");
  for (int64_t c : {1, 2}) {
    auto full = take(c, "chat");
    ASSERT_FALSE(full.empty()) << c;
    EXPECT_EQ(full[0]["reset"], true);
    EXPECT_EQ(full.back()["items"].size(), 2u);
  }

  // Lines read by another caller (a `read` here) still reach the phones.
  append(t1, kReply2);
  d.readPane(p, false, 8000);
  r.pushChats();
  for (int64_t c : {1, 2}) {
    auto more = take(c, "chat");
    ASSERT_EQ(more.size(), 1u) << c;
    EXPECT_FALSE(more[0].contains("reset"));
    ASSERT_EQ(more[0]["items"].size(), 1u);
    EXPECT_EQ(more[0]["items"][0]["text"], "More.");
  }
  // Nothing new, nothing sent.
  r.pushChats();
  EXPECT_TRUE(take(1, "chat").empty());

  // A subscription by the tab's id names no pane: it gets nothing.
  int64_t tabID = d.whileLocked([&] { return d.model.locate(p).tab->ID; });
  r.subscribe(3, tabID);
  append(t1, R"({"type":"assistant","uuid":"a3","message":{"content":[{"type":"text","text":"Last."}]}})");
  r.pushChats();
  EXPECT_EQ(take(1, "chat").size(), 1u);
  EXPECT_EQ(take(2, "chat").size(), 1u);
  EXPECT_TRUE(take(3).empty());
  r.subscribe(3, std::nullopt);

  // Plan mode on the screen with no new line: one mode-only chat each.
  std::string mode = home.path() + "/mode.txt";
  // The status line sits at the bottom of the screen, as Claude Code's does.
  std::ofstream(mode) << std::string(80, '\n') << "\xe2\x8f\xb8 plan mode on\n";
  ASSERT_TRUE(d.sendText(p, "cat " + mode, true, false).ok());
  ASSERT_TRUE(eventually([&] { return d.term(p)->Text().find("plan mode on") != std::string::npos; }));
  r.pushChats();
  r.pushChats();
  for (int64_t c : {1, 2}) {
    auto m = take(c, "chat");
    ASSERT_EQ(m.size(), 1u) << c;
    EXPECT_EQ(m[0], json({{"t", "chat"}, {"pane", p}, {"items", json::array()}, {"mode", "plan"}}));
  }

  // Another transcript path: a full chat beginning with "reset".
  std::string t2 = home.path() + "/two.jsonl";
  append(t2, kPrompt);
  d.setAgentSession(p, "claude", t2, home.path(), "s2");
  for (int64_t c : {1, 2}) {
    auto renewed = take(c, "chat");
    ASSERT_FALSE(renewed.empty()) << c;
    EXPECT_EQ(renewed[0]["reset"], true);
    EXPECT_EQ(renewed.back()["items"].size(), 1u);
    EXPECT_EQ(renewed.back()["mode"], "plan");
  }

  // The session ends while followed: the follower goes, no chat is sent.
  d.setAgentSession(p, "", "", "", "");
  EXPECT_EQ(r.followerCount(), 0u);
  r.pushChats();
  EXPECT_TRUE(take(1, "chat").empty());
  EXPECT_TRUE(take(2, "chat").empty());
}

TEST_F(Watch, WorkingScan) {
  Remote& r = *d.remote;
  int64_t p = pane(), claude = pane();
  std::string t = home.path() + "/codex.jsonl";
  append(t, codex(R"({"type":"task_started","turn_id":"t1"})"));
  d.setAgentSession(p, "codex", t, home.path(), "s");
  d.whileLocked([&] { d.model.locate(p).tab->Settled = true; });
  std::string ct = home.path() + "/claude.jsonl";
  append(ct, kPrompt);
  d.setAgentSession(claude, "claude", ct, home.path(), "c");

  auto paneOf = [&](int64_t id) {
    json st = r.stateMessage("");
    for (const auto& s : st["streams"])
      for (const auto& tab : s["tabs"])
        if (tab["focused"] == id) return tab;
    return json();
  };
  d.changed.tryTake();
  r.scanWorking();
  EXPECT_TRUE(d.changed.tryTake());
  EXPECT_EQ(paneOf(p)["panes"][0]["working"], true);
  EXPECT_FALSE(paneOf(p).contains("settled"));
  // A Claude pane is left to its title.
  EXPECT_FALSE(paneOf(claude)["panes"][0].contains("working"));
  ASSERT_TRUE(d.setPaneWorking(claude, true));
  d.agentStopped(claude);
  EXPECT_EQ(paneOf(claude)["panes"][0]["working"], true);

  append(t, codex(R"({"type":"task_complete","turn_id":"t1"})"));
  r.scanWorking();
  EXPECT_FALSE(paneOf(p)["panes"][0].contains("working"));
}

TEST(Outbox, NewestScreenWinsAndChatsTurnIntoOneResend) {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  std::vector<std::pair<int64_t, std::string>> got;
  std::vector<std::pair<int64_t, int64_t>> resends;
  Outbox* self = nullptr;
  Outbox box(
      [&](int64_t conn, const std::string& text) {
        std::unique_lock lk(mu);
        cv.wait(lk, [&] { return open; });  // a link that does not take anything yet
        got.emplace_back(conn, text);
      },
      [&](int64_t conn, int64_t pane) {
        {
          std::lock_guard lk(mu);
          resends.emplace_back(conn, pane);
        }
        self->chat(conn, pane, {"full"}, true);
      });
  self = &box;
  box.other(1, "first");  // taken by the task, which then waits
  std::this_thread::sleep_for(50ms);
  for (int i = 0; i < 1000; i++) box.screen(1, "screen " + std::to_string(i));
  box.other(1, "blocks");
  std::string big(1 << 20, 'c');
  for (int i = 0; i < 10; i++) box.chat(1, 5, {big}, false);
  box.screen(2, "other phone");
  {
    std::lock_guard lk(mu);
    open = true;
  }
  cv.notify_all();
  box.flush();
  std::vector<std::string> one;
  for (auto& [conn, text] : got)
    if (conn == 1) one.push_back(text.size() > 100 ? "big" : text);
  // One screen (the newest, in the first one's place), the block, and for
  // the chat that outgrew its budget one whole chat instead.
  EXPECT_EQ(one, (std::vector<std::string>{"first", "screen 999", "blocks", "full"}));
  EXPECT_EQ(resends, (std::vector<std::pair<int64_t, int64_t>>{{1, 5}}));
  EXPECT_EQ(box.sentMessages(), 5u);
}
