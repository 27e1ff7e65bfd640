/*
 * Checks the pickers and context limits in a temporary HOME, where a shell script plays the
 * `claude` command and written files the settings. The fetch tests reset the process-wide state,
 * need a live ModelFetches for anything to start, and call ModelChoices twice: once to start the
 * fetch, and after waiting to see its outcome. The fetch count only grows through the run, so
 * these tests compare it with a count taken beforehand. The parser tests pass text straight in.
 */
#include "chat/models.h"

#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

namespace lumvane::chat {
namespace {

// Redirects only what lies under HOME; the fixed folders such as /usr/local/bin stay the machine's
// own. The environment is process-wide, so one lives at a time.
struct FakeHome {
  std::string path, oldHome;
  FakeHome() {
    char tmpl[] = "/tmp/lv-models-XXXXXX";
    path = mkdtemp(tmpl);
    oldHome = getenv("HOME") ? getenv("HOME") : "";
    setenv("HOME", path.c_str(), 1);
    unsetenv("LUMVANE_CLAUDE_SETTINGS");
  }
  ~FakeHome() {
    setenv("HOME", oldHome.c_str(), 1);
    std::system(("rm -rf '" + path + "'").c_str());
  }
  void claude(const std::string& script) const {
    std::system(("mkdir -p '" + path + "/.local/bin'").c_str());
    std::string p = path + "/.local/bin/claude";
    std::ofstream(p) << "#!/bin/sh\n" << script;
    chmod(p.c_str(), 0755);
  }
  void settings(const std::string& json) const {
    std::system(("mkdir -p '" + path + "/.claude'").c_str());
    std::ofstream(path + "/.claude/settings.json") << json;
  }
};

// Waits at most 3,000 times 10 ms, 30 seconds, and returns either way.
void waitForFetch() {
  for (int i = 0; i < 3000 && detail::claudeFetchRunning(); i++)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Holds one of each case: a line of another type, one that is no JSON, the deciding answer, and a
// later answer that must be ignored. In the deciding one "bad value" fails for its space, the null
// is skipped, and the blank name gives way to the value.
const char kAnswer[] =
    R"(read line
echo '{"type":"system","subtype":"init"}'
echo 'not json'
echo '{"type":"control_response","response":{"subtype":"success","request_id":"lumvane-models","response":{"models":[{"value":"opus","displayName":" Opus 4.5 "},{"value":"bad value"},null,{"value":"sonnet[1m]","displayName":"  "}]}}}'
echo '{"type":"control_response","response":{"response":{"models":[{"value":"late"}]}}}'
)";

TEST(ModelChoices, ClaudeProbe) {
  FakeHome home;
  // Declared after home, so destroyed first: its fetch is joined before HOME is restored and the
  // folder deleted.
  ModelFetches fetches;
  detail::resetModelState();
  // No claude at any known path: the built-in list, and nothing runs.
  int64_t before = detail::claudeFetches();
  auto list = ModelChoices("claude");
  EXPECT_EQ(list->size(), 5u);
  EXPECT_EQ(list->at(3), (ModelChoice{"Opus (1M context)", "/model opus[1m]"}));
  EXPECT_EQ(detail::claudeFetches(), before);

  home.claude(kAnswer);
  // The call above found no command and set no pause, so this one may start the fetch at once.
  ModelChoices("claude");
  waitForFetch();
  list = ModelChoices("claude");
  EXPECT_EQ(*list, (std::vector<ModelChoice>{{"Opus 4.5", "/model opus"}, {"sonnet[1m]", "/model sonnet[1m]"}}));
  // A fresh list: no new fetch for hours.
  int64_t fetched = detail::claudeFetches();
  ModelChoices("claude");
  EXPECT_EQ(detail::claudeFetches(), fetched);
  EXPECT_EQ(detail::claudeFetches(), before + 1);
}

TEST(ModelChoices, ClaudeProbeThatFailsBacksOff) {
  FakeHome home;
  ModelFetches fetches;
  // A limit of 500 ms, and a first pause of 60,000 ms, long enough that the second call below
  // falls into it.
  detail::resetModelState(500, 30000, 60000);
  home.claude("echo '{\"garbage'\nhead -c 100000 /dev/zero\n");
  int64_t before = detail::claudeFetches();
  ModelChoices("claude");
  waitForFetch();
  EXPECT_EQ(ModelChoices("claude")->size(), 5u);
  EXPECT_EQ(detail::claudeFetches(), before + 1);  // not again at once

  // One that hangs, with a helper of its own: the whole group is killed at
  // the time limit, and the caller never waited.
  detail::resetModelState(500, 30000, 0);
  // The reset above also lifts the pause the first part left. The script notes its helper's
  // process id through $!, then hangs.
  home.claude("sleep 60 &\necho $! > \"$HOME/helper\"\nsleep 60\n");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(ModelChoices("claude")->size(), 5u);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(1));
  waitForFetch();
  EXPECT_FALSE(detail::claudeFetchRunning());
  std::string pid;
  std::ifstream(home.path + "/helper") >> pid;
  ASSERT_FALSE(pid.empty());
  bool gone = false;
  for (int i = 0; i < 200 && !gone; i++) {
    std::ifstream stat("/proc/" + pid + "/stat");
    std::string all((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // No stat text means the process is gone. ") Z" is a zombie, dead but not yet reaped by its
    // parent, which is enough here; the state letter follows the name in parentheses.
    gone = all.empty() || all.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(gone);
}

// A fetch belongs to its owner: the owner's stop ends the command it waits
// on and joins it, and after it (or with no owner) no fetch starts.
TEST(ModelChoices, StopEndsAndJoinsAFetch) {
  FakeHome home;
  detail::resetModelState();
  // The id is written under another name and then moved, so the loop below cannot read half of it.
  home.claude("echo $$ > \"$HOME/pid.tmp\"\nmv \"$HOME/pid.tmp\" \"$HOME/pid\"\nsleep 60\n");
  int64_t before = detail::claudeFetches();
  ModelChoices("claude");  // no owner
  EXPECT_EQ(detail::claudeFetches(), before);
  EXPECT_FALSE(detail::claudeFetchRunning());

  auto fetches = std::make_unique<ModelFetches>();
  ModelChoices("claude");
  EXPECT_EQ(detail::claudeFetches(), before + 1);
  std::string pid;
  for (int i = 0; i < 3000 && pid.empty(); i++) {
    std::ifstream(home.path + "/pid") >> pid;
    if (pid.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_FALSE(pid.empty());
  fetches->stop();
  // Joined: the fetch is over and its command is gone (reaped) by now.
  EXPECT_FALSE(detail::claudeFetchRunning());
  // Signal 0 is not delivered but only asks whether the process exists; an unreaped zombie would
  // still give 0.
  EXPECT_NE(::kill(std::stoi(pid), 0), 0);
  // A stopped owner starts nothing, and a stopped fetch holds off no other.
  ModelChoices("claude");
  EXPECT_EQ(detail::claudeFetches(), before + 1);
  fetches.reset();
  ModelFetches next;
  ModelChoices("claude");
  EXPECT_EQ(detail::claudeFetches(), before + 2);
}

TEST(ContextLimit, Table) {
  // With no settings file the default is not long, and with no ModelFetches the omp rows cannot
  // start a listing.
  FakeHome home;
  detail::resetModelState();
  struct Case {
    const char* agent;
    const char* model;
    int64_t used;
    int64_t want;
  } cases[] = {
      {"claude", "claude-sonnet-4-5", 150000, 200000},
      {"claude", "claude-sonnet-4-5", 250000, 1000000},
      {"claude", "claude-sonnet-4-5[1M]", 0, 1000000},
      {"claude", "claude-opus-4-8", 0, 1000000},
      {"claude", "claude-opus-5-20260101", 0, 1000000},
      {"claude", "claude-opus-4-5", 0, 200000},
      {"agy", "", 0, 0},
      {"agy", "gemini-3-pro", 0, 1000000},
      {"agy", "Claude-Opus-4-8", 0, 1000000},
      {"agy", "claude-sonnet-4-5", 150000, 200000},
      {"agy", "claude-sonnet-4-5", 250000, 1000000},
      {"agy", "gpt-oss", 0, 0},
      {"omp", "", 0, 0},
      {"omp", "anthropic/claude-opus-4-5:high", 0, 0},  // nothing listed
      {"codex", "gpt-5", 999999, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.agent) + " " + c.model);
    EXPECT_EQ(ContextLimit(c.agent, c.model, c.used), c.want);
  }
  home.settings(R"({"model":"opus[1M]"})");
  // Without this the answer cached by the rows above would hold for 60 seconds.
  detail::resetModelState();
  // 150,000 tokens and a name without 1m give 200,000 by themselves, so the larger size can come
  // only from the settings.
  EXPECT_EQ(ContextLimit("claude", "claude-sonnet-4-5", 150000), 1000000);
  home.settings(R"({"model":null})");
  detail::resetModelState();
  EXPECT_FALSE(claudeDefaultIsLong());
}

TEST(ModelChoices, OmpRolesAndOthers) {
  // smol repeats default's command and is dropped, web is skipped, and the blank line ends the
  // block before late.
  const char* config = "theme: dark\nmodelRoles:\n  default: anthropic/claude-opus-4-5:high\n"
                       "  smol: anthropic/claude-opus-4-5:high\n  web: openai/gpt-5\n  slow: openai/o3\n\n"
                       "  late: x/y\n";
  EXPECT_EQ(OmpRoles(config), (std::vector<ModelChoice>{
                                  {"anthropic/claude-opus-4-5 (default)", "/switch anthropic/claude-opus-4-5:high"},
                                  {"openai/o3 (slow)", "/switch openai/o3"},
                              }));
  EXPECT_TRUE(OmpRoles("modelRoles: x\n  a: b\n").empty());

  FakeHome home;
  setenv("PI_CODING_AGENT_DIR", (home.path + "/omp").c_str(), 1);
  EXPECT_EQ(ompDir(), home.path + "/omp");
  EXPECT_TRUE(ModelChoices("omp")->empty());
  std::system(("mkdir -p '" + home.path + "/omp'").c_str());
  std::ofstream(home.path + "/omp/config.yml") << config;
  EXPECT_EQ(ModelChoices("omp")->size(), 2u);
  unsetenv("PI_CODING_AGENT_DIR");
  EXPECT_EQ(ompDir(), home.path + "/.omp/agent");
  EXPECT_TRUE(ModelChoices("codex")->empty());
  EXPECT_TRUE(ModelChoices("agy")->empty());
}

TEST(ModelChoices, PickerOutput) {
  EXPECT_TRUE(ClaudePickerModels("").empty());
  EXPECT_TRUE(ClaudePickerModels(R"({"type":"control_response","response":null})").empty());
  // One past the 100 characters a value may have.
  std::string longValue(101, 'a');
  EXPECT_TRUE(ClaudePickerModels(R"({"type":"control_response","response":{"response":{"models":[{"value":")" +
                                 longValue + R"("}]}}})")
                  .empty());
  // An empty list decides too: later lines are not read.
  EXPECT_TRUE(ClaudePickerModels("{\"type\":\"control_response\",\"response\":{\"response\":{\"models\":[]}}}\n"
                                 "{\"type\":\"control_response\",\"response\":{\"response\":{\"models\":[{\"value\":\"x\"}]}}}")
                  .empty());
}

}  // namespace
}  // namespace lumvane::chat
