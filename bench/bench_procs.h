// Processes for the benchmarks that compare a lumvane daemon with a tmux
// server: a private daemon on a temporary data folder, a private tmux server,
// programs run to completion, and clients run on pseudo-terminals that the
// benchmark reads and types into. Everything started is ended by its owner.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_gen.h"

extern char** environ;

namespace bench {

using Clock = std::chrono::steady_clock;

inline double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The servers started (a daemon, a tmux server): they run in sessions of
// their own, so nothing ends them when the benchmark is ended early.
inline std::array<std::atomic<pid_t>, 8> gServers{};

inline void track(pid_t pid, bool on) {
  for (auto& slot : gServers) {
    pid_t want = on ? 0 : pid;
    if (slot.compare_exchange_strong(want, on ? pid : 0)) return;
  }
}

inline void killServers() {
  for (auto& slot : gServers)
    if (pid_t p = slot.exchange(0); p > 0) kill(p, SIGKILL);
}

// The temporary folders, removed on an early end too.
inline char gFolders[8][64];
inline std::atomic<int> gFolderCount{0};

inline void removeFoldersNow() {
  int n = gFolderCount.load();
  if (n <= 0) return;
  char* argv[11] = {const_cast<char*>("rm"), const_cast<char*>("-rf")};
  for (int i = 0; i < n && i < 8; i++) argv[2 + i] = gFolders[i];
  argv[2 + std::min(n, 8)] = nullptr;
  pid_t p = fork();
  if (p == 0) {
    execv("/bin/rm", argv);
    _exit(127);
  }
  if (p > 0) waitpid(p, nullptr, 0);
}

inline void onFatalSignal(int sig) {
  killServers();
  removeFoldersNow();
  signal(sig, SIG_DFL);
  raise(sig);
}

// Call first: an interrupted benchmark leaves no server behind, and a
// closed standard output does not end it before it has cleaned up.
inline void guardServers() {
  signal(SIGPIPE, SIG_IGN);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) signal(sig, onFatalSignal);
}

[[noreturn]] inline void die(const std::string& what) {
  std::fprintf(stderr, "bench: %s\n", what.c_str());
  killServers();
  removeFoldersNow();
  std::exit(1);
}

inline std::string tmpFolder() {
  char dir[] = "/tmp/lvbXXXXXX";
  if (!mkdtemp(dir)) die("mkdtemp failed");
  int i = gFolderCount.load();
  if (i < 8) {
    std::snprintf(gFolders[i], sizeof gFolders[i], "%s", dir);
    gFolderCount = i + 1;
  }
  return dir;
}

inline void removeAll(const std::string& dir) {
  std::string cmd = "rm -rf '" + dir + "'";
  if (std::system(cmd.c_str()) != 0) {
  }
}

// The lumvane executable under test: $LUMVANE_BIN when set (to measure
// another build in the same run), else the one built beside the benchmark.
inline std::string lumvaneBin() {
  const char* e = std::getenv("LUMVANE_BIN");
  return e && *e ? e : LUMVANE_BIN;
}

inline std::string findTmux() {
  for (const char* p : {"/usr/bin/tmux", "/usr/local/bin/tmux", "/bin/tmux"})
    if (access(p, X_OK) == 0) return p;
  return "";
}

// This process's environment with entries replaced or added ("NAME=" with
// nothing after it removes NAME).
inline std::vector<std::string> withEnv(const std::vector<std::string>& extra) {
  auto name = [](const std::string& e) { return e.substr(0, e.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; *e; e++) {
    std::string entry = *e;
    bool replaced = false;
    for (const auto& x : extra) replaced = replaced || name(x) == name(entry);
    if (!replaced) out.push_back(entry);
  }
  for (const auto& x : extra)
    if (x.size() > name(x).size() + 1) out.push_back(x);
  return out;
}

struct CStrings {
  explicit CStrings(const std::vector<std::string>& v) : keep(v) {
    for (auto& s : keep) ptrs.push_back(s.data());
    ptrs.push_back(nullptr);
  }
  std::vector<std::string> keep;
  std::vector<char*> ptrs;
};

// Runs a program to its end; its standard output.
inline std::string runOut(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                          int* status = nullptr) {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) die("pipe failed");
  CStrings av(argv), ev(env);
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(p[1], 1);
    dup2(null, 2);
    execve(av.ptrs[0], av.ptrs.data(), ev.ptrs.data());
    _exit(127);
  }
  close(p[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(p[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  if (status) *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

inline bool answers(const std::string& socketPath) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socketPath.c_str());
  bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

// VmRSS of one process, in KiB; -1 when it cannot be read.
inline long rssKiB(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return -1;
}

// A field of /proc/PID/status ("Threads") or of smaps_rollup ("Pss"), as a
// number (KiB for sizes); -1 when it cannot be read.
inline long procField(pid_t pid, const char* file, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(f, line);)
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  return -1;
}
inline long pssKiB(pid_t pid) { return procField(pid, "smaps_rollup", "Pss"); }
inline long threadCount(pid_t pid) { return procField(pid, "status", "Threads"); }

// A lumvane daemon of its own, stopped when this goes.
class LumvaneDaemon {
 public:
  // bin: the executable to run, daemon and client alike.
  explicit LumvaneDaemon(std::string bin = lumvaneBin()) : bin_(std::move(bin)), home_(tmpFolder()) {
    env_ = withEnv({"LUMVANE_HOME=" + home_, "HOME=" + home_, "LUMVANE_SOCKET=", "LUMVANE_PANE_ID=",
                    "LUMVANE_HISTORY_OFF=1", "LUMVANE_SKIP_SYSRC=1", "SHELL=/bin/bash", "TERM=xterm-256color",
                    "LANG=C.UTF-8", "TMUX=", "ZDOTDIR="});
    start();
  }
  ~LumvaneDaemon() {
    stop();
    removeAll(home_);
  }
  // Starts the daemon on this data folder and waits for its socket.
  void start() {
    CStrings av({bin_, "serve"}), ev(env_);
    std::string log = home_ + "/daemon.log";
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_RDWR);
      int lf = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      dup2(null, 0);
      dup2(lf, 1);
      dup2(lf, 2);
      setsid();
      execve(av.ptrs[0], av.ptrs.data(), ev.ptrs.data());
      _exit(127);
    }
    track(pid_, true);
    for (int i = 0; i < 500 && !answers(home_ + "/control.sock"); i++)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!answers(home_ + "/control.sock")) die("the lumvane daemon did not start");
  }
  // Stops it as a user would (its layout is saved); nothing if not running.
  void stop() {
    if (pid_ <= 0) return;
    track(pid_, false);
    kill(pid_, SIGTERM);
    for (int i = 0; i < 1000; i++) {
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  LumvaneDaemon(const LumvaneDaemon&) = delete;
  LumvaneDaemon& operator=(const LumvaneDaemon&) = delete;

  pid_t pid() const { return pid_; }
  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    std::vector<std::string> a = {bin_};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
  std::string socket() const { return home_ + "/control.sock"; }
  const std::vector<std::string>& env() const { return env_; }
  std::string cli(const std::vector<std::string>& args) {
    return runOut(argv(args), env_);
  }
  // A detached tab running command (a shell when empty); its pane id.
  long newPane(const std::string& command = "") {
    std::vector<std::string> args = {"new", "-d"};
    if (!command.empty()) args.insert(args.end(), {"--command", command});
    std::string out = cli(args);
    long id = std::strtol(out.c_str(), nullptr, 10);
    if (id <= 0) die("lumvane new failed: " + out);
    return id;
  }

 private:
  std::string bin_;
  std::string home_;
  std::vector<std::string> env_;
  pid_t pid_ = -1;
};

// A tmux server of its own (private socket, no configuration file), killed
// when this goes.
class TmuxServer {
 public:
  explicit TmuxServer(std::string bin) : bin_(std::move(bin)), dir_(tmpFolder()) {
    sock_ = dir_ + "/t.sock";
    env_ = withEnv({"HOME=" + dir_, "TERM=xterm-256color", "LANG=C.UTF-8", "TMUX=", "SHELL=/bin/bash",
                    "LUMVANE_SOCKET=", "LUMVANE_PANE_ID="});
  }
  ~TmuxServer() {
    pid_t server = serverPid();
    if (server > 0) track(server, false);
    cmd({"kill-server"});
    if (server > 0) {
      for (int i = 0; i < 200 && kill(server, 0) == 0; i++)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      if (kill(server, 0) == 0) kill(server, SIGKILL);
    }
    removeAll(dir_);
  }
  TmuxServer(const TmuxServer&) = delete;
  TmuxServer& operator=(const TmuxServer&) = delete;

  std::vector<std::string> argv(const std::vector<std::string>& args) const {
    std::vector<std::string> a = {bin_, "-u", "-S", sock_, "-f", "/dev/null"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }
  std::string cmd(const std::vector<std::string>& args, int* status = nullptr) {
    return runOut(argv(args), env_, status);
  }
  // A detached session of cols x rows running command; the status line off
  // so that the window is the whole client terminal.
  void session(const std::string& name, int cols, int rows, const std::string& command) {
    int st = 0;
    cmd({"new-session", "-d", "-s", name, "-x", std::to_string(cols), "-y", std::to_string(rows), command}, &st);
    if (st != 0) die("tmux new-session failed");
    cmd({"set-option", "-g", "status", "off"});
    if (pid_t p = serverPid(); p > 0 && p != tracked_) {
      if (tracked_ > 0) track(tracked_, false);
      track(p, true);
      tracked_ = p;
    }
  }
  pid_t serverPid() {
    std::string out = cmd({"display-message", "-p", "#{pid}"});
    return static_cast<pid_t>(std::strtol(out.c_str(), nullptr, 10));
  }
  const std::vector<std::string>& env() const { return env_; }

 private:
  std::string bin_;
  std::string dir_;
  std::string sock_;
  std::vector<std::string> env_;
  pid_t tracked_ = 0;
};

// A client program on a pseudo-terminal of its own (its controlling
// terminal), as a user's terminal emulator would run it.
class PtyClient {
 public:
  PtyClient(const std::vector<std::string>& argv, const std::vector<std::string>& env, int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) die("openpty failed");
    // Nothing started later (a tmux server, say) may keep this terminal open.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    CStrings av(argv), ev(env);
    pid_ = fork();
    if (pid_ == 0) {
      setsid();
      ioctl(slave, TIOCSCTTY, 0);
      dup2(slave, 0);
      dup2(slave, 1);
      dup2(slave, 2);
      if (slave > 2) close(slave);
      close(master_);
      execve(av.ptrs[0], av.ptrs.data(), ev.ptrs.data());
      _exit(127);
    }
    close(slave);
  }
  ~PtyClient() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
  }
  PtyClient(const PtyClient&) = delete;
  PtyClient& operator=(const PtyClient&) = delete;

  void type(std::string_view bytes) {
    if (write(master_, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) die("typing failed");
  }
  // Reads until text has come in (since the last call that found it), or
  // the time is up. Counts the bytes read.
  bool waitFor(const std::string& text, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    auto deadline = Clock::now() + limit;
    for (;;) {
      size_t at = tail_.find(text);
      if (at != std::string::npos) {
        tail_.erase(0, at + text.size());
        return true;
      }
      if (tail_.size() > text.size()) tail_.erase(0, tail_.size() - text.size());
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return false;
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left)) <= 0) continue;
      ssize_t n = read(master_, buf_, sizeof buf_);
      if (n <= 0) return false;
      bytes_ += static_cast<size_t>(n);
      tail_.append(buf_, static_cast<size_t>(n));
    }
  }
  // Drops the output that has come and not been waited for, so that the
  // next waitFor sees only what comes after it (a redraw that repeats
  // earlier text cannot answer for it).
  void discardPending() {
    pollfd p{master_, POLLIN, 0};
    while (poll(&p, 1, 0) > 0 && read(master_, buf_, sizeof buf_) > 0) {
    }
    tail_.clear();
  }
  // Types the keys that end the client and waits for it to exit.
  bool quit(std::string_view keys) {
    type(keys);
    auto deadline = Clock::now() + std::chrono::seconds(10);
    while (Clock::now() < deadline) {
      pollfd p{master_, POLLIN, 0};
      if (poll(&p, 1, 10) > 0 && read(master_, buf_, sizeof buf_) <= 0) {
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
    }
    return false;
  }
  size_t bytesRead() const { return bytes_; }
  pid_t pid() const { return pid_; }
  // Resizes the client's terminal, as a user resizing the window would.
  void resize(int cols, int rows) {
    winsize ws{};
    ws.ws_col = static_cast<unsigned short>(cols);
    ws.ws_row = static_cast<unsigned short>(rows);
    ioctl(master_, TIOCSWINSZ, &ws);
  }

 private:
  int master_ = -1;
  pid_t pid_ = -1;
  std::string tail_;
  size_t bytes_ = 0;
  char buf_[1 << 16];
};

}  // namespace bench
