#include "cmd/lumvane/client.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "base/fd_io.h"
#include "base/files.h"
#include "base/json_in.h"
#include "base/json_out.h"
#include "base/process.h"
#include "base/terminal_text.h"
#include "base/time_util.h"
#include "cmd/lumvane/usage.h"
#include "daemon/paths.h"
#include "daemon/request.h"

extern char** environ;

namespace lumvane::cli {

namespace {

constexpr const char* kNotAnswering = "the Lumvane daemon this terminal belongs to isn't answering";

bool socketOverridden() {
  const char* s = getenv("LUMVANE_SOCKET");
  return s && *s;
}

// What the started daemon's starter reports on its pipe: the daemon's pid,
// or the errno of a step that failed.
struct StartReport {
  int32_t kind;  // kStarted or kFailed
  int32_t value;
};
constexpr int32_t kStarted = 1, kFailed = 2;

// The child of startDaemon: forks the daemon and ends, so that the daemon
// is nobody's child. Only async-signal-safe calls: the client may have
// threads. The daemon's pid, or a failure's errno, goes to report.
[[noreturn]] void daemonStarter(int devnull, int logFd, int report, char* const* argv, char* const* envp) {
  auto fail = [report](int e) {
    StartReport r{kFailed, e};
    (void)!write(report, &r, sizeof r);
    _exit(127);
  };
  pid_t grandchild = fork();
  if (grandchild < 0) fail(errno);
  if (grandchild > 0) {
    StartReport r{kStarted, static_cast<int32_t>(grandchild)};
    (void)!write(report, &r, sizeof r);
    _exit(0);
  }
  if (setsid() < 0 || chdir("/") != 0 || !placeStdio(devnull, logFd, logFd)) fail(errno);
  resetSignalsForExec();
  execve(argv[0], argv, envp);
  fail(errno);
  _exit(127);
}

// Starts `exe serve` detached: in a new session, in "/", with standard
// input from /dev/null and its output appended to the log. The daemon is
// forked twice so it is never this process's child: a long-lived client
// (the MCP server) must not collect zombies, and nobody waits for it.
// Returns the daemon's pid.
Result<pid_t> startDaemon(const std::string& exe, int logFd, const std::vector<std::string>& env) {
  int devnull = aboveStdio(open("/dev/null", O_RDONLY | O_CLOEXEC));
  if (devnull < 0) return sysError("open /dev/null", errno);
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    int e = errno;
    close(devnull);
    return sysError("pipe", e);
  }
  const std::vector<std::string> args = {exe, "serve"};
  std::vector<char*> argv = cStrings(args), envp = cStrings(env);

  pid_t child;
  int forkErr = 0;
  {
    SignalsBlocked blocked;
    child = fork();
    if (child == 0) daemonStarter(devnull, logFd, report[1], argv.data(), envp.data());
    if (child < 0) forkErr = errno;
  }
  close(report[1]);
  if (child > 0) {
    while (waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  // The pipe ends once the daemon has exec'ed (or failed to); each report
  // is one write, smaller than a pipe's atomic size.
  pid_t daemon = 0;
  int failure = 0;
  StartReport r{};
  for (;;) {
    ssize_t n = read(report[0], &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == kStarted) daemon = static_cast<pid_t>(r.value);
    if (r.kind == kFailed) failure = r.value;
  }
  close(report[0]);
  close(devnull);
  if (forkErr) return sysError("fork", forkErr);
  if (failure) return sysError("fork/exec " + exe, failure);
  return daemon;
}

// Whether the daemon started as pid has ended, seen through its pidfd
// (readable once it exits, reaped or not); without pidfds, through kill.
class DaemonWatch {
 public:
  explicit DaemonWatch(pid_t pid) : pid_(pid) {
    if (pid_ <= 0) return;
    fd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
    // Gone and reaped before it could be opened.
    if (fd_ < 0 && errno == ESRCH) ended_ = true;
  }
  ~DaemonWatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  DaemonWatch(const DaemonWatch&) = delete;
  DaemonWatch& operator=(const DaemonWatch&) = delete;

  // Waits up to the time given, less when the daemon ends meanwhile.
  void wait(std::chrono::milliseconds most) {
    if (ended_ || fd_ < 0) {
      std::this_thread::sleep_for(most);
      return;
    }
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(most.count())) > 0) ended_ = true;
  }
  bool ended() {
    if (!ended_ && fd_ < 0 && pid_ > 0 && ::kill(pid_, 0) != 0 && errno == ESRCH) ended_ = true;
    return ended_;
  }

 private:
  pid_t pid_;
  int fd_ = -1;
  bool ended_ = false;
};

// The last line a daemon wrote into its log past the offset from, safe to
// print: what a daemon that stopped at once had to say. Empty when there is
// none. The log is read through the descriptor the daemon was given, never
// by its name again.
std::string lastLogLine(int logFd, off_t from) {
  std::string self = "/proc/self/fd/" + std::to_string(logFd);
  int fd = ::open(self.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return "";
  struct stat st {};
  std::string tail;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > from) {
    constexpr off_t kMost = 64 << 10;
    off_t at = std::max(from, st.st_size - kMost);
    tail.resize(static_cast<size_t>(st.st_size - at));
    ssize_t n = ::pread(fd, tail.data(), tail.size(), at);
    tail.resize(n > 0 ? static_cast<size_t>(n) : 0);
  }
  ::close(fd);
  size_t end = tail.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return "";
  size_t begin = tail.rfind('\n', end);
  begin = begin == std::string::npos ? 0 : begin + 1;
  std::string line = tail.substr(begin, end + 1 - begin);
  // The daemon says "lumvane: " before its error; the client says it too.
  if (line.starts_with("lumvane: ")) line.erase(0, 9);
  return terminalLine(line, 300);
}

// The environment of the started daemon: this one, with a relative data
// folder made absolute (the daemon runs in "/").
std::vector<std::string> daemonEnv(const std::string& dir) {
  std::string own = Dir();
  bool relative = own.empty() || own[0] != '/';
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) {
    if (relative && strncmp(*e, "LUMVANE_HOME=", 13) == 0) continue;
    env.emplace_back(*e);
  }
  if (relative) env.push_back("LUMVANE_HOME=" + dir);
  return env;
}

// JSON numbers arrive as doubles, as every reader of an answer expects.
void numbersAsDoubles(nlohmann::json& v) {
  if (v.is_number_integer()) {
    v = v.get<double>();
  } else if (v.is_structured()) {
    for (auto& e : v) numbersAsDoubles(e);
  }
}

nlohmann::json errorAnswer(const std::string& text) { return nlohmann::json{{"error", text}}; }

// The socket's listener runs as another user.
inline constexpr ErrorKind kNotYours{"another user's socket"};

// The pid in daemon.lock while a daemon holds the lock; 0 when none does.
pid_t lockedDaemon(const std::string& dir) {
  std::string path = joinPath(dir, "daemon.lock");
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return 0;
  pid_t pid = 0;
  if (flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK) {
    char buf[32] = {};
    ssize_t n = pread(fd, buf, sizeof buf - 1, 0);
    if (n > 0) pid = static_cast<pid_t>(atol(buf));
    if (pid <= 0) pid = -1;  // held, but the pid unreadable
  }
  close(fd);
  return pid;
}

// When a daemon holds the data folder's lock but its socket does not
// answer, it may be putting a removed socket back (it looks on every
// tick): a few seconds, then an error that names it.
Result<Fd> dialLiveDaemon(const std::string& dir, const Error& first) {
  pid_t pid = lockedDaemon(dir);
  if (pid == 0) return first;
  for (int i = 0; i < 30; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (auto c = dial(); c) return c;
    if (lockedDaemon(dir) == 0) return first;
  }
  std::string who = pid > 0 ? "the Lumvane daemon (pid " + std::to_string(pid) + ")" : "a Lumvane daemon";
  return errorf(who + " runs but doesn't answer on " + controlSocket() + "; stop it with kill " +
                (pid > 0 ? std::to_string(pid) : "PID") + " and start again");
}

}  // namespace

Result<std::string> dataFolder() {
  std::string dir = Dir();
  if (!dir.empty() && dir[0] == '/') return dir;
  char cwd[4096];
  if (!getcwd(cwd, sizeof cwd)) return sysError("getcwd", errno);
  return joinPath(cwd, dir);
}

std::string controlSocket() {
  if (socketOverridden()) return SocketPath();
  auto dir = dataFolder();
  return dir ? socketFor(dir.value()) : SocketPath();
}

Result<Fd> dialPath(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return errorf("dial unix " + path + ": socket path too long");
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  Fd s(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!s) return sysError("socket", errno);
  // A listener whose queue is full keeps connect waiting: 2 s at most.
  timeval limit{2, 0};
  setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
  if (connect(s.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return sysError("dial unix " + path, errno);
  ucred peer{};
  socklen_t len = sizeof peer;
  if (getsockopt(s.get(), SOL_SOCKET, SO_PEERCRED, &peer, &len) != 0) return sysError("dial unix " + path, errno);
  // Requests carry typed text and secrets: only a daemon of our own user
  // may have them.
  if (peer.uid != geteuid())
    return errorf(kNotYours, "dial unix " + path + ": the daemon there runs as user id " +
                                 std::to_string(peer.uid) + ", not as you");
  timeval none{0, 0};
  setsockopt(s.get(), SOL_SOCKET, SO_SNDTIMEO, &none, sizeof none);
  return s;
}

Result<Fd> dial() { return dialPath(controlSocket()); }

Result<Fd> connectDaemon(std::stop_token ctx) {
  // The first connection is the one a request goes out on: a daemon that
  // answers costs one connection, not a check and then the request.
  auto first = dial();
  if (first) return first;
  if (socketOverridden()) return errorf(kNotAnswering);
  // Another user's process on the path (a shared TMPDIR): no daemon of
  // ours could listen there either.
  if (first.is(kNotYours)) return std::move(first).takeError();
  auto dir = dataFolder();
  if (!dir) return std::move(dir).takeError();
  if (lockedDaemon(dir.value()) != 0) return dialLiveDaemon(dir.value(), std::move(first).takeError());
  if (Status s = mkdirAll(dir.value(), 0700); !s) return errorf(s.error());
  auto exe = executablePath();
  if (!exe) return std::move(exe).takeError();
  std::string logPath = joinPath(dir.value(), "daemon.log");
  // The log never stalls the daemon: opened without blocking, and only as a
  // regular file; without one the daemon starts unlogged.
  auto log = openLog(logPath);
  if (!log) fprintf(stderr, "lumvane: %s; the daemon's log is not kept\n", log.error().c_str());
  int logFd = aboveStdio(log ? log.value() : open("/dev/null", O_WRONLY | O_CLOEXEC));
  if (logFd < 0) return sysError("open " + logPath, errno);
  // What this daemon writes comes after what is there now.
  const off_t logStart = log ? ::lseek(logFd, 0, SEEK_END) : -1;
  auto started = startDaemon(exe.value(), logFd, daemonEnv(dir.value()));
  if (!started) {
    close(logFd);
    return errorf(started.error());
  }
  DaemonWatch watch(started.value());
  bool othersRun = false;
  for (int i = 0; i < 100 && !ctx.stop_requested(); i++) {
    watch.wait(std::chrono::milliseconds(50));
    if (auto c = dial(); c) {
      close(logFd);
      return c;
    }
    // A daemon that stopped as it started (an unreadable file, no
    // socket) says why at once; one that lost the lock to another, started
    // by a client at the same moment, leaves that one to answer.
    if (othersRun || !watch.ended()) continue;
    if (lockedDaemon(dir.value()) != 0) {
      othersRun = true;
      continue;
    }
    std::string why = logStart >= 0 ? lastLogLine(logFd, logStart) : "";
    close(logFd);
    return errorf("the daemon stopped as it started" + (why.empty() ? "" : ": " + why) + " (see " +
                  terminalLine(logPath) + ")");
  }
  close(logFd);
  if (ctx.stop_requested()) return errorf("cancelled");
  return errorf("the daemon didn't start (see " + logPath + ")");
}

Status ensureDaemon() {
  auto c = connectDaemon();
  if (!c) return std::move(c).takeError();
  return {};
}

namespace {

nlohmann::json callOn(std::stop_token ctx, Fd conn, nlohmann::json& req) {
  const int fd = conn.get();
  // Shut down rather than close: the descriptor stays ours until return.
  std::stop_callback onCancel(ctx, [fd] { ::shutdown(fd, SHUT_RDWR); });

  req["v"] = 1;
  // A failed write shows up as a failed read.
  (void)sendAll(fd, writeJSON(req) + "\n");

  // No time or size limit: a permission request or a wait is answered
  // when the daemon decides.
  std::string got;
  int readErr = 0;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) readErr = errno;
    if (n <= 0) break;
    size_t before = got.size();
    got.append(buf, static_cast<size_t>(n));
    if (size_t nl = got.find('\n', before); nl != std::string::npos) {
      got.resize(nl + 1);
      break;
    }
  }
  if (ctx.stop_requested()) return errorAnswer("cancelled");
  if (got.empty()) return errorAnswer("no answer from the daemon: " + (readErr ? errnoText(readErr) : "EOF"));
  // Keep-alive spaces may come first; other white space is the parser's.
  size_t start = got.find_first_not_of(' ');
  if (start == std::string::npos) start = got.size();
  nlohmann::json answer = parseOutsideJSON(std::string_view(got).substr(start)).value_or(nlohmann::json::value_t::discarded);
  if (answer.is_null()) return nlohmann::json::object();
  if (!answer.is_object()) return errorAnswer("bad answer from the daemon");
  numbersAsDoubles(answer);
  return answer;
}

}  // namespace

nlohmann::json callRunning(std::stop_token ctx, nlohmann::json& req) {
  if (!req.is_object()) return errorAnswer("a request must be a JSON object");
  auto conn = dial();
  if (!conn) return errorAnswer(conn.error());
  return callOn(std::move(ctx), std::move(conn.value()), req);
}

nlohmann::json callCtx(std::stop_token ctx, nlohmann::json& req) {
  if (!req.is_object()) return errorAnswer("a request must be a JSON object");
  // A call cancelled before it connects never reaches a daemon, nor starts
  // one: an MCP client that cancels a burst of calls costs no connections.
  if (ctx.stop_requested()) return errorAnswer("cancelled");
  auto conn = connectDaemon(ctx);
  if (ctx.stop_requested()) return errorAnswer("cancelled");
  if (!conn) return errorAnswer(conn.error());
  return callOn(std::move(ctx), std::move(conn.value()), req);
}

nlohmann::json call(nlohmann::json& req) { return callCtx(std::stop_token{}, req); }

bool failed(const nlohmann::json& answer) {
  if (!answer.is_object()) return false;
  auto it = answer.find("error");
  if (it == answer.end() || !it->is_string()) return false;
  std::string line = "lumvane: " + terminalLine(it->get<std::string>()) + "\n";
  fwrite(line.data(), 1, line.size(), stderr);
  return true;
}

int printJSON(const nlohmann::json& answer) {
  std::string out = writeJSONIndent(answer) + "\n";
  fwrite(out.data(), 1, out.size(), stdout);
  return answer.is_object() && answer.contains("error") ? 1 : 0;
}

nlohmann::json here() {
  const char* pane = getenv("LUMVANE_PANE_ID");
  if (!pane || !*pane) return nlohmann::json::object();
  return nlohmann::json{{"here", pane}};
}

std::optional<int64_t> wholeNumber(const nlohmann::json& v) {
  auto [n, ok] = jsonValueNum(v);
  return ok ? std::optional<int64_t>(n) : std::nullopt;
}

namespace {

// Never freed: it is written after the statics have begun to go.
std::string* gBuildNotice = nullptr;

void sayBuildNotice() { fwrite(gBuildNotice->data(), 1, gBuildNotice->size(), stderr); }

}  // namespace

void noteDaemonBuild(const nlohmann::json& answer) {
  if (gBuildNotice || !answer.is_object()) return;
  auto it = answer.find("build");
  if (it == answer.end() && answer.contains("error")) return;
  const std::string theirs = it != answer.end() && it->is_string() ? it->get<std::string>() : "";
  const std::string ours(buildStamp());
  if (theirs == ours) return;
  const std::string which = theirs.empty() ? "an older build than this lumvane (" + ours + ")"
                                           : "build " + terminalLine(theirs, 64) + ", this lumvane is " + ours;
  gBuildNotice = new std::string("lumvane: the daemon that runs is " + which +
                                 "; it goes on running its own build until lumvane stop (which ends every "
                                 "program in every tab), and any lumvane command then starts this one\n");
  std::atexit(sayBuildNotice);
}

int stopDaemon() {
  if (auto c = dial(); !c) {
    auto dir = dataFolder();
    if (!socketOverridden() && dir && lockedDaemon(dir.value()) != 0) {
      auto live = dialLiveDaemon(dir.value(), std::move(c).takeError());
      if (!live) {
        fprintf(stderr, "lumvane: %s\n", live.error().c_str());
        return 1;
      }
    } else {
      fputs("lumvane isn't running\n", stdout);
      return 0;
    }
  }
  // Should the daemon go away meanwhile, stop must not start a new one.
  nlohmann::json req{{"cmd", "stop"}};
  if (failed(callRunning(std::stop_token{}, req))) return 1;
  for (int i = 0; i < 50; i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (auto c = dial(); !c) break;
  }
  return 0;
}

}  // namespace lumvane::cli
