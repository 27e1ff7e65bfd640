// The bridge against a scripted app socket (protocol cases, with pipes and a
// pseudo-terminal as its terminal), then in a real terminal under tmux
// against the test peer that runs a real shell.
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "native/remote-term/frame.h"
#include "testing/daemon_fixture.h"
#include "testing/tmux.h"

using namespace lumvane;
using namespace lumvane::remote;
using namespace lumvane::testing;
using namespace std::chrono_literals;

namespace {

// Collects everything a descriptor delivers until it ends.
class Collector {
 public:
  explicit Collector(int fd) : fd_(fd), t_([this] { loop(); }) {}
  ~Collector() {
    t_.join();
    close(fd_);
  }
  std::string text() {
    std::lock_guard lk(mu_);
    return data_;
  }
  bool has(const std::string& s) {
    return eventually([&] { return text().find(s) != std::string::npos; });
  }
  // The descriptor has ended (the writer side is closed everywhere).
  std::string all() {
    eventually([&] { return done_.load(); }, 20s);
    return text();
  }

 private:
  void loop() {
    char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      std::lock_guard lk(mu_);
      data_.append(buf, static_cast<size_t>(n));
    }
    done_ = true;
  }
  int fd_;
  std::mutex mu_;
  std::string data_;
  std::atomic<bool> done_{false};
  std::thread t_;
};

// The bridge as a child process, with the given descriptors as its terminal.
struct Bridge {
  pid_t pid = -1;
  int status = -1;
  Bridge(const std::vector<std::string>& args, const std::vector<std::string>& env, int in, int out, int err) {
    std::vector<std::string> argv = {REMOTE_TERM_BIN};
    argv.insert(argv.end(), args.begin(), args.end());
    pid = spawn(argv, mergedEnv(env), in, out, err);
  }
  ~Bridge() {
    if (status == -1 && pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  // The raw wait status, or -1 when the bridge is still running after 20 s.
  int wait() {
    if (status != -1) return status;
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      int st;
      if (waitpid(pid, &st, WNOHANG) == pid) return status = st;
      std::this_thread::sleep_for(10ms);
    }
    return -1;
  }
  int exitCode() {
    int st = wait();
    return st != -1 && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }
  bool running() {
    int st;
    return status == -1 && waitpid(pid, &st, WNOHANG) == 0;
  }
};

// A bridge whose standard input and output are pipes.
struct PipedBridge {
  int inW = -1;
  std::unique_ptr<Collector> out, err;
  std::unique_ptr<Bridge> b;
  PipedBridge(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int in[2], o[2], e[2];
    EXPECT_EQ(pipe2(in, O_CLOEXEC) | pipe2(o, O_CLOEXEC) | pipe2(e, O_CLOEXEC), 0);
    b = std::make_unique<Bridge>(args, env, in[0], o[1], e[1]);
    close(in[0]);
    close(o[1]);
    close(e[1]);
    inW = in[1];
    out = std::make_unique<Collector>(o[0]);
    err = std::make_unique<Collector>(e[0]);
  }
  ~PipedBridge() {
    if (inW >= 0) close(inW);
    b.reset();  // ends the bridge, so the collectors see their end
  }
  void closeInput() {
    close(inW);
    inW = -1;
  }
};

// The app's side of the socket, played by the test.
class ScriptedApp {
 public:
  explicit ScriptedApp(std::string path = "") {
    path_ = path.empty() ? dir_.path() + "/app.sock" : path;
    lfd_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    memcpy(a.sun_path, path_.c_str(), path_.size() + 1);
    EXPECT_EQ(bind(lfd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0) << strerror(errno);
    EXPECT_EQ(listen(lfd_, 4), 0);
  }
  ~ScriptedApp() {
    if (conn_ >= 0) close(conn_);
    close(lfd_);
  }
  const std::string& path() const { return path_; }
  std::vector<std::string> env() const { return {"LUMVANE_SOCKET=" + path_}; }

  bool accept() {
    pollfd p{lfd_, POLLIN, 0};
    if (poll(&p, 1, 10000) != 1) return false;
    conn_ = accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC);
    return conn_ >= 0;
  }
  // Bytes up to and including the first line feed.
  std::string line() {
    std::string s;
    char c;
    while (readExact(&c, 1)) {
      s += c;
      if (c == '\n') break;
    }
    return s;
  }
  bool readExact(char* p, size_t n) {
    while (n > 0) {
      pollfd pf{conn_, POLLIN, 0};
      if (poll(&pf, 1, 10000) != 1) return false;
      ssize_t k = read(conn_, p, n);
      if (k <= 0) return false;
      p += k;
      n -= static_cast<size_t>(k);
    }
    return true;
  }
  // The next frame from the bridge: type and payload; type -1 at the end.
  std::pair<int, std::string> frame() {
    char h[kHeaderSize];
    if (!readExact(h, sizeof h)) return {-1, ""};
    std::string p(readLength(reinterpret_cast<unsigned char*>(h)), '\0');
    if (!readExact(p.data(), p.size())) return {-1, ""};
    return {static_cast<unsigned char>(h[0]), p};
  }
  void send(const std::string& bytes) { ASSERT_TRUE(sendAllBytes(bytes)); }
  bool sendAllBytes(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t w = ::send(conn_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (w <= 0) return false;
      off += static_cast<size_t>(w);
    }
    return true;
  }
  void hangUp() {
    close(conn_);
    conn_ = -1;
  }

 private:
  TempDir dir_;
  std::string path_;
  int lfd_ = -1, conn_ = -1;
};

std::string header(uint8_t type, uint32_t len) {
  unsigned char h[kHeaderSize];
  putHeader(h, type, len);
  return std::string(reinterpret_cast<char*>(h), sizeof h);
}

const std::string kScreenPre = "\033c\033[?2026h", kScreenPost = "\033[?2026l";
const std::string kStatusPre = "\033c\033[2m", kStatusPost = "\033[0m";
const std::string kClosed = "\r\nLumvane closed this connection.\r\n";

TEST(RemoteTermStart, CommandLineAndSocketErrors) {
  TempDir d;
  std::string longPath = d.path() + "/" + std::string(104 - d.path().size() - 1, 's');
  ASSERT_EQ(longPath.size(), 104u);
  const std::string usage = "usage: lumvane-remote-term HOST PANE\n";
  const std::string noSock = "lumvane-remote-term: runs in a Lumvane terminal (LUMVANE_SOCKET is not set)\n";
  struct Case {
    std::vector<std::string> args, env;
    int code;
    std::string err;
  } cases[] = {
      {{}, {"LUMVANE_SOCKET=/x"}, 2, usage},
      {{"h"}, {"LUMVANE_SOCKET=/x"}, 2, usage},
      {{"h", "1", "x"}, {"LUMVANE_SOCKET=/x"}, 2, usage},
      {{"h", "1"}, {"LUMVANE_SOCKET="}, 2, noSock},
      {{"h.x", "1"}, {"LUMVANE_SOCKET="}, 2, noSock},
      {{"h", "1"}, {"LUMVANE_SOCKET=" + d.path() + "/none.sock"}, 1,
       "lumvane-remote-term: can't reach Lumvane (No such file or directory)\n"},
      {{"h", "1"}, {"LUMVANE_SOCKET=" + longPath}, 1, ""},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv = {REMOTE_TERM_BIN};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunResult r = runProgram(argv, c.env);
    EXPECT_EQ(r.status, c.code) << c.args.size() << " " << c.env[0];
    EXPECT_EQ(r.err, c.err) << c.env[0];
    EXPECT_EQ(r.out, "");
  }
}

TEST(RemoteTermStart, AttachLineFromHostAndPane) {
  TempDir d;
  // A socket path of exactly 103 bytes is still taken.
  std::string path = d.path() + "/" + std::string(103 - d.path().size() - 1, 'p');
  struct Case {
    std::string host, pane, line;
  } cases[] = {
      {"box-1_A", "7", R"({"v":1,"cmd":"attach","host":"box-1_A","pane":7})"},
      {"", "abc", R"({"v":1,"cmd":"attach","host":"","pane":0})"},
      {"h", "12x", R"({"v":1,"cmd":"attach","host":"h","pane":12})"},
      {"h", "  -5", R"({"v":1,"cmd":"attach","host":"h","pane":-5})"},
      {"h", "99999999999999999999", R"({"v":1,"cmd":"attach","host":"h","pane":9223372036854775807})"},
  };
  for (const auto& c : cases) {
    ScriptedApp app(path);
    PipedBridge pb({c.host, c.pane}, app.env());
    ASSERT_TRUE(app.accept());
    EXPECT_EQ(app.line(), c.line + "\n");
    // The app closing the socket ends the session with the closing text.
    app.hangUp();
    EXPECT_EQ(pb.b->exitCode(), 0);
    EXPECT_EQ(pb.out->all(), kClosed);
    EXPECT_EQ(pb.err->all(), "");
    unlink(path.c_str());
  }
}

TEST(RemoteTermStart, HostOutsideItsRuleEndsAfterConnecting) {
  for (const std::string& host : std::vector<std::string>{"a.b", "a b", "\xc3\xa9", "a\"b", std::string(600, 'h')}) {
    ScriptedApp app;
    PipedBridge pb({host, "1"}, app.env());
    ASSERT_TRUE(app.accept());
    EXPECT_EQ(app.line(), "") << host;  // nothing was sent
    // The too-long host is within its rule but its line does not fit.
    EXPECT_EQ(pb.b->exitCode(), host.size() == 600 ? 1 : 2) << host;
    EXPECT_EQ(pb.err->all(), "");
    EXPECT_EQ(pb.out->all(), "");
  }
}

TEST(RemoteTermFrames, InputScreensStatusAndDone) {
  ScriptedApp app;
  PipedBridge pb({"h", "3"}, app.env());
  ASSERT_TRUE(app.accept());
  app.line();
  // Standard output is no terminal: no size frame; the input is the first frame.
  ASSERT_EQ(write(pb.inW, "ls -l\r", 6), 6);
  EXPECT_EQ(app.frame(), std::make_pair(1, std::string("ls -l\r")));

  // A screen whose bytes come over several reads is drawn only once whole.
  std::string screen = encodeFrame(kScreenFrame, "hello\r\nworld");
  app.send(screen.substr(0, 2));
  std::this_thread::sleep_for(100ms);
  app.send(screen.substr(2, 7));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(pb.out->text(), "");
  app.send(screen.substr(9));
  ASSERT_TRUE(pb.out->has(kScreenPost));
  EXPECT_EQ(pb.out->text(), kScreenPre + "hello\r\nworld" + kScreenPost);

  // Several frames in one write, in order; an unknown type is skipped; an
  // empty screen is the reset and the synchronized update alone.
  app.send(encodeFrame(kStatusFrame, "reconnecting") + encodeFrame(4, "ignored") + encodeFrame(kStatusFrame, "") +
           encodeFrame(kScreenFrame, "") + encodeFrame(kDoneFrame, "bye"));
  EXPECT_EQ(pb.b->exitCode(), 0);
  EXPECT_EQ(pb.out->all(), kScreenPre + "hello\r\nworld" + kScreenPost + kStatusPre + "reconnecting" + kStatusPost +
                               kStatusPre + kStatusPost + kScreenPre + kScreenPost);
  EXPECT_EQ(pb.err->all(), "");
}

TEST(RemoteTermFrames, AnnouncedLengthIsCheckedBeforeTheFrameIsAwaited) {
  {
    // One byte over the limit: a broken stream, status 1 at once.
    ScriptedApp app;
    PipedBridge pb({"h", "1"}, app.env());
    ASSERT_TRUE(app.accept());
    app.line();
    app.send(header(kScreenFrame, kMaxPayload + 1));
    EXPECT_EQ(pb.b->exitCode(), 1);
    EXPECT_EQ(pb.out->all(), "");
    EXPECT_EQ(pb.err->all(), "");
  }
  {
    // Exactly the limit is waited for; the app closing in the middle of it
    // ends the session with the closing text and nothing of the frame drawn.
    ScriptedApp app;
    PipedBridge pb({"h", "1"}, app.env());
    ASSERT_TRUE(app.accept());
    app.line();
    app.send(header(kScreenFrame, kMaxPayload) + std::string(100000, 'x'));
    std::this_thread::sleep_for(200ms);
    EXPECT_TRUE(pb.b->running());
    app.hangUp();
    EXPECT_EQ(pb.b->exitCode(), 0);
    EXPECT_EQ(pb.out->all(), kClosed);
  }
}

TEST(RemoteTermFrames, EndOfInputEndsQuietly) {
  ScriptedApp app;
  PipedBridge pb({"h", "1"}, app.env());
  ASSERT_TRUE(app.accept());
  app.line();
  pb.closeInput();
  EXPECT_EQ(pb.b->exitCode(), 0);
  EXPECT_EQ(pb.out->all(), "");
  EXPECT_EQ(app.frame().first, -1);  // the bridge hung up without a frame
}

// The bridge on a pseudo-terminal: sizes, raw mode, and the terminal put back.
struct PtyBridge {
  int master = -1, slave = -1;
  termios before{};
  std::unique_ptr<Collector> out, err;
  std::unique_ptr<Bridge> b;
  PtyBridge(const std::vector<std::string>& env, int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &ws), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    tcgetattr(slave, &before);
    int e[2];
    EXPECT_EQ(pipe2(e, O_CLOEXEC), 0);
    b = std::make_unique<Bridge>(std::vector<std::string>{"h", "9"}, env, slave, slave, e[1]);
    close(e[1]);
    out = std::make_unique<Collector>(dup(master));
    err = std::make_unique<Collector>(e[0]);
  }
  ~PtyBridge() {
    b.reset();
    close(slave);  // with the bridge gone, the master's reader sees the end
    close(master);
  }
  bool raw() {
    return eventually([&] {
      termios t{};
      tcgetattr(slave, &t);
      return !(t.c_lflag & ICANON) && !(t.c_lflag & ECHO);
    });
  }
  bool restored() {
    termios t{};
    tcgetattr(slave, &t);
    return t.c_lflag == before.c_lflag && t.c_iflag == before.c_iflag && t.c_oflag == before.c_oflag &&
           t.c_cflag == before.c_cflag;
  }
  void resize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(master, TIOCSWINSZ, &ws);
    kill(b->pid, SIGWINCH);  // the terminal is not the bridge's controlling one
  }
};

std::pair<int, std::string> sizeFrame(int cols, int rows) {
  unsigned char p[4];
  putSize(p, static_cast<uint16_t>(cols), static_cast<uint16_t>(rows));
  return {kSizeFrame, std::string(reinterpret_cast<char*>(p), 4)};
}

TEST(RemoteTermTerminal, SizesRawModeAndRestoreOnEveryEnd) {
  enum End { kDone, kAppCloses, kSigterm };
  for (End end : {kDone, kAppCloses, kSigterm}) {
    ScriptedApp app;
    PtyBridge pt(app.env(), 100, 30);
    ASSERT_TRUE(app.accept());
    app.line();
    EXPECT_EQ(app.frame(), sizeFrame(100, 30));  // before any input
    ASSERT_TRUE(pt.raw());
    pt.resize(120, 40);
    EXPECT_EQ(app.frame(), sizeFrame(120, 40));
    pt.resize(61, 7);
    EXPECT_EQ(app.frame(), sizeFrame(61, 7));
    // Raw: a Ctrl-C is a byte for the remote side, not a signal here.
    ASSERT_EQ(write(pt.master, "\003x", 2), 2);
    EXPECT_EQ(app.frame(), std::make_pair(1, std::string("\003x")));
    if (end == kDone) {
      app.send(encodeFrame(kDoneFrame, ""));
      EXPECT_EQ(pt.b->exitCode(), 0);
    } else if (end == kAppCloses) {
      app.send(header(kScreenFrame, 50) + "part");  // closed mid-frame
      app.hangUp();
      EXPECT_EQ(pt.b->exitCode(), 0);
      EXPECT_TRUE(pt.out->has("Lumvane closed this connection."));
    } else {
      kill(pt.b->pid, SIGTERM);
      int st = pt.b->wait();
      EXPECT_TRUE(WIFSIGNALED(st) && WTERMSIG(st) == SIGTERM) << st;
    }
    EXPECT_TRUE(pt.restored()) << end;
    EXPECT_EQ(pt.err->text(), "");
  }
}

TEST(RemoteTermInTmux, TypingResizeAndTheShellsExit) {
  Tmux t(mergedEnv({}));
  ASSERT_TRUE(t.session("main"));
  std::string sock = t.dir() + "/app.sock";
  std::string peerOut = t.dir() + "/peer.out";
  RunResult started = runProgram(
      {"/bin/sh", "-c", "'" + std::string(REMOTE_TERM_PEER) + "' '" + sock + "' > '" + peerOut + "' 2>&1 &"},
      {"REMOTE_MARK=far"});
  ASSERT_EQ(started.status, 0);
  ASSERT_TRUE(eventually([&] { return access(sock.c_str(), F_OK) == 0; }));

  std::string dir = t.dir();
  t.run("main", "stty -g > " + dir + "/before; LUMVANE_SOCKET=" + sock + " '" + REMOTE_TERM_BIN +
                    "' devbox 4; echo \"rc=$?\"; stty -g > " + dir + "/after");
  ASSERT_TRUE(t.raw("main"));
  EXPECT_TRUE(eventually([&] {
    auto f = readFile(peerOut);
    return f.ok() && f.value() == "{\"v\":1,\"cmd\":\"attach\",\"host\":\"devbox\",\"pane\":4}\n";
  }));

  // The remote shell alone knows REMOTE_MARK: what shows ran over there.
  t.run("main", "echo hi-$REMOTE_MARK");
  EXPECT_TRUE(t.shows("main", "hi-far")) << t.screen("main");

  t.tmux({"resize-window", "-t", "main", "-x", "90", "-y", "25"});
  t.run("main", "clear; echo \"size=$(stty size)-$REMOTE_MARK\"");
  EXPECT_TRUE(t.shows("main", "size=25 90-far")) << t.screen("main");

  t.run("main", "exit");
  EXPECT_TRUE(t.shows("main", "rc=0")) << t.screen("main");
  ASSERT_TRUE(eventually([&] {
    auto f = readFile(dir + "/after");
    return f.ok() && !f.value().empty();
  }));
  EXPECT_EQ(readFile(dir + "/before").value(), readFile(dir + "/after").value());
}

}  // namespace
