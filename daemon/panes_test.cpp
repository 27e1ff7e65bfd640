// Panes and their terminals, typing and key presses, on an in-process
// daemon with real shells on real pseudo-terminals.
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "daemon/daemon.h"
#include "testing/daemon_fixture.h"
#include "testing/in_process_daemon.h"

using namespace lumvane;
using lumvane::testing::eventually;
using lumvane::testing::TempDir;

namespace {

// A daemon record without its socket or main loop: panes, tabs and typing.
class PaneDaemon : public ::testing::Test {
 protected:
  // Members are built in declaration order, so home's folder exists by the time its path reaches
  // the daemon. d is only a reference: TearDown ends the daemon through stopTestDaemon.
  PaneDaemon() : d(lumvane::testing::newTestDaemon(home.path())) {}
  void SetUp() override {
    // onExit calls into the remote with no null check, so it has to be in place before a test
    // starts its first pane.
    d.remote = std::move(newRemote(d).value());
    setenv("SHELL", "/bin/sh", 1);
    if (const char* h = getenv("HOME")) oldHome = h;
  }
  void TearDown() override {
    // HOME belongs to the whole process, and some tests move it. Without this, a later test would
    // inherit a temporary folder that is gone.
    setenv("HOME", oldHome.c_str(), 1);
    lumvane::testing::stopTestDaemon(d);
  }
  std::string state() {
    // Whatever was saved before now is on disk once this returns.
    d.saver.flush();
    auto r = readFile(home.path() + "/state.json");
    // An unreadable file gives empty text, so a search in the result fails as a plain mismatch.
    return r ? r.value() : "";
  }

  TempDir home;
  std::string oldHome = "/";
  Daemon& d;
  // Gives the pane an agent session and makes the phone link follow it.
  void follow(int64_t pane) {
    std::string transcript = home.path() + "/t.jsonl";
    std::ofstream(transcript) << "";
    d.setAgentSession(pane, "codex", transcript, home.path(), "s1");
    // A failed ASSERT returns from this helper only; the calling test carries on.
    ASSERT_TRUE(d.remote->follower(pane));
  }
};

}  // namespace

// Whole vectors are compared, so order counts: surviving base entries first, then the daemon's
// own, then the extras. CLAUDE_CODE_X goes by its prefix, the other removed names by exact match.
TEST(PaneEnv, OrderAndRemovals) {
  std::vector<std::string> base = {"HOME=/h",          "TMUX=/t,1,2",       "CLAUDE_CODE_X=1", "CLAUDECODE=1",
                                   "TERM=screen",      "PATH=/bin",         "LUMVANE_PANE_ID=9",
                                   "CODEX_SANDBOX=s",  "COLORTERM=x",       "TERM_PROGRAM=y",  "TMUX_PANE=%1",
                                   "LUMVANE_SOCKET=/o"};
  std::vector<std::string> want = {"HOME=/h",
                                   "PATH=/bin",
                                   "DISABLE_UPDATE_PROMPT=true",
                                   "TERM=xterm-256color",
                                   "COLORTERM=truecolor",
                                   "TERM_PROGRAM=lumvane",
                                   "LUMVANE_SOCKET=/s.sock",
                                   "LUMVANE_PANE_ID=4",
                                   "ZDOTDIR=/z"};
  EXPECT_EQ(paneEnv(base, 4, "/s.sock", {"ZDOTDIR=/z"}), want);
  // A non-empty update setting passes through and adds nothing.
  for (const char* keep : {"DISABLE_UPDATE_PROMPT=false", "DISABLE_AUTO_UPDATE=1"}) {
    auto env = paneEnv({keep}, 1, "/s", {});
    EXPECT_EQ(env[0], keep);
    EXPECT_EQ(std::count(env.begin(), env.end(), "DISABLE_UPDATE_PROMPT=true"), 0);
  }
  // Nothing follows the '=', so the entry is one character longer than its name and setNonEmpty
  // treats it as unset. The empty entry itself is still passed on.
  auto env = paneEnv({"DISABLE_UPDATE_PROMPT="}, 1, "/s", {});
  EXPECT_EQ(std::count(env.begin(), env.end(), "DISABLE_UPDATE_PROMPT=true"), 1);
}

// A marker counts only when a blank or the end of the title follows: a lone U+2733 is idle with an
// empty rest, while one glued to "Ready" leaves the title whole. U+FE0F after the marker is
// skipped before that check.
TEST(AgentTitle, Markers) {
  struct Case {
    const char* title;
    const char* rest;
    const char* status;
  } cases[] = {
      {"\u2810 Working", "Working", "working"},  {"\u25d0\tBusy", "Busy", "working"},
      {"\u2733 Ready", "Ready", "idle"},         {"\u2733\ufe0f  Ready", "Ready", "idle"},
      {"\u2733Ready", "\u2733Ready", ""},        {"\u2733", "", "idle"},
      {"plain title", "plain title", ""},        {"", "", ""},
  };
  for (const auto& c : cases) {
    AgentTitle t = parseAgentTitle(c.title);
    EXPECT_EQ(t.rest, c.rest) << c.title;
    EXPECT_EQ(t.status, c.status) << c.title;
  }
}

TEST_F(PaneDaemon, ShownTitles) {
  setenv("HOME", "/home/u", 1);
  // The prefix tested is HOME plus a slash, so /home/user2 stays as it is although it begins with
  // /home/u.
  struct Case {
    std::string title, cwd, want;
  } cases[] = {{"", "/home/u/src/app", "~/src/app"}, {"", "/home/u", "~"},   {"", "/srv", "/srv"},
               {"", "", "Terminal"},                 {"Mine", "/srv", "Mine"}, {"", "/home/user2", "/home/user2"}};
  d.whileLocked([&] {
    for (const auto& c : cases) {
      Pane p;
      // No terminal is registered under 99, so an empty title falls straight through to the
      // folder.
      p.ID = 99;
      p.Title = c.title;
      p.Cwd = c.cwd;
      EXPECT_EQ(d.paneTitleLocked(p), c.want) << c.cwd;
    }
  });
}

TEST_F(PaneDaemon, MissingFolderStartsAtHomeAndExitClosesTab) {
  setenv("HOME", home.path().c_str(), 1);
  // startLocked replaces the missing folder with HOME. The short sleep keeps the pane alive while
  // the follower is attached and the first checks run.
  auto ids = d.newTab("Work", "", "/nonexistent/folder", "sleep 0.3; exit 3", "");
  ASSERT_TRUE(ids) << ids.error();
  follow(ids->pane);
  d.whileLocked([&] {
    ASSERT_EQ(d.model.Streams.size(), 1u);
    EXPECT_EQ(d.model.Streams[0].Name, "Work");
    // newTab draws the pane id and then the tab id from one counter, with nothing drawn in
    // between.
    EXPECT_EQ(ids->pane + 1, ids->tab);
  });
  // The program ends: the tab and its now empty stream go, and that is saved.
  ASSERT_TRUE(eventually([&] {
    return d.whileLocked([&] { return d.model.Streams.empty(); });
  }));
  // onExit empties the model and calls for the save under one lock, so the wait above cannot end
  // before that save was requested.
  EXPECT_NE(state().find("\"streams\": null"), std::string::npos) << state();
  // The remote hears of the exit only after onExit has released the lock, so the follower can
  // outlast the tab for a moment.
  EXPECT_TRUE(eventually([&] { return d.remote->followerCount() == 0; }));
}

TEST_F(PaneDaemon, NewTabFollowsStreamNamesAndCwd) {
  auto a = d.newTab("Work", "", home.path(), "sleep 30", "");
  ASSERT_TRUE(a);
  // The name matches "Work" despite its case, so this tab joins the first stream and only "ops"
  // adds another.
  auto b = d.newTab("work", "", "", "sleep 30", "");
  ASSERT_TRUE(b) << b.error();
  auto c = d.newTab("ops", "", "", "sleep 30", "");
  ASSERT_TRUE(c);
  d.whileLocked([&] {
    ASSERT_EQ(d.model.Streams.size(), 2u);
    EXPECT_EQ(d.model.Streams[0].Tabs.size(), 2u);
    EXPECT_EQ(d.model.Streams[1].Name, "ops");
    // The first stream got id 1: pane 2, tab 3.
    EXPECT_EQ(a->stream, "s1");
    EXPECT_EQ(a->pane, 2);
    EXPECT_EQ(a->tab, 3);
  });
}

TEST_F(PaneDaemon, StaleExitWatcherChangesNothing) {
  auto a = d.newTab("", "", "", "sleep 30", "");
  ASSERT_TRUE(a);
  // This terminal was never entered in terms. onExit finds a different one registered for the pane
  // and returns before it closes anything.
  auto other = term::Start({"/bin/true"}, "", {}, 10, 5);
  ASSERT_TRUE(other);
  other.value()->Exited().wait();
  d.onExit(a->pane, other.value());
  d.whileLocked([&] {
    EXPECT_TRUE(d.model.locate(a->pane));
    EXPECT_TRUE(d.termLocked(a->pane));
  });
}

TEST_F(PaneDaemon, CloseByPaneOrTabId) {
  auto a = d.newTab("", "", "", "sleep 30", "");
  auto b = d.newTab("", "", "", "sleep 30", "");
  ASSERT_TRUE(a && b);
  d.whileLocked([&] {
    EXPECT_TRUE(d.closeLocked(a->pane));
    // locate accepts a tab id as well. closeLocked takes the pane id from the removed tab, which
    // is how the terminal is found and dropped from terms here too.
    EXPECT_TRUE(d.closeLocked(b->tab));
    EXPECT_FALSE(d.closeLocked(12345));
    EXPECT_TRUE(d.model.Streams.empty());
    EXPECT_TRUE(d.terms.empty());
  });
}

// closeLocked kills the terminal but does not tell the remote. The exit report does so later:
// onExit no longer finds the pane in terms, skips the close and still calls paneGone.
TEST_F(PaneDaemon, ClosedPaneIsGoneForTheRemoteToo) {
  auto a = d.newTab("", "", "", "sleep 30", "");
  ASSERT_TRUE(a);
  follow(a->pane);
  EXPECT_EQ(d.remote->followerCount(), 1u);
  d.whileLocked([&] {
    ASSERT_TRUE(d.closeLocked(a->tab));
  });
  EXPECT_TRUE(eventually([&] { return d.remote->followerCount() == 0; }));
}

TEST_F(PaneDaemon, ChangesThatKeepComingDoNotHoldOffTheTick) {
  std::atomic<bool> done{false};
  std::thread changes([&] {
    while (!done) {
      d.touch();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  // Each tick wakes the tabs whose snooze is over: two woken in turn are
  // two ticks.
  auto snoozeOne = [&](int64_t id) {
    d.whileLocked([&] {
      if (d.model.Streams.empty()) d.model.Streams.push_back(Stream{"s1", "main", {}, ""});
      Tab t;
      t.ID = id;
      // These tabs have no terminal. The offset keeps pane ids 101 and 102 apart from tab ids 1
      // and 2, since locate takes either kind.
      t.pane.ID = id + 100;
      t.SnoozedUntil = 1;
      d.model.Streams[0].Tabs.push_back(t);
    });
  };
  auto woken = [&](int64_t id) {
    return d.whileLocked([&] {
      auto loc = d.model.locate(id);
      return loc && loc.tab->SnoozedUntil == 0;
    });
  };
  snoozeOne(1);
  std::thread loop([&] { d.loop(); });
  // EXPECT rather than ASSERT: an early return would destroy threads that are still joinable,
  // which terminates the process.
  EXPECT_TRUE(eventually([&] { return woken(1); }, std::chrono::seconds(20)));
  // Added only after the wait for the first tab, so a single tick cannot account for both wakings.
  snoozeOne(2);
  EXPECT_TRUE(eventually([&] { return woken(2); }, std::chrono::seconds(20)));
  d.stop.fire();
  d.touch();
  loop.join();
  done = true;
  changes.join();
}

TEST_F(PaneDaemon, FirstCommandIsTypedOncePromptShows) {
  std::string out = home.path() + "/ran";
  auto a = d.newTab("", "", home.path(), "", "echo typed > " + out);
  ASSERT_TRUE(a);
  // The shell creates the file before echo writes to it, so the wait is for the full text, not for
  // the file to appear.
  EXPECT_TRUE(eventually([&] { return readFile(out).ok() && readFile(out).value() == "typed\n"; }));
}

TEST_F(PaneDaemon, ConcurrentSendsNeverInterleave) {
  std::string out = home.path() + "/lines";
  // A program that writes back each whole line it reads.
  auto a = d.newTab("", "", "", "stty -echo; cat > " + out, "");
  ASSERT_TRUE(a);
  // Gives the shell time to turn echo off and start cat before the text arrives.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::string x(300, 'x'), y(300, 'y');
  std::thread t1([&] { (void)d.sendText(a->pane, x, true, false); });
  std::thread t2([&] { (void)d.sendText(a->pane, y, true, true); });
  t1.join();
  t2.join();
  ASSERT_TRUE(eventually([&] {
    auto r = readFile(out);
    return r && std::count(r.value().begin(), r.value().end(), '\n') == 2;
  }));
  std::string got = readFile(out).value();
  // Either send may go first, but each run of 300 must be unbroken and followed by its own
  // newline, 602 bytes in all.
  EXPECT_TRUE(got == x + "\n" + y + "\n" || got == y + "\n" + x + "\n") << got;
}

TEST_F(PaneDaemon, KeysAndPhoneKeys) {
  auto a = d.newTab("", "", "", "sleep 30", "");
  ASSERT_TRUE(a);
  // No key here may end the program: the pane must outlive the presses.
  EXPECT_TRUE(d.pressKeys(a->pane, {"enter", "ctrl-a"}));
  // Unlike closeLocked, pressKeys wants a pane id: a tab id is refused, and the error names the id
  // as given.
  Status s = d.pressKeys(a->tab, {"enter"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "no terminal " + std::to_string(a->tab));
  // One unknown name fails the call even though a valid key comes before it.
  Status bad = d.pressKeys(a->pane, {"enter", "hyper-a"});
  EXPECT_FALSE(bad);
  EXPECT_TRUE(d.sendKey(a->pane, "enter"));
  // Key names are matched with their case here, and "home" is not among those sendKey takes.
  EXPECT_FALSE(d.sendKey(a->pane, "Enter"));
  EXPECT_FALSE(d.sendKey(a->pane, "home"));
  EXPECT_FALSE(d.sendKey(a->tab, "enter"));
}

TEST_F(PaneDaemon, TypingQueueKeepsOrder) {
  std::mutex mu;
  std::vector<int> seen;
  Event done;
  for (int i = 0; i < 300; i++) {
    d.queueTyping([&, i] {
      std::lock_guard lk(mu);
      seen.push_back(i);
      // Job 299 is queued last. If it ran early, seen would hold fewer than 300 entries when the
      // test looks.
      if (i == 299) done.fire();
    });
  }
  ASSERT_TRUE(done.waitFor(std::chrono::seconds(10)));
  // The last job fires done while still holding mu, so taking mu here waits until that job has let
  // go.
  std::lock_guard lk(mu);
  ASSERT_EQ(seen.size(), 300u);
  for (int i = 0; i < 300; i++) EXPECT_EQ(seen[static_cast<size_t>(i)], i);
}
