#include <sys/stat.h>
#include <utime.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "daemon/daemon.h"
#include "testing/daemon_fixture.h"

using namespace lumvane;
using lumvane::testing::TempDir;
using nlohmann::json;

TEST(HookPayload, AgyKeysMapped) {
  json in = {{"conversationId", "c1"}, {"transcriptPath", "/t"}, {"workspacePaths", {"/w", "/v"}}, {"x", 1}};
  json out = agyPayload(in);
  EXPECT_EQ(out["session_id"], "c1");
  EXPECT_EQ(out["transcript_path"], "/t");
  EXPECT_EQ(out["cwd"], "/w");
  EXPECT_EQ(out["x"], 1);
  json odd = agyPayload({{"conversationId", 5}, {"workspacePaths", {3}}});
  EXPECT_FALSE(odd.contains("session_id"));
  EXPECT_FALSE(odd.contains("cwd"));
}

TEST(HookPayload, ClaudeTranscriptFindsNewestSibling) {
  TempDir dir;
  std::string projects = dir.path() + "/projects";
  for (const char* p : {"a", "b", "c"}) ASSERT_TRUE(mkdirAll(projects + "/" + p, 0700));
  auto touchAt = [](const std::string& path, time_t t) {
    std::ofstream(path) << "{}\n";
    struct utimbuf ut{t, t};
    utime(path.c_str(), &ut);
  };
  touchAt(projects + "/a/s.jsonl", 1000);
  touchAt(projects + "/b/s.jsonl", 3000);
  touchAt(projects + "/c/s.jsonl", 3000);
  // The project folder moved: the newest same-named file (first by name on
  // a tie) is taken.
  EXPECT_EQ(claudeTranscript(projects + "/old/s.jsonl"), projects + "/b/s.jsonl");
  EXPECT_EQ(claudeTranscript(projects + "/a/s.jsonl"), projects + "/a/s.jsonl");
  EXPECT_EQ(claudeTranscript(projects + "/old/none.jsonl"), projects + "/old/none.jsonl");
  EXPECT_EQ(claudeTranscript(""), "");
  EXPECT_EQ(claudeTranscript("/nonexistent/x/y.jsonl"), "/nonexistent/x/y.jsonl");
}
