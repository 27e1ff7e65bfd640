// The schedule command: its help and usage errors, the requests it sends and
// how it prints answers (against a stand-in socket), and a session against
// the real daemon.
#include "cmd/lumvane/schedule_cmd.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/cli_test_util.h"
#include "testing/recording_socket.h"

namespace lumvane::cli {
namespace {

using namespace lumvane::cli::testing;

// Runs the command line with its socket set to the given path, so a test decides what answers. The
// pane id is passed empty here, which is why the check without a daemon in AnswersPrinted calls
// runLumvane by itself.
RunResult scheduleRun(const std::vector<std::string>& words, const std::string& socket,
                      const std::string& word = "schedule") {
  std::vector<std::string> args = {word};
  args.insert(args.end(), words.begin(), words.end());
  return runLumvane(args, {"LUMVANE_SOCKET=" + socket, "LUMVANE_PANE_ID="});
}

// The folder that requests are expected to carry when no --cwd is given, as the command sends its
// current one.
std::string cwd() {
  char buf[4096];
  return getcwd(buf, sizeof buf) ? buf : "";
}

TEST(ScheduleCmd, Help) {
  RecordingSocket sock;
  // Written out in full because the command's own constant is private to its source file. A change
  // to the help has to be made in both places.
  const std::string help =
      "lumvane schedule: commands the daemon runs by itself, every so often or daily.\n\n"
      "  lumvane schedule add (--every 1h | --at HH:MM) --run CMD [--stream S] [--name N] [--cwd DIR]\n"
      "      --every: a duration (30m, 1h, 1h30m; at least 1m), the first run that long from now.\n"
      "      --at: daily at that time (the server's local time).\n"
      "      The stream (default \"scheduled\") gets a tab for the schedule: CMD is typed into its\n"
      "      shell each time (the tab opens again if it was closed), so its output stays there.\n"
      "      A run is skipped while the last one is still going.\n"
      "  lumvane schedule ls              the schedules, when each runs next, how the last run went\n"
      "  lumvane schedule rm ID           remove one (its tab stays)\n"
      "  lumvane schedule run ID          run one now\n\n"
      "Runs missed while the daemon was stopped aren't made up. The Mac app doesn't run\n"
      "schedules: this is for the server daemon.\n";
  // The last case has a word after --help: the first word alone decides, and the rest is ignored.
  for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"help"}, {"-h"}, {"--help", "ls"}}) {
    RunResult r = scheduleRun(words, sock.path());
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, help) << ::testing::PrintToString(words);
    EXPECT_EQ(r.err, "");
  }
  // The other spelling of the command gives the same text, since scheduleCmd doesn't look at the
  // word it was called by.
  EXPECT_EQ(scheduleRun({}, sock.path(), "schedules").out, help);
  // Help is printed before any request is made, so it works without a daemon.
  EXPECT_EQ(sock.connections(), 0);
}

TEST(ScheduleCmd, UsageErrorsSendNothing) {
  RecordingSocket sock;
  // In the second case --run takes --every as its value, which leaves 1h as the stray word. In the
  // third the stray words are joined with a space before quoting, so the message shows one quoted
  // string with the inner quote escaped. The --json case shows that add refuses a flag which ls
  // accepts.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"add", "--every", "1h", "--run", "make", "backup"},
       "lumvane schedule add: unexpected \"backup\" (quote the command: --run \"…\")\n"},
      {{"new", "--run", "--every", "1h"}, "lumvane schedule add: unexpected \"1h\" (quote the command: --run \"…\")\n"},
      {{"add", "a b", "c\"d", "--every", "1h"},
       "lumvane schedule add: unexpected \"a b c\\\"d\" (quote the command: --run \"…\")\n"},
      {{"add", "--every", "1h", "--run", "x", "--json"}, "lumvane schedule add: unknown option --json\n"},
      {{"add", "--every=1h", "--run=x", "--bogus=1"}, "lumvane schedule add: unknown option --bogus\n"},
      {{"rm"}, "lumvane schedule rm ID (lumvane schedule ls lists them)\n"},
      {{"remove", "1", "2"}, "lumvane schedule remove ID (lumvane schedule ls lists them)\n"},
      {{"run", "x"}, "lumvane schedule run: ID is a number (lumvane schedule ls lists them)\n"},
      {{"rm", "1.5"}, "lumvane schedule rm: ID is a number (lumvane schedule ls lists them)\n"},
      {{"pause", "1"}, "lumvane schedule: unknown command pause (lumvane schedule help)\n"},
  };
  for (const auto& [words, err] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    RunResult r = scheduleRun(words, sock.path());
    // Status 2 sets a usage error apart from a refusal by the daemon, which gives 1.
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, err);
  }
  // One socket serves all the cases, so this covers them together: a single request from any of
  // them fails it.
  EXPECT_EQ(sock.connections(), 0);
}

TEST(ScheduleCmd, TheRequestsSent) {
  // Each pair is the words and the request without its shared keys. The second case gives --name
  // twice and the last one wins. Stray words and options after ls, and options after remove, are
  // ignored and not sent. Ids stay strings exactly as typed, sign included, and -3 counts as an
  // id, not as an option.
  const std::vector<std::pair<std::vector<std::string>, json>> cases = {
      {{"add", "--every", "1h", "--run", "make backup"},
       {{"op", "add"}, {"every", "1h"}, {"at", ""}, {"run", "make backup"}, {"stream", ""}, {"name", ""}, {"cwd", cwd()}}},
      {{"add", "--at=09:00", "--run", "date", "--stream", "ops", "--name", "n", "--cwd", "/srv", "--name", "m"},
       {{"op", "add"}, {"every", ""}, {"at", "09:00"}, {"run", "date"}, {"stream", "ops"}, {"name", "m"}, {"cwd", "/srv"}}},
      // An empty folder is the current one.
      {{"add", "--every", "1h", "--run", "x", "--cwd="},
       {{"op", "add"}, {"every", "1h"}, {"at", ""}, {"run", "x"}, {"stream", ""}, {"name", ""}, {"cwd", cwd()}}},
      {{"ls", "extra", "--all"}, {{"op", "ls"}}},
      {{"list"}, {{"op", "ls"}}},
      {{"rm", "5"}, {{"op", "rm"}, {"id", "5"}}},
      {{"remove", "+5", "--force"}, {{"op", "rm"}, {"id", "+5"}}},
      {{"run", "-3"}, {{"op", "run"}, {"id", "-3"}}},
  };
  for (const auto& [words, want] : cases) {
    SCOPED_TRACE(::testing::PrintToString(words));
    // Answering each request with an error ends every subcommand the same way, with status 1 and
    // one line on stderr, so the same checks fit all the cases. A new socket for each case means
    // that the one recorded line belongs to it.
    RecordingSocket sock("{\"error\":\"stand-in\"}\n");
    RunResult r = scheduleRun(words, sock.path());
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lumvane: stand-in\n");
    auto lines = sock.lines();
    ASSERT_EQ(lines.size(), 1u);
    json sent = json::parse(lines[0]);
    json expect = want;
    // The keys that every request has. The schedule code sets cmd but no v, so v is added on the
    // way to the socket.
    expect["v"] = 1;
    expect["cmd"] = "schedule";
    // Whole objects are compared, so an extra key fails as well as a missing one.
    EXPECT_EQ(sent, expect);
  }
}

TEST(ScheduleCmd, AnswersPrinted) {
  struct Case {
    std::vector<std::string> words;
    std::string reply;
    int status;
    std::string out, err;
  };
  const std::string mac = "lumvane: this host doesn't run schedules (the Mac app doesn't: they're for the server daemon)\n";
  // The run cases pair ok with a result: a skipped run with ok true still exits 0, and an empty
  // result prints nothing at all. For ls, a null list reads the same as an empty one. An error
  // that starts with "unknown command" is replaced by the message about the Mac app, while another
  // error is passed on in its own words.
  const std::vector<Case> cases = {
      {{"run", "3"}, R"({"ok":true,"result":"skipped: the last run (pane 4) is still going","pane":4})", 0,
       "Skipped: the last run (pane 4) is still going.\n", ""},
      {{"run", "3"}, R"({"ok":false,"result":"failed: no shell","pane":0})", 1, "Failed: no shell.\n", ""},
      {{"run", "3"}, R"({"ok":true,"result":"","pane":0})", 0, "", ""},
      {{"rm", "3"}, R"({"ok":true})", 0, "Removed.\n", ""},
      {{"ls"}, R"({"schedules":[]})", 0, "No schedules: lumvane schedule add\n", ""},
      {{"ls"}, R"({"schedules":null})", 0, "No schedules: lumvane schedule add\n", ""},
      {{"ls", "--json"}, R"({"schedules":[]})", 0, "[]\n", ""},
      {{"ls", "--json="}, R"({"schedules":[]})", 0, "No schedules: lumvane schedule add\n", ""},
      // A socket that has no schedules, such as the Mac app's.
      {{"ls"}, R"({"error":"unknown command schedule"})", 1, "", mac},
      {{"run", "1"}, R"({"error":"unknown command schedule"})", 1, "", mac},
      {{"add", "--every", "1h", "--run", "x"}, R"({"error":"unknown command schedule"})", 1, "", mac},
      {{"rm", "9"}, R"({"error":"no schedule 9"})", 1, "", "lumvane: no schedule 9\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.words) + " " + c.reply);
    RecordingSocket sock(c.reply + "\n");
    RunResult r = scheduleRun(c.words, sock.path());
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, c.err);
  }
  // No daemon at all, inside a pane (so none is started).
  TempDir dir;
  RunResult gone = runLumvane({"schedule", "ls"}, {"LUMVANE_SOCKET=" + dir.path() + "/none.sock"});
  EXPECT_EQ(gone.status, 1);
  // Just the prefix is checked, as the rest of the message depends on how the connection failed.
  EXPECT_EQ(gone.err.rfind("lumvane: ", 0), 0u) << gone.err;
}

TEST(ScheduleCmd, ListingText) {
  // The first schedule has neither a name nor a last run, so its entry shows both left out: two
  // lines, against three for the second.
  Schedule a;
  a.ID = 3;
  a.Every = "1h";
  a.Stream = "scheduled";
  a.Run = "make backup";
  a.Next = 1'800'000'000'000;
  // Copied after Run and Next are set, so both schedules share them. Fields changed from here on
  // belong to the second alone.
  Schedule b = a;
  b.ID = 4;
  b.Name = "morning";
  // Every has to be emptied for the daily form to show, since the listing looks at At only when
  // Every is empty.
  b.Every = "";
  b.At = "9:05";
  b.Stream = "ops";
  b.Last = 1'700'000'000'000;
  b.LastResult = "ran in pane 12";
  // The expected times come from localMinute too, so the test passes in any time zone.
  EXPECT_EQ(scheduleListing({a, b}), "3  every 1h, in stream scheduled, next " + localMinute(a.Next) +
                                         "\n    make backup\n4  morning  daily at 9:05, in stream ops, next " +
                                         localMinute(b.Next) + "\n    make backup\n    last " + localMinute(b.Last) +
                                         ": ran in pane 12\n");
  // Compares lengths, not text, because the hour depends on the zone: 16 characters for a full
  // date and minute.
  EXPECT_EQ(localMinute(a.Next).size(), std::string("2026-12-14 09:00").size());
}

// The whole round against the real daemon.
TEST(ScheduleCmd, AgainstTheDaemon) {
  DaemonUnderTest d;
  EXPECT_EQ(d.cli({"schedule", "ls"}).out, "No schedules: lumvane schedule add\n");
  EXPECT_EQ(d.cli({"schedules", "ls", "--json"}).out, "[]\n");
  RunResult refused = d.cli({"schedule", "add", "--every", "30s", "--run", "x"});
  // The minimum duration is the daemon's rule, so breaking it gives status 1, not the 2 of a usage
  // error found by the command.
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "lumvane: --every is at least 1m0s\n");

  RunResult first = d.cli({"schedule", "add", "--every", "1h", "--run", "echo from-the-schedule", "--name", "nightly"});
  ASSERT_EQ(first.status, 0) << first.err;
  RunResult second = d.cli({"schedule", "new", "--at", "9:05", "--run", "date", "--stream", "ops"});
  ASSERT_EQ(second.status, 0) << second.err;

  RunResult js = d.cli({"schedule", "ls", "--json"});
  ASSERT_EQ(js.status, 0);
  // Keeps the keys in the order they were printed; a plain json object would sort them.
  nlohmann::ordered_json list = nlohmann::ordered_json::parse(js.out);
  // Two entries also show that the refused add left nothing behind. The test stops here on a
  // mismatch, as both entries are read next.
  ASSERT_EQ(list.size(), 2u);
  // readSchedule takes a plain json value, so each ordered entry is written out and parsed again.
  Schedule a = readSchedule(json::parse(list[0].dump())), b = readSchedule(json::parse(list[1].dump()));
  // The ids and next times are the daemon's choice, so the add messages are checked against what
  // ls reports afterwards.
  EXPECT_EQ(first.out, "Schedule " + std::to_string(a.ID) + ": every 1h, next at " + localMinute(a.Next) + ".\n");
  EXPECT_EQ(second.out, "Schedule " + std::to_string(b.ID) + ": daily at 9:05, next at " + localMinute(b.Next) + ".\n");
  EXPECT_EQ(a.Cwd, cwd());
  // Indented, in the record's own key order.
  EXPECT_EQ(js.out.rfind("[\n  {\n    \"id\": " + std::to_string(a.ID) + ",\n    \"name\": \"nightly\",\n    \"every\"", 0),
            0u)
      << js.out;
  EXPECT_EQ(d.cli({"schedule", "ls"}).out, scheduleListing({a, b}));

  RunResult ran = d.cli({"schedule", "run", std::to_string(a.ID)});
  EXPECT_EQ(ran.status, 0) << ran.err;
  // The pane number isn't known yet, so this checks the start of the message. The full text is
  // compared below, once the listing has given the pane.
  EXPECT_EQ(ran.out.rfind("Ran in a new tab (pane ", 0), 0u) << ran.out;
  list = nlohmann::ordered_json::parse(d.cli({"schedule", "ls", "--json"}).out);
  Schedule after = readSchedule(json::parse(list[0].dump()));
  EXPECT_EQ(ran.out, "Ran in a new tab (pane " + std::to_string(after.Pane) + ").\n");
  // The stored result keeps its small first letter; the capital in the run's own output is added
  // when it is printed.
  EXPECT_NE(d.cli({"schedule", "ls"}).out.find("\n    last " + localMinute(after.Last) + ": ran in a new tab (pane " +
                                                 std::to_string(after.Pane) + ")\n"),
            std::string::npos);

  EXPECT_EQ(d.cli({"schedule", "rm", std::to_string(a.ID)}).out, "Removed.\n");
  // Removing the same id again shows that the first removal took effect, and that an unknown id is
  // refused with status 1.
  RunResult again = d.cli({"schedule", "rm", std::to_string(a.ID)});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "lumvane: no schedule " + std::to_string(a.ID) + "\n");
}

// A run whose new tab cannot start says why, records it as the run's
// result, and leaves no tab.
TEST(ScheduleCmd, ARunWhoseTabCannotStart) {
  // The shell is set in the daemon's environment, as the daemon is what opens the tab.
  DaemonUnderTest d({"SHELL=/no/such/shell"});
  RunResult added = d.cli({"schedule", "add", "--every", "1h", "--run", "echo never", "--stream", "ops"});
  // Adding succeeds even with a shell that doesn't exist: it isn't started until a run needs the
  // tab.
  ASSERT_EQ(added.status, 0) << added.err;
  json list = json::parse(d.cli({"schedule", "ls", "--json"}).out);
  ASSERT_EQ(list.size(), 1u);
  const std::string id = std::to_string(list[0]["id"].get<int64_t>());

  const std::string why = "fork/exec /no/such/shell: No such file or directory";
  RunResult ran = d.cli({"schedule", "run", id});
  EXPECT_EQ(ran.status, 1);
  // The same reason appears in two forms: printed with a capital and a full stop here, stored in
  // small letters without the stop in lastResult.
  EXPECT_EQ(ran.out, "Failed: " + why + ".\n");
  list = json::parse(d.cli({"schedule", "ls", "--json"}).out);
  EXPECT_EQ(list[0]["lastResult"], "failed: " + why) << list;
  // The stream named by the schedule is there, but no tab is listed under it.
  EXPECT_EQ(d.cli({"ls"}).out, "ops\n");
}

}  // namespace
}  // namespace lumvane::cli
