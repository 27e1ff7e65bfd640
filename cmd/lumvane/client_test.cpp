// The control client: answers and failures against a scripted socket, and
// daemon autostart and stop against the real program.
#include "cmd/lumvane/client.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cmd/lumvane/usage.h"
#include "testing/cli_test_util.h"
#include "testing/recording_socket.h"
#include "testing/daemon_fixture.h"

namespace lumvane::cli {
namespace {

using namespace lumvane::cli::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Sets environment variables for one test and puts the old values back.
class ScopedEnv {
 public:
  ScopedEnv(std::initializer_list<std::pair<std::string, std::string>> vars) {
    for (const auto& [k, v] : vars) {
      const char* old = getenv(k.c_str());
      saved_.push_back({k, old ? std::optional<std::string>(old) : std::nullopt});
      if (v.empty()) {
        unsetenv(k.c_str());
      } else {
        setenv(k.c_str(), v.c_str(), 1);
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [k, v] : saved_) {
      if (v) {
        setenv(k.c_str(), v->c_str(), 1);
      } else {
        unsetenv(k.c_str());
      }
    }
  }

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST(CallCtx, Answers) {
  struct Case {
    std::string reply;
    json answer;
  };
  const std::vector<Case> cases = {
      {"{\"ok\":true,\"pid\":12}\n", {{"ok", true}, {"pid", 12}}},
      // Keep-alive spaces before the answer.
      {"      {\"ok\":true}\n", {{"ok", true}}},
      {" \t{\"ok\":true}\n", {{"ok", true}}},
      // No line feed: the bytes that came before the end are the answer.
      {"{\"ok\":true}", {{"ok", true}}},
      {"{\"a\":1}\n{\"b\":2}\n", {{"a", 1}}},
      {"{\"error\":\"no such pane 9\"}\n", {{"error", "no such pane 9"}}},
      {"not json\n", {{"error", "bad answer from the daemon"}}},
      {"[1,2]\n", {{"error", "bad answer from the daemon"}}},
      {"{\"ok\":true} x\n", {{"error", "bad answer from the daemon"}}},
      {"   \n", {{"error", "bad answer from the daemon"}}},
      {"\n", {{"error", "bad answer from the daemon"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reply);
    RecordingSocket sock(c.reply);
    ScopedEnv env({{"LUMVANE_SOCKET", sock.path()}});
    json req{{"cmd", "ping"}};
    EXPECT_EQ(call(req), c.answer);
  }
}

TEST(CallCtx, RequestLineAndConnections) {
  RecordingSocket sock("{\"ok\":true}\n");
  ScopedEnv env({{"LUMVANE_SOCKET", sock.path()}});
  json req{{"cmd", "layout"}, {"op", "send"}, {"text", "a<b>&c"}, {"pane", "7"}};
  json answer = call(req);
  EXPECT_EQ(answer, json({{"ok", true}}));
  // The caller's request now carries the version.
  EXPECT_EQ(req["v"], 1);
  // One connection: the one that found the daemon carries the request.
  EXPECT_EQ(sock.connections(), 1);
  ASSERT_EQ(sock.lines().size(), 1u);
  EXPECT_EQ(sock.lines()[0],
            "{\"cmd\":\"layout\",\"op\":\"send\",\"pane\":\"7\",\"text\":\"a\\u003cb\\u003e\\u0026c\",\"v\":1}\n");
}

TEST(CallCtx, NumbersArriveAsDoubles) {
  RecordingSocket sock("{\"pane\":7,\"list\":[1,{\"n\":-2}],\"f\":1.5}\n");
  ScopedEnv env({{"LUMVANE_SOCKET", sock.path()}});
  json req{{"cmd", "x"}};
  json a = call(req);
  EXPECT_TRUE(a["pane"].is_number_float());
  EXPECT_TRUE(a["list"][1]["n"].is_number_float());
  EXPECT_EQ(wholeNumber(a["pane"]), 7);
}

TEST(CallCtx, ClosedBeforeAnyByte) {
  // Accepts and closes at once: the "answer" is an immediate end.
  TempDir dir;
  std::string path = dir.path() + "/s.sock";
  int lfd = listenUnix(path);
  ASSERT_GE(lfd, 0);
  std::thread server([lfd] {
    int c = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c >= 0) close(c);
  });
  ScopedEnv env({{"LUMVANE_SOCKET", path}});
  json req{{"cmd", "ping"}};
  json a = call(req);
  server.join();
  close(lfd);
  ASSERT_TRUE(a["error"].is_string());
  EXPECT_THAT(a["error"].get<std::string>(), StartsWith("no answer from the daemon: "));
}

TEST(CallCtx, CancelWhileWaiting) {
  RecordingSocket sock("", "", RecordingSocket::Mode::kHold);
  ScopedEnv env({{"LUMVANE_SOCKET", sock.path()}});
  std::stop_source stop;
  std::thread canceller([&] {
    eventually([&] { return !sock.lines().empty(); });
    stop.request_stop();
  });
  json req{{"cmd", "wait"}, {"pane", 3}};
  json a = callCtx(stop.get_token(), req);
  canceller.join();
  EXPECT_EQ(a, json({{"error", "cancelled"}}));
}

// Cancelled before it connects: no connection at all, so a burst of
// cancelled calls costs the daemon nothing (nor starts one).
TEST(CallCtx, CancelledBeforeItConnects) {
  RecordingSocket sock;
  ScopedEnv env({{"LUMVANE_SOCKET", sock.path()}});
  std::stop_source stop;
  stop.request_stop();
  json req{{"cmd", "wait"}, {"pane", 3}};
  EXPECT_EQ(callCtx(stop.get_token(), req), json({{"error", "cancelled"}}));
  // Connections are taken in turn: once a later one is, any earlier one was.
  int marker = lumvane::testing::connectUnix(sock.path());
  ASSERT_GE(marker, 0);
  ASSERT_EQ(write(marker, "marker\n", 7), 7);
  EXPECT_TRUE(eventually([&] { return sock.lines().size() == 1; }));
  close(marker);
  EXPECT_EQ(sock.connections(), 1) << "only the marker";
}

TEST(CallCtx, SetSocketThatIsDeadNeverStartsADaemon) {
  TempDir dir;
  std::string home = dir.path() + "/home";
  ScopedEnv env({{"LUMVANE_SOCKET", dir.path() + "/dead.sock"}, {"LUMVANE_HOME", home}});
  json req{{"cmd", "ping"}};
  EXPECT_EQ(call(req), json({{"error", "the Lumvane daemon this terminal belongs to isn't answering"}}));
  EXPECT_NE(access(home.c_str(), F_OK), 0) << "the data folder was created";
}

TEST(ClientHelpers, FailedPrintJSONAndHere) {
  ::testing::internal::CaptureStderr();
  EXPECT_TRUE(failed({{"error", "no such pane 4"}}));
  EXPECT_FALSE(failed({{"error", 5}}));
  EXPECT_FALSE(failed({{"ok", true}}));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "lumvane: no such pane 4\n");

  ::testing::internal::CaptureStdout();
  EXPECT_EQ(printJSON({{"relay", "https://x/<y>"}, {"devices", 2.0}}), 0);
  EXPECT_EQ(printJSON({{"error", nullptr}}), 1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            "{\n  \"devices\": 2,\n  \"relay\": \"https://x/\\u003cy\\u003e\"\n}\n{\n  \"error\": null\n}\n");

  {
    ScopedEnv env({{"LUMVANE_PANE_ID", "12"}});
    EXPECT_EQ(here(), json({{"here", "12"}}));
  }
  {
    ScopedEnv env({{"LUMVANE_PANE_ID", ""}});
    EXPECT_EQ(here(), json::object());
  }
}

TEST(ClientHelpers, WholeNumber) {
  EXPECT_EQ(wholeNumber(json(12.9)), 12);
  EXPECT_EQ(wholeNumber(json(-3.7)), -3);
  EXPECT_EQ(wholeNumber(json(" 12 ")), 12);
  EXPECT_EQ(wholeNumber(json("+4")), 4);
  EXPECT_EQ(wholeNumber(json("12.5")), std::nullopt);
  EXPECT_EQ(wholeNumber(json("")), std::nullopt);
  EXPECT_EQ(wholeNumber(json("-")), std::nullopt);
  EXPECT_EQ(wholeNumber(json(true)), std::nullopt);
  EXPECT_EQ(wholeNumber(json(nullptr)), std::nullopt);
}

// A listener run by another user (root only): the client must treat it as
// no daemon and send it nothing. Reports the bytes it received when ended.
class ForeignListener {
 public:
  explicit ForeignListener(const std::string& path) {
    int ready[2];
    if (pipe(ready) != 0 || pipe(result_) != 0 || pipe(quit_) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      close(result_[0]);
      close(quit_[1]);
      if (setgid(65534) != 0 || setuid(65534) != 0) _exit(3);
      int lfd = listenUnix(path);
      char ok = lfd >= 0 ? '1' : '0';
      if (write(ready[1], &ok, 1) != 1) _exit(4);
      long total = 0;
      pollfd fds[2] = {{lfd, POLLIN, 0}, {quit_[0], POLLIN, 0}};
      std::vector<int> conns;
      for (;;) {
        if (poll(fds, 2, 100) < 0) break;
        if (fds[1].revents) break;
        if (fds[0].revents & POLLIN) {
          int c = accept(lfd, nullptr, nullptr);
          if (c >= 0) conns.push_back(c);
        }
        for (int c : conns) {
          char buf[256];
          ssize_t n = recv(c, buf, sizeof buf, MSG_DONTWAIT);
          if (n > 0) total += n;
        }
      }
      if (write(result_[1], &total, sizeof total) < 0) _exit(5);
      _exit(0);
    }
    close(ready[1]);
    close(result_[1]);
    close(quit_[0]);
    char ok = 0;
    up_ = read(ready[0], &ok, 1) == 1 && ok == '1';
    close(ready[0]);
  }
  ~ForeignListener() { received(); }
  bool up() const { return up_; }
  // Ends the listener; the bytes it was sent.
  long received() {
    if (pid_ <= 0) return total_;
    close(quit_[1]);
    if (read(result_[0], &total_, sizeof total_) != sizeof total_) total_ = -1;
    close(result_[0]);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    return total_;
  }

 private:
  pid_t pid_ = -1;
  int result_[2] = {-1, -1};
  int quit_[2] = {-1, -1};
  bool up_ = false;
  long total_ = 0;
};

// --- The real program -------------------------------------------------

// A /proc file, empty when it cannot be read (its process may be gone).
std::string procFile(const std::string& path) {
  std::string out;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fd);
  return out;
}

// Every `lumvane serve` whose data folder is home: the daemons that clients
// started on their own.
std::vector<pid_t> daemonsOf(const std::string& home) {
  std::vector<pid_t> out;
  DIR* proc = opendir("/proc");
  if (!proc) return out;
  const std::string serve = std::string(LUMVANE_BIN) + '\0' + "serve" + '\0';
  const std::string want = "LUMVANE_HOME=" + home;
  while (dirent* e = readdir(proc)) {
    char* end;
    long pid = strtol(e->d_name, &end, 10);
    if (*end || pid <= 0) continue;
    std::string dir = "/proc/" + std::string(e->d_name);
    if (procFile(dir + "/cmdline") != serve) continue;
    std::istringstream env(procFile(dir + "/environ"));
    for (std::string var; std::getline(env, var, '\0');)
      if (var == want) out.push_back(static_cast<pid_t>(pid));
  }
  closedir(proc);
  return out;
}

// Ends every daemon started on home when the test ends, passed or not.
class DaemonsReaper {
 public:
  explicit DaemonsReaper(std::string home) : home_(std::move(home)) {}
  ~DaemonsReaper() {
    for (int sig : {SIGTERM, SIGKILL}) {
      auto pids = daemonsOf(home_);
      if (pids.empty()) return;
      for (pid_t p : pids) kill(p, sig);
      eventually([&] { return daemonsOf(home_).empty(); }, std::chrono::seconds(5));
    }
  }

 private:
  std::string home_;
};

std::vector<std::string> clientEnv(const std::string& home) {
  return {"LUMVANE_HOME=" + home, "LUMVANE_SOCKET=", "LUMVANE_PANE_ID=", "LUMVANE_HISTORY_OFF=1",
          "SHELL=/bin/bash"};
}

std::string link(const std::string& path) {
  char buf[4096];
  ssize_t n = readlink(path.c_str(), buf, sizeof buf - 1);
  return n < 0 ? "" : std::string(buf, static_cast<size_t>(n));
}

mode_t modeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

bool answers(const std::string& socket) {
  int fd = lumvane::testing::connectUnix(socket);
  if (fd < 0) return false;
  close(fd);
  return true;
}

// A status answer from a daemon, not one of the client's own failures.
void expectDaemonAnswered(const RunResult& r) {
  json a = json::parse(r.out, nullptr, false);
  ASSERT_TRUE(a.is_object()) << r.out << r.err;
  if (a.contains("error")) {
    std::string e = a["error"].is_string() ? a["error"].get<std::string>() : "";
    EXPECT_THAT(e, ::testing::Not(HasSubstr("didn't start")));
    EXPECT_THAT(e, ::testing::Not(HasSubstr("isn't answering")));
    EXPECT_THAT(e, ::testing::Not(HasSubstr("no answer")));
  }
}

TEST(Autostart, FromACleanFolderThenStop) {
  TempDir base;
  std::string home = base.path() + "/a/home";
  DaemonsReaper reaper(home);
  auto env = clientEnv(home);

  RunResult r = runLumvane({"status"}, env);
  expectDaemonAnswered(r);
  EXPECT_EQ(modeOf(home), 0700u);
  EXPECT_EQ(modeOf(home + "/daemon.log"), 0600u);
  auto pids = daemonsOf(home);
  ASSERT_EQ(pids.size(), 1u);
  pid_t pid = pids[0];
  // Detached: its own session, the root folder, no terminal input, output
  // in daemon.log, and not the client's child.
  EXPECT_EQ(getsid(pid), pid);
  EXPECT_EQ(link("/proc/" + std::to_string(pid) + "/cwd"), "/");
  EXPECT_EQ(link("/proc/" + std::to_string(pid) + "/fd/0"), "/dev/null");
  EXPECT_EQ(link("/proc/" + std::to_string(pid) + "/fd/1"), home + "/daemon.log");
  EXPECT_EQ(link("/proc/" + std::to_string(pid) + "/fd/2"), home + "/daemon.log");

  // A second client finds it running and starts nothing.
  expectDaemonAnswered(runLumvane({"status"}, env));
  EXPECT_EQ(daemonsOf(home), pids);

  RunResult s = runLumvane({"stop"}, env);
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out, "");
  EXPECT_FALSE(answers(home + "/control.sock"));
  EXPECT_TRUE(eventually([&] { return daemonsOf(home).empty(); }));

  RunResult again = runLumvane({"stop"}, env);
  EXPECT_EQ(again.status, 0);
  EXPECT_EQ(again.out, "lumvane isn't running\n");
  EXPECT_EQ(again.err, "");
  EXPECT_TRUE(daemonsOf(home).empty()) << "stop started a daemon";
}

// A daemon that refuses to start (a file it must read is a FIFO) is
// reported at once with its own words, made safe for the terminal, not
// after the client's wait for a socket.
TEST(Autostart, ADaemonThatStopsAtOnceSaysWhy) {
  for (std::string file : {"identity.json", "state.json"}) {
    SCOPED_TRACE(file);
    TempDir base;
    // The daemon's error names the folder: a name with an escape in it.
    std::string home = base.path() + "/h\x1b[2Jome";
    DaemonsReaper reaper(home);
    ASSERT_EQ(mkdir(home.c_str(), 0700), 0);
    ASSERT_EQ(mkfifo((home + "/" + file).c_str(), 0600), 0);
    RunResult r = runLumvane({"ls"}, clientEnv(home));
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    const std::string shown = base.path() + "/h\\x1b[2Jome";
    EXPECT_THAT(r.err, StartsWith("lumvane: the daemon stopped as it started: "));
    EXPECT_THAT(r.err, HasSubstr(shown + "/" + file + ": not a regular file (see " + shown + "/daemon.log)\n"));
    EXPECT_EQ(r.err.find('\x1b'), std::string::npos);
    EXPECT_TRUE(daemonsOf(home).empty());
  }
}

TEST(Autostart, RacingClientsEndWithOneDaemon) {
  TempDir base;
  std::string home = base.path() + "/home";
  DaemonsReaper reaper(home);
  auto env = clientEnv(home);
  constexpr int kClients = 4;
  std::vector<RunResult> results(kClients);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; i++) clients.emplace_back([&, i] { results[i] = runLumvane({"status"}, env); });
  for (auto& t : clients) t.join();
  for (const auto& r : results) expectDaemonAnswered(r);
  // Losers of the race end by themselves once they find the lock taken.
  EXPECT_TRUE(eventually([&] { return daemonsOf(home).size() == 1; })) << daemonsOf(home).size();
  EXPECT_TRUE(answers(home + "/control.sock"));
}

TEST(Autostart, NeverWithLumvaneSocketSet) {
  TempDir base;
  std::string home = base.path() + "/home";
  DaemonsReaper reaper(home);
  auto env = clientEnv(home);
  env.push_back("LUMVANE_SOCKET=" + base.path() + "/dead.sock");
  RunResult r = runLumvane({"status"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "{\n  \"error\": \"the Lumvane daemon this terminal belongs to isn't answering\"\n}\n");
  EXPECT_NE(access(home.c_str(), F_OK), 0) << "the data folder was created";
  EXPECT_TRUE(daemonsOf(home).empty());

  RunResult s = runLumvane({"stop"}, env);
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.out, "lumvane isn't running\n");
}

TEST(Autostart, RelativeDataFolderIsTheOneUsed) {
  TempDir base;
  std::string home = base.path() + "/rel";
  DaemonsReaper reaper(home);
  auto env = clientEnv("rel");
  RunResult r = runProgram({"/bin/sh", "-c", "cd '" + base.path() + "' && exec '" LUMVANE_BIN "' status"}, env);
  expectDaemonAnswered(r);
  EXPECT_TRUE(answers(home + "/control.sock"));
  EXPECT_EQ(daemonsOf(home).size(), 1u);
  EXPECT_EQ(runLumvane({"stop"}, clientEnv(home)).status, 0);
}

// Another user's socket is told by the kind of the error, not by its
// words: a data folder named like that refusal still gets its daemon.
TEST(Autostart, AFolderNamedLikeTheRefusalStillGetsItsDaemon) {
  TempDir base;
  std::string home = base.path() + "/mine, not as you";
  DaemonsReaper reaper(home);
  auto env = clientEnv(home);
  expectDaemonAnswered(runLumvane({"status"}, env));
  EXPECT_EQ(daemonsOf(home).size(), 1u);
  EXPECT_TRUE(answers(home + "/control.sock"));
  EXPECT_EQ(runLumvane({"stop"}, env).status, 0);
}

TEST(Autostart, ForeignDaemonIsNotUsed) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  TempDir base;
  chmod(base.path().c_str(), 0777);
  std::string sock = base.path() + "/control.sock";
  ForeignListener foreign(sock);
  ASSERT_TRUE(foreign.up());

  ScopedEnv env({{"LUMVANE_SOCKET", sock}});
  auto c = dial();
  ASSERT_FALSE(c.ok());
  EXPECT_THAT(c.error(), HasSubstr("runs as user id 65534"));
  json req{{"cmd", "ping"}};
  EXPECT_EQ(call(req), json({{"error", "the Lumvane daemon this terminal belongs to isn't answering"}}));

  // As the data folder's socket: stop finds nobody of its own.
  RunResult s = runLumvane({"stop"}, clientEnv(base.path()));
  EXPECT_EQ(s.status, 0);
  EXPECT_EQ(s.out, "lumvane isn't running\n");
  EXPECT_EQ(foreign.received(), 0) << "a request went to another user's daemon";
}

TEST(RunningDaemon, PingAndStopThroughTheClient) {
  DaemonUnderTest d;
  {
    ScopedEnv env({{"LUMVANE_HOME", d.home()}, {"LUMVANE_SOCKET", ""}});
    json req{{"cmd", "ping"}};
    json a = call(req);
    EXPECT_EQ(a["ok"], true) << a;
    EXPECT_EQ(wholeNumber(a["pid"]), d.pid());
  }
  RunResult s = d.cli({"stop"});
  EXPECT_EQ(s.status, 0) << s.err;
  EXPECT_EQ(s.out, "");
  // Stopped by the request, not by the fixture's signal 0.
  EXPECT_EQ(d.stop(0), 0);
  EXPECT_FALSE(answers(d.socket()));
}

// --- The daemon's build -------------------------------------------------

const std::string kRestartAdvice =
    "; it goes on running its own build until lumvane stop (which ends every program in every tab), and any "
    "lumvane command then starts this one\n";

TEST(BuildNotice, LsTellsOfAnotherBuild) {
  const std::string ours(buildStamp());
  struct Case {
    std::string answer, err;
  };
  const std::vector<Case> cases = {
      {R"({"build":")" + ours + R"(","streams":[]})", ""},
      {R"({"build":"0123456.89abcdef\u001b[2J","streams":[]})",
       "lumvane: the daemon that runs is build 0123456.89abcdef\\x1b[2J, this lumvane is " + ours + kRestartAdvice},
      // A daemon from before builds were told.
      {R"({"streams":[]})", "lumvane: the daemon that runs is an older build than this lumvane (" + ours + ")" +
                                kRestartAdvice},
      // A refusal says nothing of builds.
      {R"({"error":"busy"})", "lumvane: busy\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    RecordingSocket sock(c.answer + "\n");
    RunResult r = runLumvane({"ls"}, {"LUMVANE_SOCKET=" + sock.path(), "LUMVANE_PANE_ID="});
    EXPECT_EQ(r.err, c.err);
    ASSERT_EQ(sock.lines().size(), 1u);
    EXPECT_EQ(json::parse(sock.lines()[0])["build"], true);
  }
}

// However many answers tell of it, once, as the program ends: after an
// attach, when the terminal is the user's again.
TEST(BuildNotice, OnceAsTheProgramEnds) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(p[1], 2);
    noteDaemonBuild(json{{"build", "a"}});
    noteDaemonBuild(json{{"build", "b"}});
    noteDaemonBuild(json::object());
    fputs("last words\n", stderr);
    std::exit(0);
  }
  close(p[1]);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_EQ(got, "last words\nlumvane: the daemon that runs is build a, this lumvane is " + std::string(buildStamp()) +
                     kRestartAdvice);
}

TEST(BuildNotice, TheDaemonSaysItsBuildWhenAsked) {
  DaemonUnderTest d;
  const std::string ours(buildStamp());
  EXPECT_EQ(d.request({{"cmd", "layout"}, {"op", "tree"}, {"build", true}})["build"], ours);
  EXPECT_FALSE(d.request({{"cmd", "layout"}, {"op", "tree"}}).contains("build"));
  EXPECT_FALSE(d.request({{"cmd", "ping"}, {"build", false}}).contains("build"));
  int64_t pane = newDetachedPane(d);
  ASSERT_GT(pane, 0);
  json attached = d.request({{"cmd", "attach"}, {"pane", pane}, {"build", true}});
  EXPECT_EQ(attached["ok"], true) << attached;
  EXPECT_EQ(attached["build"], ours);
  RunResult ls = d.cli({"ls"});
  EXPECT_EQ(ls.status, 0);
  EXPECT_EQ(ls.err, "") << "the same build says nothing";
}

}  // namespace
}  // namespace lumvane::cli
