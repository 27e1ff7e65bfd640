/*
 * Runs the real program for tests, either as a command whose output is collected or as a daemon
 * that runs until stop() or the destructor ends it. Both ways build the environment with
 * mergedEnv(), fork through spawn() and turn the wait status into one number. A daemon counts as
 * started once its Unix socket accepts a connection. After that each request opens a connection of
 * its own, while cli() runs the program again with the daemon's environment.
 */
#include "testing/daemon_fixture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "base/files.h"
#include "base/process.h"

extern char** environ;

namespace lumvane::testing {

// Entries of `extra` replace inherited ones of the same name, and an empty value removes the
// variable. With {"A=1", "B=", "A=2"} the result has A=2 at the place of the first A and no B,
// even if the test process has one.
std::vector<std::string> mergedEnv(const std::vector<std::string>& extra) {
  auto nameOf = [](const std::string& e) { return e.substr(0, e.find('=')); };
  // The last entry of a name in `extra` is the one that counts.
  std::map<std::string, std::string> last;
  for (const auto& x : extra) last[nameOf(x)] = x;
  std::vector<std::string> out;
  for (char** e = environ; *e; e++)
    if (!last.count(nameOf(*e))) out.emplace_back(*e);
  for (const auto& x : extra) {
    auto it = last.find(nameOf(x));
    if (it == last.end()) continue;  // already placed
    if (it->second.size() > it->first.size() + 1) out.push_back(it->second);  // "NAME=": cleared
    last.erase(it);
  }
  return out;
}

// The child reports a failed setup or exec by exiting with 127, since it has no other way back to
// the caller. The argument arrays are built before the fork for the same reason as the copy of
// `keep`.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const SpawnOptions& o) {
  std::vector<char*> av = cStrings(argv), ev = cStrings(env);
  // Kept descriptors end up at 3, 4 and so on. With two of them `first` is 5, so the temporary
  // copies lie clear of both places.
  const int first = 3 + static_cast<int>(o.keep.size());
  std::vector<int> keep = o.keep;  // the child may not allocate
  SignalsBlocked blocked;
  pid_t pid = fork();
  if (pid == 0) {
    if (o.controllingTerminal) {
      if (setsid() < 0 || ioctl(o.in, TIOCSCTTY, 0) < 0) _exit(127);
    } else {
      // A group of its own lets the caller signal the child together with what it starts, as
      // runProgram() does on timeout.
      setpgid(0, 0);
    }
    // The kept ones go above every place first, so that no placing
    // overwrites one still to be placed.
    for (int& fd : keep) fd = fcntl(fd, F_DUPFD_CLOEXEC, first);
    if (!placeStdio(o.in, o.out, o.err)) _exit(127);
    // dup2 clears close-on-exec on the new descriptor, so these survive the exec while the
    // temporary copies close.
    for (size_t i = 0; i < keep.size(); i++)
      if (keep[i] < 0 || dup2(keep[i], 3 + static_cast<int>(i)) < 0) _exit(127);
    resetSignalsForExec();
    execve(av[0], av.data(), ev.data());
    _exit(127);
  }
  return pid;
}

pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out,
            int err) {
  SpawnOptions o;
  o.in = in;
  o.out = out;
  o.err = err;
  return spawn(argv, env, o);
}

namespace {

// Follows the shell's convention: a process killed by SIGKILL (9) gives 137.
int decodeStatus(int st) {
  if (WIFEXITED(st)) return WEXITSTATUS(st);
  if (WIFSIGNALED(st)) return 128 + WTERMSIG(st);
  return -1;
}

}  // namespace

TempDir::TempDir() {
  // mkdtemp writes the chosen name over the X's, so this has to be a writable array.
  char tmpl[] = "/tmp/lvXXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::string cmd = "rm -rf '" + path_ + "'";
  if (system(cmd.c_str()) != 0) {
  }
}

RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& input, std::chrono::seconds timeout) {
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC) || pipe2(errPipe, O_CLOEXEC))
    throw std::runtime_error("pipe failed");
  pid_t pid = spawn(argv, mergedEnv(env), inPipe[0], outPipe[1], errPipe[1]);
  // The parent must drop its copies of the child's ends, or the reads below would never see end of
  // file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  // Input is written on its own thread because a child may fill its output pipe before it has read
  // all its input; writing and reading in turn could then block both sides.
  std::thread writer([fd = inPipe[1], input] {
    // A child that exits without reading its input makes write fail instead of ending the test
    // process. The setting holds for the whole process.
    signal(SIGPIPE, SIG_IGN);
    size_t off = 0;
    while (off < input.size()) {
      ssize_t w = write(fd, input.data() + off, input.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
    close(fd);
  });
  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
  int open = 2;
  // This ends when both outputs are closed, not when the child exits, so a background process that
  // holds one open keeps it going until the timeout.
  while (open > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      // The negative pid reaches the child's whole group; the second call covers a child that has
      // not made its group yet.
      kill(-pid, SIGKILL);
      kill(pid, SIGKILL);
      break;
    }
    if (poll(fds, 2, static_cast<int>(left.count())) < 0) break;
    for (int i = 0; i < 2; i++) {
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        close(fds[i].fd);
        // poll ignores negative descriptors, so the finished stream drops out while the other is
        // still read.
        fds[i].fd = -1;
        open--;
      } else {
        (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
      }
    }
  }
  for (auto& f : fds)
    if (f.fd >= 0) close(f.fd);
  int st = 0;
  waitpid(pid, &st, 0);
  writer.join();
  r.status = decodeStatus(st);
  return r;
}

// home_ has to be declared before homePath_, which may take its path. The log is opened for
// appending, so a second daemon on the same homeDir adds to it.
DaemonUnderTest::DaemonUnderTest(std::vector<std::string> extraEnv, std::string homeDir, std::string socketPath)
    : homePath_(homeDir.empty() ? home_.path() : homeDir), socket_(std::move(socketPath)), extraEnv_(std::move(extraEnv)) {
  std::string logPath = home() + "/daemon.log";
  int logFd = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  int devnull = open("/dev/null", O_RDONLY | O_CLOEXEC);
  pid_ = spawn({LUMVANE_BIN, "serve"}, mergedEnv(env()), devnull, logFd, logFd);
  close(logFd);
  close(devnull);
  std::string sock = socket();
  bool up = eventually([&] {
    int fd = connectUnix(sock);
    if (fd < 0) return false;
    close(fd);
    return true;
  }, std::chrono::seconds(30));  // a sanitizer build on a busy machine starts slowly
  if (!up) {
    // The destructor does not run when a constructor throws, so the process is ended and reaped
    // here.
    stop(SIGKILL);
    throw std::runtime_error("daemon did not start: " + log());
  }
}

DaemonUnderTest::~DaemonUnderTest() {
  if (pid_ > 0) stop(SIGTERM);
}

std::string DaemonUnderTest::socket() const { return socket_.empty() ? home() + "/control.sock" : socket_; }

std::vector<std::string> DaemonUnderTest::env() const {
  // HOME is the data folder too, so the user's own start-up files never run
  // in the panes of a test.
  std::vector<std::string> e = {"LUMVANE_HOME=" + home(), "HOME=" + home(), "LUMVANE_SOCKET=",
                                "LUMVANE_PANE_ID=",       "LUMVANE_HISTORY_OFF=1", "SHELL=/bin/bash",
                                "ZDOTDIR=",               "LUMVANE_SKIP_SYSRC=1", "HISTFILE=/dev/null"};
  // These come last and so win over the defaults above when mergedEnv() resolves duplicates; cli()
  // adds its own after them in the same way.
  for (const auto& x : extraEnv_) e.push_back(x);
  return e;
}

// Returns a connected descriptor that the caller closes, or -1.
int connectUnix(const std::string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The path needs room for its NUL: with the 108 bytes Linux gives sun_path, 107 characters is
  // the longest that fits.
  if (path.size() >= sizeof addr.sun_path) {
    close(fd);
    return -1;
  }
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    // close may change errno, so the reason connect failed is saved across it.
    int err = errno;
    close(fd);
    errno = err;
    return -1;
  }
  return fd;
}

// Sends one line and returns the first line of the answer without leading spaces or its newline.
// An empty string means no connection, a failed send or no answer.
std::string DaemonUnderTest::rawRequest(const std::string& line) {
  int fd = connectUnix(socket());
  if (fd < 0) return "";
  std::string l = line;
  if (l.empty() || l.back() != '\n') l.push_back('\n');
  if (send(fd, l.data(), l.size(), MSG_NOSIGNAL) < 0) {
    close(fd);
    return "";
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.find('\n') != std::string::npos) break;
  }
  close(fd);
  size_t start = out.find_first_not_of(' ');
  if (start == std::string::npos) return "";
  out = out.substr(start);
  if (size_t nl = out.find('\n'); nl != std::string::npos) out.resize(nl);
  return out;
}

nlohmann::json DaemonUnderTest::request(const nlohmann::json& req) {
  std::string a = rawRequest(req.dump());
  if (a.empty()) return nullptr;
  // With exceptions off, an answer that is not JSON becomes a discarded value, distinct from the
  // null for no answer.
  return nlohmann::json::parse(a, nullptr, false);
}

RunResult DaemonUnderTest::cli(const std::vector<std::string>& args, const std::string& input,
                      const std::vector<std::string>& extraEnv) {
  std::vector<std::string> argv = {LUMVANE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> e = env();
  e.insert(e.end(), extraEnv.begin(), extraEnv.end());
  return runProgram(argv, e, input);
}

// Gives the daemon 20 seconds to exit after `sig`, then uses SIGKILL. Later calls return the
// stored status, because pid_ is -1 once the process is reaped and its number may be reused.
int DaemonUnderTest::stop(int sig) {
  if (pid_ <= 0) return status_;
  kill(pid_, sig);
  int st = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  status_ = decodeStatus(st);
  return status_;
}

std::string DaemonUnderTest::log() const {
  std::ifstream f(home() + "/daemon.log");
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// The predicate is tested before the clock, so it runs at least once even with a zero timeout.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (pred()) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// A file that cannot be read gives the same empty string as an empty one.
std::string slurp(const std::string& path) {
  auto r = readFile(path);
  return r ? r.value() : "";
}

// Matches do not overlap: "aa" occurs twice in "aaaa" and once in "aaa". `what` must not be empty,
// since the search advances by its length.
size_t countOf(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) n++;
  return n;
}

}  // namespace lumvane::testing
