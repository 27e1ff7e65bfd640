/*
 * Adds sessions to a history store and keeps that store synced from one background thread.
 * Recording writes to the store on the caller's thread and then only sets a deadline. The thread
 * sleeps until that deadline or the regular tick, whichever is earlier, and runs the sync as a
 * child process whose messages it copies to the log. One mutex guards the two deadlines and is
 * released while a sync runs, so callers don't wait for it. Destruction kills a running child and
 * joins the thread.
 */
#include "daemon/history_keeper.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/log.h"
#include "base/process.h"
#include "daemon/paths.h"
#include "history/store.h"

extern char** environ;

namespace lumvane {

namespace {

using Clock = std::chrono::steady_clock;

class Keeper : public HistoryKeeper {
 public:
  // The first tick is set before the thread exists, so it needs no lock here.
  Keeper(history::Store store, KeeperTimes times) : store_(std::move(store)), times_(times) {
    nextTick_ = Clock::now() + times_.tick;
    task_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  ~Keeper() override {
    task_.request_stop();
    cv_.notify_all();
    // jthread joins here; a sync in progress ends at its next request.
  }

  // Without a transcript nothing is stored and no sync is asked for. A failed write is logged, and
  // the sync is still requested.
  void record(int64_t at, const std::string& agent, const std::string& sessionID, const std::string& transcript,
              const std::string& host, const std::string& stream, const std::string& title, const std::string& cwd,
              int64_t pane) override {
    if (transcript.empty()) return;
    history::Session s{at, agent, sessionID, transcript, host, stream, title, cwd, pane};
    // `host` is only the fallback for when gethostname fails or gives an empty name. The zeroed
    // spare byte keeps a truncated name terminated.
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) == 0 && name[0]) s.Host = name;
    if (Status r = store_.Record(s); !r) logLine("history: " + r.error());
    soon();
  }

  void soon() override {
    std::lock_guard lk(mu_);
    if (due_) return;  // the minute counts from the first request
    due_ = Clock::now() + times_.soon;
    cv_.notify_all();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lk(mu_);
    while (!stop.stop_requested()) {
      Clock::time_point next = nextTick_;
      if (due_ && *due_ < next) next = *due_;
      // Wakes when the earliest deadline has come or has changed. Say the tick is 600 s away and
      // soon() sets due_ to 60 s: n differs from next, the wait ends, nothing is due yet, and the
      // loop sleeps again towards 60 s.
      cv_.wait_until(lk, stop, next, [&] {
        Clock::time_point n = nextTick_;
        if (due_ && *due_ < n) n = *due_;
        return n != next || Clock::now() >= next;
      });
      if (stop.stop_requested()) break;
      const auto now = Clock::now();
      // Both deadlines passing together still make one sync.
      bool run = false;
      if (due_ && *due_ <= now) {
        due_.reset();
        run = true;
      }
      if (nextTick_ <= now) {
        nextTick_ = now + times_.tick;
        run = true;
      }
      if (!run) continue;
      lk.unlock();
      sync(stop);
      lk.lock();
      // A timer or tick that came due while the sync ran is dropped, not
      // queued: what it would have taken in waits for the next one.
      const auto after = Clock::now();
      // Ticks keep their rhythm: with a tick of 10 s, nextTick_ at 20 and a sync ending at 35, it
      // moves to 30 and then 40. The tick must be above zero or this loop would not end.
      if (due_ && *due_ <= after) due_.reset();
      while (nextTick_ <= after) nextTick_ += times_.tick;
    }
  }

  // Never under mu_ and never under the daemon's lock. The sync is a
  // process of its own: `history sync --quiet` on this store, whose messages
  // come back on a pipe and go to the log.
  void sync(std::stop_token stop) {
    std::string program = times_.program;
    if (program.empty()) {
      auto self = executablePath();
      if (!self) {
        logLine("history: " + self.error());
        return;
      }
      program = *self;
    }
    // Arguments and environment are built before the fork: another thread may hold the heap's lock
    // at that moment, and the child could then never allocate.
    std::vector<std::string> argStore = {program, "history", "sync", "--quiet"};
    std::vector<std::string> envStore;
    for (char** e = environ; *e; e++)
      if (std::string_view(*e).rfind("LUMVANE_HISTORY=", 0) != 0) envStore.emplace_back(*e);
    envStore.push_back("LUMVANE_HISTORY=" + store_.Dir);
    std::vector<char*> argv = cStrings(argStore), envp = cStrings(envStore);

    int pipeFds[2];
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
      logLine("history: " + errnoText(errno));
      return;
    }
    int readEnd = aboveStdio(pipeFds[0]), writeEnd = aboveStdio(pipeFds[1]);
    int devnull = aboveStdio(::open("/dev/null", O_RDWR | O_CLOEXEC));
    const uint64_t limit = times_.memoryLimit;
    pid_t pid = -1;
    if (readEnd >= 0 && writeEnd >= 0 && devnull >= 0) {
      SignalsBlocked blocked;
      pid = ::fork();
      if (pid == 0) {
        resetSignalsForExec();
        restoreDescriptorLimitForExec();
        ::setpgid(0, 0);
        // A daemon that dies takes its sync along; the next one completes it.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (limit) {
          struct rlimit rl{limit, limit};
          ::setrlimit(RLIMIT_AS, &rl);
        }
        if (!placeStdio(devnull, devnull, writeEnd)) ::_exit(127);
        ::close_range(3, ~0U, 0);
        ::execve(argStore[0].c_str(), argv.data(), envp.data());
        ::_exit(127);
      }
    }
    // The parent must drop its write end, or the read below would never see end of file.
    for (int fd : {writeEnd, devnull})
      if (fd >= 0) ::close(fd);
    // Also reached with pid still -1 when a descriptor was missing and no fork was tried. Past
    // this point both sides call setpgid, so kill(-pid) finds the group whichever runs first.
    if (pid < 0) {
      if (readEnd >= 0) ::close(readEnd);
      logLine("history: the sync could not be started");
      return;
    }
    ::setpgid(pid, pid);
    std::string said;
    bool late = false;
    {
      // The daemon stopping ends the sync; so does a sync past its time.
      std::stop_callback onStop(stop, [pid] { ::kill(-pid, SIGKILL); });
      const auto deadline = Clock::now() + times_.embedding;
      char buf[4096];
      for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0) {
          late = true;
          ::kill(-pid, SIGKILL);
          break;
        }
        pollfd p{readEnd, POLLIN, 0};
        // The cap keeps the wait within an int; a deadline 90 s away takes a poll of 60 s and one
        // of 30 s.
        int r = ::poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 60000)));
        if (r < 0 && errno != EINTR) break;
        if (r <= 0) continue;
        ssize_t n = ::read(readEnd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        // Output past the cap is still read, so the child can't block on a full pipe. The size is
        // checked before appending, so `said` can reach 16383 + 4096 = 20479 bytes.
        if (said.size() < kMaxSaid) said.append(buf, static_cast<size_t>(n));
      }
      ::close(readEnd);
    }
    // The stop callback is gone before the child is reaped, so it can't signal a process that has
    // since been given the same pid.
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (stop.stop_requested()) return;
    for (const std::string& line : splitOutput(said))
      if (std::string text = logText(line); !text.empty()) logLine(text);
    // Tested first, since a late sync was killed here and would otherwise be reported as ended by
    // signal 9.
    if (late) {
      logLine("history: embeddings: the sync ran out of time (the rest next time)");
    } else if (WIFSIGNALED(status)) {
      logLine("history: the sync ended by signal " + std::to_string(WTERMSIG(status)) + " (the rest next time)");
    } else if (WIFEXITED(status) && WEXITSTATUS(status) != 0 && said.empty()) {
      logLine("history: the sync failed with status " + std::to_string(WEXITSTATUS(status)));
    }
  }

  static constexpr size_t kMaxSaid = 16 << 10;

  // Empty lines are dropped and a last line without a line feed is kept: "a\n\nb" gives "a" and
  // "b".
  static std::vector<std::string> splitOutput(const std::string& s) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start < s.size()) {
      size_t lf = s.find('\n', start);
      if (lf == std::string::npos) lf = s.size();
      if (lf > start) out.push_back(s.substr(start, lf - start));
      start = lf + 1;
    }
    return out;
  }

  // A message of the sync as the keeper logs it.
  static std::string logText(const std::string& line) {
    // For example, "lumvane history: embeddings (3 done, the rest next time): timeout" becomes
    // "history: embeddings: timeout (the rest next time)".
    static const std::string cmd = "lumvane history: ";
    static const std::string partial = "embeddings (";
    std::string rest = line.rfind(cmd, 0) == 0 ? line.substr(cmd.size()) : line;
    // Settings that make no client end the sync without a word.
    if (rest.rfind("embeddings: ", 0) == 0) return "";
    // "embeddings (N done, the rest next time): ERR"
    if (rest.rfind(partial, 0) == 0) {
      size_t close = rest.find("): ");
      if (close != std::string::npos) return "history: embeddings: " + rest.substr(close + 3) + " (the rest next time)";
    }
    return "history: " + rest;
  }

  history::Store store_;
  KeeperTimes times_;
  std::mutex mu_;  // guards due_ and nextTick_
  // The _any variant is needed for waits that take a stop token.
  std::condition_variable_any cv_;
  std::optional<Clock::time_point> due_;
  Clock::time_point nextTick_;
  std::jthread task_;  // last: it starts after every other member and stops first
};

}  // namespace

// Returns null when history is switched off or the store can't be opened, so callers must check.
std::unique_ptr<HistoryKeeper> newHistoryKeeper(const std::string& folder, KeeperTimes times) {
  const char* off = getenv("LUMVANE_HISTORY_OFF");
  if (off && std::string(off) == "1") return nullptr;
  auto st = history::Open(folder);
  if (!st) {
    logLine("history: " + st.error());
    return nullptr;
  }
  return std::make_unique<Keeper>(std::move(*st), times);
}

std::unique_ptr<HistoryKeeper> newHistoryKeeper(const std::string& folder) {
  KeeperTimes times;
  // Zero, or a value that would turn negative as int64_t, leaves the default delay.
  if (auto ms = envNumber("LUMVANE_HISTORY_SOON_MS"); ms && *ms > 0 && *ms <= uint64_t(INT64_MAX))
    times.soon = std::chrono::milliseconds(static_cast<int64_t>(*ms));
  // Zero is accepted here and means no memory limit.
  if (auto as = envNumber("LUMVANE_HISTORY_SYNC_AS")) times.memoryLimit = *as;
  return newHistoryKeeper(folder, times);
}

}  // namespace lumvane
