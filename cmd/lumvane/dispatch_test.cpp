// The dispatcher, the usage text and the version, through the real program.
#include "cmd/lumvane/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include <dirent.h>

#include "testing/cli_test_util.h"
#include "cmd/lumvane/usage.h"
#include "testing/daemon_fixture.h"
#include "testing/recording_socket.h"

namespace lumvane::cli {
namespace {

using namespace lumvane::cli::testing;

// Runs lumvane on a data folder of its own, so that nothing reaches a real
// daemon.
RunResult lumvane(const std::vector<std::string>& args, const TempDir& home) {
  // The socket path lies in the fresh folder, where nothing listens. The caller owns the folder,
  // so it is still there when the test looks at the result.
  return runLumvane(args, {"LUMVANE_HOME=" + home.path(), "LUMVANE_SOCKET=" + home.path() + "/none.sock"});
}

// Counts every byte that doesn't continue a UTF-8 sequence (10xxxxxx): "CMD…" is six bytes but
// four code points.
size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

// The sets must be equal, so a command added to the table has to be added here as well, and one
// that is dropped shows up too.
TEST(Dispatch, EveryCommandWordIsInTheTable) {
  const std::set<std::string> words = {
      "a",        "attach",   "new",       "ls",      "list",      "tree",       "new-tab",       "split",
      "send",     "key",      "close",     "kill",    "focus",     "equalize",   "settle",        "unsettle",
      "snooze",   "unsnooze", "whoami",    "background", "foreground", "new-stream", "rename-stream", "read",
      "wait",     "show",     "secret",    "approvals", "approve",  "devices",    "device",        "status",
      "service",  "pair",     "install",   "hook",    "stop",      "serve",      "daemon",        "mcp",
      "schedule", "schedules", "history",  "help",    "-h",        "--help",     "version",       "-v",
      "--version"};
  std::set<std::string> table;
  for (const auto& c : commands()) {
    // A set alone would hide a duplicate, so each insertion must be new; a second row for a word
    // could never be reached by the lookup.
    EXPECT_TRUE(table.insert(std::string(c.word)).second) << c.word;
    EXPECT_NE(c.run, nullptr) << c.word;
  }
  EXPECT_EQ(table, words);
}

// Covers the empty word, other letter cases of real commands, and options that aren't in the
// table. The extra word "more" must not show up in the message.
TEST(Dispatch, UnknownWordsExit2) {
  TempDir home;
  for (std::string word : {"", "Help", "LS", "bogus", "--bogus", "-H", "Version"}) {
    SCOPED_TRACE(word);
    RunResult r = lumvane({word, "more"}, home);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // For the empty word this leaves two spaces in a row after "command".
    EXPECT_EQ(r.err, "lumvane: unknown command " + word + " (lumvane help)\n");
  }
}

// The names in a folder.
std::set<std::string> entries(const std::string& dir) {
  // A folder that can't be opened gives the empty set, the same as an empty one.
  std::set<std::string> names;
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d))
      if (std::string n = e->d_name; n != "." && n != "..") names.insert(n);
    closedir(d);
  }
  return names;
}

// Runs lumvane with a stand-in daemon on LUMVANE_SOCKET: what it printed,
// and what reached the stand-in or the data folder.
struct Contained {
  // All three are copies, so they outlive the folder and the socket, which end with runContained.
  RunResult run;
  int connections;
  std::set<std::string> home;  // what the data folder came to hold
};
Contained runContained(const std::vector<std::string>& args, const std::vector<std::string>& env = {}) {
  TempDir home;
  RecordingSocket sock;
  // The pane ID is emptied so that a pane the tests run in doesn't leak into the program. A case's
  // own settings are appended after these, as with LUMVANE_PANE_ID=4 below.
  std::vector<std::string> e = {"LUMVANE_HOME=" + home.path(), "LUMVANE_SOCKET=" + sock.path(), "LUMVANE_PANE_ID=",
                                "LUMVANE_HISTORY=/nonexistent/history"};
  e.insert(e.end(), env.begin(), env.end());
  RunResult r = runLumvane(args, e);
  // The connections and the folder are read only after the program has ended, and before the
  // locals holding them are destroyed.
  return {r, sock.connections(), entries(home.path())};
}

// -h and --help print the command's help and do nothing else: no request,
// no daemon started, stopped or run, nothing written.
TEST(Dispatch, EveryCommandTakesHelp) {
  // Both texts are needed, as commands such as split and hook have their lines only in the
  // unlisted one.
  std::set<std::string> shown;
  std::istringstream all(std::string(usageText()) + std::string(unlistedUsage()));
  for (std::string l; std::getline(all, l);) shown.insert(l);
  for (const Command& c : commands()) {
    const std::string word(c.word);
    // The second form puts a word before -h. For a command that takes no words, that "1" would be
    // refused if help weren't looked for first.
    std::vector<std::vector<std::string>> asks = {{word, "--help"}};
    // A hook's later words are its event's.
    if (c.words != Words::data) asks.push_back({word, "1", "-h"});
    for (const auto& args : asks) {
      SCOPED_TRACE(::testing::PrintToString(args));
      Contained got = runContained(args);
      EXPECT_EQ(got.run.status, 0) << got.run.err;
      EXPECT_EQ(got.run.err, "");
      EXPECT_EQ(got.connections, 0);
      EXPECT_EQ(got.home, std::set<std::string>{});
      // These texts come from the command's handler and aren't usage lines; the cases below
      // compare them with what `history help` and its like print.
      if (c.help == Help::own) continue;
      // Has to stop the test when empty, since back() is called on this text below.
      ASSERT_FALSE(got.run.out.empty());
      // Lines of the usage text, whole, and among them one for the command.
      std::istringstream out(got.run.out);
      // Lines are looked up whole, so one that is cut short or altered fails.
      for (std::string l; std::getline(out, l);) EXPECT_TRUE(shown.count(l)) << l;
      EXPECT_EQ(got.run.out.back(), '\n');
    }
  }
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const std::string usage(usageText());
  // The exact texts cover aliases, which show the main word's lines, help with several lines or
  // two synopses, and help asked for after other words. `--help stop` prints the whole text
  // because the first word is the command.
  const std::vector<Case> cases = {
      {{"stop", "--help"}, "  lumvane stop                     stop the daemon (every terminal ends)\n"},
      {{"serve", "-h"}, "  lumvane serve                    run the daemon in the foreground (systemd, etc.)\n"},
      {{"daemon", "-h"}, "  lumvane serve                    run the daemon in the foreground (systemd, etc.)\n"},
      {{"kill", "3", "--help"}, "  lumvane close PANE | --stream S  end a tab (or a whole stream)\n"},
      {{"list", "--help"}, "  lumvane ls                       streams, tabs and what runs in them\n"},
      {{"a", "--help"},
       "  lumvane attach PANE              attach to a tab's terminal\n"
       "  While attached, Ctrl-\\ then:     d detach, n/p next/previous tab, c new tab, l list,\n"
       "                                   Ctrl-\\ send Ctrl-\\ itself\n"},
      {{"unsnooze", "--help"},
       "  lumvane snooze [PANE] | --tab T | --stream S --for 30m|2h|1d\n"
       "                                   quiet until then, then flagged again; an approval, a\n"
       "                                   question or an error wakes it early (unsnooze: now)\n"},
      {{"secret", "NAME", "--why", "x", "-h", "--", "cmd"},
       "  lumvane secret NAME [--why TEXT] -- CMD…   ask for a secret on your phone (a private\n"
       "                                   card), then run CMD with it in $NAME; never in the terminal\n"
       "  lumvane secret NAME [--why TEXT] --out FILE   or into FILE (mode 600)\n"},
      {{"focus", "--help"}, "  lumvane focus --pane PANE | --tab T   the tab that lumvane goes back to\n"},
      {{"help", "--help"}, usage},
      {{"--help", "stop"}, usage},
      {{"history", "search", "x", "--help"}, runContained({"history", "help"}).run.out},
      {{"schedule", "add", "--help"}, runContained({"schedule", "help"}).run.out},
      {{"mcp", "--read-only", "-h"}, runContained({"mcp", "help"}).run.out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Contained got = runContained(c.args);
    EXPECT_EQ(got.run.status, 0);
    EXPECT_EQ(got.run.out, c.out);
    EXPECT_EQ(got.connections, 0);
  }
}

// After "--" the words are the program's; a hook's words are its event's.
TEST(Dispatch, HelpAfterTheProgramsWordsIsTheirs) {
  Contained made = runContained({"new", "-d", "--", "top", "--help"});
  EXPECT_EQ(made.run.status, 0) << made.run.err;
  EXPECT_EQ(made.run.out, "0\n");
  EXPECT_EQ(made.connections, 1);
  Contained asked = runContained({"secret", "NAME", "--", "cmd", "-h"}, {"LUMVANE_PANE_ID=4"});
  // The status isn't what matters most here: help would give 0 and no connection, so 1 and one
  // connection show that the request went out.
  EXPECT_EQ(asked.run.status, 1);
  EXPECT_EQ(asked.connections, 1);
  // As the second word, --help is event data. Taken as help it would print the usage line, so the
  // empty output tells the two apart.
  Contained hook = runContained({"hook", "claude", "--help"});
  EXPECT_EQ(hook.run.status, 0);
  EXPECT_EQ(hook.run.out, "");
  EXPECT_EQ(hook.run.err, "");
}

// A command that takes no words refuses one before it does anything.
TEST(Dispatch, NoWordsMeansNone) {
  // In each case the last word is the one refused. Most are stopped by the dispatcher through
  // Words::none; pair takes any words in the table, so its two cases test the refusal in its own
  // handler.
  const std::vector<std::vector<std::string>> cases = {
      {"stop", "now"}, {"serve", "--foreground"}, {"daemon", "x"}, {"ls", "-a"},   {"list", "all"},
      {"status", "x"}, {"approvals", "--all"},    {"service", "x"}, {"pair", "--qr"}, {"pair", "--json", "x"},
      {"version", "x"},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(::testing::PrintToString(args));
    Contained got = runContained(args);
    // A new case must keep the refused word last, as the expected message is built from it.
    const std::string& bad = args.back();
    const Command* c = findCommand(args[0]);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(got.run.status, 2);
    EXPECT_EQ(got.run.out, "");
    // The help part comes from helpOf, so a reworded usage text doesn't break this test; the
    // choice between "option" and "word" follows the leading dash.
    EXPECT_EQ(got.run.err, "lumvane " + args[0] + ": " + (bad[0] == '-' ? "unknown option " : "unknown word ") + bad +
                               "\n" + helpOf(*c));
    EXPECT_EQ(got.connections, 0);
    EXPECT_EQ(got.home, std::set<std::string>{});
  }
}

// The word "extra" shows that these commands ignore what follows them.
TEST(Usage, HelpWordsPrintTheTextExactly) {
  TempDir home;
  for (std::string word : {"help", "-h", "--help"}) {
    SCOPED_TRACE(word);
    RunResult r = lumvane({word, "extra"}, home);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, usageText());
    EXPECT_EQ(r.err, "");
  }
}

// Checks the form of the usage text line by line, and gathers the command words it names to hold
// them against the table.
TEST(Usage, Layout) {
  std::string text(usageText());
  ASSERT_TRUE(text.starts_with("lumvane: Lumvane for servers."));
  ASSERT_TRUE(text.ends_with("(default: the host name).\n"));
  ASSERT_FALSE(text.ends_with("\n\n"));
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  // The text opens with three lines and a blank one, and closes with a settings paragraph of two
  // lines after another blank one.
  ASSERT_EQ(lines[3], "");
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("Settings (environment, read by the daemon):"));
  EXPECT_EQ(lines[lines.size() - 3], "");

  // Descriptions start after 35 columns, at index 35, which is column 36 counted from 1.
  const std::string indent(35, ' ');
  std::set<std::string> named, unlisted;
  // The commands the text leaves out have their lines in its form.
  std::istringstream more{std::string(unlistedUsage())};
  // Lines below this index come from the usage text, the rest from the unlisted one; the loop uses
  // it to sort the command words.
  const size_t listed = lines.size();
  for (std::string l; std::getline(more, l);) lines.push_back(l);
  for (size_t i = 0; i < lines.size(); i++) {
    const std::string& l = lines[i];
    SCOPED_TRACE(l);
    // Holds for an empty line too: npos + 1 wraps round to 0, which is its size.
    EXPECT_EQ(l.find_last_not_of(' ') + 1, l.size()) << "trailing space";
    EXPECT_EQ(l.find('\t'), std::string::npos);
    if (l.starts_with(indent)) {
      EXPECT_NE(l[35], ' ') << "continuation must start at column 36";
      continue;
    }
    if (i >= listed) EXPECT_TRUE(l.starts_with("  lumvane "));
    // Lines without an indent are prose or blank and have no synopsis.
    if (!l.starts_with("  ")) continue;
    ASSERT_NE(l[2], ' ');
    // The synopsis ends at the first double space; the description, if
    // any, starts at column 36 or three spaces after a long synopsis.
    size_t gap = l.find("  ", 2);
    // The search starts at 2 to pass over the indent. In "  lumvane stop", followed by a run of
    // spaces, the gap is at 14 and the synopsis is the 12 characters from index 2.
    std::string synopsis = l.substr(2, gap == std::string::npos ? std::string::npos : gap - 2);
    if (gap != std::string::npos) {
      size_t desc = l.find_first_not_of(' ', gap);
      size_t spaces = desc - gap;
      // Measured in code points, since an ellipsis takes three bytes but one column.
      size_t column = codePoints(l.substr(0, desc));
      // The longest synopsis that still fits has 31 characters: with the indent of 2 it ends at
      // 33, leaving two spaces before 35. "lumvane close PANE | --stream S" is just that long;
      // "lumvane focus --pane PANE | --tab T" has 35 and gets three spaces instead.
      if (codePoints(synopsis) + 2 <= 33) {
        EXPECT_EQ(column, 35u);
      } else {
        EXPECT_EQ(spaces, 3u);
      }
    }
    // The space matters: the line for the bare `lumvane` has no command word and is passed over.
    if (synopsis.starts_with("lumvane ")) {
      // The word starts after the 8 characters of "lumvane ". When no space follows it, the count
      // stays huge and substr takes the rest, so "lumvane stop" gives "stop".
      std::string word = synopsis.substr(8, synopsis.find(' ', 8) - 8);
      (i < listed ? named : unlisted).insert(word);
    }
  }
  // An exact set, so a line added to the unlisted usage has to be entered here.
  EXPECT_EQ(unlisted, std::set<std::string>({"focus", "equalize", "split", "hook", "help", "version"}));
  // Every command named in the text is a command of the table.
  for (const auto& w : named) EXPECT_NE(findCommand(w), nullptr) << w;
  // Only a lower bound: the text may name further commands, as long as the table has them.
  for (std::string w : {"new", "ls", "attach", "close", "tree", "send", "key", "read", "wait", "pair", "devices",
                        "status", "approvals", "approve", "schedule", "mcp", "install", "serve", "stop", "service",
                        "history", "secret", "show", "whoami", "settle", "snooze", "background", "foreground"})
    EXPECT_TRUE(named.count(w)) << w;
  // These work but are not shown.
  for (std::string w : {"focus", "equalize", "split", "kill", "list", "a", "device"})
    EXPECT_FALSE(named.count(w)) << w;
  // The leading line feed ties the match to the start of a line.
  EXPECT_THAT(text, ::testing::HasSubstr("\n  lumvane                          back to the tab you were in"));
  EXPECT_THAT(text, ::testing::HasSubstr("While attached, Ctrl-\\ then:"));
}

TEST(Version, PrintsTheBuildID) {
  // regex_match takes the whole string, so the ID must be exactly seven lowercase hex digits, with
  // no suffix.
  ASSERT_TRUE(std::regex_match(std::string(buildID()), std::regex("[0-9a-f]{7}")));
  TempDir home;
  for (std::string word : {"version", "-v", "--version"}) {
    SCOPED_TRACE(word);
    RunResult r = lumvane({word}, home);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "lumvane " + std::string(buildID()) + "\n");
    EXPECT_EQ(r.err, "");
  }
}

}  // namespace
}  // namespace lumvane::cli
