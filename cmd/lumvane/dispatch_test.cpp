// The dispatcher, the usage text and the version, through the real program.
#include "cmd/lumvane/dispatch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <sstream>

#include "testing/cli_test_util.h"
#include "cmd/lumvane/usage.h"
#include "testing/daemon_fixture.h"

namespace lumvane::cli {
namespace {

using namespace lumvane::cli::testing;

// Runs lumvane on a data folder of its own, so that nothing reaches a real
// daemon.
RunResult lumvane(const std::vector<std::string>& args, const TempDir& home) {
  return runLumvane(args, {"LUMVANE_HOME=" + home.path(), "LUMVANE_SOCKET=" + home.path() + "/none.sock"});
}

size_t codePoints(const std::string& s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) n++;
  return n;
}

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
    EXPECT_TRUE(table.insert(std::string(c.word)).second) << c.word;
    EXPECT_NE(c.run, nullptr) << c.word;
  }
  EXPECT_EQ(table, words);
}

TEST(Dispatch, UnknownWordsExit2) {
  TempDir home;
  for (std::string word : {"", "Help", "LS", "bogus", "--bogus", "-H", "Version"}) {
    SCOPED_TRACE(word);
    RunResult r = lumvane({word, "more"}, home);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lumvane: unknown command " + word + " (lumvane help)\n");
  }
}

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

TEST(Usage, Layout) {
  std::string text(usageText());
  ASSERT_TRUE(text.starts_with("lumvane: Lumvane for servers."));
  ASSERT_TRUE(text.ends_with("(default: the host name).\n"));
  ASSERT_FALSE(text.ends_with("\n\n"));
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) lines.push_back(l);
  ASSERT_EQ(lines[3], "");
  EXPECT_TRUE(lines[lines.size() - 2].starts_with("Settings (environment, read by the daemon):"));
  EXPECT_EQ(lines[lines.size() - 3], "");

  const std::string indent(35, ' ');
  std::set<std::string> named;
  for (const auto& l : lines) {
    SCOPED_TRACE(l);
    EXPECT_EQ(l.find_last_not_of(' ') + 1, l.size()) << "trailing space";
    EXPECT_EQ(l.find('\t'), std::string::npos);
    if (l.starts_with(indent)) {
      EXPECT_NE(l[35], ' ') << "continuation must start at column 36";
      continue;
    }
    if (!l.starts_with("  ")) continue;
    ASSERT_NE(l[2], ' ');
    // The synopsis ends at the first double space; the description, if
    // any, starts at column 36 or three spaces after a long synopsis.
    size_t gap = l.find("  ", 2);
    std::string synopsis = l.substr(2, gap == std::string::npos ? std::string::npos : gap - 2);
    if (gap != std::string::npos) {
      size_t desc = l.find_first_not_of(' ', gap);
      size_t spaces = desc - gap;
      size_t column = codePoints(l.substr(0, desc));
      if (codePoints(synopsis) + 2 <= 33) {
        EXPECT_EQ(column, 35u);
      } else {
        EXPECT_EQ(spaces, 3u);
      }
    }
    if (synopsis.starts_with("lumvane ")) {
      std::string word = synopsis.substr(8, synopsis.find(' ', 8) - 8);
      named.insert(word);
    }
  }
  // Every command named in the text is a command of the table.
  for (const auto& w : named) EXPECT_NE(findCommand(w), nullptr) << w;
  for (std::string w : {"new", "ls", "attach", "close", "tree", "send", "key", "read", "wait", "pair", "devices",
                        "status", "approvals", "approve", "schedule", "mcp", "install", "serve", "stop", "service",
                        "history", "secret", "show", "whoami", "settle", "snooze", "background", "foreground"})
    EXPECT_TRUE(named.count(w)) << w;
  // These work but are not shown.
  for (std::string w : {"focus", "equalize", "split", "kill", "list", "a", "device"})
    EXPECT_FALSE(named.count(w)) << w;
  EXPECT_THAT(text, ::testing::HasSubstr("\n  lumvane                          back to the tab you were in"));
  EXPECT_THAT(text, ::testing::HasSubstr("While attached, Ctrl-\\ then:"));
}

TEST(Version, PrintsTheBuildID) {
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
