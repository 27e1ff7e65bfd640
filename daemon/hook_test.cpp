/*
 * Checks agent hook events at two levels. The payload tests call the key mapping and the
 * transcript search directly, the latter on a temporary folder tree. The event tests start a
 * daemon, type the real hook command into a pane's shell and watch the pane's entry in the layout
 * tree until the expected agent or mark shows. Since hooks arrive asynchronously, each step waits
 * for its effect before the next is sent, and a check that something did not happen follows a sign
 * that the hook was handled.
 */
#include <sys/stat.h>
#include <utime.h>

#include <unistd.h>

#include <fstream>
#include <thread>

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
  // Wrong types: a number as the id and a number as the first workspace must add no keys.
  json odd = agyPayload({{"conversationId", 5}, {"workspacePaths", {3}}});
  EXPECT_FALSE(odd.contains("session_id"));
  EXPECT_FALSE(odd.contains("cwd"));
}

TEST(HookPayload, ClaudeTranscriptFindsNewestSibling) {
  TempDir dir;
  std::string projects = dir.path() + "/projects";
  for (const char* p : {"a", "b", "c"}) ASSERT_TRUE(mkdirAll(projects + "/" + p, 0700));
  auto touchAt = [](const std::string& path, time_t t) {
    // The stream is a temporary, closed at the end of this statement; only then can utime set a
    // time that writing won't overwrite.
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
  // A path that exists is kept, although b holds a newer file of the same name.
  EXPECT_EQ(claudeTranscript(projects + "/a/s.jsonl"), projects + "/a/s.jsonl");
  EXPECT_EQ(claudeTranscript(projects + "/old/none.jsonl"), projects + "/old/none.jsonl");
  EXPECT_EQ(claudeTranscript(""), "");
  // Here the parent folder can't be opened either, and the path comes back unchanged.
  EXPECT_EQ(claudeTranscript("/nonexistent/x/y.jsonl"), "/nonexistent/x/y.jsonl");
}

// Agent events sent from inside real panes through the real hook command.
namespace {

using Served = lumvane::testing::DaemonUnderTest;
using lumvane::testing::eventually;

// Looks at the first pane of each tab. An unknown pane gives a JSON null, on which contains() is
// false.
json paneJSON(Served& d, int64_t pane) {
  json tree = d.request({{"cmd", "layout"}, {"op", "tree"}});
  for (const auto& s : tree["streams"])
    for (const auto& t : s["tabs"])
      if (t["panes"][0]["id"] == pane) return t["panes"][0];
  return nullptr;
}

int64_t newPane(Served& d) {
  json made = d.request({{"cmd", "layout"}, {"op", "new-tab"}});
  return made["pane"];
}

// Types a hook command into the pane's shell.
void hookFrom(Served& d, int64_t pane, const std::string& args, const std::string& env = "") {
  // The hook's reply lands in reply-<pane> under the daemon's home, overwritten by each new hook;
  // env stands before the command, so it applies to that command alone.
  std::string line = env + " '" LUMVANE_BIN "' hook " + args + " > " + d.home() + "/reply-" + std::to_string(pane);
  d.request({{"cmd", "layout"}, {"op", "send"}, {"pane", pane}, {"text", line}});
}

}  // namespace

// The shell in b claims to be pane a. The log line is awaited first, so the checks that neither
// pane has a mark run after the refusal.
TEST(HookEvents, RefusedForAnotherPane) {
  Served d;
  int64_t a = newPane(d), b = newPane(d);
  hookFrom(d, b, "claude Notification '{\"message\":\"x\"}'", "LUMVANE_PANE_ID=" + std::to_string(a));
  std::string want = "hook Notification for pane " + std::to_string(a) +
                     " refused: the sender isn't running in that terminal";
  EXPECT_TRUE(eventually([&] { return d.log().find(want) != std::string::npos; })) << d.log();
  EXPECT_FALSE(paneJSON(d, a).contains("attention"));
  EXPECT_FALSE(paneJSON(d, b).contains("attention"));
}

// One pane goes through a whole session, and each step builds on the mark or agent the one before
// it left.
TEST(HookEvents, SessionsMarksAndPermissionWithoutPhone) {
  Served d;
  int64_t p = newPane(d);
  hookFrom(d, p, "claude SessionStart '{\"transcript_path\":\"/nonexistent/t.jsonl\",\"session_id\":\"s\"}'");
  EXPECT_TRUE(eventually([&] { return paneJSON(d, p).value("agent", "") == "claude"; }));
  EXPECT_EQ(paneJSON(d, p)["working"], false);

  hookFrom(d, p, "claude PermissionRequest '{\"tool_name\":\"Bash\",\"tool_input\":{\"command\":\"ls\"}}'");
  json want = {{"kind", "approval"}, {"text", "Waiting for your approval: Run: ls"}};
  EXPECT_TRUE(eventually([&] { return paneJSON(d, p)["attention"] == want; }));
  // No phone can answer: the agent gets the empty reply at once, nothing
  // is listed or logged.
  EXPECT_TRUE(eventually([&] {
    auto r = readFile(d.home() + "/reply-" + std::to_string(p));
    return r && r.value() == "{}\n";
  }));
  EXPECT_EQ(d.request({{"cmd", "approvals"}}), json({{"items", json::array()}}));
  EXPECT_FALSE(readFile(d.home() + "/approvals.log").ok());

  // An attached viewer: a notification clears the mark instead of setting one.
  int fd = lumvane::testing::connectUnix(d.socket());
  // A request is one line of JSON. The socket stays open because the pane counts as attached only
  // while it does.
  std::string req = json({{"cmd", "attach"}, {"pane", p}}).dump() + "\n";
  ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  EXPECT_TRUE(eventually([&] { return paneJSON(d, p).value("attached", 0) == 1; }));
  // Attaching keeps an approval mark.
  EXPECT_EQ(paneJSON(d, p)["attention"], want);
  hookFrom(d, p, "claude Notification '{\"message\":\"look\"}'");
  EXPECT_TRUE(eventually([&] { return !paneJSON(d, p).contains("attention"); }));
  // Closed before the Stop, since with a viewer attached the "done" mark would be dropped as well.
  close(fd);

  hookFrom(d, p, "claude Stop '{}'");
  EXPECT_TRUE(eventually([&] {
    return paneJSON(d, p)["attention"] == json({{"kind", "done"}, {"text", "Finished"}});
  }));
  hookFrom(d, p, "claude SessionEnd '{}'");
  // SessionEnd sets an empty agent, and the tree then leaves the key out.
  EXPECT_TRUE(eventually([&] { return !paneJSON(d, p).contains("agent"); }));
}

TEST(HookEvents, AgyStopAndFullyIdle) {
  Served d;
  int64_t p = newPane(d);
  // fullyIdle false: the session is registered but nothing else happens.
  hookFrom(d, p, "agy Stop '{\"fullyIdle\":false,\"transcriptPath\":\"/tmp/agy.jsonl\"}'");
  EXPECT_TRUE(eventually([&] { return paneJSON(d, p).value("agent", "") == "agy"; }));
  // The agent is registered before the Stop handler runs, so seeing it doesn't prove that the
  // handler is through; the pause gives a wrong mark time to appear.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(paneJSON(d, p).contains("attention"));
  // Missing fullyIdle is a normal stop.
  hookFrom(d, p, "agy Stop '{}'");
  // This Stop carries no transcript, so it registers nothing and goes straight to the handler,
  // which sets the mark.
  EXPECT_TRUE(eventually([&] {
    return paneJSON(d, p)["attention"] == json({{"kind", "done"}, {"text", "Finished"}});
  }));
}
