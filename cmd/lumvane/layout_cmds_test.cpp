// The tab and layout commands: the requests the real program sends (to a
// stand-in socket), the listing, and the commands against a real daemon.
#include "cmd/lumvane/layout_cmds.h"

#include <fcntl.h>
#include <unistd.h>

#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/cli_test_util.h"
#include "testing/recording_socket.h"
#include "cmd/lumvane/usage.h"
#include "testing/daemon_fixture.h"

namespace lumvane::cli {
namespace {

using namespace lumvane::cli::testing;
using ::testing::HasSubstr;

// 0 can stand for a refusal because minutesOf only gives out positive numbers.
TEST(MinutesOf, Units) {
  struct Case {
    std::string text;
    int64_t minutes;  // 0: refused
  };
  // The two huge values fail at different steps. The one with m does not fit an int64, so
  // parseDecimal refuses it; the one with d parses, but is above the limit divided by 1440. In h1
  // the last character is a digit, so nothing is cut off and the h fails the digit check.
  const std::vector<Case> cases = {
      {"30m", 30}, {"2h", 120}, {"1d", 1440}, {"90", 90}, {"+5m", 5},
      {"0m", 0},   {"0", 0},    {"-3h", 0},   {"1.5h", 0}, {"2w", 0},
      {"", 0},     {"m", 0},    {"h1", 0},    {" 5m", 0},  {"99999999999999999999m", 0},
      {"9223372036854775807d", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = minutesOf(c.text);
    if (c.minutes == 0) {
      // Asserted, since the error text below is only there to read on a failure.
      ASSERT_FALSE(m.ok());
      EXPECT_EQ(m.error(), "--for takes 30m, 2h or 1d");
    } else {
      ASSERT_TRUE(m.ok()) << m.error();
      EXPECT_EQ(m.value(), c.minutes);
    }
  }
}

TEST(ShellJoin, QuotesWhatNeedsIt) {
  EXPECT_EQ(shellJoin({"git", "log", "a b"}), "git log 'a b'");
  EXPECT_EQ(shellJoin({"ls", "-la", "my dir"}), "ls -la 'my dir'");
  EXPECT_EQ(shellJoin({""}), "''");
  // A single quote can't stand inside single quotes, so the quoting closes, adds an escaped quote
  // and opens again.
  EXPECT_EQ(shellJoin({"it's"}), "'it'\\''s'");
  EXPECT_EQ(shellJoin({"a@b+c,d-e.f/g:h=i_j"}), "a@b+c,d-e.f/g:h=i_j");
  // The two bytes of the accented letter are outside the plain set, so the word is quoted but its
  // bytes stay unchanged.
  EXPECT_EQ(shellJoin({"$HOME", "x*", "caf\xc3\xa9", "a\"b"}), "'$HOME' 'x*' 'caf\xc3\xa9' 'a\"b'");
  EXPECT_EQ(shellJoin({}), "");
  // What it makes, the shell reads back as the same words.
  std::vector<std::string> words = {"printf", "%s|", "it's", "", "a b", "$x", "\\n"};
  // printf reuses its format for each remaining word and ends each with a bar, so a lost or split
  // word would show. The empty word appears as two bars in a row, and the backslash with its n
  // comes through as two characters because %s expands no escapes.
  RunResult r = runProgram({"/bin/sh", "-c", shellJoin(words)});
  EXPECT_EQ(r.out, "it's||a b|$x|\\n|");
}

// A tree as the daemon answers it, with keys in other cases too.
json sampleTree(int64_t snoozed) {
  // Tab and pane ids differ in the first stream, so a listing that printed the tab's id would be
  // caught. The second stream leaves out most fields to exercise the defaults, its id of 1234
  // fills the column exactly, and the third has no tabs at all.
  return json::parse(R"([
    {"id":"s1","name":"main","active":true,"tabs":[
      {"id":3,"active":true,"background":false,"settled":false,"snoozedUntil":0,
       "panes":[{"id":2,"title":"~","cwd":"/h","kind":"terminal"}]},
      {"id":5,"active":false,"background":true,"settled":true,"snoozedUntil":)" +
                     std::to_string(snoozed) + R"(,
       "panes":[{"id":4,"title":"build","agent":"claude","working":true,"attached":2,
                 "attention":{"kind":"notify","text":"Needs you"}}]}]},
    {"ID":"s6","NAME":"work","Tabs":[
      {"Id":1234,"Panes":[{"ID":1234,"TITLE":"logs","Agent":"codex","Working":false}]}]},
    {"id":"s9","name":"empty","tabs":[]}
  ])");
}

TEST(Listing, Markers) {
  // A fixed local moment, so the weekday and time are known.
  struct tm tm {};
  tm.tm_year = 2030 - 1900;
  tm.tm_mon = 0;
  tm.tm_mday = 7;  // a Monday
  tm.tm_hour = 14;
  tm.tm_min = 5;
  // Lets mktime work out whether daylight saving applies, so the hour stays 14 in whichever zone
  // the test runs.
  tm.tm_isdst = -1;
  // The tree counts in milliseconds, mktime in seconds.
  int64_t at = static_cast<int64_t>(mktime(&tm)) * 1000;

  auto tree = readTree(sampleTree(at));
  ASSERT_TRUE(tree.ok()) << tree.error();
  // One minute before the end, the snooze still shows. The background, settled and snoozed marks
  // come from the tab, the others on that line from the pane, and the star only from an active
  // tab.
  EXPECT_EQ(listing(tree.value(), at - 60000),
            "main\n"
            " *    2  ~\n"
            "      4  build  [claude, working]  \u2014 Needs you  (attached)  (background)  (settled)"
            "  (snoozed until Mon 14:05)\n"
            "work\n"
            "   1234  logs  [codex, idle]\n"
            "empty\n");
  // A snooze that has ended is not shown.
  EXPECT_THAT(listing(tree.value(), at), ::testing::Not(HasSubstr("snoozed")));
}

TEST(ReadTree, NullsAndMismatches) {
  EXPECT_TRUE(readTree(nullptr).ok());
  EXPECT_TRUE(readTree(nullptr)->empty());
  // A null name stays empty, null panes make an empty list, 3.0 is whole and becomes 3, and the
  // unknown key is ignored.
  auto t = readTree(json::parse(R"([{"id":"s1","name":null,"tabs":[{"id":3.0,"panes":null}],"extra":[1]}])"));
  ASSERT_TRUE(t.ok()) << t.error();
  EXPECT_EQ(t->at(0).Tabs.at(0).ID, 3);
  // A single stream without its enclosing list is the wrong outer shape, the one thing readTree
  // reports as an error.
  auto r = readTree(json::parse(R"({"id":"s1"})"));
  ASSERT_FALSE(r.ok());
  EXPECT_THAT(r.error(), HasSubstr("bad layout tree"));

  // One field of the wrong type, or a number nothing holds, leaves that
  // field alone and the rest of the tree readable.
  auto odd = readTree(json::parse(R"([{"id":1,"name":"main","tabs":[
      {"id":"3","active":"yes","snoozedUntil":9.3e18,"panes":[{"id":2,"title":"t","attention":"x"}]},
      {"id":3.5,"settled":true,"snoozedUntil":-1e300,"panes":{"id":4}},
      "not a tab",
      {"id":7,"snoozedUntil":9007199254740991,"panes":[{"id":8,"working":1,"attached":1e300}]}]}])"));
  ASSERT_TRUE(odd.ok()) << odd.error();
  const treeStream& s = odd->at(0);
  // The stream's id is a text field, so the number 1 is not converted.
  EXPECT_EQ(s.ID, "");
  EXPECT_EQ(s.Name, "main");
  // The string among the tabs counts as a default tab, which keeps the last one at index 3. The
  // size is asserted because the lines below index into the list.
  ASSERT_EQ(s.Tabs.size(), 4u);
  EXPECT_EQ(s.Tabs[0].ID, 0);
  EXPECT_FALSE(s.Tabs[0].Active);
  // 9.3e18 lies just above the int64 maximum of about 9.22e18, so it saturates, and -1e300 does
  // the same at the other end.
  EXPECT_EQ(s.Tabs[0].SnoozedUntil, INT64_MAX);
  ASSERT_EQ(s.Tabs[0].Panes.size(), 1u);
  EXPECT_EQ(s.Tabs[0].Panes[0].Title, "t");
  // A text is neither null nor an object, so no attention mark is made.
  EXPECT_FALSE(s.Tabs[0].Panes[0].Attention);
  EXPECT_EQ(s.Tabs[1].ID, 0);
  EXPECT_TRUE(s.Tabs[1].Settled);
  EXPECT_EQ(s.Tabs[1].SnoozedUntil, INT64_MIN);
  // The panes came as an object, not a list, so the pane inside it is not read.
  EXPECT_TRUE(s.Tabs[1].Panes.empty());
  EXPECT_EQ(s.Tabs[3].SnoozedUntil, 9007199254740991);
  EXPECT_EQ(s.Tabs[3].Panes.at(0).ID, 8);
  // Even the saturated values must format without trouble; the first five characters are the
  // stream's name and its line feed.
  EXPECT_EQ(listing(odd.value(), 0).substr(0, 5), "main\n");
}

// --- The requests the program sends ---------------------------------------

struct Sent {
  RunResult run;
  std::vector<json> requests;  // those after the daemon check
};

// Runs the program with its socket pointed at sock and returns its output with the recorded
// requests. LUMVANE_PANE_ID is set on each run, empty unless the test names a pane, and empty
// counts as being outside one.
Sent runAgainst(RecordingSocket& sock, const std::vector<std::string>& args, const std::string& paneID = "") {
  Sent s;
  s.run = runLumvane(args, {"LUMVANE_SOCKET=" + sock.path(), "LUMVANE_PANE_ID=" + paneID});
  // With exceptions off, a line that isn't JSON becomes a discarded value, so it fails the
  // comparison in the test instead of throwing.
  for (const auto& l : sock.lines()) s.requests.push_back(json::parse(l, nullptr, false));
  return s;
}

TEST(LayoutWords, Requests) {
  // The expected folder comes from the same function the program uses, so a checkout reached
  // through a symlink gives the same text on both sides.
  const std::string wd = currentFolder();
  struct Case {
    std::vector<std::string> args;
    std::string pane;  // LUMVANE_PANE_ID
    json request;
    std::string err;
  };
  // Each request is written without cmd and v, which the loop adds. Pane ids are strings because
  // they go out as typed, while minutes are numbers: 2h becomes 120. The here key appears only in
  // the rows that set a pane. A split sends no cwd, unlike new-tab, and is the one row that
  // expects text on stderr.
  const std::vector<Case> cases = {
      {{"kill", "12"}, "", {{"op", "close"}, {"pane", "12"}}, ""},
      {{"close"}, "7", {{"op", "close"}, {"here", "7"}}, ""},
      {{"close", "--stream", "work"}, "", {{"op", "close"}, {"stream", "work"}}, ""},
      {{"focus", "12"}, "", {{"op", "focus"}}, ""},
      {{"focus", "--pane", "12"}, "", {{"op", "focus"}, {"pane", "12"}}, ""},
      {{"snooze", "--for", "90"}, "3", {{"op", "snooze"}, {"minutes", 90}, {"here", "3"}}, ""},
      {{"snooze", "4", "--for", "2h"}, "", {{"op", "snooze"}, {"minutes", 120}, {"pane", "4"}}, ""},
      {{"send", "12", "hello", "world", "--no-enter"},
       "",
       {{"op", "send"}, {"pane", "12"}, {"text", "hello world"}, {"submit", false}},
       ""},
      // A word with one dash is a positional word; the positional pane wins.
      {{"send", "--pane", "9", "12", "-x"}, "", {{"op", "send"}, {"pane", "12"}, {"text", "-x"}}, ""},
      {{"key", "5", "ctrl-c", "down", "enter"}, "", {{"op", "key"}, {"pane", "5"}, {"keys", "ctrl-c down enter"}}, ""},
      {{"new-stream", "work", "ignored"}, "", {{"op", "new-stream"}, {"name", "work"}}, ""},
      {{"rename-stream", "s1", "home"}, "", {{"op", "rename-stream"}, {"stream", "s1"}, {"name", "home"}}, ""},
      {{"new-tab", "--title", "t", "--run", "make", "--background"},
       "",
       {{"op", "new-tab"}, {"title", "t"}, {"run", "make"}, {"cwd", wd}, {"focus", false}},
       ""},
      {{"new-tab", "--cwd", "/x", "--command", "top", "--stream", "s"},
       "",
       {{"op", "new-tab"}, {"cwd", "/x"}, {"command", "top"}, {"stream", "s"}},
       ""},
      {{"split"}, "", {{"op", "new-tab"}}, "lumvane: no splits on a server; a new tab instead\n"},
      {{"settle", "--tab", "5"}, "", {{"op", "settle"}, {"tab", "5"}}, ""},
      {{"whoami"}, "8", {{"op", "whoami"}, {"here", "8"}}, ""},
      {{"tree"}, "", {{"op", "tree"}}, ""},
      {{"equalize", "1", "2"}, "", {{"op", "equalize"}}, ""},
      {{"background", "--name", "n"}, "", {{"op", "background"}, {"name", "n"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // One fixed answer serves all the words, since only the request differs and the answer is
    // printed back as it came.
    RecordingSocket sock("{\"ok\":true,\"pane\":5}\n");
    Sent s = runAgainst(sock, c.args, c.pane);
    EXPECT_EQ(s.run.status, 0) << s.run.err;
    EXPECT_EQ(s.run.out, "{\"ok\":true,\"pane\":5}\n");
    EXPECT_EQ(s.run.err, c.err);
    json want = c.request;
    want["cmd"] = "layout";
    want["v"] = 1;
    ASSERT_EQ(s.requests.size(), 1u);
    // Compares the whole object, so a key too many fails as surely as one missing.
    EXPECT_EQ(s.requests[0], want);
  }
}

TEST(LayoutWords, WrongUseSendsNothing) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // The rows cover the separate places where a command stops early: a bad or absent time, an
  // option without its value, an unknown option, too few words. A bare -- is refused by the layout
  // words although new accepts it. Attaching to 3 passes the number check and fails only for want
  // of a terminal.
  const std::vector<Case> cases = {
      {{"snooze", "--for", "0m"}, "lumvane: --for takes 30m, 2h or 1d\n"},
      {{"snooze", "--for", "1.5h"}, "lumvane: --for takes 30m, 2h or 1d\n"},
      {{"snooze", "--for", "2w"}, "lumvane: --for takes 30m, 2h or 1d\n"},
      {{"snooze", "--for"}, "lumvane: --for needs a time (30m, 2h, 1d)\n"},
      {{"snooze", "3"}, "lumvane snooze: say how long with --for 30m|2h|1d\n"},
      {{"snooze", "--tab", "4"}, "lumvane snooze: say how long with --for 30m|2h|1d\n"},
      {{"new-tab", "--web"}, "lumvane: web tabs need the Mac app\n"},
      {{"send", "3", "--pane"}, "lumvane: --pane needs a value\n"},
      {{"focus", "--bogus", "1"}, "lumvane: unknown option --bogus\n"},
      {{"send", "3", "--", "x"}, "lumvane: unknown option --\n"},
      {{"send", "3"}, "lumvane send: missing arguments (lumvane help)\n"},
      {{"key", "3"}, "lumvane key: missing arguments (lumvane help)\n"},
      {{"new-stream"}, "lumvane new-stream: missing arguments (lumvane help)\n"},
      {{"rename-stream", "s1"}, "lumvane rename-stream: missing arguments (lumvane help)\n"},
      {{"attach"}, "lumvane attach PANE (lumvane ls lists them)\n"},
      {{"a", "1", "2"}, "lumvane attach PANE (lumvane ls lists them)\n"},
      {{"attach", "x1"}, "lumvane attach: PANE is a number (lumvane ls lists them)\n"},
      {{"attach", "3"}, "lumvane attach needs a terminal\n"},
      {{"new", "--run"}, "lumvane new: --run needs a value\n"},
      {{"new", "-x"}, "lumvane new: unknown option -x\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    RecordingSocket sock;
    Sent s = runAgainst(sock, c.args);
    EXPECT_EQ(s.run.status, 2);
    EXPECT_EQ(s.run.out, "");
    EXPECT_EQ(s.run.err, c.err);
    // The point of the test: an exit status of 2 means the daemon was never asked to change
    // anything.
    EXPECT_TRUE(s.requests.empty());
  }
}

TEST(LayoutWords, ErrorAnswerIsPrintedAndFails) {
  // The leading blanks are missing from the expected output because the answer is parsed and
  // written anew, not copied through.
  RecordingSocket sock("  {\"error\":\"no tab or pane 99\"}\n");
  Sent s = runAgainst(sock, {"close", "99"});
  EXPECT_EQ(s.run.status, 1);
  EXPECT_EQ(s.run.out, "{\"error\":\"no tab or pane 99\"}\n");
  // The layout words report a daemon's error on stdout as JSON, so stderr stays empty.
  EXPECT_EQ(s.run.err, "");
}

TEST(NewCommand, Requests) {
  const std::string wd = currentFolder();
  struct Case {
    std::vector<std::string> args;
    json request;
  };
  // Among repeated options the last wins, so y replaces x. The folder is filled in only where -c
  // gave none. In the last row -d belongs to the command, yet the id is still all that is printed,
  // because the run has no terminal.
  const std::vector<Case> cases = {
      // A bare word wins over -n, wherever it stands.
      {{"build", "-n", "other", "-d"}, {{"title", "build"}, {"cwd", wd}}},
      {{"-n", "x", "--title", "y", "--detached"}, {{"title", "y"}, {"cwd", wd}}},
      {{"-s", "work", "-c", "/srv", "-r", "make", "--background"},
       {{"stream", "work"}, {"cwd", "/srv"}, {"run", "make"}}},
      {{"--command", "htop"}, {{"command", "htop"}, {"cwd", wd}}},
      {{"-d", "--", "ls", "-la", "my dir"}, {{"command", "ls -la 'my dir'"}, {"cwd", wd}}},
      // After "--" nothing is an option.
      {{"--", "-d", "x"}, {{"command", "-d x"}, {"cwd", wd}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // Pane and tab have different numbers here, so printing 17 proves that the pane was taken.
    RecordingSocket sock("{\"pane\":17,\"stream\":\"s1\",\"tab\":18}\n");
    std::vector<std::string> args = {"new"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Being inside pane 4 does not stop these runs: nesting is refused only when the command would
    // attach.
    Sent s = runAgainst(sock, args, "4");
    EXPECT_EQ(s.run.status, 0) << s.run.err;
    // Not attaching (-d, or no terminal): only the id.
    EXPECT_EQ(s.run.out, "17\n");
    EXPECT_EQ(s.run.err, "");
    json want = c.request;
    want["cmd"] = "layout";
    want["op"] = "new-tab";
    want["here"] = "4";
    want["v"] = 1;
    ASSERT_EQ(s.requests.size(), 1u);
    EXPECT_EQ(s.requests[0], want);
  }
  // Unlike the layout words, new puts the error on stderr and leaves stdout empty, so a script
  // that reads an id gets nothing it could mistake for one.
  RecordingSocket refusing("{\"error\":\"no such folder\"}\n");
  Sent s = runAgainst(refusing, {"new", "-d"});
  EXPECT_EQ(s.run.status, 1);
  EXPECT_EQ(s.run.out, "");
  EXPECT_EQ(s.run.err, "lumvane: no such folder\n");
}

// --- Against a real daemon ----------------------------------------------------

TEST(RealDaemon, NewListAndClose) {
  DaemonUnderTest d;
  RunResult empty = d.cli({"ls"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "No tabs yet: lumvane new\n");

  RunResult made = d.cli({"new", "-d", "build"});
  ASSERT_EQ(made.status, 0) << made.err;
  // The first digit may not be 0, because 0 is what the program prints when the answer holds no
  // pane.
  ASSERT_TRUE(std::regex_match(made.out, std::regex("[1-9][0-9]*\n"))) << made.out;
  // Drops the line feed, so the id can be passed on as an argument.
  std::string pane = made.out.substr(0, made.out.size() - 1);
  // Without -d but with no terminal: the id alone as well.
  RunResult second = d.cli({"new", "logs"});
  ASSERT_EQ(second.status, 0) << second.err;
  ASSERT_TRUE(std::regex_match(second.out, std::regex("[1-9][0-9]*\n"))) << second.out;
  std::string pane2 = second.out.substr(0, second.out.size() - 1);

  RunResult bg = d.cli({"background", pane2});
  EXPECT_EQ(bg.status, 0) << bg.out;
  RunResult ls = d.cli({"list"});
  EXPECT_EQ(ls.status, 0);
  // Mirrors the four-place column of the listing. The min keeps the unsigned subtraction from
  // wrapping when an id has more than four digits.
  auto pad = [](const std::string& id) { return std::string(4 - std::min<size_t>(4, id.size()), ' ') + id; };
  // The blanks before the padded id are the margin, an empty place for the star and a separator;
  // neither tab is active after a detached start.
  EXPECT_EQ(ls.out, "main\n   " + pad(pane) + "  build\n   " + pad(pane2) + "  logs  (background)\n");

  // No pane is named on the command line, so the daemon can only know it from the environment
  // variable sent along as here.
  RunResult who = d.cli({"whoami"}, "", {"LUMVANE_PANE_ID=" + pane});
  EXPECT_EQ(who.status, 0);
  EXPECT_EQ(json::parse(who.out)["pane"], std::stoi(pane)) << who.out;

  RunResult bad = d.cli({"close", "999"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "{\"error\":\"no tab or pane 999\"}\n");

  EXPECT_EQ(d.cli({"kill", pane}).status, 0);
  EXPECT_EQ(d.cli({"close", pane2}).status, 0);
  // This text appears only for a tree without streams, so closing the last tab took the stream
  // with it.
  EXPECT_EQ(d.cli({"ls"}).out, "No tabs yet: lumvane new\n");
}

// A program that cannot start is a failed new, with the program and the
// reason, and leaves no tab behind; the shell's own words still run.
TEST(RealDaemon, NewWithAProgramThatCannotStart) {
  DaemonUnderTest d;
  struct Case {
    std::vector<std::string> words;
    std::string err;
  };
  // A name with a slash is started as a path and fails there; a bare name fails earlier, in the
  // search through $PATH. Neither message includes the program's arguments.
  const Case cases[] = {
      {{"--command", "/no/such/prog --flag"}, "lumvane: fork/exec /no/such/prog: No such file or directory\n"},
      {{"--", "/no/such/prog", "it's"}, "lumvane: fork/exec /no/such/prog: No such file or directory\n"},
      {{"--command", "no-such-program-here-at-all"},
       "lumvane: exec: \"no-such-program-here-at-all\": executable file not found in $PATH\n"},
  };
  for (const Case& c : cases) {
    // The title stands before the case's own words, since after -- it would become part of the
    // command.
    std::vector<std::string> args = {"new", "-d", "x"};
    args.insert(args.end(), c.words.begin(), c.words.end());
    RunResult r = d.cli(args);
    EXPECT_EQ(r.status, 1) << c.words[1];
    EXPECT_EQ(r.out, "") << c.words[1];
    EXPECT_EQ(r.err, c.err);
  }
  // The stream made for the first of them stays, empty.
  EXPECT_EQ(d.cli({"ls"}).out, "main\n");

  // The semicolon needs a shell to run it, and the read keeps the program waiting for input, so
  // the tab is still there when ls looks. The word fine follows the command's value and is
  // therefore the title.
  RunResult ok = d.cli({"new", "-d", "--command", "echo started; read x", "fine"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_THAT(d.cli({"ls"}).out, HasSubstr("  fine\n"));

  // A shell that cannot start at all: the same, from the start of the
  // program itself.
  DaemonUnderTest noShell({"SHELL=/no/such/shell"});
  RunResult r = noShell.cli({"new", "-d", "y"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "lumvane: fork/exec /no/such/shell: No such file or directory\n");
  EXPECT_EQ(noShell.cli({"ls"}).out, "main\n");
}

TEST(RealDaemon, ConcurrentSendsNeverInterleave) {
  DaemonUnderTest d;
  TempDir dir;
  const std::string got = dir.path() + "/got";
  // Raw and silent, so every byte typed reaches the file as it came.
  std::string command = "stty raw -echo; : > " + dir.path() + "/ready; exec cat > " + got;
  // The ready file is made after stty has run, so its presence tells that the terminal is already
  // raw.
  RunResult made = d.cli({"new", "-d", "--command", command});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string pane = made.out.substr(0, made.out.size() - 1);
  // Text sent sooner could meet a terminal that still echoes and edits lines, and the file would
  // not hold the bytes as sent.
  ASSERT_TRUE(eventually([&] { return access((dir.path() + "/ready").c_str(), F_OK) == 0; }));

  // Well above the 4096 bytes a Linux terminal queues for input, so neither text fits in one go
  // and the two sends have every chance to mix.
  const size_t n = 20000;
  const std::string a(n, 'a'), b(n, 'b');
  RunResult ra, rb;
  std::thread ta([&] { ra = d.cli({"send", pane, a, "--no-enter"}); });
  std::thread tb([&] { rb = d.cli({"send", pane, b, "--no-enter"}); });
  // Both threads write their results through references, so they must be joined before ra and rb
  // are read.
  ta.join();
  tb.join();
  EXPECT_EQ(ra.status, 0) << ra.out << ra.err;
  EXPECT_EQ(rb.status, 0) << rb.out << rb.err;
  std::string text;
  // The sends may return before cat has written everything, so the test waits for all 40000 bytes
  // before it judges their order.
  ASSERT_TRUE(eventually([&] {
    auto f = readFile(got);
    text = f.ok() ? f.value() : "";
    return text.size() >= 2 * n;
  })) << text.size();
  // Which send comes first is left open; only a mix of the two is a failure.
  EXPECT_TRUE(text == a + b || text == b + a) << "the two texts were mixed";
}

// A program in raw mode that reads nothing: a paste that fills its terminal
// fails after a few seconds without progress, and typing into other panes
// goes on; closing the pane ends a write that waits at once.
TEST(RealDaemon, PasteIntoAPaneThatReadsNothing) {
  DaemonUnderTest d;
  TempDir dir;
  std::string command = "stty raw -echo; : > " + dir.path() + "/ready; sleep 120";
  RunResult made = d.cli({"new", "-d", "--command", command});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string stuck = made.out.substr(0, made.out.size() - 1);
  // A second pane whose program does read, to show that the stuck one holds up nobody else.
  RunResult other = d.cli({"new", "-d", "--command", "exec cat > " + dir.path() + "/got"});
  ASSERT_EQ(other.status, 0) << other.err;
  std::string live = other.out.substr(0, other.out.size() - 1);
  ASSERT_TRUE(eventually([&] { return access((dir.path() + "/ready").c_str(), F_OK) == 0; }));

  RunResult paste;
  // Runs in its own thread because this send blocks until the daemon gives up on the pane.
  std::thread t([&] { paste = d.cli({"send", stuck, std::string(20000, 'x')}); });
  // Gives the paste time to fill the terminal, so that the next two commands run while it is
  // waiting.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  RunResult key = d.cli({"key", live, "enter"});
  RunResult typed = d.cli({"send", live, "still typing"});
  t.join();
  EXPECT_EQ(paste.status, 1);
  // The message is looked for on stdout, where layout words print their JSON answer, errors
  // included.
  EXPECT_THAT(paste.out, HasSubstr("pane " + stuck + ": the program isn't reading its input ("));
  EXPECT_EQ(key.status, 0) << key.out;
  EXPECT_EQ(typed.status, 0) << typed.out;
  EXPECT_TRUE(eventually([&] {
    auto f = readFile(dir.path() + "/got");
    return f.ok() && f.value().find("still typing") != std::string::npos;
  }));

  // The pane's buffer is full: the next write waits, and a close ends it.
  RunResult again;
  std::thread t2([&] { again = d.cli({"send", stuck, "more"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(d.cli({"close", stuck}).status, 0);
  // The join is itself the check: it returns only once the waiting send has ended. The status of
  // that send is left open.
  t2.join();
  // Shows that the daemon still serves the other pane after the close.
  EXPECT_EQ(d.cli({"key", live, "enter"}).status, 0);
}

// A snooze as far as the command line lets one ask is kept at a time every
// reader takes exactly: `ls` works, also after a restart, and so it does
// on a layout an older build saved with the end at 2^63-1.
TEST(RealDaemon, FarSnoozeKeepsTheLayoutReadable) {
  // Declared outside the blocks so that the saved state outlives each daemon; the end of a block
  // stops one before the next starts on the same folder.
  TempDir home;
  std::string pane;
  {
    DaemonUnderTest d({}, home.path());
    RunResult made = d.cli({"new", "-d", "far"});
    ASSERT_EQ(made.status, 0) << made.err;
    pane = made.out.substr(0, made.out.size() - 1);
    // In minutes this is 14399999999998560, which fits an int64 and passes minutesOf. Counted in
    // milliseconds it would not fit, so the limit has to come from the daemon.
    RunResult snooze = d.cli({"snooze", pane, "--for", "9999999999999d"});
    ASSERT_EQ(snooze.status, 0) << snooze.out;
    // This is 2^53-1, the end of the range in which a double holds every whole number exactly.
    EXPECT_EQ(json::parse(snooze.out)["until"], 9007199254740991);
    RunResult ls = d.cli({"ls"});
    EXPECT_EQ(ls.status, 0) << ls.err;
    EXPECT_THAT(ls.out, HasSubstr("far  (snoozed until "));
  }
  {
    DaemonUnderTest d({}, home.path());
    RunResult ls = d.cli({"ls"});
    EXPECT_EQ(ls.status, 0) << ls.err;
    EXPECT_THAT(ls.out, HasSubstr("  (snoozed until "));
  }
  // Written while no daemon runs, so the next one loads it at its start.
  ASSERT_TRUE(writeFileAtomic(home.path() + "/state.json",
                              R"({"streams":[{"id":"s1","name":"main","tabs":[{"id":3,"pane":{"id":2},)"
                              R"("snoozedUntil":9223372036854775807}]}],"nextId":3})"));
  DaemonUnderTest d({}, home.path());
  RunResult ls = d.cli({"ls"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_THAT(ls.out, HasSubstr("     2  "));
  EXPECT_THAT(ls.out, HasSubstr("(snoozed until "));
  json tree = d.request({{"cmd", "layout"}, {"op", "tree"}});
  // The saved end was 2^63-1, so the daemon brought it down to the limit while loading, not only
  // when a snooze is set.
  EXPECT_EQ(tree["streams"][0]["tabs"][0]["snoozedUntil"], 9007199254740991);
}

// A program in a pane sets an attention text holding OSC 52 (a clipboard
// write), BEL and a line feed that would forge a line: `ls` prints it as one
// harmless line, and a huge text cut to a sane width; the tree keeps it whole.
TEST(RealDaemon, ListPrintsPaneTextHarmlessly) {
  DaemonUnderTest d;
  RunResult made = d.cli({"new", "-d", "x"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string pane = made.out.substr(0, made.out.size() - 1);
  ASSERT_TRUE(writeFileAtomic(d.home() + "/evil.json",
                              R"({"message":"hi \u001b]52;c;aGk=\u0007\n   99  forged\u009b2J"})"));
  // The quote before the folder is left open on purpose; each use below adds the file name and the
  // closing quote.
  const std::string hook = "'" LUMVANE_BIN "' hook claude Notification < '" + d.home();
  // The command is typed into the pane's own shell, so the hook runs inside the pane whose
  // attention it sets.
  ASSERT_EQ(d.cli({"send", pane, hook + "/evil.json'"}).status, 0);
  RunResult ls;
  // The send returns once the text is typed, not when the hook has finished, so the listing is
  // polled.
  ASSERT_TRUE(eventually([&] {
    ls = d.cli({"ls"});
    return ls.out.find("hi ") != std::string::npos;
  })) << ls.out;
  // Each control character shows as a visible escape, and the forged entry stays on the line of
  // the pane that sent it.
  EXPECT_EQ(ls.out, "main\n   " + std::string(4 - pane.size(), ' ') + pane +
                        "  x  \u2014 hi \\x1b]52;c;aGk=\\x07\\n   99  forged\\x9b2J\n");

  const std::string big(1 << 20, 'y');
  ASSERT_TRUE(writeFileAtomic(d.home() + "/big.json", R"({"message":")" + big + R"("})"));
  ASSERT_EQ(d.cli({"send", pane, hook + "/big.json'"}).status, 0);
  ASSERT_TRUE(eventually([&] {
    ls = d.cli({"ls"});
    return ls.out.find("yyy") != std::string::npos;
  })) << ls.out;
  // A text of one mebibyte must not reach the terminal; the listing cuts it at 200 characters and
  // adds an ellipsis.
  EXPECT_LT(ls.out.size(), 1000u);
  EXPECT_THAT(ls.out, HasSubstr(std::string(200, 'y') + "\u2026\n"));
  // Asked of the daemon directly, past the listing, to show that the cut is made for display only.
  json tree = d.request({{"cmd", "layout"}, {"op", "tree"}});
  EXPECT_EQ(tree["streams"][0]["tabs"][0]["panes"][0]["attention"]["text"], big);
}

// `new NAME` inside a pane, on a terminal, would attach and nest: it is
// refused before anything is made, so a script that retries makes no
// duplicates.
TEST(RealDaemon, NewInsideAPaneCreatesNothing) {
  DaemonUnderTest d;
  RunResult made = d.cli({"new", "-d", "first"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string pane = made.out.substr(0, made.out.size() - 1);
  std::vector<std::string> env = d.env();
  env.push_back("LUMVANE_PANE_ID=" + pane);
  // script gives the program a terminal of its own, without which new would just print the id and
  // never reach the nesting check. Its -e passes on the program's exit status, and the typescript
  // goes to /dev/null.
  RunResult inside = runProgram({"/usr/bin/script", "-qec", std::string(LUMVANE_BIN) + " new second", "/dev/null"}, env);
  EXPECT_EQ(inside.status, 1);
  // Looked for in out because a terminal carries stdout and stderr together.
  EXPECT_THAT(inside.out, HasSubstr("lumvane: you're in a Lumvane terminal already: attaching here would nest it"));
  // The check that matters: the tab named second was never made.
  EXPECT_EQ(d.cli({"ls"}).out, "main\n   " + std::string(4 - pane.size(), ' ') + pane + "  first\n");
}

TEST(Resume, RefusesWhereItCannotAttach) {
  TempDir home;
  // No daemon listens on this socket, so both refusals have to come before any request.
  // LUMVANE_PANE_ID must stay last, as the second run replaces it through env.back().
  std::vector<std::string> env = {"LUMVANE_HOME=" + home.path(), "LUMVANE_SOCKET=" + home.path() + "/none.sock",
                                  "LUMVANE_PANE_ID="};
  RunResult piped = runLumvane({}, env);
  EXPECT_EQ(piped.status, 2);
  // Without a terminal the bare command prints the usage text on stdout and returns 2, as for
  // wrong use.
  EXPECT_EQ(piped.out, usageText());
  // Inside a pane (with a terminal) it refuses before asking anything.
  env.back() = "LUMVANE_PANE_ID=4";
  // The terminal from script gets past the first check, so it is the pane id that makes this run
  // fail with 1.
  RunResult inside = runProgram({"/usr/bin/script", "-qec", LUMVANE_BIN, "/dev/null"}, env);
  EXPECT_EQ(inside.status, 1);
  EXPECT_THAT(inside.out,
              HasSubstr("lumvane: you're already in a Lumvane terminal (lumvane ls, lumvane attach PANE)"));
}

}  // namespace
}  // namespace lumvane::cli
