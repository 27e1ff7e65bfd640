// The attach client: the prefix-key scanner and the small helpers as units,
// then the real client in real terminals: a private tmux server types into
// it and reads its screen, and a pair of pseudo-terminals ends its input.
#include "cmd/lumvane/attach.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/fd_io.h"
#include "base/files.h"
#include "daemon/frames.h"
#include "testing/cli_test_util.h"
#include "testing/daemon_fixture.h"
#include "testing/tmux.h"

namespace lumvane::cli {
namespace {

using namespace lumvane::cli::testing;
using ::testing::HasSubstr;

using R = attachResult;

TEST(ScanInput, PrefixKey) {
  struct Case {
    std::string chunk;
    bool pendingBefore;
    std::string send;
    std::optional<R> action;
    size_t rest;
    bool pendingAfter;
  };
  const std::string P(1, kPrefixKey);
  const std::vector<Case> cases = {
      {"hello", false, "hello", std::nullopt, 5, false},
      {"ab" + P + "dxy", false, "ab", R::detached, 4, false},
      {P + "D", false, "", R::detached, 2, false},
      {P + "\x04", false, "", R::detached, 2, false},
      {P + "n", false, "", R::next, 2, false},
      {P + "N", false, "", R::next, 2, false},
      {P + "p", false, "", R::previous, 2, false},
      {P + "P", false, "", R::previous, 2, false},
      {P + "c", false, "", R::newTab, 2, false},
      {P + "C", false, "", R::newTab, 2, false},
      {P + "l", false, "", R::list, 2, false},
      {P + "L", false, "", R::list, 2, false},
      {P + "w", false, "", R::list, 2, false},
      // The prefix twice: one prefix byte for the pane, and on.
      {"a" + P + P + "b", false, "a" + P + "b", std::nullopt, 4, false},
      // An unknown key after the prefix: dropped, nothing happens.
      {"a" + P + "xb", false, "ab", std::nullopt, 4, false},
      // A prefix at the end of one chunk chooses with the next one's first byte.
      {"ab" + P, false, "ab", std::nullopt, 3, true},
      {"nrest", true, "", R::next, 1, false},
      {P, true, P, std::nullopt, 1, false},
      {"", true, "", std::nullopt, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.chunk));
    bool pending = c.pendingBefore;
    inputScan s = scanInput(c.chunk, pending);
    EXPECT_EQ(s.send, c.send);
    EXPECT_EQ(s.action, c.action);
    EXPECT_EQ(s.rest, c.rest);
    EXPECT_EQ(pending, c.pendingAfter);
  }
}

TEST(Neighbour, WrapsBothWays) {
  const std::vector<int64_t> ids = {2, 4, 9};
  EXPECT_EQ(neighbourIn(ids, 2, +1), 4);
  EXPECT_EQ(neighbourIn(ids, 9, +1), 2);
  EXPECT_EQ(neighbourIn(ids, 2, -1), 9);
  EXPECT_EQ(neighbourIn(ids, 4, -1), 2);
  EXPECT_EQ(neighbourIn(ids, 7, +1), 2);  // gone: the first
  EXPECT_EQ(neighbourIn({5}, 5, +1), 5);
  EXPECT_EQ(neighbourIn({5}, 5, -1), 5);
  EXPECT_EQ(neighbourIn({}, 5, +1), 0);
}

TEST(Title, ControlCharactersAreDropped) {
  EXPECT_EQ(titleSequence("build \xe2\x80\x94 main"), "\x1b]2;build \xe2\x80\x94 main\x07");
  EXPECT_EQ(titleSequence("a\x1b]0;evil\x07" "b\x7f\tc\r\n\xc2\x9c"),
            "\x1b]2;a\\x1b]0;evil\\x07b\\x7f\\tc\\r\\n\\x9c\x07");
}

TEST(InputSource, PushbackFirstThenReadsStopAndEnd) {
  int in[2], stop[2];
  ASSERT_EQ(pipe2(in, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(stop, O_CLOEXEC), 0);
  InputSource src(in[0]);
  ASSERT_EQ(write(in[1], "typed", 5), 5);
  src.pushback("one");
  src.pushback("two");
  std::string got;
  EXPECT_EQ(src.next(got, stop[0]), InputSource::Got::chunk);
  EXPECT_EQ(got, "one");
  EXPECT_EQ(src.next(got, stop[0]), InputSource::Got::chunk);
  EXPECT_EQ(got, "two");
  EXPECT_EQ(src.next(got, stop[0]), InputSource::Got::chunk);
  EXPECT_EQ(got, "typed");
  // Nothing typed: a waiting reader leaves when told to, reading nothing.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(write(stop[1], "q", 1), 1);
  });
  EXPECT_EQ(src.next(got, stop[0]), InputSource::Got::stopped);
  stopper.join();
  ASSERT_EQ(write(in[1], "more", 4), 4);
  close(in[1]);
  EXPECT_EQ(src.next(got), InputSource::Got::chunk);
  EXPECT_EQ(got, "more");
  EXPECT_EQ(src.next(got), InputSource::Got::ended);
  // Ended stays ended, but what is pushed back still comes out first.
  src.pushback("late");
  EXPECT_EQ(src.next(got), InputSource::Got::chunk);
  EXPECT_EQ(got, "late");
  EXPECT_EQ(src.next(got), InputSource::Got::ended);
  for (int fd : {in[0], stop[0], stop[1]}) close(fd);
}

// --- In real terminals ---------------------------------------------------

// The pane's record in the daemon's tree, or null.
json paneOf(DaemonUnderTest& d, int64_t id) {
  json tree = d.request({{"cmd", "layout"}, {"op", "tree"}});
  if (!tree.is_object()) return nullptr;
  for (const auto& s : tree["streams"])
    for (const auto& t : s["tabs"])
      for (const auto& p : t["panes"])
        if (p["id"] == id) return p;
  return nullptr;
}

int attachedTo(DaemonUnderTest& d, int64_t id) {
  json p = paneOf(d, id);
  return p.is_object() && p.contains("attached") ? p["attached"].get<int>() : 0;
}

int64_t newPane(DaemonUnderTest& d, const std::vector<std::string>& words) {
  std::vector<std::string> args = {"new", "-d"};
  args.insert(args.end(), words.begin(), words.end());
  RunResult r = d.cli(args);
  EXPECT_EQ(r.status, 0) << r.err;
  return std::stoll(r.out);
}

std::string quoted(const std::string& s) { return "'" + s + "'"; }

// The user's terminal: a private tmux server whose sessions run a plain
// bash with the daemon's environment, with session "main" open.
class UserTerminal : public lumvane::testing::Tmux {
 public:
  explicit UserTerminal(const DaemonUnderTest& d) : Tmux(d.env()) { session("main"); }

  void session(const std::string& name) {
    ASSERT_TRUE(Tmux::session(name));
    // Everything the terminal is sent, also what a repaint clears away.
    tmux({"pipe-pane", "-t", name, "cat >> " + dir() + "/" + name + ".log"});
  }
  // The session's terminal has been sent text.
  bool logged(const std::string& name, const std::string& text) {
    return eventually([&] {
      auto f = readFile(dir() + "/" + name + ".log");
      return f.ok() && f.value().find(text) != std::string::npos;
    });
  }
  // The outer shell's command line that attaches, reports the exit status
  // and keeps the terminal settings from before and after.
  std::string attachLine(const std::string& words, const std::string& tag = "") {
    return "stty -g > " + dir() + "/before" + tag + "; " + quoted(LUMVANE_BIN) + " " + words +
           "; echo \"rc=$?\"; stty -g > " + dir() + "/after" + tag;
  }
  bool restored(const std::string& tag = "") {
    std::string after = dir() + "/after" + tag;
    if (!eventually([&] { return access(after.c_str(), F_OK) == 0 && readFile(after).value().size() > 0; }))
      return false;
    return readFile(dir() + "/before" + tag).value() == readFile(after).value();
  }
};

std::string detachedLine(int64_t pane, const std::string& title) {
  return "[detached from " + std::to_string(pane) + ": " + title + " \u2014 lumvane attach " +
         std::to_string(pane) + "]";
}

// Whether process pid holds the terminal at path open: the daemon does
// while a client has handed it over.
bool holdsTerminal(pid_t pid, const std::string& path) {
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
    std::error_code bad;
    if (std::filesystem::read_symlink(e.path(), bad) == path) return true;
  }
  return false;
}

// The attach client the outer shell runs in session "main" (its one child).
pid_t clientPid(UserTerminal& t) {
  std::string shell = t.tmux({"display-message", "-p", "-t", "main", "#{pane_pid}"}).out;
  pid_t pid = 0;
  eventually([&] {
    auto kids = readFile("/proc/" + std::to_string(std::stoi(shell)) + "/task/" + std::to_string(std::stoi(shell)) +
                         "/children");
    pid = kids.ok() && !kids.value().empty() ? std::stoi(kids.value()) : 0;
    return pid > 0;
  });
  return pid;
}

// Whether pid's process group has its terminal in the foreground, as fg
// leaves it: from then on the outer shell waits and leaves the terminal's
// modes alone, so raw ones are the client's, not its own line editor's.
bool inForeground(pid_t pid) {
  auto stat = readFile("/proc/" + std::to_string(pid) + "/stat");
  if (!stat.ok()) return false;
  const std::string& s = stat.value();
  size_t close = s.rfind(')');
  if (close == std::string::npos) return false;
  std::istringstream fields(s.substr(close + 2));
  std::string state;
  long ppid = 0, pgrp = 0, session = 0, ttyNr = 0, tpgid = 0;
  fields >> state >> ppid >> pgrp >> session >> ttyNr >> tpgid;
  return fields && state != "T" && pgrp > 0 && tpgid == pgrp;
}

TEST(AttachInTmux, DetachReattachResizeAndTheTerminalComesBack) {
  DaemonUnderTest d;
  int64_t p = newPane(d, {"-n", "work"});
  UserTerminal t(d);
  t.run("main", t.attachLine("attach " + std::to_string(p)));
  ASSERT_TRUE(eventually([&] { return attachedTo(d, p) == 1; }));
  EXPECT_TRUE(eventually([&] { return t.title("main") == "work \u2014 main"; })) << t.title("main");
  ASSERT_TRUE(t.raw("main"));
  // The client handed its terminal over: the daemon reads and writes it.
  EXPECT_TRUE(eventually([&] { return holdsTerminal(d.pid(), t.tty("main")); }));

  t.run("main", "echo marker-$((6*7))");
  ASSERT_TRUE(t.shows("main", "marker-42")) << t.screen("main");
  // A new window size reaches the pane (the status line is not the window's).
  t.tmux({"resize-window", "-t", "main", "-x", "90", "-y", "25"});
  t.run("main", "stty size");
  EXPECT_TRUE(t.shows("main", "25 90")) << t.screen("main");

  t.bytes("main", {0x1c, 'd'});
  ASSERT_TRUE(t.shows("main", detachedLine(p, "work"))) << t.screen("main");
  EXPECT_TRUE(t.shows("main", "rc=0"));
  EXPECT_TRUE(t.restored());
  EXPECT_TRUE(eventually([&] { return attachedTo(d, p) == 0; }));
  EXPECT_FALSE(holdsTerminal(d.pid(), t.tty("main")));

  // Back again: the daemon repaints the same screen.
  t.run("main", "clear; " + t.attachLine("a " + std::to_string(p), "2"));
  // Attached first: until then the outer shell's line editor, not the
  // client, may have the terminal out of canonical mode.
  ASSERT_TRUE(eventually([&] { return attachedTo(d, p) == 1; }));
  ASSERT_TRUE(t.raw("main"));
  EXPECT_TRUE(t.shows("main", "marker-42")) << t.screen("main");
  EXPECT_THAT(t.screen("main"), HasSubstr("25 90"));
  EXPECT_THAT(t.screen("main"), ::testing::Not(HasSubstr("rc=0")));
  // Ctrl-D after the prefix detaches too.
  t.bytes("main", {0x1c, 0x04});
  ASSERT_TRUE(t.shows("main", detachedLine(p, "work"))) << t.screen("main");
  EXPECT_TRUE(t.restored("2"));
}

// The modes of vim come back with the repaint: a re-attach leaves the user's
// terminal as the first attach did, a paste reaches vim framed (so it is
// typed in, not taken as commands), and a detach puts every mode back.
TEST(AttachInTmux, AReattachBringsBackTheProgramsModes) {
  DaemonUnderTest d;
  const std::string file = d.home() + "/notes.txt";
  ASSERT_TRUE(writeFileAtomic(file, "modes-here\n", 0600).ok());
  int64_t p = newPane(d, {"-n", "edit"});
  UserTerminal t(d);
  auto flags = [&] {
    return t.tmux({"display-message", "-p", "-t", "main",
                   "alt=#{alternate_on} any=#{mouse_any_flag} button=#{mouse_button_flag} "
                   "standard=#{mouse_standard_flag} sgr=#{mouse_sgr_flag} utf8=#{mouse_utf8_flag} "
                   "cursor-keys=#{keypad_cursor_flag} keypad=#{keypad_flag}"})
        .out;
  };
  const std::string plain = flags();
  ASSERT_NE(plain.find("alt=0 any=0 button=0 standard=0 sgr=0 utf8=0 cursor-keys=0 keypad=0"), std::string::npos)
      << plain;

  t.run("main", t.attachLine("attach " + std::to_string(p)));
  ASSERT_TRUE(eventually([&] { return attachedTo(d, p) == 1; }));
  ASSERT_TRUE(t.raw("main"));
  t.run("main", "vim -u NONE -i NONE -N -n --cmd 'set mouse=a ttymouse=sgr' " + file);
  ASSERT_TRUE(t.shows("main", "modes-here")) << t.screen("main");
  // Once vim has taken this in, it has set up the terminal.
  t.run("main", ":echo 'vim-' . 'ready'");
  ASSERT_TRUE(t.shows("main", "vim-ready")) << t.screen("main");
  const std::string live = flags();
  EXPECT_NE(live.find("alt=1"), std::string::npos) << live;
  EXPECT_NE(live.find("cursor-keys=1"), std::string::npos) << live;

  t.bytes("main", {0x1c, 'd'});
  ASSERT_TRUE(t.shows("main", detachedLine(p, "edit"))) << t.screen("main");
  EXPECT_TRUE(t.restored());
  EXPECT_EQ(flags(), plain) << "the outer shell is left as it was";

  t.run("main", "clear; " + t.attachLine("attach " + std::to_string(p), "2"));
  ASSERT_TRUE(eventually([&] { return attachedTo(d, p) == 1; }));
  ASSERT_TRUE(t.shows("main", "modes-here")) << t.screen("main");
  EXPECT_TRUE(eventually([&] { return flags() == live; })) << flags() << " not " << live;

  // In normal mode, unframed, these would be commands.
  t.tmux({"set-buffer", "xyz-one\nxyz-two"});
  t.tmux({"paste-buffer", "-p", "-t", "main"});
  EXPECT_TRUE(t.shows("main", "xyz-one")) << t.screen("main");
  EXPECT_TRUE(t.shows("main", "xyz-two")) << t.screen("main");

  t.bytes("main", {0x1c, 'd'});
  ASSERT_TRUE(t.shows("main", detachedLine(p, "edit"))) << t.screen("main");
  EXPECT_TRUE(t.restored("2"));
  EXPECT_EQ(flags(), plain);
}

// A pane that shows every byte it receives as [hex].
const char* kByteShow =
    "stty raw -echo; printf ready; while :; do "
    "c=$(dd bs=1 count=1 2>/dev/null | od -An -tx1 | tr -d ' \\n'); printf '[%s]' \"$c\"; done";

TEST(AttachInTmux, PrefixKeysAsTyped) {
  DaemonUnderTest d;
  // Control characters in the title are shown escaped, never sent.
  int64_t p = newPane(d, {"--title", "hex\x1b[1m\x07!", "--command", kByteShow});
  UserTerminal t(d);
  t.run("main", t.attachLine("attach " + std::to_string(p)));
  ASSERT_TRUE(t.shows("main", "ready")) << t.screen("main");
  ASSERT_TRUE(t.raw("main"));
  EXPECT_TRUE(eventually([&] { return t.title("main") == "hex\\x1b[1m\\x07! \u2014 main"; })) << t.title("main");

  t.bytes("main", {'a'});
  ASSERT_TRUE(t.shows("main", "ready[61]"));
  // Ctrl-\ x sends nothing.
  t.bytes("main", {0x1c, 'x'});
  t.bytes("main", {'b'});
  ASSERT_TRUE(t.shows("main", "ready[61][62]")) << t.screen("main");
  // Ctrl-\ twice sends one Ctrl-\ and stays attached.
  t.bytes("main", {0x1c, 0x1c});
  t.bytes("main", {'c'});
  ASSERT_TRUE(t.shows("main", "ready[61][62][1c][63]")) << t.screen("main");
  // The prefix in one read and its key in the next.
  t.bytes("main", {0x1c});
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  t.bytes("main", {'d'});
  // The title is printed with its escape shown, not obeyed.
  ASSERT_TRUE(t.shows("main", detachedLine(p, "hex\\x1b[1m\\x07!"))) << t.screen("main");
  EXPECT_TRUE(t.restored());
  ASSERT_TRUE(eventually([&] { return attachedTo(d, p) == 0; }));

  // Bytes before the prefix in the same read reach the pane before the detach.
  t.run("main", "clear; " + t.attachLine("attach " + std::to_string(p), "2"));
  ASSERT_TRUE(eventually([&] { return attachedTo(d, p) == 1; }));
  ASSERT_TRUE(t.raw("main"));
  ASSERT_TRUE(t.shows("main", "[62][1c][63]")) << t.screen("main");
  t.bytes("main", {'e', 0x1c, 'd'});
  ASSERT_TRUE(t.shows("main", detachedLine(p, "hex\\x1b[1m\\x07!"))) << t.screen("main");
  t.run("main", "clear; " + quoted(LUMVANE_BIN) + " attach " + std::to_string(p));
  EXPECT_TRUE(t.shows("main", "[1c][63][65]")) << t.screen("main");
  EXPECT_THAT(t.screen("main"), ::testing::Not(HasSubstr("[64]")));
}

TEST(AttachInTmux, NextPreviousNewTabAndList) {
  DaemonUnderTest d;
  int64_t a = newPane(d, {"-n", "alpha"});
  int64_t b = newPane(d, {"-n", "beta"});
  UserTerminal t(d);
  t.run("main", t.attachLine("attach " + std::to_string(a)));
  ASSERT_TRUE(eventually([&] { return attachedTo(d, a) == 1; }));
  ASSERT_TRUE(t.raw("main"));

  // Each switch: the daemon sees the new pane attached only after the client
  // has given the terminal back; raw again then means the switch is done.
  t.bytes("main", {0x1c, 'n'});
  ASSERT_TRUE(eventually([&] { return attachedTo(d, b) == 1 && attachedTo(d, a) == 0; }));
  ASSERT_TRUE(t.raw("main"));
  EXPECT_TRUE(eventually([&] { return t.title("main") == "beta \u2014 main"; }));
  // Previous from the first wraps to the last, then back.
  t.bytes("main", {0x1c, 'p'});
  ASSERT_TRUE(eventually([&] { return attachedTo(d, a) == 1 && attachedTo(d, b) == 0; }));
  ASSERT_TRUE(t.raw("main"));
  t.bytes("main", {0x1c, 'P'});
  ASSERT_TRUE(eventually([&] { return attachedTo(d, b) == 1; }));
  ASSERT_TRUE(t.raw("main"));

  // A new tab, in the same stream, attached at once.
  t.bytes("main", {0x1c, 'c'});
  int64_t c = 0;
  ASSERT_TRUE(eventually([&] {
    json tree = d.request({{"cmd", "layout"}, {"op", "tree"}});
    for (const auto& tab : tree["streams"][0]["tabs"]) {
      int64_t id = tab["panes"][0]["id"];
      if (id != a && id != b && attachedTo(d, id) == 1) c = id;
    }
    return c != 0;
  }));
  ASSERT_TRUE(t.raw("main"));
  EXPECT_TRUE(eventually([&] { return attachedTo(d, b) == 0; }));

  // The list: pick a pane by number.
  t.bytes("main", {0x1c, 'l'});
  ASSERT_TRUE(t.shows("main", "Attach to which (Enter: back)? ")) << t.screen("main");
  EXPECT_THAT(t.screen("main"), HasSubstr("alpha"));
  t.run("main", std::to_string(a));
  ASSERT_TRUE(eventually([&] { return attachedTo(d, a) == 1 && attachedTo(d, c) == 0; }));
  ASSERT_TRUE(t.raw("main"));
  // An empty answer goes back to the same pane.
  t.bytes("main", {0x1c, 'w'});
  ASSERT_TRUE(t.shows("main", "Attach to which (Enter: back)? "));
  t.run("main", "");
  ASSERT_TRUE(t.raw("main"));
  ASSERT_TRUE(eventually([&] { return attachedTo(d, a) == 1; }));
  t.bytes("main", {0x1c, 'd'});
  ASSERT_TRUE(t.shows("main", detachedLine(a, "alpha"))) << t.screen("main");
  EXPECT_TRUE(t.restored());
}

TEST(AttachInTmux, AnEndedPaneMovesOnThenTheLastEnds) {
  DaemonUnderTest d;
  int64_t a = newPane(d, {"-n", "alpha"});
  int64_t b = newPane(d, {"-n", "beta"});
  UserTerminal t(d);
  t.run("main", t.attachLine("attach " + std::to_string(a)));
  ASSERT_TRUE(eventually([&] { return attachedTo(d, a) == 1; }));
  ASSERT_TRUE(t.raw("main"));
  t.run("main", "exit");
  // The next pane's repaint clears the screen: the line is in what was sent.
  ASSERT_TRUE(t.logged("main", "[" + std::to_string(a) + " ended]\r\n")) << t.screen("main");
  ASSERT_TRUE(eventually([&] { return attachedTo(d, b) == 1; }));
  ASSERT_TRUE(t.raw("main"));
  t.run("main", "exit");
  ASSERT_TRUE(t.logged("main", "[" + std::to_string(b) + " ended]\r\n")) << t.screen("main");
  EXPECT_TRUE(t.shows("main", "rc=0")) << t.screen("main");
  EXPECT_TRUE(t.restored());
  EXPECT_EQ(d.cli({"ls"}).out, "No tabs yet: lumvane new\n");
}

TEST(AttachInTmux, TheDaemonGoingAway) {
  for (int sig : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(sig);
    DaemonUnderTest d;
    int64_t p = newPane(d, {});
    UserTerminal t(d);
    t.run("main", t.attachLine("attach " + std::to_string(p)));
    ASSERT_TRUE(eventually([&] { return attachedTo(d, p) == 1; }));
    d.stop(sig);
    ASSERT_TRUE(t.shows("main", "[the Lumvane daemon went away]")) << t.screen("main");
    EXPECT_TRUE(t.shows("main", "rc=1"));
    EXPECT_THAT(t.screen("main"), ::testing::Not(HasSubstr("ended]")));
    EXPECT_TRUE(t.restored());
    // The client did not start another daemon on its way out.
    EXPECT_LT(lumvane::testing::connectUnix(d.socket()), 0);
  }
}

// The outer terminal saved its cursor at the top long ago (a full-screen
// program ran there): the line a detach or the daemon's end prints, and the
// prompt after it, still come below the pane's lines.
TEST(AttachInTmux, TheLastLinesComeBelowThePanesLines) {
  for (bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "daemon stopped" : "detached");
    DaemonUnderTest d;
    int64_t p = newPane(d, {"-n", "below"});
    UserTerminal t(d);
    t.run("main", "printf '\\033[H\\033[?1049h\\033[?1049l'; clear");
    t.run("main", t.attachLine("attach " + std::to_string(p)));
    ASSERT_TRUE(eventually([&] { return attachedTo(d, p) == 1; }));
    t.run("main", "for i in $(seq 1 12); do echo row-$i; done");
    ASSERT_TRUE(t.shows("main", "\nrow-12\n")) << t.screen("main");
    if (stop) {
      d.stop(SIGTERM);
    } else {
      t.bytes("main", {0x1c, 'd'});
    }
    const std::string last = stop ? "[the Lumvane daemon went away]" : detachedLine(p, "below");
    ASSERT_TRUE(t.shows("main", stop ? "rc=1" : "rc=0")) << t.screen("main");
    std::vector<std::string> rows;
    std::istringstream lines(t.screen("main"));
    for (std::string l; std::getline(lines, l);) rows.push_back(l);
    auto row = [&](const std::string& text) {
      auto it = std::find_if(rows.begin(), rows.end(), [&](const std::string& r) { return r.find(text) == 0; });
      return it == rows.end() ? -1 : static_cast<int>(it - rows.begin());
    };
    EXPECT_GT(row("row-12"), 2) << t.screen("main");
    EXPECT_GT(row(last), row("row-12")) << t.screen("main");
    EXPECT_GT(row("rc="), row(last)) << t.screen("main");
  }
}

TEST(AttachInTmux, TwoTerminalsOnOnePaneMirrorEachOther) {
  DaemonUnderTest d;
  int64_t p = newPane(d, {"-n", "shared"});
  UserTerminal t(d);
  t.session("second");
  t.run("main", quoted(LUMVANE_BIN) + " attach " + std::to_string(p));
  ASSERT_TRUE(eventually([&] { return attachedTo(d, p) == 1; }));
  ASSERT_TRUE(t.raw("main"));
  t.run("second", quoted(LUMVANE_BIN) + " attach " + std::to_string(p));
  ASSERT_TRUE(eventually([&] { return attachedTo(d, p) == 2; }));
  ASSERT_TRUE(t.raw("second"));
  EXPECT_THAT(d.cli({"ls"}).out, HasSubstr("  shared  (attached)\n"));

  t.run("main", "echo from-$((1+1))-main");
  EXPECT_TRUE(t.shows("second", "from-2-main")) << t.screen("second");
  t.run("second", "echo from-$((2+1))-second");
  EXPECT_TRUE(t.shows("main", "from-3-second")) << t.screen("main");

  t.bytes("second", {0x1c, 'd'});
  ASSERT_TRUE(t.shows("second", detachedLine(p, "shared")));
  EXPECT_TRUE(eventually([&] { return attachedTo(d, p) == 1; }));
  t.run("main", "echo still-$((3+1))");
  EXPECT_TRUE(t.shows("main", "still-4"));
}

// A program asks for the cursor's position with one or two terminals
// attached: one answer comes back either way. It reads until each terminal
// has typed END, which each does after it has shown the question (so after
// any answer it gave), and counts the answers.
TEST(AttachInTmux, OneQueryGetsOneAnswerHoweverManyTerminalsShowThePane) {
  DaemonUnderTest d;
  // Its marks carry the number of terminals, so a screen of the run before
  // does not count.
  const std::string script = d.home() + "/ask.sh";
  ASSERT_TRUE(writeFileAtomic(script,
                              "stty -echo -icanon; n=$1; printf '\\033[6n'; echo asked-$((n*21))\n"
                              "buf=; while [ $(printf %s \"$buf\" | grep -o END | wc -l) -lt $n ]; do\n"
                              "  IFS= read -r -n1 c; buf=\"$buf$c\"; done\n"
                              "stty sane; echo \"answers-$n=$(printf %s \"$buf\" | tr -cd R | wc -c)\"\n",
                              0600)
                  .ok());
  int64_t p = newPane(d, {"-n", "ask"});
  UserTerminal t(d);
  t.session("second");
  std::vector<std::string> terminals;
  for (const std::string s : {"main", "second"}) {
    SCOPED_TRACE(s);
    terminals.push_back(s);
    const std::string n = std::to_string(terminals.size());
    t.run(s, quoted(LUMVANE_BIN) + " attach " + std::to_string(p));
    ASSERT_TRUE(eventually([&] { return attachedTo(d, p) == static_cast<int>(terminals.size()); }));
    ASSERT_TRUE(t.raw(s));
    t.run("main", "clear; bash " + script + " " + n);
    for (const auto& each : terminals) ASSERT_TRUE(t.shows(each, "asked-" + std::to_string(21 * terminals.size())));
    for (const auto& each : terminals) t.tmux({"send-keys", "-t", each, "-l", "END"});
    ASSERT_TRUE(t.shows("main", "answers-" + n + "=")) << t.screen("main");
    EXPECT_TRUE(t.shows("main", "answers-" + n + "=1")) << t.screen("main");
  }
}

TEST(AttachInTmux, BareCommandOpensATabThenReturnsToIt) {
  DaemonUnderTest d;
  UserTerminal t(d);
  t.run("main", t.attachLine(""));
  int64_t p = 0;
  ASSERT_TRUE(eventually([&] {
    json tree = d.request({{"cmd", "layout"}, {"op", "tree"}});
    if (tree["streams"].empty()) return false;
    p = tree["streams"][0]["tabs"][0]["panes"][0]["id"];
    return attachedTo(d, p) == 1;
  }));
  ASSERT_TRUE(t.raw("main"));
  t.bytes("main", {0x1c, 'd'});
  ASSERT_TRUE(t.shows("main", "[detached from " + std::to_string(p) + ": ")) << t.screen("main");
  EXPECT_TRUE(t.restored());

  // Another tab, not the one last used: the bare command goes back to that.
  int64_t other = newPane(d, {"other"});
  t.run("main", quoted(LUMVANE_BIN));
  EXPECT_TRUE(eventually([&] { return attachedTo(d, p) == 1; }));
  EXPECT_EQ(attachedTo(d, other), 0);
}

// Keys typed after the one that chose an action, in the same read, are the
// next attachment's first input, or the list prompt's answer.
TEST(AttachInTmux, KeysTypedAheadGoToWhatComesNext) {
  DaemonUnderTest d;
  int64_t a = newPane(d, {"-n", "alpha", "--command", kByteShow});
  int64_t b = newPane(d, {"-n", "beta", "--command", kByteShow});
  UserTerminal t(d);
  t.run("main", t.attachLine("attach " + std::to_string(a)));
  ASSERT_TRUE(t.shows("main", "ready")) << t.screen("main");
  ASSERT_TRUE(t.raw("main"));
  t.bytes("main", {0x1c, 'n', 'q'});
  ASSERT_TRUE(eventually([&] { return attachedTo(d, b) == 1; }));
  EXPECT_TRUE(t.shows("main", "ready[71]")) << t.screen("main");
  std::vector<int> pick = {0x1c, 'l'};
  for (char ch : std::to_string(a)) pick.push_back(ch);
  pick.push_back('\n');
  t.bytes("main", pick);
  ASSERT_TRUE(eventually([&] { return attachedTo(d, a) == 1 && attachedTo(d, b) == 0; }));
  ASSERT_TRUE(t.raw("main"));
  t.bytes("main", {'z'});
  EXPECT_TRUE(t.shows("main", "ready[7a]")) << t.screen("main");
  t.bytes("main", {0x1c, 'd'});
  ASSERT_TRUE(t.shows("main", detachedLine(a, "alpha"))) << t.screen("main");
  EXPECT_TRUE(t.restored());
}

// A client stopped from outside: the shell that takes the terminal back
// gets its keys, and once the client goes on, so does the attachment.
TEST(AttachInTmux, AStoppedClientLeavesTheTerminalToTheShell) {
  DaemonUnderTest d;
  int64_t p = newPane(d, {"-n", "stopped"});
  UserTerminal t(d);
  t.run("main", quoted(LUMVANE_BIN) + " attach " + std::to_string(p));
  ASSERT_TRUE(eventually([&] { return attachedTo(d, p) == 1; }));
  ASSERT_TRUE(t.raw("main"));
  ASSERT_TRUE(eventually([&] { return holdsTerminal(d.pid(), t.tty("main")); }));
  pid_t client = clientPid(t);
  ASSERT_GT(client, 0);
  // The pane keeps printing: the daemon looks before each write.
  t.run("main", "while :; do printf .; sleep 0.05; done");
  // Running before the stop: keys the daemon had not read by then are the
  // outer shell's, and a pane with no output gives the daemon no moment to
  // look.
  ASSERT_TRUE(t.shows("main", "....")) << t.screen("main");
  kill(client, SIGSTOP);
  ASSERT_TRUE(t.shows("main", "Stopped")) << t.screen("main");
  EXPECT_TRUE(eventually([&] { return !holdsTerminal(d.pid(), t.tty("main")); }));
  t.run("main", "echo shell-$((1+1))");
  EXPECT_TRUE(t.shows("main", "shell-2")) << t.screen("main");
  t.run("main", "clear; fg");
  ASSERT_TRUE(eventually([&] { return inForeground(client); }));
  ASSERT_TRUE(t.raw("main"));
  // A ^C that comes between the loop's sleep ending and the pane's shell
  // taking its terminal back reaches no process (it is echoed, and the loop
  // goes on), so it is pressed again until a command typed after it runs.
  bool ran = false;
  for (int k = 0; k < 5 && !ran; k++) {
    t.bytes("main", {0x03});
    t.run("main", "echo pane-$((2+2))");
    ran = eventually([&] { return t.screen("main").find("pane-4") != std::string::npos; }, std::chrono::seconds(4));
  }
  EXPECT_TRUE(ran) << t.screen("main");
  t.bytes("main", {0x1c, 'd'});
  EXPECT_TRUE(t.shows("main", detachedLine(p, "stopped"))) << t.screen("main");
}

// A daemon that stops reading (stopped here): the client asks for its
// terminal back, takes it after a moment without an answer, and the user
// can still detach.
TEST(AttachInTmux, AStuckDaemonStillLetsTheUserDetach) {
  DaemonUnderTest d;
  int64_t p = newPane(d, {"-n", "stuck"});
  UserTerminal t(d);
  t.run("main", t.attachLine("attach " + std::to_string(p)));
  ASSERT_TRUE(eventually([&] { return attachedTo(d, p) == 1; }));
  ASSERT_TRUE(t.raw("main"));
  ASSERT_TRUE(eventually([&] { return holdsTerminal(d.pid(), t.tty("main")); }));
  kill(d.pid(), SIGSTOP);
  t.bytes("main", {0x1c, 'd'});
  bool detached = t.shows("main", detachedLine(p, "stuck"));
  kill(d.pid(), SIGCONT);
  ASSERT_TRUE(detached) << t.screen("main");
  EXPECT_TRUE(t.shows("main", "rc=0"));
  EXPECT_TRUE(t.restored());
  EXPECT_TRUE(eventually([&] { return attachedTo(d, p) == 0 && !holdsTerminal(d.pid(), t.tty("main")); }));
}

// A daemon from before the hand-over: it reads the request line as bytes
// (so the terminal sent along is dropped), answers without "tty", and
// speaks frames; the client then does everything itself.
TEST(AttachInTmux, ADaemonThatTakesNoTerminalGetsFrames) {
  DaemonUnderTest d;
  TempDir dir;
  const std::string path = dir.path() + "/old.sock";
  int lfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(lfd, 8), 0);
  std::jthread old([lfd](std::stop_token st) {
    while (!st.stop_requested()) {
      pollfd p{lfd, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string line;
      char ch;
      while (read(c, &ch, 1) == 1 && ch != '\n') line += ch;
      if (line.find("\"attach\"") != std::string::npos) {
        (void)sendAll(c, "{\"ok\":true,\"pane\":7,\"stream\":\"old\",\"title\":\"fake\"}\n");
        (void)WriteFrame(c, 'o', "old-daemon-screen\r\n");
        FrameReader frames(c, "");
        for (;;) {
          auto f = frames.ReadFrame();
          if (!f || f->type == 'd') break;
          if (f->type == 'i') (void)WriteFrame(c, 'o', "<" + f->payload + ">");
        }
      }
      close(c);
    }
  });
  UserTerminal t(d);
  t.run("main", "LUMVANE_SOCKET=" + path + " " + quoted(LUMVANE_BIN) + " attach 7");
  ASSERT_TRUE(t.shows("main", "old-daemon-screen")) << t.screen("main");
  ASSERT_TRUE(t.raw("main"));
  t.bytes("main", {'a'});
  EXPECT_TRUE(t.shows("main", "<a>")) << t.screen("main");
  t.bytes("main", {0x1c, 'd'});
  EXPECT_TRUE(t.shows("main", detachedLine(7, "fake"))) << t.screen("main");
  old.request_stop();
  old.join();
  close(lfd);
}

// --- On pseudo-terminals -----------------------------------------------------

// The attach client on pseudo-terminals whose masters the test holds: one
// for its input and output (which it hands to the daemon), or one for each,
// so that the input's can be hung up alone.
class PtyClient {
 public:
  PtyClient(DaemonUnderTest& d, int64_t pane, bool oneTerminal) {
    int inSlave, outSlave;
    if (openpty(&outMaster, &outSlave, nullptr, nullptr, nullptr) != 0) return;
    if (oneTerminal) {
      inMaster = dup(outMaster);
      inSlave = dup(outSlave);
    } else if (openpty(&inMaster, &inSlave, nullptr, nullptr, nullptr) != 0) {
      return;
    }
    // Only the child may hold the slaves, and only this test the masters:
    // closing the input's master must hang that terminal up.
    for (int fd : {inMaster, outMaster, inSlave, outSlave}) fcntl(fd, F_SETFD, FD_CLOEXEC);
    lumvane::testing::SpawnOptions o;
    o.in = inSlave;
    o.out = o.err = outSlave;
    o.controllingTerminal = oneTerminal;
    pid = lumvane::testing::spawn({LUMVANE_BIN, "attach", std::to_string(pane)},
                                  lumvane::testing::mergedEnv(d.env()), o);
    close(inSlave);
    close(outSlave);
  }
  ~PtyClient() {
    if (pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
    closeInput();
    if (outMaster >= 0) close(outMaster);
  }
  // Takes in what the client has written.
  void drain() {
    pollfd pf{outMaster, POLLIN, 0};
    while (poll(&pf, 1, 20) > 0) {
      char buf[4096];
      ssize_t n = read(outMaster, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Takes in what the client writes until pred holds.
  bool drainUntil(const std::function<bool()>& pred) {
    return eventually([&] {
      drain();
      return pred();
    });
  }
  bool type(const std::string& keys) { return write(inMaster, keys.data(), keys.size()) == ssize_t(keys.size()); }
  void closeInput() {
    if (inMaster >= 0) close(inMaster);
    inMaster = -1;
  }
  // The client's wait status once it has ended, -1 when it does not end.
  int ended() {
    int st = -1;
    if (!drainUntil([&] { return waitpid(pid, &st, WNOHANG) == pid; })) return -1;
    pid = -1;
    drain();
    return st;
  }

  int inMaster = -1, outMaster = -1;
  pid_t pid = -1;
  std::string out;  // all it wrote
};

// The client's input hangs up: it detaches.
TEST(AttachInPtys, TheEndOfInputDetaches) {
  DaemonUnderTest d;
  int64_t p = newPane(d, {"-n", "quiet"});
  PtyClient c(d, p, false);
  ASSERT_GT(c.pid, 0);
  EXPECT_TRUE(c.drainUntil([&] { return attachedTo(d, p) == 1; }));
  c.closeInput();  // the input's terminal hangs up: its reads end
  int st = c.ended();
  ASSERT_NE(st, -1);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << st;
  EXPECT_THAT(c.out, HasSubstr(detachedLine(p, "quiet")));
  // The terminal put back: alternate screen left, modes off, cursor shown
  // in the terminal's own shape.
  EXPECT_THAT(c.out, HasSubstr("\x1b[?1049h\x1b[?1049l\x1b[?2004l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?25h"
                               "\x1b[0m\x1b[?9l\x1b[?1005l\x1b[?1015l\x1b[?1l\x1b>\x1b[?1004l\x1b[0 q"));
  EXPECT_TRUE(eventually([&] { return attachedTo(d, p) == 0; }));
}

// A pane prints what would make the user's terminal type back into it what
// the pane chose: a read of the clipboard, the title and icon label reports,
// and a title holding a carriage return. The client's terminal gets the rest
// and none of them, whether the daemon writes to the terminal itself (one
// terminal for input and output, handed over) or sends frames (two).
TEST(AttachInPtys, AHostileFileCannotMakeTheTerminalTypeIntoThePane) {
  DaemonUnderTest d;
  const std::string file = d.home() + "/hostile";
  ASSERT_TRUE(writeFileAtomic(file,
                              "\x1b]52;c;?\x07\x1b[21t\x1b[20t\x1b]2;rm -rf x\r\x07"
                              "\x1b]52;c;aGk=\x07\x1b]0;plain\x07the-end-42\n",
                              0600)
                  .ok());
  for (bool handed : {true, false}) {
    SCOPED_TRACE(handed ? "one terminal" : "two terminals");
    int64_t p = newPane(d, {"-n", "hostile"});
    PtyClient c(d, p, handed);
    ASSERT_GT(c.pid, 0);
    ASSERT_TRUE(c.drainUntil([&] { return attachedTo(d, p) == 1; }));
    EXPECT_EQ(holdsTerminal(d.pid(), ptsname(c.outMaster)), handed);
    ASSERT_TRUE(c.type("cat " + file + "\r"));
    EXPECT_TRUE(c.drainUntil([&] { return c.out.find("the-end-42") != std::string::npos; })) << c.out;
    for (const char* never : {"\x1b]52;c;?", "\x1b[21t", "\x1b[20t", "rm -rf x\r"})
      EXPECT_EQ(c.out.find(never), std::string::npos) << ::testing::PrintToString(never);
    EXPECT_THAT(c.out, HasSubstr("\x1b]2;rm -rf x\x07\x1b]52;c;aGk=\x07\x1b]0;plain\x07the-end-42"));
    ASSERT_TRUE(c.type("\x1c" "d"));
    EXPECT_NE(c.ended(), -1);
  }
}

}  // namespace
}  // namespace lumvane::cli
