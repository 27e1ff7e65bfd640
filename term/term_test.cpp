// Terminals on real pseudo-terminals running real shells.
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/process.h"
#include "term/pty.h"
#include "term/term.h"

using namespace lumvane::term;
using lumvane::lookPath;
using namespace std::chrono_literals;

namespace {

std::vector<std::string> testEnv() {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "TERM=xterm-256color", "LC_ALL=C.UTF-8"};
}

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit = 30s) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return pred();
}

bool textHas(const TermPtr& t, const std::string& s) {
  return waitFor([&] { return t->Text().find(s) != std::string::npos; });
}

size_t count(const std::string& hay, const std::string& needle) {
  size_t n = 0;
  for (size_t p = hay.find(needle); p != std::string::npos; p = hay.find(needle, p + 1)) n++;
  return n;
}

TermPtr start(std::vector<std::string> argv, int cols = 80, int rows = 24, const std::string& dir = "",
              std::vector<std::string> env = testEnv()) {
  auto t = Start(argv, dir, env, cols, rows);
  EXPECT_TRUE(t.ok()) << (t.ok() ? "" : t.error());
  return t.ok() ? *t : nullptr;
}

TermPtr sh(const std::string& script, int cols = 80, int rows = 24) {
  return start({"/bin/sh", "-c", script}, cols, rows);
}

// Ends a terminal still running at the end of a test. A shell hung up
// while it runs a job exits once it is scheduled, which on a loaded machine
// can take a while.
void finish(const TermPtr& t) {
  if (!t) return;
  t->Kill();
  EXPECT_TRUE(t->Exited().waitFor(30s));
}

class Collector : public Viewer {
 public:
  void Output(std::string_view bytes) override {
    std::lock_guard lk(mu_);
    got_ += bytes;
  }
  std::string got() {
    std::lock_guard lk(mu_);
    return got_;
  }

 private:
  std::mutex mu_;
  std::string got_;
};

TEST(TermStart, ZeroSizeGives100By32) {
  TermPtr t = sh("stty size; sleep 10", 0, 0);
  ASSERT_TRUE(t);
  EXPECT_EQ(t->Size(), std::make_pair(100, 32));
  EXPECT_TRUE(textHas(t, "32 100"));
  finish(t);
}

TEST(TermStart, EnvironmentFolderAndPathLookup) {
  char dir[] = "/tmp/lvtermXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  auto env = testEnv();
  env.push_back("FOO=first");
  env.push_back("FOO=second");
  TermPtr t = start({"sh", "-c", "echo \"[$FOO]\"; env | grep -c '^FOO='; pwd"}, 80, 24, dir, env);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Exited().waitFor(10s));
  EXPECT_EQ(t->ExitCode(), 0);
  std::string text = t->Text();
  EXPECT_NE(text.find("[second]\n1\n" + std::string(dir) + "\n"), std::string::npos) << text;
  rmdir(dir);
}

TEST(TermStart, Failures) {
  struct FailCase {
    std::vector<std::string> argv;
    std::string dir, want;
  };
  const FailCase cases[] = {
      {{}, "", "no program"},
      {{"lumvane-no-such-program"}, "", "executable file not found in $PATH"},
      {{"/nonexistent/prog"}, "", "fork/exec /nonexistent/prog"},
      {{"/etc/passwd"}, "", "fork/exec /etc/passwd"},
      {{"/bin/sh", "-c", "true"}, "/nonexistent-folder", "chdir /nonexistent-folder"},
  };
  for (const auto& c : cases) {
    auto t = Start(c.argv, c.dir, testEnv(), 10, 10);
    ASSERT_FALSE(t.ok()) << c.want;
    EXPECT_NE(t.error().find(c.want), std::string::npos) << t.error();
  }
}

TEST(TermStart, ChildGetsCleanSignalsAndOnlyItsTerminal) {
  // Whatever this process ignores or blocks must not reach the child.
  struct sigaction ign = {}, oldUsr1;
  ign.sa_handler = SIG_IGN;
  sigaction(SIGUSR1, &ign, &oldUsr1);
  sigset_t usr2, oldMask;
  sigemptyset(&usr2);
  sigaddset(&usr2, SIGUSR2);
  pthread_sigmask(SIG_BLOCK, &usr2, &oldMask);
  TermPtr t = start({"grep", "-E", "^Sig(Blk|Ign)", "/proc/self/status"}, 80, 24);
  sigaction(SIGUSR1, &oldUsr1, nullptr);
  pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Exited().waitFor(10s));
  EXPECT_NE(t->Text().find("SigBlk: 0000000000000000\nSigIgn: 0000000000000000\n"), std::string::npos)
      << t->Text();

  // Standard input, output and error are the terminal; no other descriptor
  // of ours (the master side above all) leaks in. The child is a session
  // leader with the terminal as its controlling one.
  TermPtr u = sh("for f in /proc/$$/fd/*; do readlink $f; done; echo end; ps -o sid=,tty= -p $$");
  ASSERT_TRUE(u);
  ASSERT_TRUE(u->Exited().waitFor(10s));
  std::string text = u->Text();
  EXPECT_EQ(text.find("ptmx"), std::string::npos) << text;
  EXPECT_EQ(count(text, "/dev/pts/"), 3u) << text;
  EXPECT_NE(text.find(std::to_string(u->Pid()) + " pts/"), std::string::npos) << text;
}

TEST(TermExit, Codes) {
  struct ExitCase {
    std::string script;
    bool kill;
    int want;
  };
  const ExitCase cases[] = {
      {"exit 0", false, 0},
      {"exit 3", false, 3},
      {"exit 255", false, 255},
      {"kill -TERM $$", false, -1},
      {"sleep 30", true, -1},
  };
  for (const auto& c : cases) {
    TermPtr t = sh(c.script);
    ASSERT_TRUE(t);
    if (c.kill) {
      EXPECT_EQ(t->ExitCode(), 0);  // not ended yet
      t->Kill();
    }
    ASSERT_TRUE(t->Exited().waitFor(10s)) << c.script;
    EXPECT_EQ(t->ExitCode(), c.want) << c.script;
    // An ended terminal: no signal for a pid that may be reused, writes fail.
    t->Kill();
    EXPECT_FALSE(t->Write("x").ok());
    EXPECT_EQ(t->Foreground(), 0);
  }
}

// A terminal ends with its program, once what the program wrote is read,
// however long a process it left behind keeps the terminal open.
TEST(TermExit, EndsWithItsProgramNotWithWhatItLeftBehind) {
  TermPtr t = sh("sleep 30 & p=$!; seq 1 500; echo \"last words $p\"; exit 4");
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Exited().waitFor(10s));
  EXPECT_EQ(t->ExitCode(), 4);
  std::string text = t->Text();
  size_t at = text.find("last words ");
  ASSERT_NE(at, std::string::npos) << text;
  EXPECT_NE(text.find("500\n"), std::string::npos) << text;
  pid_t left = std::atoi(text.c_str() + at + 11);
  ASSERT_GT(left, 1);
  EXPECT_EQ(::kill(left, 0), 0) << "the sleep outlives its terminal";
  ::kill(left, SIGKILL);
}

TEST(TermExit, EveryWaiterIsReleased) {
  TermPtr t = sh("read x");
  ASSERT_TRUE(t);
  std::atomic<int> released{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < 4; i++) {
    waiters.emplace_back([&] {
      t->Exited().wait();
      released++;
    });
  }
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(released.load(), 0);
  (void)t->Write("\n");
  for (auto& w : waiters) w.join();
  EXPECT_EQ(released.load(), 4);
  EXPECT_EQ(t->ExitCode(), 0);
}

TEST(TermExit, DroppedTerminalStillRunsToTheEnd) {
  char dir[] = "/tmp/lvtermXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string mark = std::string(dir) + "/done";
  {
    TermPtr t = sh("sleep 0.2; echo x > " + mark);
    ASSERT_TRUE(t);
  }
  EXPECT_TRUE(waitFor([&] { return access(mark.c_str(), F_OK) == 0; }));
  unlink(mark.c_str());
  rmdir(dir);
}

TEST(TermScreen, RepaintAndTextOfARealTerminal) {
  TermPtr t = start({"printf", "A"}, 2, 2);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Exited().waitFor(10s));
  EXPECT_EQ(t->Render(), "\x1b[0m\x1b[H\x1b[2J\x1b[1;1H\x1b[0;39;49mA\x1b[2;1H\x1b[0m\x1b[1;2H\x1b[?25h");
  EXPECT_EQ(t->Text(), "A\n");

  TermPtr blank = start({"sleep", "10"}, 10, 40);
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->Text(), std::string(39, '\n'));
  finish(blank);
}

TEST(TermScreen, RepaintBringsBackTheProgramsModes) {
  TermPtr t = sh("printf '\\033[?1049h\\033[?1h\\033=\\033[?2004h\\033[?1000;1006h\\033[?1004hup'; read x");
  ASSERT_TRUE(t);
  ASSERT_TRUE(textHas(t, "up"));
  const std::string modes = "\x1b[?1h\x1b=\x1b[?1000h\x1b[?1006h\x1b[?1004h\x1b[?2004h";
  std::string r = t->Render();
  EXPECT_EQ(r.rfind("\x1b[0m\x1b[H\x1b[2J\x1b[?1049h\x1b[0m\x1b[H\x1b[2J", 0), 0u) << r;
  EXPECT_TRUE(r.ends_with("\x1b[?25h" + modes)) << r;
  EXPECT_EQ(t->AttachWithRender(nullptr), r);
  finish(t);
}

TEST(TermScreen, ScrollsThroughManyLines) {
  TermPtr t = start({"seq", "1", "2000"}, 20, 5);
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Exited().waitFor(10s));
  EXPECT_EQ(t->Text(), "1997\n1998\n1999\n2000\n");
}

TEST(TermScreen, CharacterSplitAcrossReads) {
  TermPtr t = sh("printf '\\344'; sleep 0.3; printf '\\270\\255|\\033]2;spl'; sleep 0.3; printf 'it\\007'");
  ASSERT_TRUE(t);
  ASSERT_TRUE(t->Exited().waitFor(10s));
  EXPECT_EQ(t->Text().substr(0, 4), "\xe4\xb8\xad|");
  EXPECT_EQ(t->Title(), "split");
}

TEST(TermTitle, OnTitleSeesEachChange) {
  TermPtr t = sh("read x; printf '\\033]2;first\\007'; read y; printf '\\033]0;second\\007'; read z");
  ASSERT_TRUE(t);
  std::mutex mu;
  std::vector<std::string> seen;
  t->OnTitle([&](const std::string& title) {
    std::lock_guard lk(mu);
    seen.push_back(title);
  });
  EXPECT_EQ(t->Title(), "");
  auto seenCount = [&] {
    std::lock_guard lk(mu);
    return seen.size();
  };
  (void)t->Write("\n");
  ASSERT_TRUE(waitFor([&] { return seenCount() == 1; }));
  EXPECT_EQ(t->Title(), "first");
  (void)t->Write("\n");
  ASSERT_TRUE(waitFor([&] { return seenCount() == 2; }));
  EXPECT_EQ(t->Title(), "second");
  (void)t->Write("\n");
  ASSERT_TRUE(t->Exited().waitFor(10s));
  std::lock_guard lk(mu);
  EXPECT_EQ(seen, (std::vector<std::string>{"first", "second"}));
}

TEST(TermPaste, BracketedWhenTheProgramAsks) {
  struct PasteCase {
    const char* name;
    std::string announce;  // what the program prints before it reads
    std::string paste;
    std::string wantHex;
  };
  const PasteCase cases[] = {
      {"marker split across two reads", "printf '\\033[?20'; sleep 0.3; printf '04h'", "hi\x1b[201~x",
       "1b5b3230307e6869781b5b3230317e"},
      {"never asked", "true", "ab\x1b[201~", "61621b5b3230317e"},
      {"on then off", "printf '\\033[?2004h\\033[?2004l'", "ab", "6162"},
  };
  for (const auto& c : cases) {
    size_t n = c.wantHex.size() / 2;
    TermPtr t = sh("stty raw -echo; " + c.announce + "; printf READY; head -c " + std::to_string(n) +
                   " | od -An -tx1 | tr -d ' \\n'; printf ' DONE'");
    ASSERT_TRUE(t);
    ASSERT_TRUE(textHas(t, "READY")) << c.name;
    (void)t->Paste(c.paste);
    ASSERT_TRUE(t->Exited().waitFor(10s)) << c.name;
    EXPECT_NE(t->Text().find("READY" + c.wantHex + " DONE"), std::string::npos)
        << c.name << ": " << t->Text();
  }
}

// A write its program does not take within the stall ends with an error of
// the kind callers act on (the rest dropped); a terminal that is gone gives
// an error of no such kind.
TEST(TermWrite, AStalledWriteIsNotReading) {
  TermPtr t = sh("stty raw -echo; printf READY; exec sleep 60");
  ASSERT_TRUE(t);
  ASSERT_TRUE(textHas(t, "READY"));
  auto stuck = t->Write(std::string(1 << 20, 'x'), 50ms);
  ASSERT_FALSE(stuck);
  EXPECT_TRUE(stuck.is(kNotReading)) << stuck.error();
  EXPECT_EQ(stuck.error().rfind("the program isn't reading its input (", 0), 0u) << stuck.error();
  lumvane::Status pasted = t->Paste(std::string(1 << 20, 'y'), 50ms);
  EXPECT_TRUE(pasted.is(kNotReading)) << pasted.error();
  t->Kill(true);
  ASSERT_TRUE(t->Exited().waitFor(10s));
  t->Close();
  auto gone = t->Write("x");
  ASSERT_FALSE(gone);
  EXPECT_FALSE(gone.is(kNotReading)) << gone.error();
}

TEST(TermResize, SameSizeSendsNoWindowChange) {
  // The shell reports window changes from a trap, which it runs once the
  // line it is reading has come: a mark it answers is the point by which
  // every change sent before the mark has been reported.
  TermPtr t = start({"bash", "--norc", "--noprofile", "-c",
                     "stty -echo; trap 'echo \"W $(stty size)\"' WINCH; echo ready; "
                     "while :; do read -r l; echo \"got $l\"; done"});
  ASSERT_TRUE(t);
  ASSERT_TRUE(textHas(t, "ready"));
  int marks = 0;
  auto mark = [&] {
    std::string m = "m" + std::to_string(++marks);
    t->Write(m + "\n");
    return textHas(t, "got " + m);
  };
  auto reports = [&] { return count(t->Text(), "W "); };

  t->Resize(80, 24);
  t->Resize(0, 10);
  t->Resize(10, -1);
  EXPECT_EQ(t->Size(), std::make_pair(80, 24));
  ASSERT_TRUE(mark());
  ASSERT_TRUE(mark());
  EXPECT_EQ(reports(), 0u) << t->Text();

  t->Resize(70, 20);
  EXPECT_EQ(t->Size(), std::make_pair(70, 20));
  ASSERT_TRUE(mark());
  ASSERT_TRUE(textHas(t, "W 20 70"));
  ASSERT_TRUE(mark());
  EXPECT_EQ(reports(), 1u) << t->Text();

  // A size no display has is cut down rather than allocated.
  t->Resize(1 << 20, 20);
  EXPECT_EQ(t->Size(), std::make_pair(2048, 20));
  ASSERT_TRUE(mark());
  ASSERT_TRUE(textHas(t, "W 20 2048"));
  t->Resize(70, 20);
  ASSERT_TRUE(mark());
  ASSERT_TRUE(waitFor([&] { return reports() == 3; })) << t->Text();

  // Redraw bounces the window by a row and leaves the emulator alone.
  t->Redraw();
  EXPECT_EQ(t->Size(), std::make_pair(70, 20));
  ASSERT_TRUE(mark());
  EXPECT_TRUE(waitFor([&] {
    std::string text = t->Text();
    return reports() >= 4 && text.rfind("W 20 70") > text.find("W 20 2048");
  })) << t->Text();
  finish(t);
}

TEST(TermResize, ResizeDuringRedrawIsKept) {
  TermPtr t = start({"bash", "--norc", "--noprofile", "-c",
                     "trap 'echo \"W $(stty size)\"' WINCH; echo ready; while :; do sleep 0.05; done"});
  ASSERT_TRUE(t);
  ASSERT_TRUE(textHas(t, "ready"));
  // A client's size arriving while the redraw nudge waits must survive the
  // nudge's restore: the program ends up at 90x30, as the emulator is.
  std::thread nudge([&] { t->Redraw(); });
  std::this_thread::sleep_for(10ms);
  t->Resize(90, 30);
  nudge.join();
  EXPECT_EQ(t->Size(), std::make_pair(90, 30));
  ASSERT_TRUE(waitFor([&] {
    std::string text = t->Text();
    size_t last = text.rfind("W ");
    return last != std::string::npos && text.compare(last, 7, "W 30 90") == 0;
  })) << t->Text();
  std::this_thread::sleep_for(200ms);
  std::string text = t->Text();
  EXPECT_EQ(text.compare(text.rfind("W "), 7, "W 30 90"), 0) << text;
  finish(t);
}

TEST(TermViewers, RepliesStopWhileAttached) {
  const std::string script =
      "stty raw -echo; for round in 1 2; do"
      "  read -r -n 1 go;"
      "  printf '\\033[6n';"
      "  if read -r -t 1 -d R reply; then printf \"$round:reply \"; else printf \"$round:none \"; fi;"
      "done; sleep 10";
  TermPtr t = start({"bash", "--norc", "--noprofile", "-c", script});
  ASSERT_TRUE(t);
  auto v = std::make_shared<Collector>();
  t->Attach(v);
  t->Attach(v);
  EXPECT_EQ(t->Viewers(), 1);
  (void)t->Write("g");
  ASSERT_TRUE(textHas(t, "1:none"));
  EXPECT_NE(v->got().find("1:none"), std::string::npos);
  t->Detach(v);
  EXPECT_EQ(t->Viewers(), 0);
  (void)t->Write("g");
  EXPECT_TRUE(textHas(t, "2:reply")) << t->Text();
  EXPECT_EQ(v->got().find("2:reply"), std::string::npos);
  finish(t);
}

TEST(TermViewers, AttachWithRenderSplitsOutputExactly) {
  TermPtr t = sh("echo one; read x; echo two; read y");
  ASSERT_TRUE(t);
  ASSERT_TRUE(textHas(t, "one"));
  auto a = std::make_shared<Collector>(), b = std::make_shared<Collector>();
  std::string repaint = t->AttachWithRender(a);
  EXPECT_NE(repaint.find("one"), std::string::npos);
  EXPECT_EQ(repaint.find("two"), std::string::npos);
  t->Attach(b);
  EXPECT_EQ(t->Viewers(), 2);
  (void)t->Write("\n");
  ASSERT_TRUE(waitFor([&] { return a->got().find("two") != std::string::npos; }));
  EXPECT_EQ(a->got().find("one"), std::string::npos);
  // Each viewer has its own copy of the same bytes.
  EXPECT_TRUE(waitFor([&] { return b->got() == a->got(); }));
  t->Detach(a);
  t->Detach(b);
  (void)t->Write("\n");
  ASSERT_TRUE(t->Exited().waitFor(10s));
}

// Whether process pid is running, or waiting, rather than ended.
bool running(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  return close != std::string::npos && close + 2 < all.size() && all[close + 2] != 'Z' && all[close + 2] != 'X';
}

// What seq 1 n prints.
std::string seqOutput(int n) {
  std::string s;
  for (int i = 1; i <= n; i++) s += std::to_string(i) + "\n";
  return s;
}

// Colour-heavy output, costlier to take in than to read: a flood that is
// taken in beside the reader. n lines of ten numbers in changing colours.
std::string colourLines(int n) {
  std::string s;
  for (int i = 0; i < n; i++) {
    for (int j = 0; j < 10; j++) s += "\033[3" + std::to_string(j % 8) + "m" + std::to_string(i * 10 + j) + " ";
    s += "\033[0m\n";
  }
  return s;
}

// What a pseudo-terminal makes of text a program prints: \n becomes \r\n.
std::string asPrinted(const std::string& text) {
  std::string s;
  for (char c : text) {
    if (c == '\n') s += '\r';
    s += c;
  }
  return s;
}

// A flood, a pause long enough for its taker to end, output small enough
// for the reader to take in itself, then a second flood: every byte reaches
// the viewer once and in order, the screen ends as the output does, and the
// end is seen only after the last byte has been taken in.
TEST(TermFlood, EveryByteInOrderThenTheEnd) {
  char dir[] = "/tmp/lvtermXXXXXX";
  ASSERT_TRUE(mkdtemp(dir));
  std::string file = std::string(dir) + "/out", text = colourLines(20000);
  {
    std::ofstream(file, std::ios::binary) << text;
  }
  TermPtr t = sh("read x; cat " + file + "; sleep 0.3; echo pause; read y; cat " + file + "; printf end", 40, 5);
  ASSERT_TRUE(t);
  auto v = std::make_shared<Collector>();
  t->Attach(v);
  (void)t->Write("\n");
  ASSERT_TRUE(textHas(t, "pause"));
  std::this_thread::sleep_for(200ms);
  (void)t->Write("\n");
  ASSERT_TRUE(t->Exited().waitFor(30s));
  // Each typed line feed is echoed before the part it starts.
  std::string once = asPrinted(text);
  std::string want = "\r\n" + once + "pause\r\n\r\n" + once + "end";
  std::string got = v->got();
  EXPECT_EQ(got.size(), want.size());
  EXPECT_TRUE(got == want);
  std::string screen = t->Text();
  EXPECT_EQ(screen.substr(screen.size() - 3), "end");
  EXPECT_NE(screen.find("199999"), std::string::npos) << screen;
  EXPECT_EQ(t->ExitCode(), 0);
  unlink(file.c_str());
  rmdir(dir);
}

// A viewer that stops taking output in the middle of a flood holds the
// program up: the output waiting for it stays bounded, and all of it
// follows once the viewer takes it again. Until it stops, the viewer is
// slow enough for the flood to be taken in beside the reader.
TEST(TermFlood, StalledViewerHoldsTheProgram) {
  class Stalled : public Viewer {
   public:
    void Output(std::string_view bytes) override {
      if (got < untilStall)
        std::this_thread::sleep_for(50us);
      else
        released.wait();
      got += bytes.size();
    }
    const size_t untilStall = 1 << 20;
    lumvane::Event released;
    std::atomic<size_t> got{0};
  };
  TermPtr t = sh("read x; seq 1 1000000", 40, 5);
  ASSERT_TRUE(t);
  auto v = std::make_shared<Stalled>();
  t->Attach(v);
  (void)t->Write("\n");
  // 6.9 MB to print, of which the kernel and the hand-over hold well
  // under a megabyte: the program cannot be done while the viewer stalls.
  ASSERT_TRUE(waitFor([&] { return v->got >= v->untilStall; }));
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(running(t->Pid()));
  v->released.fire();
  ASSERT_TRUE(t->Exited().waitFor(30s));
  EXPECT_EQ(v->got, 2 + asPrinted(seqOutput(1000000)).size());
}

// Every viewer of one chunk is told the same hand-out time, however long
// the viewers before it took: a viewer that bounds its wait from there
// makes stalled viewers cost one wait per chunk between them.
TEST(TermFlood, ViewersOfAChunkShareItsHandOutTime) {
  using Clock = std::chrono::steady_clock;
  class Timed : public Viewer {
   public:
    explicit Timed(bool holds) : holds_(holds) {}
    void Output(std::string_view) override {}
    void Output(std::string_view, Clock::time_point handedOut) override {
      if (calls++ == 0) {
        first = handedOut;
        entered = Clock::now();
        in.fire();
        if (holds_) go.wait();
      }
    }
    std::atomic<int> calls{0};
    Clock::time_point first, entered;
    lumvane::Event in, go;

   private:
    bool holds_;
  };
  TermPtr t = sh("read x; echo out", 40, 5);
  ASSERT_TRUE(t);
  auto a = std::make_shared<Timed>(true), b = std::make_shared<Timed>(false);
  t->Attach(a);
  t->Attach(b);
  (void)t->Write("\n");
  ASSERT_TRUE(a->in.waitFor(30s));
  a->go.fire();
  ASSERT_TRUE(b->in.waitFor(30s));
  EXPECT_EQ(b->first, a->first);
  EXPECT_LE(b->first, a->entered);
  finish(t);
}

// The threads of this process now.
int threads() {
  std::ifstream f("/proc/self/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  return -1;
}

// Idle terminals hand their readers back: many of them cost one watching
// thread between them, and each still wakes for its output, a viewer, its
// end and a close.
TEST(TermIdle, ManyIdleTerminalsShareOneThreadAndStillWake) {
  constexpr int kTerms = 24;
  int before = threads();
  std::vector<TermPtr> terms;
  // Even ones answer each line; odd ones end with 3 on a line, printing
  // nothing (no echo): only the end itself wakes them.
  for (int i = 0; i < kTerms; i++)
    terms.push_back(i % 2 ? sh("stty -echo; echo ready; read x; exit 3")
                          : sh("echo ready; while read l; do echo \"got:$l\"; done"));
  for (auto& t : terms) {
    ASSERT_TRUE(t);
    ASSERT_TRUE(textHas(t, "ready"));
  }
  ASSERT_TRUE(waitFor([&] { return threads() <= before + 1; })) << threads() << " threads, " << before << " before";

  for (int i = 0; i < kTerms; i += 2) (void)terms[i]->Write("line" + std::to_string(i) + "\n");
  for (int i = 0; i < kTerms; i += 2) EXPECT_TRUE(textHas(terms[i], "got:line" + std::to_string(i)));
  for (int i = 1; i < kTerms; i += 2) (void)terms[i]->Write("\n");
  for (int i = 1; i < kTerms; i += 2) {
    ASSERT_TRUE(terms[i]->Exited().waitFor(30s));
    EXPECT_EQ(terms[i]->ExitCode(), 3);
  }

  // A viewer keeps its terminal's reader; once it leaves, the terminal
  // is handed back again and still reaches the next viewer.
  ASSERT_TRUE(waitFor([&] { return threads() <= before + 1; }));
  auto v = std::make_shared<Collector>();
  terms[0]->Attach(v);
  (void)terms[0]->Write("seen\n");
  ASSERT_TRUE(waitFor([&] { return v->got().find("got:seen") != std::string::npos; }));
  terms[0]->Detach(v);
  ASSERT_TRUE(waitFor([&] { return threads() <= before + 1; }));
  auto w = std::make_shared<Collector>();
  terms[0]->Attach(w);
  (void)terms[0]->Write("again\n");
  ASSERT_TRUE(waitFor([&] { return w->got().find("got:again") != std::string::npos; }));
  EXPECT_EQ(v->got().find("again"), std::string::npos);
  terms[0]->Detach(w);

  // A close of an idle terminal kills it and returns once it has ended.
  for (int i = 0; i < kTerms; i += 2) {
    terms[i]->Close();
    EXPECT_TRUE(terms[i]->Exited().fired());
    EXPECT_EQ(terms[i]->ExitCode(), -1);
  }
}

// A terminal whose viewer stopped reading holds up only its own program;
// other terminals flood, answer and end meanwhile, each with all of its
// output and its own exit status.
TEST(TermIdle, OneStalledOrFloodingTerminalHoldsUpNoOther) {
  class Stalled : public Viewer {
   public:
    void Output(std::string_view) override { released.wait(); }
    lumvane::Event released;
  };
  TermPtr stuck = sh("read x; seq 1 1000000", 40, 5);
  ASSERT_TRUE(stuck);
  auto v = std::make_shared<Stalled>();
  stuck->Attach(v);
  (void)stuck->Write("\n");

  constexpr int kFloods = 4;
  std::vector<TermPtr> floods;
  for (int i = 0; i < kFloods; i++) floods.push_back(sh("seq 1 300000; exit " + std::to_string(10 + i), 40, 5));
  TermPtr quick = sh("exit 5");
  TermPtr echo = sh("echo ready; while read l; do echo \"got:$l\"; done");
  ASSERT_TRUE(quick && echo);
  ASSERT_TRUE(textHas(echo, "ready"));
  (void)echo->Write("hello\n");
  EXPECT_TRUE(textHas(echo, "got:hello"));
  ASSERT_TRUE(quick->Exited().waitFor(30s));
  EXPECT_EQ(quick->ExitCode(), 5);
  for (int i = 0; i < kFloods; i++) {
    ASSERT_TRUE(floods[i] && floods[i]->Exited().waitFor(60s));
    EXPECT_EQ(floods[i]->ExitCode(), 10 + i);
    EXPECT_NE(floods[i]->Text().find("300000"), std::string::npos);
  }
  EXPECT_TRUE(running(stuck->Pid()));
  v->released.fire();
  ASSERT_TRUE(stuck->Exited().waitFor(60s));
  EXPECT_EQ(stuck->ExitCode(), 0);
  finish(echo);
}

TEST(TermForeground, FollowsJobControl) {
  TermPtr t = start({"bash", "--norc", "--noprofile", "-i"});
  ASSERT_TRUE(t);
  ASSERT_TRUE(waitFor([&] { return t->Foreground() == t->Pid(); }));
  // Typed before the shell reads (its prompt shows), the line could be lost
  // to its terminal set-up on a loaded machine.
  ASSERT_TRUE(waitFor([&] { return !t->Text().empty() && t->Text().find_first_not_of(" \n") != std::string::npos; }));
  // Even after the prompt, readline's terminal set-up may drop a line typed
  // meanwhile: typed again until a job runs.
  auto jobRuns = [&] {
    pid_t fg = t->Foreground();
    return fg != 0 && fg != t->Pid();
  };
  bool ran = false;
  for (int tries = 0; tries < 10 && !ran; tries++) {
    (void)t->Write("sleep 30\n");
    ran = waitFor(jobRuns, 3s);
  }
  EXPECT_TRUE(ran);
  finish(t);
  EXPECT_EQ(t->ExitCode(), -1);
}

TEST(TermPty, EnvironmentDedupKeepsLaterEntries) {
  EXPECT_EQ(dedupEnv({"A=1", "B=2", "A=3", "C", "C"}), (std::vector<std::string>{"B=2", "A=3", "C"}));
  auto sh = lookPath("sh");
  ASSERT_TRUE(sh.ok());
  EXPECT_EQ(sh->front(), '/');
  EXPECT_EQ(lookPath("./x").value(), "./x");
}

}  // namespace
