// Command blocks cut from the screens of real shells: bash and zsh run on
// a real pseudo-terminal, a command is typed, and its block is ended from
// the screen as the shell integration's CommandEnd would end it.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "chat/blocks.h"
#include "term/term.h"

namespace lumvane::chat {
namespace {

using term::Start;
using term::TermPtr;

// Waits until the screen shows text (at most 20 s on a loaded machine).
bool waitFor(const TermPtr& t, const std::function<bool(const std::string&)>& ok) {
  for (int i = 0; i < 2000; i++) {
    if (ok(t->Text())) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

int count(const std::string& s, const std::string& part) {
  int n = 0;
  for (size_t p = 0; (p = s.find(part, p)) != std::string::npos; p += part.size()) n++;
  return n;
}

TEST(ShellBlocks, RealShells) {
  struct Shell {
    const char* name;
    std::vector<std::string> argv;
    std::string prompt;  // as it shows on the screen
  } shells[] = {
      {"bash", {"bash", "--norc", "--noprofile", "-i"}, "lv$"},
      {"zsh", {"zsh", "-f", "-i"}, "lv%"},
  };
  for (const Shell& s : shells) {
    SCOPED_TRACE(s.name);
    std::vector<std::string> env = {"PATH=/usr/bin:/bin", "TERM=xterm-256color", "HOME=/tmp", "PS1=lv$ ",
                                    "PROMPT=lv%% "};
    auto started = Start(s.argv, "/tmp", env, 80, 24);
    ASSERT_TRUE(started.ok());
    TermPtr t = started.value();
    ASSERT_TRUE(waitFor(t, [&](const std::string& x) { return x.find(s.prompt) != std::string::npos; })) << t->Text();

    Blocks blocks;
    const std::string command = "printf 'one\\ntwo\\n'; (exit 3)";
    blocks.Start(7, command);
    ASSERT_TRUE(t->Write(command + "\r").ok());
    ASSERT_TRUE(waitFor(t, [&](const std::string& x) { return count(x, s.prompt) >= 2 && x.find("two") != std::string::npos; }))
        << t->Text();
    ShellBlock b = blocks.End(7, command, 3, t->Text());
    EXPECT_FALSE(b.Running);
    EXPECT_EQ(b.Exit, 3);
    EXPECT_EQ(b.Output, "one\ntwo");
    EXPECT_FALSE(b.Truncated);

    // The 101st block drops the oldest.
    for (int i = 0; i < 100; i++) blocks.End(7, "printf x" + std::to_string(i), 0, t->Text());
    std::vector<ShellBlock> list = blocks.List(7);
    ASSERT_EQ(list.size(), Blocks::kPerPane);
    EXPECT_EQ(list.front().Command, "printf x0");
    t->Kill();
  }
}

}  // namespace
}  // namespace lumvane::chat
