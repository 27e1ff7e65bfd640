/*
 * Checks how a command's output is cut from screen text, then how blocks behave from start to end.
 * The screens are written by hand and the clock is a variable of the test, so ids, times and texts
 * can be compared exactly. The second test is one running story: its steps share a single Blocks
 * object, so the ids and running states expected later depend on the calls before them.
 */
#include "chat/blocks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "chat/js/js.h"

namespace lumvane::chat {

using js::u16len;

namespace {

TEST(ShellBlocks, OutputAfter) {
  // The closing prompt and the blank lines under it must not end up in the output of ls.
  std::string screen = "$ ls\na\nb\n$ \n\n  \n";
  struct Case {
    const char* name;
    std::string screen;
    std::string command;
    std::string want;
    bool cut;
  } cases[] = {
      {"output up to the next prompt", screen, "ls", "a\nb", false},
      {"a command not on the screen", screen, "make", "", false},
      {"an empty command", screen, "  \nx", "", false},
      {"carriage returns go", "$ ls\r\na\r\n$ ", "ls", "a", false},
      {"the last match counts", "$ ls\nold\n$ ls\nnew\n$ ", "ls", "new", false},
      {"a two-line command", "$ for x in 1\n> do echo $x; done\n1\n$ ", "for x in 1\ndo echo $x; done", "1", false},
      {"no prompt before the command keeps prompt-like lines", "ls\na\n$ \n", "ls", "a\n$ ", false},
      {"the command at the end", "$ sleep 5", "sleep 5", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [out, cut] = OutputAfter(c.screen, c.command);
    EXPECT_EQ(out, c.want);
    EXPECT_EQ(cut, c.cut);
  }

  // 500 lines against a limit of 400: the first 100 go and 101 to 500 stay, so the end of the
  // output is what survives.
  std::string many = "$ seq 500\n";
  for (int i = 1; i <= 500; i++) many += std::to_string(i) + "\n";
  many += "$ ";
  auto [out, cut] = OutputAfter(many, "seq 500");
  EXPECT_TRUE(cut);
  EXPECT_EQ(out.substr(0, 4), "101\n");
  EXPECT_EQ(out.substr(out.size() - 3), "500");

  // One long line: its last 32,768 units, never half a character.
  std::string wide = "$ cat\n";
  // Each of these characters is two UTF-16 units and four UTF-8 bytes: of 40,000 units the first
  // 7,232 go, leaving 16,384 whole characters.
  for (int i = 0; i < 20000; i++) wide += "\U0001F600";
  wide += "\n$ ";
  auto [tail, cut2] = OutputAfter(wide, "cat");
  EXPECT_TRUE(cut2);
  EXPECT_EQ(u16len(tail), kBlockUnits);
  EXPECT_EQ(tail.substr(0, 4), "\U0001F600");
  // The x shifts all pairs by one unit: 40,001 units lose 7,233, which is the x and 3,616
  // characters.
  std::string odd = "$ cat\nx";
  for (int i = 0; i < 20000; i++) odd += "\U0001F600";
  odd += "\n$ ";
  auto [tail2, cut3] = OutputAfter(odd, "cat");
  EXPECT_TRUE(cut3);
  EXPECT_EQ(u16len(tail2), kBlockUnits);
  EXPECT_EQ(tail2.find("\uFFFD"), std::string::npos);
}

TEST(ShellBlocks, StartEndRefresh) {
  // The clock reads this variable by reference, so assigning to it moves time for the blocks.
  int64_t now = 1000;
  Blocks b([&] { return now; });
  EXPECT_EQ(b.Start(1, "make").ID, "b1");
  EXPECT_EQ(b.Start(2, "ls").MarshalJSON(), R"({"id":"b2","command":"ls","startedAt":1000,"running":true,"output":""})");
  b.Start(1, "vim");
  now = 1500;
  ShellBlock e = b.End(1, "make", 0, "$ make\nok\n$ vim\n");
  EXPECT_EQ(e.MarshalJSON(), R"({"id":"b1","command":"make","startedAt":1000,"running":false,"exit":0,"ms":500,"output":"ok"})");
  // The other running block of the pane stopped, without an exit code.
  std::vector<ShellBlock> l = b.List(1);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_FALSE(l[1].Running);
  EXPECT_FALSE(l[1].Exit.has_value());

  // An end without a start is a block of its own, 0 ms long.
  e = b.End(2, "pwd", 3, "");
  EXPECT_EQ(e.ID, "b4");
  EXPECT_EQ(e.Ms, 0);
  EXPECT_EQ(e.Exit, 3);
  EXPECT_FALSE(b.List(2)[0].Running);

  b.Start(3, "tail -f log");
  // Still no output, as at the start, so there is no change to report.
  EXPECT_FALSE(b.Refresh(3, "$ tail -f log\n").has_value());
  auto r = b.Refresh(3, "$ tail -f log\nline 1\n");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->Output, "line 1");
  EXPECT_FALSE(b.Refresh(3, "$ tail -f log\nline 1\n").has_value());
  EXPECT_FALSE(b.Refresh(9, "x").has_value());

  // c0 to c100 are 101 blocks, one over the limit, so c0 is dropped.
  for (int i = 0; i < 101; i++) b.Start(5, "c" + std::to_string(i));
  l = b.List(5);
  ASSERT_EQ(l.size(), Blocks::kPerPane);
  EXPECT_EQ(l.front().Command, "c1");
  b.Forget(5);
  EXPECT_TRUE(b.List(5).empty());
}

}  // namespace
}  // namespace lumvane::chat
