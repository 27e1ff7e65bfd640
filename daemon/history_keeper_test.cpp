// The history keeper: a real daemon records the sessions its hooks report
// and archives and indexes them on its own; the keeper's task stops when it
// goes, even in the middle of a slow embedding run.
#include "daemon/history_keeper.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/files.h"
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

std::string slurp(const std::string& path) {
  auto r = readFile(path);
  return r ? *r : "";
}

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
  auto keeper = newHistoryKeeper(t.path() + "/history", KeeperTimes{.soon = std::chrono::milliseconds(50)});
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
