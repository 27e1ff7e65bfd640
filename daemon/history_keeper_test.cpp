// The history keeper: a real daemon records the sessions its hooks report
// and archives and indexes them on its own; the keeper's task stops when it
// goes, even in the middle of a slow embedding run.
#include "daemon/history_keeper.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
#include "history/embed.h"
#include "history/embed_service_test_util.h"
#include "history/index.h"
#include "history/store.h"
#include "testing/daemon_fixture.h"

using namespace lumvane;
using lumvane::testing::TempDir;
using nlohmann::json;

namespace {

using Served = lumvane::testing::DaemonUnderTest;
using lumvane::testing::eventually;

int64_t newPane(Served& d) { return d.request({{"cmd", "layout"}, {"op", "new-tab"}})["pane"]; }

void hookFrom(Served& d, int64_t pane, const std::string& args) {
  std::string line = "'" LUMVANE_BIN "' hook " + args + " > /dev/null";
  d.request({{"cmd", "layout"}, {"op", "send"}, {"pane", pane}, {"text", line}});
}

std::string userLine(const std::string& uuid, const std::string& text) {
  return R"({"type":"user","uuid":")" + uuid + R"(","message":{"role":"user","content":")" + text + "\"}}\n";
}
std::string assistantLine(const std::string& uuid, const std::string& text) {
  return R"({"type":"assistant","uuid":")" + uuid + R"(","message":{"content":[{"type":"text","text":")" + text +
         "\"}]}}\n";
}

using lumvane::testing::slurp;

void sessionStart(Served& d, int64_t pane, const std::string& transcript, const std::string& id) {
  hookFrom(d, pane, "claude SessionStart '{\"transcript_path\":\"" + transcript + "\",\"session_id\":\"" + id +
                        "\",\"cwd\":\"/src/proj\"}'");
}

}  // namespace

TEST(HistoryKeeper, RealDaemonRecordsArchivesAndIndexesASession) {
  TempDir elsewhere, t;
  // The shared fixture turns history off; this daemon keeps it.
  Served d({"LUMVANE_HISTORY_OFF=", "LUMVANE_HISTORY_SOON_MS=300", "LUMVANE_HISTORY=" + elsewhere.path() + "/h"});
  const std::string store = d.home() + "/history";
  const std::string transcript = t.path() + "/s1.jsonl";
  {
    std::ofstream(transcript) << userLine("u1", "why does the parser fail on tabs") << assistantLine("a1", "the lexer drops them");
  }
  int64_t pane = newPane(d);
  sessionStart(d, pane, transcript, "s1");

  const std::string copy = store + "/transcripts/claude/claude-s1.jsonl";
  ASSERT_TRUE(eventually([&] { return slurp(copy) == slurp(transcript); }, std::chrono::seconds(20))) << d.log() << slurp(store + "/sessions.jsonl") << d.request({{"cmd", "layout"}, {"op", "tree"}}).dump();
  ASSERT_TRUE(eventually([&] { return slurp(store + "/index/chunks.jsonl").find("parser fail") != std::string::npos; },
                         std::chrono::seconds(20)));
  std::string sessions = slurp(store + "/sessions.jsonl");
  EXPECT_NE(sessions.find("\"agent\":\"claude\",\"session\":\"s1\",\"transcript\":\"" + transcript + "\""),
            std::string::npos)
      << sessions;
  EXPECT_NE(sessions.find("\"cwd\":\"/src/proj\",\"pane\":" + std::to_string(pane)), std::string::npos) << sessions;
  EXPECT_NE(sessions.find("\"host\":"), std::string::npos);
  struct stat sb;
  EXPECT_NE(stat((elsewhere.path() + "/h").c_str(), &sb), 0) << "the keeper ignores LUMVANE_HISTORY";

  // A turn that ends brings its text in soon after.
  {
    std::ofstream(transcript, std::ios::app) << userLine("u2", "and the cache folder") << assistantLine("a2", "rebuilt");
  }
  hookFrom(d, pane, "claude Stop '{}'");
  ASSERT_TRUE(eventually([&] { return slurp(copy) == slurp(transcript); }, std::chrono::seconds(20)));
  ASSERT_TRUE(eventually([&] { return slurp(store + "/index/chunks.jsonl").find("cache folder") != std::string::npos; },
                         std::chrono::seconds(20)));

  // The commands read the other store; pointed at this one they find the turn.
  auto found = d.cli({"history", "search", "parser", "--words"}, "", {"LUMVANE_HISTORY=" + store});
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("claude-s1#1"), std::string::npos) << found.out;

  // While another process holds the index lock the keeper does nothing
  // (and says nothing); the next request after it is let go does the work.
  int lockFd = ::open((store + "/index/lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(lockFd, 0);
  ASSERT_EQ(flock(lockFd, LOCK_EX), 0);
  {
    std::ofstream(transcript, std::ios::app) << userLine("u3", "what about the socket timer");
  }
  hookFrom(d, pane, "claude Stop '{}'");
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_NE(slurp(copy), slurp(transcript)) << "no sync while the lock is held";
  EXPECT_EQ(d.log().find("history:"), std::string::npos) << d.log();
  ::close(lockFd);
  hookFrom(d, pane, "claude Stop '{}'");
  EXPECT_TRUE(eventually([&] { return slurp(copy) == slurp(transcript); }, std::chrono::seconds(20)));
}

TEST(HistoryKeeper, OffMeansOnlyOne) {
  for (const char* value : {"1", "0", "true", ""}) {
    TempDir t;
    Served d({std::string("LUMVANE_HISTORY_OFF=") + value, "LUMVANE_HISTORY_SOON_MS=200"});
    const std::string transcript = t.path() + "/s.jsonl";
    std::ofstream(transcript) << userLine("u1", "hello there");
    int64_t pane = newPane(d);
    sessionStart(d, pane, transcript, "s2");
    const std::string copy = d.home() + "/history/transcripts/claude/claude-s2.jsonl";
    if (std::string(value) == "1") {
      // The hook is seen, and still no folder is made.
      EXPECT_TRUE(eventually([&] {
        json tree = d.request({{"cmd", "layout"}, {"op", "tree"}});
        return tree.dump().find("\"agent\":\"claude\"") != std::string::npos;
      }));
      std::this_thread::sleep_for(std::chrono::seconds(1));
      struct stat sb;
      EXPECT_NE(stat((d.home() + "/history").c_str(), &sb), 0);
    } else {
      EXPECT_TRUE(eventually([&] { return slurp(copy) == slurp(transcript); }, std::chrono::seconds(20))) << value;
    }
  }
}

TEST(HistoryKeeper, StopsAndJoinsInTheMiddleOfAStalledEmbedding) {
  TempDir t;
  lumvane::testing::EmbedService svc;
  svc.mode(lumvane::testing::EmbedService::Stall);
  auto st = history::Open(t.path() + "/history");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->SetConfig(svc.url(), "", "", "", ""));
  const std::string transcript = t.path() + "/s.jsonl";
  std::ofstream(transcript) << userLine("u1", "embed me");
  auto keeper =
      newHistoryKeeper(t.path() + "/history", KeeperTimes{.soon = std::chrono::milliseconds(50), .program = LUMVANE_BIN});
  ASSERT_TRUE(keeper);
  keeper->record(0, "claude", "s3", transcript, "", "main", "", "", 7);
  ASSERT_TRUE(eventually([&] { return !svc.requests().empty(); }, std::chrono::seconds(20)));
  auto began = std::chrono::steady_clock::now();
  keeper.reset();
  // The stalled request is given up at once, well before its minute.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(30));
  // What was done before the embedding stays.
  EXPECT_EQ(slurp(st->Copy({.Agent = "claude", .ID = "s3", .Transcript = transcript})), slurp(transcript));
  // And the index lock was let go.
  EXPECT_TRUE(st->Lock().taken());
}

namespace {

// The daemon's children (its keeper's sync, the panes' shells).
std::vector<pid_t> childrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream f(task.path() / "children");
    for (pid_t c; f >> c;) out.push_back(c);
  }
  return out;
}

std::string commandLine(pid_t pid) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/cmdline");
  std::replace(s.begin(), s.end(), '\0', ' ');
  return s;
}

}  // namespace

// A sync is a process of the daemon's own: killed in its middle (here while
// it waits on the embedding service), it costs the daemon nothing, and the
// next one completes its work; a daemon killed in the middle of a sync takes
// the sync along, and the next sync completes that too.
TEST(HistoryKeeper, ASyncKilledInItsMiddleLeavesTheDaemonAndIsCompleted) {
  TempDir t;
  lumvane::testing::EmbedService svc;
  svc.mode(lumvane::testing::EmbedService::Stall);
  auto d = std::make_unique<Served>(std::vector<std::string>{"LUMVANE_HISTORY_OFF=", "LUMVANE_HISTORY_SOON_MS=200"});
  const std::string home = d->home(), store = home + "/history";
  auto st = history::Open(store);
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->SetConfig(svc.url(), "", "", "", ""));
  const std::string transcript = t.path() + "/s.jsonl";
  std::ofstream(transcript) << userLine("u1", "why does the parser fail") << assistantLine("a1", "tabs");
  int64_t pane = newPane(*d);
  sessionStart(*d, pane, transcript, "k1");
  ASSERT_TRUE(eventually([&] { return svc.requests().size() == 1; }, std::chrono::seconds(30))) << d->log();
  pid_t sync = 0;
  for (pid_t c : childrenOf(d->pid()))
    if (commandLine(c).find("history sync --quiet") != std::string::npos) sync = c;
  ASSERT_GT(sync, 0) << "the sync runs as a child of the daemon";
  ASSERT_EQ(::kill(sync, SIGKILL), 0);
  EXPECT_TRUE(svc.stallEnded());
  EXPECT_TRUE(eventually([&] { return d->log().find("history: the sync ended by signal 9") != std::string::npos; }))
      << d->log();
  EXPECT_EQ(d->request({{"cmd", "layout"}, {"op", "tree"}}).dump().find("\"error\""), std::string::npos);
  EXPECT_NE(slurp(store + "/index/chunks.jsonl").find("parser fail"), std::string::npos) << "what it did stays";

  // The next sync completes what the killed one left.
  svc.mode(lumvane::testing::EmbedService::Vectors);
  hookFrom(*d, pane, "claude Stop '{}'");
  EXPECT_TRUE(eventually([&] { return st->Vectors().size() == 1; }, std::chrono::seconds(30))) << d->log();

  // The daemon killed while its sync waits: the sync goes with it.
  svc.mode(lumvane::testing::EmbedService::Stall);
  std::ofstream(transcript, std::ios::app) << userLine("u2", "and the socket timer") << assistantLine("a2", "fixed");
  const size_t asked = svc.requests().size();
  hookFrom(*d, pane, "claude Stop '{}'");
  ASSERT_TRUE(eventually([&] { return svc.requests().size() > asked; }, std::chrono::seconds(30))) << d->log();
  d->stop(SIGKILL);
  EXPECT_TRUE(svc.stallEnded()) << "the sync ended with its daemon";
  svc.mode(lumvane::testing::EmbedService::Vectors);
  auto again = lumvane::testing::runProgram({LUMVANE_BIN, "history", "sync"}, {"LUMVANE_HISTORY=" + store});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_NE(slurp(store + "/index/chunks.jsonl").find("socket timer"), std::string::npos);
  EXPECT_EQ(st->Vectors().size(), 2u);
}

// A sync that cannot have the memory it needs fails on its own: the daemon
// goes on answering and says so in its log, and a sync with room completes.
TEST(HistoryKeeper, ASyncWithoutMemoryFailsAloneInItsProcess) {
  TempDir t;
  Served d({"LUMVANE_HISTORY_OFF=", "LUMVANE_HISTORY_SOON_MS=200", "LUMVANE_HISTORY_SYNC_AS=" + std::to_string(32 << 20)});
  const std::string store = d.home() + "/history";
  const std::string transcript = t.path() + "/s.jsonl";
  // A line of 24 MiB, which a sync in 32 MiB of address space cannot read.
  std::ofstream(transcript) << userLine("u1", "a question of memory") << R"({"type":"progress","data":")"
                            << std::string(24 << 20, 'z') << "\"}\n";
  int64_t pane = newPane(d);
  sessionStart(d, pane, transcript, "m1");
  EXPECT_TRUE(eventually([&] { return d.log().find("history: ") != std::string::npos; }, std::chrono::seconds(30)))
      << d.log();
  EXPECT_EQ(d.request({{"cmd", "layout"}, {"op", "tree"}}).dump().find("\"error\""), std::string::npos);
  EXPECT_EQ(slurp(store + "/index/chunks.jsonl").find("question of memory"), std::string::npos);
  auto sync = d.cli({"history", "sync"}, "", {"LUMVANE_HISTORY=" + store});
  EXPECT_EQ(sync.status, 0) << sync.err;
  EXPECT_NE(slurp(store + "/index/chunks.jsonl").find("question of memory"), std::string::npos);
}
