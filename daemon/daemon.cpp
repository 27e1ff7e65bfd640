#include "daemon/daemon.h"

#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/time_util.h"
#include "daemon/approvals.h"
#include "daemon/control_server.h"
#include "daemon/history_keeper.h"
#include "daemon/paths.h"
#include "daemon/remote/remote.h"
#include "daemon/shell_integration.h"

namespace lumvane {

namespace {

// state.json: a layout of many thousands of panes is far below this.
constexpr size_t kMaxStateFile = 64u << 20;
// Descriptors the daemon may hold at once, where the hard limit allows.
constexpr unsigned long kMaxDescriptors = 65536;

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    default: return strsignal(sig);
  }
}

// Watches for the stop signals while the daemon starts. Until it is about
// to listen, a signal ends the process at once; from then on it raises the
// stop event (the daemon may have clients, and stops as it always does
// once started). end() hands the signals to the main loop: one that comes
// meanwhile stays pending for it.
class StartWatch {
 public:
  explicit StartWatch(const sigset_t& set) : set_(set), thread_([this] { watch(); }) {}
  ~StartWatch() { end(); }
  void listening(Event* stop) { stop_ = stop; }
  void end() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // The signal that came once the daemon listened, if one did.
  int caught() const { return caught_; }

 private:
  void watch() {
    while (!done_) {
      timespec ts{0, 50 * 1000 * 1000};
      int sig = sigtimedwait(&set_, nullptr, &ts);
      if (sig <= 0) continue;
      if (Event* stop = stop_.load()) {
        caught_ = sig;
        stop->fire();
        return;
      }
      logLine(std::string("stopping while starting (") + signalName(sig) + ")");
      ::signal(sig, SIG_DFL);
      sigset_t one;
      sigemptyset(&one);
      sigaddset(&one, sig);
      pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
      ::raise(sig);
      _exit(128 + sig);
    }
  }
  sigset_t set_;
  std::atomic<Event*> stop_{nullptr};
  std::atomic<int> caught_{0};
  std::atomic<bool> done_{false};
  std::thread thread_;
};

}  // namespace

void Daemon::saveLocked() {
  // After the final save of shutdown nothing may overwrite the layout.
  if (closing) return;
  saver.stageLocked(model.encode());
}

void Daemon::wakeSnoozed(int64_t now) {
  std::vector<int64_t> woken;
  {
    Lock lk(*this);
    for (auto& s : model.Streams)
      for (auto& t : s.Tabs)
        if (t.SnoozedUntil != 0 && t.SnoozedUntil <= now) {
          t.SnoozedUntil = 0;
          woken.push_back(t.pane.ID);
        }
    if (!woken.empty()) saveLocked();
  }
  for (int64_t pane : woken) {
    setAttention(pane, std::make_shared<Attention>(Attention{"notify", "Snooze over"}));
    remote->wake(pane, "Snooze over");
  }
}

void Daemon::loop() {
  using clock = std::chrono::steady_clock;
  auto nextTick = clock::now() + std::chrono::seconds(1);
  for (;;) {
    if (stop.fired()) return;
    // A change or the next tick, whichever comes first; whoever fires stop
    // also signals a change, so the loop sees it at once.
    if (changed.waitUntil(nextTick)) {
      if (stop.waitFor(std::chrono::milliseconds(150))) return;
      remote->broadcastState();
      // No continue: changes that keep coming must not hold the tick off.
    }
    if (clock::now() < nextTick) continue;
    // Ticks that fell due while a step ran are dropped, but for one.
    nextTick += std::chrono::seconds(1);
    if (nextTick < clock::now()) nextTick = clock::now() + std::chrono::seconds(1);
    int64_t t = nowMillis();
    // A save made under a plain hold of mu is written here at the latest,
    // and one that failed is tried again.
    saver.flush();
    // What the requests of the last second built and freed (a listing of
    // thousands of panes is megabytes of values) stays in the malloc arenas
    // of the threads that served them, which keep it for good unless asked:
    // given back here, once a second at most.
    if (served.exchange(false)) malloc_trim(0);
    control->checkSocket();
    remote->tick();
    runDueSchedules(t);
    wakeSnoozed(t);
    if (t - settledAt < 3600000) continue;
    settledAt = t;
    bool changedSomething;
    {
      Lock lk(*this);
      changedSomething = model.autoSettle(t, autoSettleDays());
      if (changedSomething) saveLocked();
    }
    if (changedSomething) touch();
  }
}

Daemon::Daemon() : control(std::make_unique<ControlServer>(*this)), exitGate(std::make_shared<Gate>()) {
  exitGate->d = this;
}

Daemon::~Daemon() {
  shutdown();
  tasks.join();
}

void Daemon::hangUpPanes() {
  std::vector<TermPtr> live;
  {
    Lock lk(*this);
    closing = true;
    for (auto& [id, t] : terms) live.push_back(t);
  }
  for (auto& t : live) t->Kill();
  // A program that ignores the hang-up is killed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  for (auto& t : live)
    if (!t->Exited().waitUntil(deadline)) t->Kill(true);
  deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
  for (auto& t : live) (void)t->Exited().waitUntil(deadline);
  // Each ended terminal's reader is joined once it has reported the end;
  // one whose program could not even be killed is left to itself.
  for (auto& t : live)
    if (t->Exited().fired()) t->Close();
}

void Daemon::shutdown() {
  if (shutDown.exchange(true)) return;
  if (remote) remote->stop();
  {
    Lock lk(*this);
    saveLocked();
    closing = true;
  }
  // From here no task starts; the running ones are woken where they wait:
  // the accept loop by its socket, connections by theirs, the typist by
  // its queue.
  tasks.stop();
  control->shutDown();
  if (typeQ) typeQ->close();
  hangUpPanes();
  stop.fire();
  tasks.join();
  // A terminal's reader that is still to report finds the gate shut.
  std::lock_guard gate(exitGate->mu);
  exitGate->d = nullptr;
}

Status Daemon::serveControl() { return control->serve(); }

void Daemon::requestStop() {
  if (stopRequested.exchange(true)) return;
  bool started = tasks.spawn([this](std::stop_token) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.fire();
    touch();
  });
  if (!started) {
    stop.fire();
    touch();
  }
}

Status Run(const std::string& build) {
  // Every pane has a reader thread, and each thread would get a malloc
  // arena of its own (some 18 KiB resident for an idle pane); a reader
  // allocates little once its screen stands, so a few arenas serve them all.
  mallopt(M_ARENA_MAX, 4);
  // Large buffers (a long request line, a flood's backlog) are mapped on
  // their own and given back when freed: left to itself, malloc raises this
  // threshold after such a free, and later ones stay in the heap for good.
  mallopt(M_MMAP_THRESHOLD, 4 << 20);
  // Every client whose request line is being read holds a descriptor: the
  // usual soft limit of 1024 would let a thousand idle clients keep the
  // rest waiting in the backlog. The panes' programs get the usual one.
  raiseDescriptorLimit(kMaxDescriptors);
  // Writes to a vanished client must not kill the daemon.
  signal(SIGPIPE, SIG_IGN);
  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
  // Until the main loop waits for them, a stop signal ends the start where
  // it is: nothing has been changed that a later start would miss.
  StartWatch startWatch(stopSignals);

  std::string dir = Dir();
  if (Status s = mkdirAll(dir, 0700); !s) return s;
  ::chmod(dir.c_str(), 0700);

  std::string lockPath = joinPath(dir, "daemon.lock");
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY, 0600);
  if (lockFd < 0) return sysError("open " + lockPath, errno);
  if (struct stat st {}; ::fstat(lockFd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(lockFd);
    return errorf("open " + lockPath + ": not a regular file");
  }
  if (flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
    ::close(lockFd);
    return errorf("lumvane is already running (" + dir + ")");
  }
  if (ftruncate(lockFd, 0) == 0) {
    std::string pid = std::to_string(getpid()) + "\n";
    if (pwrite(lockFd, pid.data(), pid.size(), 0) < 0) {
    }
  }
  // lockFd stays open (and locked) for the life of the process.

  auto d = std::make_unique<Daemon>();
  d->dir = dir;
  auto exe = executablePath();
  d->bin = exe ? exe.value() : "lumvane";
  d->build = build;
  d->socket = socketFor(dir);
  std::string statePath = joinPath(dir, "state.json");
  bool bad = false;
  // A layout that cannot be read (a FIFO, a device, too large, no access)
  // stops the start rather than being saved over; one that reads but does
  // not decode loads empty, and the file is kept for the user.
  if (struct stat st {}; ::lstat(statePath.c_str(), &st) == 0 || errno != ENOENT) {
    auto text = readFile(statePath, kMaxStateFile);
    if (!text) return errorf("state: " + text.error());
    d->model = decodeModel(text.value(), &bad);
    if (bad && writeFileAtomic(statePath + ".bad", text.value(), 0600))
      logLine("state: " + statePath + " could not be read; kept as " + statePath + ".bad");
  }
  d->model.resumeSchedules(nowMillis());

  if (Status s = writeShellIntegration(dir, d->bin); !s) logLine("shell integration: " + s.error());

  d->approvals = std::make_unique<Approvals>(*d);
  d->history = newHistoryKeeper(joinPath(dir, "history"));
  auto remote = newRemote(*d);
  if (!remote) return std::move(remote).takeError();
  d->remote = std::move(remote.value());

  // Whoever sees the socket may signal the daemon: from the moment it
  // listens a signal stops it as it always does, saving the layout.
  startWatch.listening(&d->stop);
  if (Status s = d->serveControl(); !s) return s;

  d->restorePanes();
  d->remote->start();
  // The stop signals come in on a descriptor; the loop's end (it returns
  // once stop has fired) on another. Nothing wakes this thread meanwhile.
  int sigFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
  int loopDone = eventfd(0, EFD_CLOEXEC);
  if (sigFd < 0 || loopDone < 0) {
    int err = errno;
    if (sigFd >= 0) ::close(sigFd);
    if (loopDone >= 0) ::close(loopDone);
    return sysError("signalfd", err);
  }
  std::thread loopTask([&d, loopDone] {
    d->loop();
    uint64_t one = 1;
    (void)!::write(loopDone, &one, sizeof one);
  });
  startWatch.end();

  // Wait for a stop request or a signal.
  if (int sig = startWatch.caught()) logLine(std::string("stopping (") + signalName(sig) + ")");
  while (!startWatch.caught()) {
    pollfd p[2] = {{sigFd, POLLIN, 0}, {loopDone, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0 && errno != EINTR) {
      logLine(std::string("stopping (poll: ") + strerror(errno) + ")");
      break;
    }
    signalfd_siginfo si{};
    if ((p[0].revents & POLLIN) && ::read(sigFd, &si, sizeof si) == static_cast<ssize_t>(sizeof si)) {
      logLine(std::string("stopping (") + signalName(static_cast<int>(si.ssi_signo)) + ")");
      break;
    }
    if (d->stop.fired()) {
      logLine("stopping");
      break;
    }
  }
  d->stop.fire();
  d->touch();
  loopTask.join();
  ::close(sigFd);
  ::close(loopDone);
  d->shutdown();
  d.reset();
  return {};
}

}  // namespace lumvane
