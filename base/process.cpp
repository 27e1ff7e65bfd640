#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <pthread.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string_view>

namespace lumvane {

namespace {

bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && (st.st_mode & 0111) != 0;
}

}  // namespace

Result<std::string> lookPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* env = ::getenv("PATH");
  std::string_view path = env ? env : "";
  if (!name.empty()) {
    while (true) {
      size_t colon = path.find(':');
      std::string_view dir = path.substr(0, colon);
      if (!dir.empty()) {
        std::string candidate(dir);
        candidate += '/';
        candidate += name;
        if (isExecutable(candidate)) return candidate;
      }
      if (colon == std::string_view::npos) break;
      path.remove_prefix(colon + 1);
    }
  }
  return errorf("exec: \"" + name + "\": executable file not found in $PATH");
}

Status commandStartable(const std::string& line, const std::string& dir) {
  // The first word, with its quotes removed: plain characters, single-quoted
  // parts and backslash escapes (what a quoted argument vector is made of).
  // Anything else the shell would read as more than a name is left to it.
  std::string word;
  size_t i = line.find_first_not_of(" \t");
  if (i == std::string::npos) return {};
  for (; i < line.size(); i++) {
    char c = line[i];
    if (std::string_view(" \t\n;&|<>()").find(c) != std::string_view::npos) break;
    bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                 std::string_view("_./+,:@%-").find(c) != std::string_view::npos ||
                 static_cast<unsigned char>(c) >= 0x80;
    if (plain) {
      word.push_back(c);
    } else if (c == '\'') {
      size_t close = line.find('\'', i + 1);
      if (close == std::string::npos) return {};
      word.append(line, i + 1, close - i - 1);
      i = close;
    } else if (c == '\\' && i + 1 < line.size() && line[i + 1] != '\n') {
      word.push_back(line[++i]);
    } else {
      return {};
    }
  }
  if (word.empty()) return {};
  static const std::string_view kShellWords[] = {
      // keywords
      "if", "then", "else", "elif", "fi", "do", "done", "case", "esac", "while", "until", "for", "in",
      "function", "select", "time", "coproc",
      // builtins of sh and bash, which the shell runs without looking on PATH
      ".", ":", "alias", "bg", "break", "builtin", "cd", "command", "continue", "declare", "echo", "eval",
      "exec", "exit", "export", "false", "fc", "fg", "getopts", "hash", "jobs", "kill", "let", "local",
      "printf", "pwd", "read", "readonly", "return", "set", "shift", "source", "test", "times", "trap",
      "true", "type", "typeset", "ulimit", "umask", "unalias", "unset", "wait"};
  for (std::string_view w : kShellWords)
    if (word == w) return {};
  if (word.find('/') == std::string::npos) {
    auto found = lookPath(word);
    if (!found) return Error{found.error()};
    return {};
  }
  std::string path = word[0] == '/' || dir.empty() ? word : dir + "/" + word;
  struct stat st;
  if (::stat(path.c_str(), &st) < 0) return sysError("fork/exec " + word, errno);
  if (S_ISDIR(st.st_mode)) return sysError("fork/exec " + word, EISDIR);
  if (::access(path.c_str(), X_OK) < 0) return sysError("fork/exec " + word, errno);
  return {};
}

Result<std::string> executablePath() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n < 0) return sysError("readlink /proc/self/exe", errno);
  return std::string(buf, static_cast<size_t>(n));
}

std::vector<char*> cStrings(const std::vector<std::string>& v) {
  std::vector<char*> out;
  out.reserve(v.size() + 1);
  for (const std::string& s : v) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

int aboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
  ::close(fd);
  return high;
}

bool placeStdio(int in, int out, int err) {
  int from[3] = {in, out, err};
  // A source on 0-2 other than its own place would be overwritten by an
  // earlier placing: it moves up first.
  for (int i = 0; i < 3; i++) {
    int fd = from[i];
    if (fd < 0 || fd > 2 || fd == i) continue;
    int high = ::fcntl(fd, F_DUPFD_CLOEXEC, 3);
    if (high < 0) return false;
    for (int j = i; j < 3; j++)
      if (from[j] == fd) from[j] = high;
  }
  for (int target = 0; target < 3; target++) {
    int fd = from[target];
    if (fd < 0) continue;
    // dup2 onto itself would leave close-on-exec set.
    int r = fd == target ? ::fcntl(fd, F_SETFD, 0) : ::dup2(fd, target);
    if (r < 0) return false;
  }
  return true;
}

SignalsBlocked::SignalsBlocked() {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &old_);
}

SignalsBlocked::~SignalsBlocked() {
  int e = errno;
  ::pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  errno = e;
}

void resetSignalsForExec() {
  struct sigaction dfl = {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; sig++) {
    // glibc refuses its own two real-time signals; an ignored one would
    // still pass through exec, so reset them at the kernel. An all-zero
    // kernel sigaction is SIG_DFL with no flags on every architecture.
    if (::sigaction(sig, &dfl, nullptr) != 0 && sig != SIGKILL && sig != SIGSTOP) {
      unsigned long kact[8] = {};
      ::syscall(SYS_rt_sigaction, sig, kact, nullptr, sizeof(unsigned long));
    }
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

namespace {
// Set once, before any child is started; read by children.
struct rlimit gChildNofile {};
bool gNofileRaised = false;
}  // namespace

void raiseDescriptorLimit(unsigned long most) {
  struct rlimit lim {};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return;
  rlim_t want = lim.rlim_max == RLIM_INFINITY ? most : std::min<rlim_t>(lim.rlim_max, most);
  if (lim.rlim_cur != RLIM_INFINITY && want <= lim.rlim_cur) return;
  struct rlimit raised = lim;
  raised.rlim_cur = want;
  if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) return;
  gChildNofile = lim;
  gNofileRaised = true;
}

void restoreDescriptorLimitForExec() {
  if (gNofileRaised) ::setrlimit(RLIMIT_NOFILE, &gChildNofile);
}

namespace {

[[noreturn]] void child(int in, int out, int devnull, const char* path, char* const* argv, char* const* envp,
                        const char* dir) {
  resetSignalsForExec();
  restoreDescriptorLimitForExec();
  ::setpgid(0, 0);
  if (!placeStdio(in, out, devnull)) ::_exit(127);
  ::close_range(3, ~0U, 0);
  if (dir && ::chdir(dir) < 0) ::_exit(127);
  ::execve(path, argv, envp);
  ::_exit(127);
}

// A write into a pipe whose reader is gone, without the SIGPIPE that
// would end a program that does not ignore it.
ssize_t writeNoSignal(int fd, const char* p, size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pending;
  sigpending(&pending);
  bool wasPending = sigismember(&pending, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t w = ::write(fd, p, n);
  int err = errno;
  if (w < 0 && err == EPIPE && !wasPending) {
    struct timespec zero = {0, 0};
    sigtimedwait(&pipeSet, nullptr, &zero);
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return w;
}

int64_t msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count();
}

}  // namespace

RunResult runCommand(const RunOptions& o) {
  RunResult r;
  int inPipe[2], outPipe[2];
  if (::pipe2(inPipe, O_CLOEXEC) != 0) return r;
  if (::pipe2(outPipe, O_CLOEXEC) != 0) {
    ::close(inPipe[0]);
    ::close(inPipe[1]);
    return r;
  }
  for (int* fd : {&inPipe[0], &inPipe[1], &outPipe[0], &outPipe[1]}) *fd = aboveStdio(*fd);
  int devnull = aboveStdio(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  std::vector<std::string> argStore;
  argStore.push_back(o.path);
  argStore.insert(argStore.end(), o.args.begin(), o.args.end());
  std::vector<char*> argv = cStrings(argStore), envp = cStrings(o.env);

  pid_t pid = -1;
  if (devnull >= 0 && inPipe[0] >= 0 && inPipe[1] >= 0 && outPipe[0] >= 0 && outPipe[1] >= 0) {
    SignalsBlocked blocked;
    pid = ::fork();
    if (pid == 0) child(inPipe[0], outPipe[1], devnull, argStore[0].c_str(), argv.data(), envp.data(),
                        o.dir.empty() ? nullptr : o.dir.c_str());
  }
  for (int fd : {inPipe[0], outPipe[1], devnull})
    if (fd >= 0) ::close(fd);
  if (pid < 0) {
    for (int fd : {inPipe[1], outPipe[0]})
      if (fd >= 0) ::close(fd);
    return r;
  }
  r.started = true;
  // Also here, so that the kill below reaches the group even if the child
  // has not run its own setpgid yet.
  ::setpgid(pid, pid);

  // The input is small; a child that does not read it must not block us.
  ::fcntl(inPipe[1], F_SETFL, O_NONBLOCK);
  size_t sent = 0;
  int inFd = inPipe[1];
  if (o.input.empty()) {
    ::close(inFd);
    inFd = -1;
  }
  capped out{o.maxOutput, {}};
  auto start = std::chrono::steady_clock::now();
  char buf[65536];
  int outFd = outPipe[0];
  // A stop wakes the wait below through this pipe.
  int wake[2] = {-1, -1};
  if (o.stop.stop_possible() && ::pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) wake[0] = wake[1] = -1;
  std::optional<std::stop_callback<std::function<void()>>> onStop;
  if (wake[1] >= 0) onStop.emplace(o.stop, std::function<void()>([fd = wake[1]] { (void)!::write(fd, "", 1); }));
  while (outFd >= 0) {
    int64_t left = o.timeoutMs - msSince(start);
    if (left <= 0 || o.stop.stop_requested()) {
      r.timedOut = true;
      break;
    }
    struct pollfd fds[3];
    int n = 0;
    fds[n++] = {outFd, POLLIN, 0};
    int inAt = -1;
    if (inFd >= 0) {
      inAt = n;
      fds[n++] = {inFd, POLLOUT, 0};
    }
    if (wake[0] >= 0) fds[n++] = {wake[0], POLLIN, 0};
    int pr = ::poll(fds, static_cast<nfds_t>(n), static_cast<int>(std::min<int64_t>(left, 1000)));
    if (pr < 0 && errno != EINTR) break;
    if (pr <= 0) continue;
    if (inAt >= 0 && fds[inAt].revents) {
      ssize_t w = writeNoSignal(inFd, o.input.data() + sent, o.input.size() - sent);
      if (w > 0) sent += static_cast<size_t>(w);
      if ((w < 0 && errno != EAGAIN && errno != EINTR) || sent == o.input.size()) {
        ::close(inFd);
        inFd = -1;
      }
    }
    if (fds[0].revents) {
      ssize_t got = ::read(outFd, buf, sizeof buf);
      if (got > 0) {
        out.Write(std::string_view(buf, static_cast<size_t>(got)));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        ::close(outFd);
        outFd = -1;
      }
    }
  }
  onStop.reset();
  for (int fd : wake)
    if (fd >= 0) ::close(fd);
  if (inFd >= 0) ::close(inFd);
  if (outFd >= 0) ::close(outFd);
  // The output closed (or time ran out): whatever of the group is left
  // goes, so that nothing it started outlives its time.
  if (r.timedOut) ::kill(-pid, SIGKILL);
  int status = 0;
  for (;;) {
    pid_t w = ::waitpid(pid, &status, r.timedOut ? 0 : WNOHANG);
    if (w == pid) break;
    if (w < 0 && errno != EINTR) break;
    if (w == 0) {
      if (msSince(start) >= o.timeoutMs || o.stop.stop_requested()) {
        r.timedOut = true;
        ::kill(-pid, SIGKILL);
      } else {
        ::usleep(10000);
      }
    }
  }
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  ::kill(-pid, SIGKILL);  // helpers it left behind in its group
  r.output = std::move(out.data);
  return r;
}

}  // namespace lumvane
