// read and wait on an in-process daemon whose panes have agent transcripts.
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "daemon/daemon.h"
#include "testing/daemon_fixture.h"
#include "testing/in_process_daemon.h"

using namespace lumvane;
using lumvane::testing::TempDir;
using nlohmann::json;

namespace {

class ReadWait : public ::testing::Test {
 protected:
  ReadWait() : d(lumvane::testing::newTestDaemon(home.path())) {}
  void SetUp() override {
    d.remote = std::move(newRemote(d).value());
    d.approvals = std::make_unique<Approvals>(d);
    setenv("SHELL", "/bin/sh", 1);
    auto made = d.newTab("", "", home.path(), "printf 'screen text   \\n\\n'; sleep 30", "");
    ASSERT_TRUE(made);
    pane = made->pane;
    tab = made->tab;
    transcript = home.path() + "/session.jsonl";
  }
  void TearDown() override { lumvane::testing::stopTestDaemon(d); }
  void agent(const std::string& name) { d.setAgentSession(pane, name, transcript, home.path(), "s1"); }
  void append(const std::string& line) { std::ofstream(transcript, std::ios::app) << line << "\n"; }

  TempDir home;
  Daemon& d;
  int64_t pane = 0, tab = 0;
  std::string transcript;
};

const char* kPrompt = R"({"type":"user","uuid":"u1","message":{"role":"user","content":"fix the bug"}})";
const char* kReply = R"({"type":"assistant","uuid":"a1","message":{"content":[{"type":"text","text":"Done."}]}})";

}  // namespace

TEST_F(ReadWait, ScreenTurnAndFailures) {
  ASSERT_TRUE(lumvane::testing::eventually([&] { return d.readPane(pane, true, 8000)["out"] == "screen text"; }));
  // Without an agent, the turn is the screen.
  EXPECT_EQ(d.readPane(pane, false, 8000), json({{"ok", true}, {"out", "screen text"}}));
  EXPECT_EQ(d.readPane(tab, false, 8000), json({{"ok", false}, {"out", "No pane " + std::to_string(tab) + "."}}));
  // A pane in the layout whose program is not running.
  d.whileLocked([&] {
    Tab t;
    t.ID = 101;
    t.pane.ID = 100;
    d.model.Streams[0].Tabs.push_back(t);
  });
  EXPECT_EQ(d.readPane(100, false, 8000), json({{"ok", false}, {"out", "Pane 100 isn't a terminal that's running."}}));

  append(kPrompt);
  append(kReply);
  agent("claude");
  // The turn ends with the agent's Stop hook.
  d.readPane(pane, false, 8000);
  d.agentStopped(pane);
  json r = d.readPane(pane, false, 8000);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["working"], false);
  EXPECT_EQ(r["out"], "Claude in pane " + std::to_string(pane) + " \u00b7 idle\n\n> fix the bug\n\nDone.");
  // The screen can still be asked for on an agent's pane.
  EXPECT_FALSE(d.readPane(pane, true, 8000).contains("working"));
}

TEST_F(ReadWait, MaxIsClamped) {
  std::string longText(1000, 'x');
  append(R"({"type":"user","uuid":"u1","message":{"role":"user","content":")" + longText + "\"}}");
  agent("claude");
  struct Case {
    int64_t max;
    size_t bytes;  // of the text after the cut mark
  } cases[] = {{50, 200}, {300, 300}, {10000000, 0}};
  for (const auto& c : cases) {
    std::string out = d.readPane(pane, false, c.max)["out"];
    if (c.bytes == 0) {
      EXPECT_EQ(out.rfind("\u2026", 0), std::string::npos) << c.max;
    } else {
      EXPECT_EQ(out.rfind("\u2026", 0), 0u) << c.max;
      EXPECT_EQ(out.size(), c.bytes + 3) << c.max;
    }
  }
}

TEST_F(ReadWait, CutStartsOnAWholeCharacter) {
  std::string longText;
  for (int i = 0; i < 500; i++) longText += "\u00e9";
  append(R"({"type":"user","uuid":"u1","message":{"role":"user","content":")" + longText + "\"}}");
  agent("claude");
  for (int64_t max : {300, 301}) {
    std::string out = d.readPane(pane, false, max)["out"];
    EXPECT_EQ(out.rfind("\u2026", 0), 0u) << max;
    EXPECT_EQ(validUTF8(out), out) << max;
    EXPECT_LE(out.size(), static_cast<size_t>(max) + 3) << max;
    EXPECT_GE(out.size(), static_cast<size_t>(max) + 2) << max;
  }
}

TEST_F(ReadWait, WaitEndsOnNewItemsCallerGoneOrTimeout) {
  EXPECT_EQ(d.waitPane(pane, std::chrono::seconds(0), [] { return true; })["out"],
            "No agent in pane " + std::to_string(pane) + " (or it hasn't started a session yet): nothing to wait for.");
  append(kPrompt);
  append(kReply);
  agent("claude");
  d.readPane(pane, false, 8000);
  d.agentStopped(pane);
  // No limit, but the caller goes away.
  EXPECT_EQ(d.waitPane(pane, std::chrono::seconds(0), [] { return false; }),
            json({{"ok", false}, {"out", "Stopped: the caller went away."}}));
  // A new turn starts and ends while the wait runs.
  std::thread agentTurn([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
    append(R"({"type":"user","uuid":"u2","message":{"role":"user","content":"and the docs"}})");
    append(R"({"type":"assistant","uuid":"a2","message":{"content":[{"type":"text","text":"Updated."}]}})");
    std::this_thread::sleep_for(std::chrono::milliseconds(1200));
    d.agentStopped(pane);
  });
  json done = d.waitPane(pane, std::chrono::seconds(0), [] { return true; });
  agentTurn.join();
  EXPECT_EQ(done["ok"], true);
  EXPECT_NE(done["out"].get<std::string>().find("Updated."), std::string::npos) << done;
  EXPECT_FALSE(done.contains("working"));

  // A working agent (a prompt in progress and a busy title) times out.
  append(R"({"type":"user","uuid":"u3","message":{"role":"user","content":"again"}})");
  d.whileLocked([&] {
    d.model.locate(pane).tab->pane.live.working = true;
  });
  json late = d.waitPane(pane, std::chrono::seconds(1), [] { return true; });
  EXPECT_EQ(late["timedOut"], true) << late;
  EXPECT_EQ(late["out"], "Still working after 1 s (lumvane wait " + std::to_string(pane) +
                             " --timeout N to wait longer, 0 for no limit).");
}

// An agent that finished before anything read its transcript (print mode
// writes no turn-duration record and sets no title) is idle at the first
// read; what it writes after that is activity again.
TEST_F(ReadWait, StoppedBeforeTheFirstReadIsIdle) {
  append(kPrompt);
  agent("claude");
  d.agentStopped(pane);
  json r = d.readPane(pane, false, 8000);
  EXPECT_EQ(r["ok"], true);
  EXPECT_EQ(r["working"], false);

  // A new prompt in another session of the same pane starts as working.
  std::string next = home.path() + "/next.jsonl";
  std::ofstream(next) << kPrompt << "\n";
  d.setAgentSession(pane, "claude", next, home.path(), "s2");
  EXPECT_EQ(d.readPane(pane, false, 8000)["working"], true);
}
