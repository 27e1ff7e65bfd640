#include "term/pty.h"

#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <unordered_set>

#include "base/process.h"
#include "base/sanitizers.h"

namespace lumvane::term {
namespace {

// What the child reports through the exec pipe when it cannot start.
struct ChildFailure {
  int stage;  // one of the kStage values
  int err;
};
constexpr int kStageSetup = 0, kStageChdir = 1, kStageExec = 2;

void closeFd(int fd) {
  if (fd >= 0) ::close(fd);
}

// Runs in the child, which shares the parent's memory until it execs: only
// system calls from here on, no allocation, nothing written but its stack
// and errno (the parent, suspended meanwhile, sets that again).
[[noreturn]] void execChild(int slave, int report, const char* path, char* const* argv, char* const* envp,
                            const char* dir) {
  auto fail = [report](int stage) {
    ChildFailure f{stage, errno};
    ssize_t ignored = ::write(report, &f, sizeof f);
    (void)ignored;
    ::_exit(127);
  };
  resetSignalsForExec();
  restoreDescriptorLimitForExec();
  if (::setsid() < 0) fail(kStageSetup);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) fail(kStageSetup);
  if (!placeStdio(slave, slave, slave)) fail(kStageSetup);
  ::close(slave);
  if (dir != nullptr && ::chdir(dir) < 0) fail(kStageChdir);
  ::execve(path, argv, envp);
  fail(kStageExec);
  ::_exit(127);
}

// What the child needs, for a child started by clone().
struct ChildArgs {
  int slave, report;
  const char* path;
  char* const* argv;
  char* const* envp;
  const char* dir;
};

int childMain(void* a) {
  auto* c = static_cast<ChildArgs*>(a);
  execChild(c->slave, c->report, c->path, c->argv, c->envp, c->dir);
}

// Stack for the child until it execs: it only makes system calls.
constexpr size_t kChildStack = 64 * 1024;

// Starts the child sharing our memory, with us suspended until it has
// exec'd or exited (as vfork does). A fork would copy the page tables of
// the whole daemon and make every page it writes afterwards fault once,
// a cost that grows with each terminal the daemon already holds.
pid_t spawnChild(ChildArgs& args) {
#if defined(LUMVANE_ASAN)
  // AddressSanitizer cannot follow a child that runs on a stack of ours
  // inside our memory: the sanitizer build forks.
  pid_t child = ::fork();
  if (child == 0) childMain(&args);
  return child;
#endif
  void* stack = ::mmap(nullptr, kChildStack, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
  if (stack == MAP_FAILED) return -1;
  pid_t pid = ::clone(childMain, static_cast<char*>(stack) + kChildStack, CLONE_VM | CLONE_VFORK | SIGCHLD, &args);
  int err = errno;
  ::munmap(stack, kChildStack);
  errno = err;
  return pid;
}

}  // namespace

std::vector<std::string> dedupEnv(const std::vector<std::string>& env) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (auto it = env.rbegin(); it != env.rend(); ++it) {
    std::string_view kv = *it;
    std::string_view name = kv.substr(0, kv.find('='));
    if (seen.insert(name).second) out.push_back(*it);
  }
  std::reverse(out.begin(), out.end());
  return out;
}

Status setWindowSize(int fd, int cols, int rows) {
  struct winsize ws = {};
  ws.ws_row = static_cast<unsigned short>(std::clamp(rows, 0, 0xffff));
  ws.ws_col = static_cast<unsigned short>(std::clamp(cols, 0, 0xffff));
  if (::ioctl(fd, TIOCSWINSZ, &ws) < 0) return sysError("set window size", errno);
  return {};
}

Result<PtyChild> startOnPty(const std::vector<std::string>& argv, const std::string& dir,
                            const std::vector<std::string>& env, int cols, int rows) {
  if (argv.empty()) return errorf("start terminal: no program given");
  auto path = lookPath(argv[0]);
  if (!path) return std::move(path).takeError();

  int master = aboveStdio(::open("/dev/ptmx", O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (master < 0) return sysError("open /dev/ptmx", errno);
  int slave = -1, pipeFds[2] = {-1, -1};
  auto cleanup = [&] {
    closeFd(master);
    closeFd(slave);
    closeFd(pipeFds[0]);
    closeFd(pipeFds[1]);
  };
  if (::grantpt(master) < 0 || ::unlockpt(master) < 0) {
    int e = errno;
    cleanup();
    return sysError("unlock pseudo-terminal", e);
  }
  slave = ::ioctl(master, TIOCGPTPEER, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (slave < 0) {
    char name[128];
    if (::ptsname_r(master, name, sizeof name) == 0) slave = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  }
  slave = aboveStdio(slave);
  if (slave < 0) {
    int e = errno;
    cleanup();
    return sysError("open pseudo-terminal slave", e);
  }
  if (auto st = setWindowSize(master, cols, rows); !st) {
    cleanup();
    return errorf(st.error());
  }
  if (::pipe2(pipeFds, O_CLOEXEC) < 0) {
    int e = errno;
    cleanup();
    return sysError("pipe", e);
  }
  pipeFds[0] = aboveStdio(pipeFds[0]);
  pipeFds[1] = aboveStdio(pipeFds[1]);
  if (pipeFds[0] < 0 || pipeFds[1] < 0) {
    int e = errno;
    cleanup();
    return sysError("pipe", e);
  }

  // Everything the child needs is built before fork: it may not allocate.
  std::vector<char*> cargv = cStrings(argv);
  std::vector<std::string> fullEnv = dedupEnv(env);
  std::vector<char*> cenv = cStrings(fullEnv);
  const char* cdir = dir.empty() ? nullptr : dir.c_str();

  ChildArgs args{slave, pipeFds[1], path->c_str(), cargv.data(), cenv.data(), cdir};
  pid_t pid;
  int forkErr;
  {
    SignalsBlocked blocked;
    pid = spawnChild(args);
    forkErr = errno;
  }
  closeFd(slave);
  slave = -1;
  closeFd(pipeFds[1]);
  pipeFds[1] = -1;
  if (pid < 0) {
    cleanup();
    return sysError("fork", forkErr);
  }

  // The pipe closes on a successful exec; otherwise it carries the reason.
  ChildFailure failure{};
  ssize_t n;
  do {
    n = ::read(pipeFds[0], &failure, sizeof failure);
  } while (n < 0 && errno == EINTR);
  closeFd(pipeFds[0]);
  pipeFds[0] = -1;
  if (n == static_cast<ssize_t>(sizeof failure)) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    cleanup();
    switch (failure.stage) {
      case kStageChdir:
        return sysError("chdir " + dir, failure.err);
      case kStageExec:
        return sysError("fork/exec " + *path, failure.err);
      default:
        return sysError("start terminal", failure.err);
    }
  }
  return PtyChild{master, pid};
}

}  // namespace lumvane::term
