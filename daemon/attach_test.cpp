// The attach server's viewer sizes, seen from the memory the pane holds: a
// viewer of the largest size costs the cells written on it, and the pane
// gives them back when that viewer resizes down or leaves while a smaller
// one stays. Measured as bytes allocated in this process, which runs the
// daemon record, not as time. Viewers that stop reading in a flood. And a
// client that hands its terminal over, seen from that terminal.
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd_io.h"
#include "base/sanitizers.h"
#include "daemon/attach_keys.h"
#include "daemon/daemon.h"
#include "daemon/frames.h"
#include "testing/daemon_fixture.h"
#include "testing/in_process_daemon.h"

#if defined(LUMVANE_ASAN)
// The sanitizer's allocator takes the place of malloc's, and mallinfo2 does
// not see it; this is its own count (declared here: neither compiler
// ships a header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace lumvane;
using lumvane::testing::TempDir;
using nlohmann::json;

namespace {

constexpr int kBig = 2048;
// Rows the pane's program fills on the big viewer: each holds 2047
// characters, so the cells written come to at least this many times 2047
// characters' worth of bytes.
constexpr int kFilledRows = 300;

// Bytes of the heap in use now, all threads and arenas.
size_t heapInUse() {
#if defined(LUMVANE_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

double mib(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// One attached client: its connection, read until some text has come.
class Viewer {
 public:
  Viewer(const std::string& socket, int64_t pane, int cols, int rows) {
    fd_ = lumvane::testing::connectUnix(socket);
    EXPECT_GE(fd_, 0);
    (void)sendAll(fd_, json{{"cmd", "attach"}, {"pane", pane}, {"cols", cols}, {"rows", rows}}.dump() + "\n");
    std::string line;
    char c;
    while (::read(fd_, &c, 1) == 1 && c != '\n') line += c;
    EXPECT_NE(line.find("\"ok\":true"), std::string::npos) << line;
  }
  ~Viewer() { leave(); }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  void type(std::string_view bytes) { EXPECT_TRUE(WriteFrame(fd_, 'i', bytes)); }
  void resize(int cols, int rows) {
    std::string p = {static_cast<char>(cols >> 8), static_cast<char>(cols & 255), static_cast<char>(rows >> 8),
                     static_cast<char>(rows & 255)};
    EXPECT_TRUE(WriteFrame(fd_, 'r', p));
  }
  // Reads output (frames and all) until text has come, for at most 60 s.
  bool waitFor(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[1 << 16];
    for (;;) {
      if (seen_.find(text) != std::string::npos) {
        seen_.clear();
        return true;
      }
      if (seen_.size() > text.size()) seen_.erase(0, seen_.size() - text.size());
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads and drops the output until stopped, so that a viewer nobody
  // looks at never holds up the pane's reader.
  void drainUntil(std::stop_token st) {
    char buf[1 << 16];
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::read(fd_, buf, sizeof buf) <= 0) return;
    }
  }
  void leave() {
    if (fd_ < 0) return;
    (void)WriteFrame(fd_, 'd', "");
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string seen_;
};

struct ShrinkCase {
  const char* name;
  // A viewer of 120x40 stays attached throughout, and the big one leaves
  // (rather than resizing itself down).
  bool smallerViewerStays;
};

class AttachSize : public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(AttachSize, TheLargestViewerCostsItsCellsAndThePaneGivesThemBack) {
  const ShrinkCase& c = GetParam();
  TempDir home;
  setenv("SHELL", "/bin/sh", 1);
  auto d = lumvane::testing::ownedTestDaemon(home.path());
  ASSERT_TRUE(d->serveControl());
  // Fills rows of the screen once a line is typed, then waits.
  auto made = d->newTab("", "", home.path(),
                        "read x; l=$(printf '%2047s' '' | tr ' ' x); i=0; while [ $i -lt " +
                            std::to_string(kFilledRows) + " ]; do echo \"$l\"; i=$((i+1)); done; " +
                            "echo fill-$((6*7)); exec sleep 60",
                        "");
  ASSERT_TRUE(made);
  TermPtr t = d->term(made->pane);
  ASSERT_TRUE(t);

  std::unique_ptr<Viewer> small;
  std::jthread drainer;
  if (c.smallerViewerStays) {
    small = std::make_unique<Viewer>(d->socket, made->pane, 120, 40);
    drainer = std::jthread([&](std::stop_token st) { small->drainUntil(st); });
    // Its size is set before it is attached: the big one comes after it.
    ASSERT_TRUE(lumvane::testing::eventually([&] { return t->Viewers() == 1; }));
  }
  size_t before = heapInUse();

  auto big = std::make_unique<Viewer>(d->socket, made->pane, kBig, kBig);
  // The attach answer comes before the resize.
  EXPECT_TRUE(lumvane::testing::eventually([&] { return t->Size() == std::make_pair(kBig, kBig); }))
      << t->Size().first << "x" << t->Size().second;
  // The size alone costs little: rows hold cells once written. Buffers of
  // output still on their way (a loaded machine holds more of them) are
  // waited for rather than counted.
  size_t resized = 0;
  EXPECT_TRUE(lumvane::testing::eventually([&] { return (resized = heapInUse()) < before + (1u << 20); }))
      << mib(resized - before) << " MiB after the resize";

  big->type("\n");
  ASSERT_TRUE(big->waitFor("fill-42"));
  size_t filled = heapInUse();
  size_t written = static_cast<size_t>(kFilledRows) * 2047 * 4;
  ASSERT_GT(filled, before + written) << mib(filled - before) << " MiB with the rows filled";

  if (c.smallerViewerStays) {
    big->leave();
  } else {
    big->resize(120, 40);
  }
  EXPECT_TRUE(lumvane::testing::eventually([&] { return t->Size() == std::make_pair(120, 40); }));
  size_t shrunk = 0;
  EXPECT_TRUE(lumvane::testing::eventually([&] { return (shrunk = heapInUse()) < before + (1u << 20); }))
      << mib(shrunk - before) << " MiB once back at 120x40, " << mib(filled - before) << " MiB while filled";

  big.reset();
  if (drainer.joinable()) {
    drainer.request_stop();
    drainer.join();
  }
  small.reset();
  d->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Shrinks, AttachSize,
                         ::testing::Values(ShrinkCase{"WhenTheViewerResizesDown", false},
                                           ShrinkCase{"WhenTheBigViewerLeavesASmallerOne", true}),
                         [](const ::testing::TestParamInfo<ShrinkCase>& i) { return std::string(i.param.name); });

// Viewers that stop reading in a flood are dropped, all of them, and the
// flood goes on to its end for the one that reads. Its 2.7 MB are many
// times what the stalled sockets hold, so it cannot end before they fill.
TEST(AttachStalled, StalledViewersAreDroppedAndTheFloodGoesOn) {
  constexpr int kStalled = 5;
  TempDir home;
  setenv("SHELL", "/bin/sh", 1);
  auto d = lumvane::testing::ownedTestDaemon(home.path());
  ASSERT_TRUE(d->serveControl());
  auto made = d->newTab("", "", home.path(), "read x; seq 1 400000; echo flood-$((6*7)); exec sleep 60", "");
  ASSERT_TRUE(made);
  TermPtr t = d->term(made->pane);
  ASSERT_TRUE(t);

  // Attached, answered, and never read again.
  std::vector<int> stalled;
  for (int i = 0; i < kStalled; i++) {
    int fd = lumvane::testing::connectUnix(d->socket);
    ASSERT_GE(fd, 0);
    (void)sendAll(fd, json{{"cmd", "attach"}, {"pane", made->pane}}.dump() + "\n");
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') {
    }
    stalled.push_back(fd);
  }
  ASSERT_TRUE(lumvane::testing::eventually([&] { return t->Viewers() == kStalled; }));
  Viewer reading(d->socket, made->pane, 80, 24);
  reading.type("\n");
  EXPECT_TRUE(reading.waitFor("flood-42"));
  EXPECT_TRUE(lumvane::testing::eventually([&] { return t->Viewers() == 1; }));
  // Each stalled connection was shut: what it holds, then its end.
  for (int fd : stalled) {
    char buf[1 << 16];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    }
    EXPECT_EQ(n, 0);
    ::close(fd);
  }
  reading.leave();
  d->shutdown();
}

// --- A terminal handed over -------------------------------------------------

// The client side of an attach that hands its terminal over, with the test
// as the user at that terminal: a pseudo-terminal in raw mode whose master
// the test types into and reads, and a child on a session of its own with
// the slave as its controlling terminal, which connects, sends the request
// with a terminal and gives the connection to the test. Then it only
// waits, so that it can be stopped or killed as a client would be; the test
// speaks the frames.
class HandingClient {
 public:
  enum class Pass { own, none, another };
  HandingClient(const std::string& socket, int64_t pane, Pass pass = Pass::own, bool ask = true) {
    winsize ws{};
    ws.ws_col = 80;
    ws.ws_row = 24;
    EXPECT_EQ(openpty(&master_, &slave_, nullptr, nullptr, &ws), 0);
    termios raw{};
    tcgetattr(slave_, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave_, TCSANOW, &raw);
    int other = -1, otherMaster = -1;
    if (pass == Pass::another) {
      EXPECT_EQ(openpty(&otherMaster, &other, nullptr, nullptr, nullptr), 0);
    }
    for (int fd : {master_, slave_, other, otherMaster})
      if (fd >= 0) fcntl(fd, F_SETFD, FD_CLOEXEC);
    json req{{"cmd", "attach"}, {"pane", pane}, {"cols", 80}, {"rows", 24}};
    if (ask) req["tty"] = true;
    const std::string line = req.dump() + "\n";
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    int sp[2];
    EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sp), 0);
    // The child uses nothing but system calls: this process has threads.
    pid_ = fork();
    if (pid_ == 0) {
      // The user's side is the test's alone: its closing hangs the terminal up.
      ::close(master_);
      if (otherMaster >= 0) ::close(otherMaster);
      setsid();
      ioctl(slave_, TIOCSCTTY, 0);
      int c = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      if (::connect(c, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) _exit(1);
      int sent = pass == Pass::own ? slave_ : other;
      bool ok = pass == Pass::none ? ::write(c, line.data(), line.size()) == static_cast<ssize_t>(line.size())
                                   : sendWithDescriptor(c, line, sent).ok();
      if (!ok || !sendWithDescriptor(sp[1], "c", c).ok()) _exit(1);
      for (;;) pause();
    }
    ::close(sp[1]);
    for (int fd : {other, otherMaster})
      if (fd >= 0) ::close(fd);
    Fd got;
    char b;
    EXPECT_EQ(readKeepingDescriptor(sp[0], &b, 1, &got), 1);
    ::close(sp[0]);
    conn_ = got.release();
    std::string answer;
    char ch;
    while (::read(conn_, &ch, 1) == 1 && ch != '\n') answer += ch;
    answer_ = json::parse(answer, nullptr, false);
  }
  ~HandingClient() {
    kill();
    ::close(master_);
    ::close(slave_);
  }
  HandingClient(const HandingClient&) = delete;
  HandingClient& operator=(const HandingClient&) = delete;

  const json& answer() const { return answer_; }
  pid_t pid() const { return pid_; }
  void send(char type, std::string_view payload = "") { EXPECT_TRUE(WriteFrame(conn_, type, payload)); }
  // The next frame within the time, or none (also once the connection ended).
  std::optional<Frame> frame(std::chrono::milliseconds within = std::chrono::seconds(10)) {
    auto until = std::chrono::steady_clock::now() + within;
    for (;;) {
      auto f = frames_.next();
      if (f && *f) return std::move(**f);
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      // Looks once more when the time is up: a frame already there counts.
      pollfd p{conn_, POLLIN, 0};
      if (ended_ || ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0))) <= 0) return std::nullopt;
      char buf[1 << 16];
      ssize_t n = ::read(conn_, buf, sizeof buf);
      if (n <= 0) {
        ended_ = true;
        return std::nullopt;
      }
      frames_.append(buf, static_cast<size_t>(n));
    }
  }
  // The frames up to the first of this type (none: the connection's end).
  std::vector<Frame> framesUntil(char type) {
    std::vector<Frame> got;
    while (auto f = frame()) {
      got.push_back(*f);
      if (f->type == type) break;
    }
    return got;
  }
  bool connectionEnds() {
    while (frame()) {
    }
    return ended_;
  }

  // The user: keys typed, and what the terminal shows (since the last call
  // that found its text).
  void type(std::string_view keys) { EXPECT_EQ(::write(master_, keys.data(), keys.size()), ssize_t(keys.size())); }
  void typeIfRoom(std::string_view keys) {
    int flags = fcntl(master_, F_GETFL);
    fcntl(master_, F_SETFL, flags | O_NONBLOCK);
    (void)!::write(master_, keys.data(), keys.size());
    fcntl(master_, F_SETFL, flags);
  }
  bool shows(const std::string& text) { return !upTo(text, std::chrono::seconds(10)).empty(); }
  // Everything the terminal shows up to and with text (since the last call
  // that found text); empty when text does not come in time.
  std::string upTo(const std::string& text, std::chrono::milliseconds within = std::chrono::seconds(60)) {
    std::string got;
    lumvane::testing::eventually(
        [&] {
          readShown();
          size_t at = seen_.find(text);
          if (at == std::string::npos) return false;
          got = seen_.substr(0, at + text.size());
          seen_.erase(0, at + text.size());
          return true;
        },
        within);
    return got;
  }
  // All the terminal has shown since the last call that found text.
  std::string takeShown() {
    readShown();
    std::string got;
    got.swap(seen_);
    return got;
  }
  // Keys nobody read: what the client's own read would get now.
  std::string unreadKeys() {
    std::string got;
    pollfd p{slave_, POLLIN, 0};
    char buf[256];
    while (::poll(&p, 1, 0) > 0) {
      ssize_t n = ::read(slave_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    return got;
  }
  // This process (the daemon's) holds the terminal apart from the test's own
  // descriptor of it.
  bool daemonHoldsTerminal() const {
    struct stat mine {};
    fstat(slave_, &mine);
    int holders = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
      struct stat st {};
      if (::stat(e.path().c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == mine.st_rdev) holders++;
    }
    return holders > 1;
  }

  void signal(int sig) {
    ::kill(pid_, sig);
    int st;
    if (sig == SIGSTOP) waitpid(pid_, &st, WUNTRACED);
  }
  // The client dies: its connection closes.
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }
  void readShown() {
    char buf[1 << 16];
    pollfd p{master_, POLLIN, 0};
    while (::poll(&p, 1, 10) > 0) {
      ssize_t n = ::read(master_, buf, sizeof buf);
      if (n <= 0) break;
      seen_.append(buf, static_cast<size_t>(n));
    }
  }
  void hangUp() {
    ::close(master_);
    master_ = -1;
  }

 private:
  int master_ = -1, slave_ = -1, conn_ = -1;
  pid_t pid_ = -1;
  json answer_;
  FrameDecoder frames_;
  bool ended_ = false;
  std::string seen_;
};

// A daemon of the test's own with one pane that echoes what it is typed.
struct EchoPane {
  EchoPane(const std::string& command = "stty raw -echo; printf ready; exec cat") {
    setenv("SHELL", "/bin/sh", 1);
    d = lumvane::testing::ownedTestDaemon(home.path());
    EXPECT_TRUE(d->serveControl());
    auto made = d->newTab("", "", home.path(), command, "");
    EXPECT_TRUE(made);
    pane = made->pane;
    t = d->term(pane);
    EXPECT_TRUE(lumvane::testing::eventually([&] { return t->Text().find("ready") != std::string::npos; }));
  }
  ~EchoPane() { d->shutdown(); }
  // The client has written the repaint and lets the daemon have the terminal.
  void handOver(HandingClient& c, bool prefixPending = false) {
    ASSERT_EQ(c.answer().value("tty", false), true) << c.answer();
    auto first = c.frame();
    ASSERT_TRUE(first && first->type == 'o');
    c.send('H', encodeHandOver(prefixPending));
  }
  TempDir home;
  std::unique_ptr<Daemon> d;
  int64_t pane = 0;
  TermPtr t;
};

givenBack givenBackIn(const std::vector<Frame>& frames) {
  EXPECT_FALSE(frames.empty());
  EXPECT_EQ(frames.empty() ? 0 : frames.back().type, 'b');
  return frames.empty() ? givenBack{} : decodeGivenBack(frames.back().payload);
}

TEST(HandOver, KeysAndOutputGoThroughTheTerminalTillAKeyChoosesAnAction) {
  EchoPane e;
  HandingClient c(e.d->socket, e.pane);
  auto first = c.frame();
  ASSERT_TRUE(first && first->type == 'o');
  // Output before the client lets go waits, and then goes to the terminal.
  c.send('i', "early-");
  c.send('H', encodeHandOver(false));
  EXPECT_TRUE(c.shows("early-"));
  EXPECT_TRUE(c.daemonHoldsTerminal());
  c.type("typed-");
  EXPECT_TRUE(c.shows("typed-"));
  // The prefix in one read, its key in the next with more after it.
  c.type("a\x1c");
  EXPECT_TRUE(c.shows("a"));
  c.type("nrest");
  auto frames = c.framesUntil('b');
  givenBack g = givenBackIn(frames);
  EXPECT_EQ(g.result, attachResult::next);
  EXPECT_EQ(g.rest, "rest");
  for (const auto& f : frames) EXPECT_NE(f.type, 'o') << f.payload;
  // Given back: the daemon leaves keys alone and output comes as frames.
  EXPECT_TRUE(lumvane::testing::eventually([&] { return !c.daemonHoldsTerminal(); }));
  c.type("Q");
  EXPECT_TRUE(lumvane::testing::eventually([&] { return c.unreadKeys() == "Q"; }));
  c.send('i', "late-");
  auto late = c.framesUntil('o');
  ASSERT_FALSE(late.empty());
  EXPECT_EQ(late.back().payload, "late-");
  c.send('d');
  EXPECT_TRUE(c.connectionEnds());
  EXPECT_TRUE(lumvane::testing::eventually([&] { return e.t->Viewers() == 0; }));
}

// The prefix key's state goes with the terminal, both ways.
TEST(HandOver, APendingPrefixGoesWithTheTerminal) {
  EchoPane e;
  {
    HandingClient c(e.d->socket, e.pane);
    e.handOver(c, true);
    c.type("d");
    givenBack g = givenBackIn(c.framesUntil('b'));
    EXPECT_EQ(g.result, attachResult::detached);
    EXPECT_TRUE(c.connectionEnds());
    EXPECT_TRUE(lumvane::testing::eventually([&] { return e.t->Viewers() == 0; }));
  }
  HandingClient c(e.d->socket, e.pane);
  e.handOver(c);
  c.type("x\x1c");
  EXPECT_TRUE(c.shows("x"));
  c.send('T');
  givenBack g = givenBackIn(c.framesUntil('b'));
  EXPECT_FALSE(g.result);
  EXPECT_TRUE(g.prefixPending);
  c.type("Q");
  EXPECT_TRUE(lumvane::testing::eventually([&] { return c.unreadKeys() == "Q"; }));
}

// A stopped client, say one whose shell took the terminal back: the keys
// are left for whoever reads them, and output goes where frames go.
TEST(HandOver, AStoppedClientsTerminalIsLeftAlone) {
  EchoPane e;
  HandingClient c(e.d->socket, e.pane);
  e.handOver(c);
  c.type("a");
  EXPECT_TRUE(c.shows("a"));
  c.signal(SIGSTOP);
  // Keys typed right after the daemon last looked may still be the pane's.
  std::optional<givenBack> back;
  EXPECT_TRUE(lumvane::testing::eventually([&] {
    c.type("k");
    if (auto f = c.frame(std::chrono::milliseconds(5)); f && f->type == 'b') back = decodeGivenBack(f->payload);
    return back.has_value();
  }));
  EXPECT_FALSE(back && back->result);
  c.type("Q");
  EXPECT_TRUE(lumvane::testing::eventually([&] {
    std::string keys = c.unreadKeys();
    return !keys.empty() && keys.back() == 'Q';
  }));
  c.send('i', "out-");
  // The echoes of keys the daemon still took after the stop come as frames
  // too, and may come first.
  std::string echoed;
  while (echoed.find("out-") == std::string::npos) {
    auto f = c.frame();
    if (!f) break;
    if (f->type == 'o') echoed += f->payload;
  }
  EXPECT_NE(echoed.find("out-"), std::string::npos) << echoed;
  c.signal(SIGCONT);
}

TEST(HandOver, TheTerminalIsLetGoWhenTheClientDiesOrItHangsUp) {
  EchoPane e;
  {
    HandingClient c(e.d->socket, e.pane);
    e.handOver(c);
    c.type("a");
    EXPECT_TRUE(c.shows("a"));
    c.kill();
    EXPECT_TRUE(lumvane::testing::eventually([&] { return !c.daemonHoldsTerminal(); }));
    EXPECT_TRUE(lumvane::testing::eventually([&] { return e.t->Viewers() == 0; }));
  }
  HandingClient c(e.d->socket, e.pane);
  e.handOver(c);
  c.type("b");
  EXPECT_TRUE(c.shows("b"));
  c.hangUp();
  givenBack g = givenBackIn(c.framesUntil('b'));
  EXPECT_FALSE(g.result);
  EXPECT_TRUE(lumvane::testing::eventually([&] { return !c.daemonHoldsTerminal(); }));
}

// Whatever would keep the user waiting gives the terminal back first: the
// typing lock held by another typist, a program that takes no more input.
TEST(HandOver, ABusyPaneGivesTheTerminalBackBeforeItWaits) {
  {
    EchoPane e;
    HandingClient c(e.d->socket, e.pane);
    e.handOver(c);
    std::unique_lock typing(typingLock());
    c.type("a");
    givenBack g = givenBackIn(c.framesUntil('b'));
    EXPECT_FALSE(g.result);
    typing.unlock();
    auto echo = c.framesUntil('o');
    ASSERT_FALSE(echo.empty());
    EXPECT_EQ(echo.back().payload, "a");
  }
  EchoPane e("stty raw -echo; printf ready; exec sleep 60");
  HandingClient c(e.d->socket, e.pane);
  e.handOver(c);
  // Typed until the pane's terminal is full; the user's fills up after it.
  std::optional<givenBack> back;
  EXPECT_TRUE(lumvane::testing::eventually(
      [&] {
        c.typeIfRoom(std::string(4096, 'z'));
        if (auto f = c.frame(std::chrono::milliseconds(5)); f && f->type == 'b') back = decodeGivenBack(f->payload);
        return back.has_value();
      },
      std::chrono::seconds(30)));
  EXPECT_FALSE(back && back->result);
}

TEST(HandOver, ThePanesExitComesAfterItsLastOutput) {
  EchoPane e("stty raw -echo; printf ready; head -c1 >/dev/null; printf bye-$((6*7)); exit 3");
  HandingClient c(e.d->socket, e.pane);
  e.handOver(c);
  c.type("x");
  EXPECT_TRUE(c.shows("bye-42"));
  auto frames = c.framesUntil('x');
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.back().type, 'x');
  EXPECT_EQ(frames.back().payload, "3");
  for (const auto& f : frames) EXPECT_NE(f.type, 'o') << f.payload;
  EXPECT_TRUE(c.connectionEnds());
  EXPECT_TRUE(lumvane::testing::eventually([&] { return !c.daemonHoldsTerminal(); }));
}

// More output than the terminal takes at once: what it cannot take yet
// waits, and reaches it whole and in order; when the program exits before
// all of it is taken, the rest comes as frames before the exit frame (the
// client writes them).
TEST(HandOver, AFloodReachesTheTerminalWholeAndInOrder) {
  EchoPane e(
      "stty raw -echo; printf ready; head -c1 >/dev/null; seq 1 200000; printf end-$((6*7)); "
      "head -c1 >/dev/null; seq 1 200000; printf end-$((6*7+1)); exit 3");
  std::string flood;
  for (int i = 1; i <= 200000; i++) flood += std::to_string(i) + "\n";
  HandingClient c(e.d->socket, e.pane);
  e.handOver(c);
  c.type("x");
  std::string got = c.upTo("end-42");
  ASSERT_GE(got.size(), flood.size() + 6);
  EXPECT_TRUE(got.compare(got.size() - flood.size() - 6, std::string::npos, flood + "end-42") == 0);

  c.type("y");
  // The terminal is read all along, as a user's terminal would be.
  std::string shown, framed;
  bool exited = false;
  EXPECT_TRUE(lumvane::testing::eventually(
      [&] {
        shown += c.takeShown();
        while (auto f = c.frame(std::chrono::milliseconds(0))) {
          if (f->type == 'o') framed += f->payload;
          if (f->type == 'x') exited = true;
        }
        std::string all = shown + framed;
        return exited && all.size() >= flood.size() + 6 &&
               all.compare(all.size() - flood.size() - 6, std::string::npos, flood + "end-43") == 0;
      },
      std::chrono::seconds(60)))
      << shown.size() << " bytes shown, " << framed.size() << " in frames, exited " << exited;
}

TEST(HandOver, OneViewerHandedOverAndOneOnFrames) {
  EchoPane e;
  HandingClient handed(e.d->socket, e.pane);
  e.handOver(handed);
  Viewer framed(e.d->socket, e.pane, 80, 24);
  ASSERT_TRUE(lumvane::testing::eventually([&] { return e.t->Viewers() == 2; }));
  handed.type("from-terminal");
  EXPECT_TRUE(handed.shows("from-terminal"));
  EXPECT_TRUE(framed.waitFor("from-terminal"));
  framed.type("from-frames");
  EXPECT_TRUE(framed.waitFor("from-frames"));
  EXPECT_TRUE(handed.shows("from-frames"));
}

// The daemon takes only the client's own terminal, and says so only when
// asked; any other client gets frames, as before.
TEST(HandOver, ATerminalThatIsNotTheClientsToGiveIsNotTaken) {
  struct Case {
    const char* name;
    HandingClient::Pass pass;
    bool ask;
  };
  for (const Case& k : {Case{"asked without one", HandingClient::Pass::none, true},
                        Case{"another terminal", HandingClient::Pass::another, true},
                        Case{"sent, not asked", HandingClient::Pass::own, false}}) {
    SCOPED_TRACE(k.name);
    EchoPane e;
    HandingClient c(e.d->socket, e.pane, k.pass, k.ask);
    EXPECT_EQ(c.answer().contains("tty"), k.ask) << c.answer();
    EXPECT_EQ(c.answer().value("tty", false), false);
    EXPECT_FALSE(c.daemonHoldsTerminal());
    auto first = c.frame();
    ASSERT_TRUE(first && first->type == 'o');
    c.send('H', encodeHandOver(false));  // no terminal to take: ignored
    c.send('i', "framed-");
    auto echo = c.framesUntil('o');
    ASSERT_FALSE(echo.empty());
    EXPECT_EQ(echo.back().payload, "framed-");
  }
}

}  // namespace
