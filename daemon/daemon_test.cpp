// The daemon's life: start-up, single instance, persistence and stopping,
// against the real `lumvane serve`.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <functional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fd_io.h"
#include "base/files.h"
#include "daemon/model.h"
#include "daemon/paths.h"
#include "testing/daemon_fixture.h"

using namespace lumvane;
using lumvane::testing::DaemonUnderTest;
using lumvane::testing::eventually;
using lumvane::testing::TempDir;
using nlohmann::json;

namespace {

using lumvane::testing::slurp;

bool fileExists(const std::string& p) { return access(p.c_str(), F_OK) == 0; }

// A saved layout with two tabs in two streams, one with a command and a
// first command that a restart must forget.
std::string twoTabLayout(const std::string& cwd) {
  return R"({"streams":[{"id":"s1","name":"main","tabs":[{"id":3,"pane":{"id":2,"cwd":")" + cwd +
         R"(","command":"sleep 1000","run":"echo hi"}}]},)"
         R"({"id":"s4","name":"work","tabs":[{"id":6,"pane":{"id":5,"cwd":"/nonexistent/gone"}}]}],"nextId":6})";
}

}  // namespace

TEST(DaemonLife, SecondServeRefusedAndFirstUntouched) {
  DaemonUnderTest d;
  std::string lock = slurp(d.home() + "/daemon.lock");
  EXPECT_EQ(lock, std::to_string(d.pid()) + "\n");
  auto second = d.cli({"serve"});
  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.err, "lumvane: lumvane is already running (" + d.home() + ")\n");
  EXPECT_EQ(slurp(d.home() + "/daemon.lock"), lock);
  EXPECT_EQ(d.request({{"cmd", "ping"}})["pid"], d.pid());
  struct stat st;
  ASSERT_EQ(stat(d.home().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST(DaemonLife, PingAnswerAndSocketMode) {
  DaemonUnderTest d;
  std::string a = d.rawRequest(R"({"cmd":"ping","v":1})");
  EXPECT_EQ(a, d.rawRequest(R"({"cmd":"ping"})"));
  json v = json::parse(a);
  EXPECT_EQ(a.find("\"bin\""), 1u);
  EXPECT_LT(a.find("\"ok\""), a.find("\"pid\""));
  EXPECT_EQ(v["ok"], true);
  EXPECT_TRUE(fileExists(v["bin"].get<std::string>()));
  struct stat st;
  ASSERT_EQ(stat(d.socket().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 077, 0u);
}

TEST(DaemonLife, SignalsSaveKeepTabsAndRemoveSocket) {
  struct Case {
    int sig;
    const char* line;
  } cases[] = {{SIGTERM, "stopping (terminated)"}, {SIGINT, "stopping (interrupt)"}, {SIGHUP, "stopping (hangup)"}};
  for (const auto& c : cases) {
    TempDir home;
    ASSERT_TRUE(writeFileAtomic(home.path() + "/state.json", twoTabLayout(home.path())));
    int status;
    std::string log;
    {
      DaemonUnderTest d({}, home.path());
      status = d.stop(c.sig);
      log = d.log();
    }
    EXPECT_EQ(status, 0) << c.line;
    EXPECT_NE(log.find(c.line), std::string::npos) << log;
    EXPECT_FALSE(fileExists(home.path() + "/control.sock"));
    // Every tab survives the hang-ups; command and first command are gone.
    Model m = loadModel(home.path() + "/state.json");
    ASSERT_EQ(m.Streams.size(), 2u) << slurp(home.path() + "/state.json");
    ASSERT_EQ(m.Streams[0].Tabs.size(), 1u);
    EXPECT_EQ(m.Streams[0].Tabs[0].pane.Command, "");
    EXPECT_EQ(m.Streams[0].Tabs[0].pane.Run, "");
    EXPECT_EQ(m.Streams[0].Tabs[0].pane.Cwd, home.path());
    EXPECT_EQ(m.Streams[1].Tabs.size(), 1u);
    EXPECT_EQ(m.NextID, 6);
  }
}

// OpenSSL is opened on first use: a daemon with shells and clients but no
// phone never maps it (it would cost every daemon a megabyte and more).
TEST(DaemonLife, OpenSSLStaysUnloadedWithoutAPhone) {
  DaemonUnderTest d;
  ASSERT_EQ(d.cli({"new", "-d", "plain"}).status, 0);
  ASSERT_EQ(d.cli({"ls"}).status, 0);
  std::string maps = slurp("/proc/" + std::to_string(d.pid()) + "/maps");
  ASSERT_NE(maps.find("lumvane"), std::string::npos);
  EXPECT_EQ(maps.find("libcrypto"), std::string::npos);
  EXPECT_EQ(maps.find("libssl"), std::string::npos);
}

TEST(DaemonLife, StopRequest) {
  DaemonUnderTest d;
  EXPECT_EQ(d.request({{"cmd", "stop"}}), json({{"ok", true}}));
  ASSERT_TRUE(eventually([&] { return !fileExists(d.socket()); }));
  EXPECT_EQ(d.stop(0), 0);
  EXPECT_NE(d.log().find("stopping\n"), std::string::npos) << d.log();
}

TEST(DaemonLife, UndecodableStateIsKeptAside) {
  TempDir home;
  ASSERT_TRUE(writeFileAtomic(home.path() + "/state.json", "{not json"));
  {
    DaemonUnderTest d({}, home.path());
    EXPECT_EQ(slurp(home.path() + "/state.json.bad"), "{not json");
    d.stop(SIGTERM);
    EXPECT_NE(d.log().find("state.json.bad"), std::string::npos);
  }
  EXPECT_EQ(slurp(home.path() + "/state.json"), "{\n  \"streams\": null,\n  \"nextId\": 0\n}");
  EXPECT_EQ(slurp(home.path() + "/state.json.bad"), "{not json");
}

TEST(DaemonLife, EndedSnoozeIsClearedAndSaved) {
  TempDir home;
  ASSERT_TRUE(writeFileAtomic(
      home.path() + "/state.json",
      R"({"streams":[{"id":"s1","name":"main","tabs":[{"id":3,"pane":{"id":2},"snoozedUntil":1000}]}],"nextId":3})"));
  DaemonUnderTest d({}, home.path());
  EXPECT_TRUE(eventually([&] {
    Model m = loadModel(home.path() + "/state.json");
    return !m.Streams.empty() && !m.Streams[0].Tabs.empty() && m.Streams[0].Tabs[0].SnoozedUntil == 0;
  }));
}

TEST(DaemonLife, StaleSocketReplacedAndLumvaneSocketIgnored) {
  TempDir home;
  // A dead daemon's socket file.
  std::string sock = home.path() + "/control.sock";
  ASSERT_TRUE(writeFileAtomic(sock, "stale"));
  DaemonUnderTest d({"LUMVANE_SOCKET=" + home.path() + "/elsewhere.sock"}, home.path());
  EXPECT_EQ(d.request({{"cmd", "ping"}})["ok"], true);
  EXPECT_FALSE(fileExists(home.path() + "/elsewhere.sock"));
}

// The socket appears only once it takes connections: a client that finds
// the file while the daemon starts is never refused.
TEST(DaemonLife, SocketFileIsNeverRefusedWhileStarting) {
  TempDir home;
  const std::string sock = home.path() + "/control.sock";
  // A few starts, each on a folder whose socket the last stop removed.
  for (int i = 0; i < 3; i++) {
    int refusals = 0;
    std::thread client([&] {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (std::chrono::steady_clock::now() < until) {
        int fd = lumvane::testing::connectUnix(sock);
        if (fd >= 0) {
          ::close(fd);
          return;
        }
        if (errno == ECONNREFUSED) refusals++;
      }
    });
    DaemonUnderTest d({}, home.path());
    client.join();
    EXPECT_EQ(refusals, 0) << "start " << i;
  }
}

TEST(DaemonLife, LongDataFolderListensInTmpdir) {
  TempDir tmp;
  TempDir base;
  std::string home = base.path() + "/" + std::string(100, 'x');
  ASSERT_TRUE(mkdirAll(home, 0700));
  setenv("TMPDIR", tmp.path().c_str(), 1);
  std::string sock = socketFor(home);
  unsetenv("TMPDIR");
  DaemonUnderTest d({"TMPDIR=" + tmp.path()}, home, sock);
  EXPECT_EQ(d.socket().rfind(tmp.path() + "/lumvane-", 0), 0u);
  EXPECT_EQ(d.request({{"cmd", "ping"}})["ok"], true);
  d.stop(SIGTERM);
  EXPECT_FALSE(fileExists(d.socket()));
}

TEST(DaemonLife, ForeignUserIsNotServed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  DaemonUnderTest d;
  // Open the socket up so that only the daemon's own check stands in the way.
  chmod(d.home().c_str(), 0755);
  chmod(d.socket().c_str(), 0777);
  pid_t child = fork();
  if (child == 0) {
    if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
    int fd = lumvane::testing::connectUnix(d.socket());
    if (fd < 0) _exit(4);
    const char req[] = "{\"cmd\":\"ping\"}\n";
    signal(SIGPIPE, SIG_IGN);
    // A refused connection may already be closed when we write.
    if (write(fd, req, sizeof req - 1) < 0) _exit(0);
    char buf[64];
    ssize_t n = read(fd, buf, sizeof buf);
    _exit(n <= 0 ? 0 : 6);
  }
  int st = 0;
  waitpid(child, &st, 0);
  ASSERT_TRUE(WIFEXITED(st));
  EXPECT_EQ(WEXITSTATUS(st), 0) << "another user's client got an answer";
  EXPECT_EQ(d.request({{"cmd", "ping"}})["ok"], true);
}

TEST(DaemonLife, UnknownAndMalformedRequests) {
  DaemonUnderTest d;
  struct Case {
    const char* line;
    json want;
  } cases[] = {{R"({"cmd":"nope"})", {{"error", "unknown command nope"}}},
               {R"({"cmd":5})", {{"error", "unknown command 5"}}},
               {R"({})", {{"error", "unknown command "}}},
               {"null", {{"error", "unknown command "}}},
               {"[1]", {{"error", "malformed request"}}},
               {R"({"cmd":"ping"} trailing)", {{"error", "malformed request"}}}};
  for (const auto& c : cases) EXPECT_EQ(json::parse(d.rawRequest(c.line)), c.want) << c.line;
  // A NUL byte is no white space, though nlohmann would stop reading there.
  EXPECT_EQ(json::parse(d.rawRequest(std::string("{\"cmd\":\"ping\"}\0garbage", 23))),
            json({{"error", "malformed request"}}));
  EXPECT_EQ(json::parse(d.rawRequest(std::string("{\"cmd\":\"ping\"}\0", 15))),
            json({{"error", "malformed request"}}));
  // A lone surrogate escape reads as U+FFFD; the request is served.
  EXPECT_EQ(json::parse(d.rawRequest(R"({"cmd":"nope\ud83d"})")), json({{"error", "unknown command nope\ufffd"}}));
}

// Nesting 100,000 levels deep in any request is refused as malformed, and
// the daemon goes on answering.
TEST(DaemonLife, DeeplyNestedRequestsAreRefused) {
  DaemonUnderTest d;
  std::string deep;
  for (int i = 0; i < 100000; i++) deep += "{\"a\":";
  deep += "1" + std::string(100000, '}');
  const std::string list = std::string(100000, '[') + std::string(100000, ']');
  for (const char* head : {R"("cmd":"ping")", R"("cmd":"layout","op":"tree")", R"("cmd":"layout","op":"key","pane":1)",
                           R"("cmd":"layout","op":"send","pane":1)", R"("cmd":"layout","op":"new-tab")",
                           R"("cmd":"read","pane":1)", R"("cmd":"wait","pane":1,"timeout":1)",
                           R"("cmd":"attach","pane":1)", R"("cmd":"approve","id":"x")", R"("cmd":"secret")",
                           R"("cmd":"approvals")", R"("cmd":"stop")", R"("event":"Notification","pane":1)",
                           R"("event":"PermissionRequest","pane":1)"}) {
    SCOPED_TRACE(head);
    for (const char* key : {"payload", "keys", "x"}) {
      std::string line = std::string("{") + head + ",\"" + key + "\":" + deep + "}";
      EXPECT_EQ(d.rawRequest(line), R"({"error":"malformed request"})");
    }
    EXPECT_EQ(d.rawRequest(std::string("{") + head + ",\"payload\":" + list + "}"), R"({"error":"malformed request"})");
  }
  EXPECT_EQ(d.request({{"cmd", "ping"}})["ok"], true);
}

// A removed socket file is put back by the tick. While it is missing and the
// daemon can't put it back, the client names the daemon that runs instead
// of starting another or calling it gone.
TEST(DaemonLife, RemovedSocketIsRecreated) {
  DaemonUnderTest d;
  ASSERT_TRUE(d.cli({"new", "-d", "kept"}).status == 0);
  ASSERT_EQ(unlink(d.socket().c_str()), 0);
  // The check runs on the main loop's tick, which a busy machine delays: wait
  // for an answer.
  auto answers = [&] { return d.request({{"cmd", "ping"}})["pid"] == d.pid(); };
  EXPECT_TRUE(eventually(answers, std::chrono::seconds(20)));
  EXPECT_TRUE(fileExists(d.socket()));
  auto ls = d.cli({"ls"});
  EXPECT_EQ(ls.status, 0) << ls.err;
  EXPECT_NE(ls.out.find("kept"), std::string::npos) << ls.out;

  ASSERT_EQ(kill(d.pid(), SIGSTOP), 0);
  ASSERT_EQ(unlink(d.socket().c_str()), 0);
  // Each client gives the stopped daemon a few seconds: both wait at once.
  lumvane::testing::RunResult stopped;
  std::thread stopping([&] { stopped = d.cli({"stop"}); });
  auto listed = d.cli({"ls"});
  stopping.join();
  kill(d.pid(), SIGCONT);
  const std::string named = "the Lumvane daemon (pid " + std::to_string(d.pid()) + ") runs but doesn't answer";
  EXPECT_EQ(stopped.status, 1);
  EXPECT_NE(stopped.err.find(named), std::string::npos) << stopped.out << stopped.err;
  EXPECT_EQ(listed.status, 1);
  EXPECT_NE(listed.err.find(named), std::string::npos) << listed.err;
  EXPECT_TRUE(eventually(answers, std::chrono::seconds(20)));
  EXPECT_EQ(d.cli({"stop"}).status, 0);
}

TEST(DaemonLife, HalfClosedRequestIsServed) {
  DaemonUnderTest d;
  int fd = lumvane::testing::connectUnix(d.socket());
  ASSERT_GE(fd, 0);
  const char req[] = "{\"cmd\":\"ping\"}";
  ASSERT_EQ(write(fd, req, sizeof req - 1), static_cast<ssize_t>(sizeof req - 1));
  shutdown(fd, SHUT_WR);
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  EXPECT_NE(out.find("\"ok\":true"), std::string::npos) << out;
}

TEST(ModelSave, KilledWriterLeavesParsableFile) {
  TempDir dir;
  std::string path = dir.path() + "/state.json";
  for (int round = 0; round < 20; round++) {
    pid_t child = fork();
    if (child == 0) {
      Model m;
      for (int i = 0;; i++) {
        m.Streams.push_back(Stream{"s" + std::to_string(i), std::string(200, 'n'), {}, ""});
        (void)m.save(path);
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5 + round));
    kill(child, SIGKILL);
    waitpid(child, nullptr, 0);
    auto text = readFile(path);
    if (!text) continue;  // killed before the first rename
    EXPECT_FALSE(json::parse(text.value(), nullptr, false).is_discarded()) << "round " << round;
  }
}

namespace {

// A client that writes a line of `size` bytes (never a line feed) as fast
// as the daemon takes it, and then whatever the daemon answers.
struct Streamer {
  int fd = -1;
  std::string answer;
  bool refused = false;  // the daemon stopped taking the line
};

// Streams bytes of 'a' on fd until the daemon closes its side or `limit`
// bytes are written; then reads the answer.
void streamLine(Streamer& s, const std::string& head, size_t limit) {
  std::string chunk(1 << 16, 'a');
  size_t sent = 0;
  if (write(s.fd, head.data(), head.size()) != static_cast<ssize_t>(head.size())) s.refused = true;
  while (!s.refused && sent < limit) {
    ssize_t n = send(s.fd, chunk.data(), std::min(chunk.size(), limit - sent), MSG_NOSIGNAL);
    if (n <= 0) {
      s.refused = true;
      break;
    }
    sent += static_cast<size_t>(n);
  }
  shutdown(s.fd, SHUT_WR);
  char buf[4096];
  ssize_t n;
  while ((n = read(s.fd, buf, sizeof buf)) > 0) s.answer.append(buf, static_cast<size_t>(n));
}

long daemonThreads(pid_t pid) {
  std::string status = slurp("/proc/" + std::to_string(pid) + "/status");
  size_t at = status.find("Threads:");
  return at == std::string::npos ? -1 : std::stol(status.substr(at + 8));
}

}  // namespace

// A request line is read in one pass however long, up to a stated limit:
// a valid request of tens of MiB is served, a line that never ends is
// refused with a clear answer once past the limit, and the daemon answers
// (and stops) all the while.
TEST(ControlLines, LongLinesServedEndlessOnesRefused) {
  // Only the limit may end these lines: on a loaded machine several
  // clients can take longer than the usual wait to send 64 MiB each.
  DaemonUnderTest d({"LUMVANE_LINE_WAIT_MS=600000"});
  // A valid request holding a 32 MiB string.
  {
    std::string big = R"({"cmd":"nope","x":")" + std::string(32u << 20, 'b') + "\"}\n";
    int fd = lumvane::testing::connectUnix(d.socket());
    ASSERT_GE(fd, 0);
    std::thread writer([&] { (void)sendAll(fd, big); });
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    writer.join();
    close(fd);
    EXPECT_EQ(out, "{\"error\":\"unknown command nope\"}\n");
  }
  // Lines cut short inside a long string: malformed, whatever their size.
  for (size_t size : {size_t(10), size_t(8u << 20)}) {
    Streamer s{lumvane::testing::connectUnix(d.socket())};
    ASSERT_GE(s.fd, 0);
    streamLine(s, R"({"cmd":"ping","x":")", size);
    close(s.fd);
    EXPECT_EQ(s.answer, "{\"error\":\"malformed request\"}\n") << size;
  }
  // Endless lines from several clients at once: each is told, once past
  // the limit, and closed; meanwhile the daemon answers.
  std::vector<Streamer> floods(4);
  std::vector<std::thread> writers;
  for (auto& s : floods) {
    s.fd = lumvane::testing::connectUnix(d.socket());
    ASSERT_GE(s.fd, 0);
    writers.emplace_back([&s] { streamLine(s, R"({"cmd":"ping","x":")", size_t(1) << 40); });
  }
  EXPECT_EQ(d.request({{"cmd", "ping"}})["ok"], true);
  for (auto& t : writers) t.join();
  for (auto& s : floods) {
    close(s.fd);
    EXPECT_TRUE(s.refused);
    EXPECT_EQ(s.answer, "{\"error\":\"request line too long (the limit is 64 MiB)\"}\n");
  }
  EXPECT_EQ(d.request({{"cmd", "ping"}})["ok"], true);

  // `stop` is answered while endless lines pour in.
  std::vector<Streamer> more(3);
  writers.clear();
  for (auto& s : more) {
    s.fd = lumvane::testing::connectUnix(d.socket());
    ASSERT_GE(s.fd, 0);
    writers.emplace_back([&s] { streamLine(s, "{\"x\":\"", size_t(1) << 40); });
  }
  auto stopped = d.cli({"stop"});
  EXPECT_EQ(stopped.status, 0) << stopped.err;
  for (auto& t : writers) t.join();
  for (auto& s : more) close(s.fd);
  EXPECT_EQ(d.stop(0), 0);
}

// Clients that connect, send a byte and wait hold no thread of their own:
// with two thousand of them the daemon runs a few threads and answers at
// once. It starts under the usual soft limit of 1024 descriptors, which it
// raises for itself (else the clients past a thousand wait in the backlog
// until the first ones time out) and gives back to the panes' programs.
TEST(ControlLines, HalfOpenClientsHoldNoThreads) {
  constexpr int kClients = 2000;
  constexpr rlim_t kUsual = 1024;
  rlimit lim{};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &lim), 0);
  if (lim.rlim_max < 3 * kClients + 256) GTEST_SKIP() << "too few descriptors allowed";
  rlimit usual = lim, many = lim;
  usual.rlim_cur = kUsual;
  many.rlim_cur = 3 * kClients + 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &usual), 0);  // the daemon started below inherits it
  {
    DaemonUnderTest d({"SHELL=/bin/bash"});
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &many), 0);  // for the clients
    std::vector<int> fds;
    for (int i = 0; i < kClients; i++) {
      int fd = lumvane::testing::connectUnix(d.socket());
      ASSERT_GE(fd, 0) << i;
      ASSERT_EQ(write(fd, "{", 1), 1);
      fds.push_back(fd);
    }
    // Every connect above has returned: all but a backlog's worth have been
    // accepted, and the ping below comes after them all.
    EXPECT_EQ(d.request({{"cmd", "ping"}})["ok"], true);
    // The first client is still waiting for its answer: it was not closed
    // to make room for the others.
    char c;
    EXPECT_EQ(recv(fds.front(), &c, 1, MSG_DONTWAIT), -1);
    EXPECT_EQ(errno, EAGAIN);
    long threads = daemonThreads(d.pid());
    EXPECT_GT(threads, 0);
    EXPECT_LT(threads, 100) << "threads grow with half-open clients";
    EXPECT_EQ(d.cli({"ls"}).status, 0);
    EXPECT_EQ(d.log().find("Too many open files"), std::string::npos) << d.log();
    for (int fd : fds) close(fd);

    std::string seen = d.home() + "/pane-limit";
    ASSERT_EQ(d.cli({"new", "-d", "--run", "ulimit -Sn > " + seen + ".tmp && mv " + seen + ".tmp " + seen}).status,
              0);
    ASSERT_TRUE(eventually([&] { return fileExists(seen); }, std::chrono::seconds(30)));
    EXPECT_EQ(slurp(seen), std::to_string(kUsual) + "\n");
  }
  setrlimit(RLIMIT_NOFILE, &lim);
}

// A data-folder file in the wrong shape (a FIFO, a link to a device, far
// too large) stops the start with an error that names it, at once; the
// daemon that could not start holds no lock.
TEST(DaemonLife, UnreadableStartFilesStopTheStart) {
  struct Case {
    const char* name;
    const char* file;
    std::function<void(const std::string&)> make;
    const char* says;
  } cases[] = {
      {"identity FIFO", "identity.json", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"identity links to /dev/zero", "identity.json",
       [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }, "not a regular file"},
      {"state FIFO", "state.json", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"state links to /dev/zero", "state.json",
       [](const std::string& p) { ASSERT_EQ(symlink("/dev/zero", p.c_str()), 0); }, "not a regular file"},
      {"state too large", "state.json",
       [](const std::string& p) {
         int fd = open(p.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
         ASSERT_GE(fd, 0);
         EXPECT_EQ(ftruncate(fd, off_t(65) << 20), 0);  // sparse: costs no disk
         close(fd);
       },
       "larger than"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    std::string path = home.path() + "/" + c.file;
    c.make(path);
    auto r = lumvane::testing::runProgram({LUMVANE_BIN, "serve"},
                                          {"LUMVANE_HOME=" + home.path(), "HOME=" + home.path(), "LUMVANE_SOCKET=",
                                           "LUMVANE_HISTORY_OFF=1", "SHELL=/bin/bash"});
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(path), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    int lock = open((home.path() + "/daemon.lock").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(lock, 0);
    EXPECT_EQ(flock(lock, LOCK_EX | LOCK_NB), 0) << "the lock is kept";
    close(lock);
  }
}
