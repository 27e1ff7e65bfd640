// The hook command: the line it sends (to a stand-in socket), the cases in
// which it does nothing, and real panes of a real daemon reporting through it.
#include "cmd/lumvane/hook_cmd.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/files.h"
#include "testing/cli_test_util.h"
#include "testing/recording_socket.h"
#include "testing/daemon_fixture.h"

namespace lumvane::cli {
namespace {

using namespace lumvane::cli::testing;

RunResult hookRun(std::vector<std::string> words, const std::vector<std::string>& env, const std::string& input = "") {
  words.insert(words.begin(), "hook");
  return runLumvane(words, env, input);
}

std::vector<std::string> paneEnv(const std::string& socket, const std::string& pane = "7") {
  return {"LUMVANE_SOCKET=" + socket, "LUMVANE_PANE_ID=" + pane};
}

// {"a":{"a":…1…}} nested depth levels.
std::string deepObject(int depth) {
  std::string s;
  for (int i = 0; i < depth; i++) s += "{\"a\":";
  s += "1";
  s.append(static_cast<size_t>(depth), '}');
  return s;
}

TEST(Hook, FewerThanTwoWordsIsWrongUse) {
  RecordingSocket sock;
  for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"claude"}}) {
    RunResult r = hookRun(words, paneEnv(sock.path()));
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lumvane hook AGENT EVENT [PAYLOAD]\n");
  }
  EXPECT_TRUE(sock.lines().empty());
}

TEST(Hook, OutsideAPaneDoesNothingAndLeavesStdinUnread) {
  RecordingSocket sock;
  const std::vector<std::vector<std::string>> envs = {
      {"LUMVANE_SOCKET=", "LUMVANE_PANE_ID=7"},
      {"LUMVANE_SOCKET=" + sock.path(), "LUMVANE_PANE_ID="},
      {"LUMVANE_SOCKET=" + sock.path(), "LUMVANE_PANE_ID=seven"},
      {"LUMVANE_SOCKET=" + sock.path(), "LUMVANE_PANE_ID=7x"},
  };
  for (const auto& env : envs) {
    SCOPED_TRACE(::testing::PrintToString(env));
    // Standard input stays open with bytes in it: reading it to its end
    // would never finish, and what is read is gone from the pipe.
    int in[2];
    ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
    ASSERT_EQ(write(in[1], "{}", 2), 2);
    std::vector<std::string> ev;
    for (char** e = environ; *e; e++) {
      std::string entry = *e;
      bool overridden = false;
      for (const auto& x : env)
        overridden = overridden || entry.substr(0, entry.find('=')) == x.substr(0, x.find('='));
      if (!overridden) ev.push_back(entry);
    }
    ev.insert(ev.end(), env.begin(), env.end());
    lumvane::testing::SpawnOptions io;
    io.in = in[0];
    pid_t pid = lumvane::testing::spawn({LUMVANE_BIN, "hook", "claude", "Stop"}, ev, io);
    int st = -1;
    bool ended = eventually([&] { return waitpid(pid, &st, WNOHANG) == pid; }, std::chrono::seconds(20));
    if (!ended) {
      kill(pid, SIGKILL);
      waitpid(pid, &st, 0);
    }
    EXPECT_TRUE(ended) << "it waited for standard input";
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    fcntl(in[0], F_SETFL, O_NONBLOCK);
    char buf[8];
    EXPECT_EQ(read(in[0], buf, sizeof buf), 2) << "standard input was read";
    close(in[0]);
    close(in[1]);
  }
  EXPECT_TRUE(sock.lines().empty());
}

TEST(Hook, NoDaemonIsSilentSuccess) {
  TempDir dir;
  RunResult r = hookRun({"claude", "Stop", "{}"}, paneEnv(dir.path() + "/dead.sock"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

TEST(Hook, TheLineSent) {
  struct Case {
    std::vector<std::string> words;
    std::string input;    // standard input, read when there is no third word
    std::string payload;  // as it appears in the line
  };
  const std::string big = "\"" + std::string(9u << 20, 'x') + "\"";
  const std::string deep = deepObject(100000);
  const std::vector<Case> cases = {
      {{"claude", "Stop", "{\"a\":1}"}, "ignored", "{\"a\":1}"},
      {{"claude", "Stop", "  {\"a\": 1}\n "}, "", "{\"a\": 1}"},
      {{"claude", "Stop", "   "}, "", "{}"},
      {{"claude", "Stop", ""}, "", "{}"},
      {{"claude", "Stop", "not json"}, "", "{}"},
      {{"claude", "Stop", "{\"a\":1} trailing"}, "", "{}"},
      // Values that are not objects go as they are; the daemon reads them as empty.
      {{"claude", "Stop", "42"}, "", "42"},
      {{"claude", "Stop", "\"text\""}, "", "\"text\""},
      {{"claude", "Stop"}, "", "{}"},
      {{"claude", "Stop"}, " \n\t ", "{}"},
      {{"codex", "Stop"}, "{\"turn\":\"t1\"}\n", "{\"turn\":\"t1\"}"},
      // Line breaks of a multi-line payload fold into spaces: the event is one line.
      {{"claude", "Notification"}, "{\r\n  \"message\": \"hi\",\n  \"n\": [1,\n2]\n}\n",
       "{    \"message\": \"hi\",   \"n\": [1, 2] }"},
      // An escaped line feed inside a string is no line break.
      {{"claude", "Stop", "{\"s\":\"a\\nb\"}"}, "", "{\"s\":\"a\\nb\"}"},
      // Bytes that are not UTF-8 become U+FFFD rather than a line the daemon cannot read.
      {{"claude", "Stop", "{\"s\":\"\xff\"}"}, "", "{\"s\":\"\xef\xbf\xbd\"}"},
      // Further words are ignored.
      {{"claude", "Stop", "{\"x\":1}", "extra", "more"}, "", "{\"x\":1}"},
      // Standard input is read up to 8 MiB: a longer text is cut, so no longer JSON.
      {{"claude", "Stop"}, big, "{}"},
      // Nested deeper than the daemon reads, it would be refused whole.
      {{"claude", "Notification"}, deep, "{}"},
      // A string cut inside an emoji, as JavaScript writes it: U+FFFD in its place.
      {{"claude", "Notification", R"({"message":"Emoji cut: \ud83d end","n":1})"},
       "",
       R"({"message":"Emoji cut: \ufffd end","n":1})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words) + " " + c.input.substr(0, 40));
    RecordingSocket sock("{\"ok\":true}\n");
    RunResult r = hookRun(c.words, paneEnv(sock.path()), c.input);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "{\"ok\":true}\n");
    EXPECT_EQ(r.err, "");
    auto lines = sock.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0], "{\"v\":1,\"agent\":\"" + c.words[0] + "\",\"event\":\"" + c.words[1] +
                            "\",\"pane\":7,\"payload\":" + c.payload + "}\n");
    EXPECT_TRUE(json::accept(lines[0]));
  }
}

TEST(Hook, WordsAreJSONStringsAndTheAnswerIsPrintedWithoutKeepAlives) {
  RecordingSocket sock("      {\"hookSpecificOutput\":{\"decision\":\"allow\"}}\n");
  RunResult r = hookRun({"a\"<b", "Ev\nt"}, paneEnv(sock.path(), "12"));
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\"hookSpecificOutput\":{\"decision\":\"allow\"}}\n");
  auto lines = sock.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "{\"v\":1,\"agent\":\"a\\\"\\u003cb\",\"event\":\"Ev\\nt\",\"pane\":12,\"payload\":{}}\n");

  // Whatever the daemon says, the agent's hook succeeds.
  RecordingSocket refusing("{\"error\":\"malformed request\"}\n");
  RunResult e = hookRun({"claude", "Stop", "{}"}, paneEnv(refusing.path()));
  EXPECT_EQ(e.status, 0);
  EXPECT_EQ(e.out, "{\"error\":\"malformed request\"}\n");
}

// --- Real panes --------------------------------------------------------------

// A multi-line payload sent from inside a real pane reaches the daemon whole:
// the notification's text becomes the pane's attention mark.
TEST(HookInAPane, MultiLinePayloadReachesTheDaemon) {
  DaemonUnderTest d;
  int64_t pane = newDetachedPane(d);
  std::string line = "printf '{\\n  \"message\": \"look here\",\\r\\n  \"x\": 1\\n}\\n' | '" LUMVANE_BIN
                     "' hook claude Notification";
  ASSERT_EQ(d.cli({"send", std::to_string(pane), line}).status, 0);
  json mark;
  EXPECT_TRUE(eventually([&] {
    mark = paneInTree(d, pane)["attention"];
    return mark.is_object();
  }))
      << d.log();
  EXPECT_EQ(mark, json({{"kind", "notify"}, {"text", "look here"}}));
}

// Hostile payloads from inside a pane: one nested 100,000 levels deep reads as
// the empty object, with every pane left running; one holding a string cut
// inside an emoji arrives with its text.
TEST(HookInAPane, DeepAndCutPayloads) {
  DaemonUnderTest d;
  int64_t pane = newDetachedPane(d);
  int64_t other = newDetachedPane(d);
  ASSERT_TRUE(writeFileAtomic(d.home() + "/deep.json", deepObject(100000), 0600));
  ASSERT_TRUE(writeFileAtomic(d.home() + "/cut.json", R"({"message":"Emoji cut: \ud83d end","x":[1]})", 0600));
  const std::string hook = "'" LUMVANE_BIN "' hook claude Notification < '" + d.home();
  ASSERT_EQ(d.cli({"send", std::to_string(pane), hook + "/deep.json'"}).status, 0);
  json mark;
  EXPECT_TRUE(eventually([&] {
    mark = paneInTree(d, pane)["attention"];
    return mark.is_object();
  }))
      << d.log();
  EXPECT_EQ(mark, json({{"kind", "notify"}, {"text", "Needs your attention"}}));
  EXPECT_EQ(d.request({{"cmd", "ping"}})["ok"], true);
  EXPECT_TRUE(paneInTree(d, other).is_object());

  ASSERT_EQ(d.cli({"send", std::to_string(other), hook + "/cut.json'"}).status, 0);
  EXPECT_TRUE(eventually([&] {
    mark = paneInTree(d, other)["attention"];
    return mark.is_object();
  }))
      << d.log();
  EXPECT_EQ(mark, json({{"kind", "notify"}, {"text", "Emoji cut: \ufffd end"}}));
}

// The bash integration that the daemon writes runs the real hook command for
// each command line. The daemon keeps shell events to itself, so the pane is
// pointed at a stand-in socket (the hook reads LUMVANE_SOCKET each time) and
// what arrives there is checked: the typed command, its start and its end.
TEST(HookInAPane, BashReportsATypedCommand) {
  DaemonUnderTest d;
  RecordingSocket sock("{}\n");
  int64_t pane = newDetachedPane(d);
  ASSERT_EQ(d.cli({"send", std::to_string(pane), "export LUMVANE_SOCKET=" + sock.path()}).status, 0);
  ASSERT_EQ(d.cli({"send", std::to_string(pane), "false"}).status, 0);

  auto find = [&](const std::string& event) -> json {
    for (const auto& l : sock.lines()) {
      json j = json::parse(l, nullptr, false);
      if (j.is_object() && j["event"] == event && j["payload"]["command"] == base64Std("false")) return j;
    }
    return nullptr;
  };
  EXPECT_TRUE(eventually([&] { return find("CommandStart").is_object() && find("CommandEnd").is_object(); }))
      << ::testing::PrintToString(sock.lines());
  json start = find("CommandStart"), end = find("CommandEnd");
  EXPECT_EQ(start, json({{"v", 1}, {"agent", "shell"}, {"event", "CommandStart"}, {"pane", pane},
                         {"payload", {{"command", base64Std("false")}}}}));
  EXPECT_EQ(end, json({{"v", 1}, {"agent", "shell"}, {"event", "CommandEnd"}, {"pane", pane},
                       {"payload", {{"command", base64Std("false")}, {"exit", 1}}}}));
}

}  // namespace
}  // namespace lumvane::cli
