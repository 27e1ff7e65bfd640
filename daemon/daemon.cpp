#include "daemon/daemon.h"

#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "base/files.h"
#include "base/log.h"
#include "base/process.h"
#include "base/time_util.h"
#include "daemon/paths.h"
#include "daemon/shell_integration.h"

namespace lumvane {

namespace {

const char* signalName(int sig) {
  switch (sig) {
    case SIGINT: return "interrupt";
    case SIGTERM: return "terminated";
    case SIGHUP: return "hangup";
    default: return strsignal(sig);
  }
}

}  // namespace

void Daemon::saveLocked() {
  // After the final save of shutdown nothing may overwrite the layout.
  if (closing) return;
  pendingState = model.encode();
  savePending = true;
}

void Daemon::flushSave() {
  std::lock_guard writing(saveMu);
  std::string data;
  {
    std::lock_guard lk(mu);
    if (!savePending) return;
    data.swap(pendingState);
    savePending = false;
  }
  if (Status s = writeFileAtomic(joinPath(dir, "state.json"), data, 0600); !s) logLine("save: " + s.error());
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
    // A change or the next tick, whichever comes first; the stop event is
    // looked at between them (and wakes nothing here, so poll briefly).
    auto wakeAt = std::min(nextTick, clock::now() + std::chrono::milliseconds(100));
    if (changed.waitUntil(wakeAt)) {
      if (stop.waitFor(std::chrono::milliseconds(150))) return;
      remote->broadcastState();
      // No continue: changes that keep coming must not hold the tick off.
    }
    if (clock::now() < nextTick) continue;
    // Ticks that fell due while a step ran are dropped, but for one.
    nextTick += std::chrono::seconds(1);
    if (nextTick < clock::now()) nextTick = clock::now() + std::chrono::seconds(1);
    int64_t t = nowMillis();
    // A save made under a plain hold of mu is written here at the latest.
    flushSave();
    checkSocket();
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

Daemon::Daemon() : exitGate(std::make_shared<Gate>()) { exitGate->d = this; }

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
  int lfd = listenFd.exchange(-1);
  if (lfd >= 0) ::shutdown(lfd, SHUT_RDWR);
  if (!socket.empty()) ::unlink(socket.c_str());
  {
    std::lock_guard lk(connMu);
    for (int fd : conns) ::shutdown(fd, SHUT_RDWR);
  }
  if (typeQ) typeQ->close();
  hangUpPanes();
  stop.fire();
  tasks.join();
  if (lfd >= 0) ::close(lfd);
  // A terminal's reader that is still to report finds the gate shut.
  std::lock_guard gate(exitGate->mu);
  exitGate->d = nullptr;
}

void Daemon::requestStop() {
  if (stopRequested.exchange(true)) return;
  bool started = tasks.spawn([this](std::stop_token) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stop.fire();
  });
  if (!started) stop.fire();
}

Status Run() {
  // Every pane has a reader thread, and each thread would get a malloc
  // arena of its own (some 18 KiB resident for an idle pane); a reader
  // allocates little once its screen stands, so a few arenas serve them all.
  mallopt(M_ARENA_MAX, 4);
  // Writes to a vanished client must not kill the daemon.
  signal(SIGPIPE, SIG_IGN);
  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t stopSignals;
  sigemptyset(&stopSignals);
  sigaddset(&stopSignals, SIGINT);
  sigaddset(&stopSignals, SIGTERM);
  sigaddset(&stopSignals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

  std::string dir = Dir();
  if (Status s = mkdirAll(dir, 0700); !s) return s;
  ::chmod(dir.c_str(), 0700);

  std::string lockPath = joinPath(dir, "daemon.lock");
  int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return sysError("open " + lockPath, errno);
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
  d->socket = socketFor(dir);
  std::string statePath = joinPath(dir, "state.json");
  bool bad = false;
  d->model = loadModel(statePath, &bad);
  d->model.resumeSchedules(nowMillis());
  if (bad) {
    // An undecodable layout loads empty, but the file is kept for the user.
    auto old = readFile(statePath);
    if (old && writeFileAtomic(statePath + ".bad", old.value(), 0600))
      logLine("state: " + statePath + " could not be read; kept as " + statePath + ".bad");
  }

  if (Status s = writeShellIntegration(dir, d->bin); !s) logLine("shell integration: " + s.error());

  d->approvals = std::make_unique<Approvals>(*d);
  d->history = newHistoryKeeper(joinPath(dir, "history"));
  auto remote = newRemote(*d);
  if (!remote) return std::move(remote).takeError();
  d->remote = std::move(remote.value());

  if (Status s = d->serveControl(); !s) return s;

  d->restorePanes();
  d->remote->start();
  std::thread loopTask([&d] { d->loop(); });

  // Wait for a stop request or a signal.
  for (;;) {
    timespec ts{0, 100 * 1000 * 1000};
    int sig = sigtimedwait(&stopSignals, nullptr, &ts);
    if (sig > 0) {
      logLine(std::string("stopping (") + signalName(sig) + ")");
      break;
    }
    if (d->stop.fired()) {
      logLine("stopping");
      break;
    }
  }
  d->stop.fire();
  loopTask.join();
  d->shutdown();
  d.reset();
  return {};
}

}  // namespace lumvane
