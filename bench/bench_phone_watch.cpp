// The cost of a phone watching a pane: CPU of the daemon (here a daemon
// record in this process, so its CPU is this process's) with one subscribed
// phone on a pane that prints continuously and on an idle pane, with the
// messages and bytes per second that the phone is sent. The peer is tmux
// watched the way a bridge built on it would watch: `capture-pane -p` of
// the same printing pane every 300 ms, its server's CPU plus the captures'.
#include <sys/resource.h>
#include <sys/times.h>

#include <atomic>

#include "bench/bench_procs.h"
#include "daemon/daemon.h"
#include "testing/in_process_daemon.h"

namespace {

constexpr auto kWindow = std::chrono::seconds(4);
const char* kPrinter = "i=0; while :; do i=$((i+1)); echo \"line $i of the output\"; done";

struct Counts {
  std::atomic<uint64_t> messages{0}, bytes{0};
};

struct Figures {
  double cpu;  // share of one core
  double messages, bytes;  // per second
};

Figures measure(lumvane::Daemon& d, Counts& c, const std::function<void()>& during = {}) {
  d.remote->flushFeeds();
  uint64_t m0 = c.messages, b0 = c.bytes;
  double cpu0 = bench::selfCpuMs() / 1e3;
  auto t0 = bench::Clock::now();
  if (during) {
    while (bench::Clock::now() - t0 < kWindow) during();
  } else {
    std::this_thread::sleep_for(kWindow);
  }
  double secs = std::chrono::duration<double>(bench::Clock::now() - t0).count();
  double cpu = bench::selfCpuMs() / 1e3 - cpu0;
  return {cpu / secs, (c.messages - m0) / secs, (c.bytes - b0) / secs};
}

void print(const char* what, const Figures& f) {
  std::printf("  %-36s cpu %6.1f%%  %8.1f msg/s  %10.0f bytes/s\n", what, 100 * f.cpu, f.messages, f.bytes);
}

}  // namespace

int main() {
  bench::guardServers();
  std::string home = bench::tmpFolder();
  setenv("SHELL", "/bin/bash", 1);
  unsetenv("LUMVANE_RELAY");
  lumvane::Daemon& d = lumvane::testing::newTestDaemon(home);
  d.remote = std::move(lumvane::newRemote(d).value());
  d.approvals = std::make_unique<lumvane::Approvals>(d);
  Counts counts;
  d.remote->setTap([&](int64_t, const std::string& text) {
    counts.messages++;
    counts.bytes += text.size();
  });

  auto printing = d.newTab("", "", home, kPrinter, "");
  auto idle = d.newTab("", "", home, "", "");
  if (!printing || !idle) bench::die("cannot start the panes");
  std::this_thread::sleep_for(std::chrono::seconds(1));

  std::printf("phone watch, %lld s windows\n", static_cast<long long>(kWindow.count()));
  Figures base = measure(d, counts);
  print("printing pane, no phone", base);
  d.remote->subscribe(1, printing->pane);
  Figures watched = measure(d, counts);
  print("printing pane, one phone", watched);
  d.remote->subscribe(1, std::nullopt);
  // The printer alone, so the idle figures are not drowned by it.
  if (auto t = d.term(printing->pane)) t->Kill(true);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  Figures idleBase = measure(d, counts);
  print("idle pane, no phone", idleBase);
  d.remote->subscribe(1, idle->pane);
  Figures idleWatched = measure(d, counts);
  print("idle pane, one phone", idleWatched);
  d.remote->subscribe(1, std::nullopt);
  std::printf("  watching costs %.2f%% of a core on the printing pane, %.2f%% on the idle one\n",
              100 * (watched.cpu - base.cpu), 100 * (idleWatched.cpu - idleBase.cpu));

  std::string tmux = bench::findTmux();
  if (tmux.empty()) {
    std::printf("tmux not found: no peer figures\n");
  } else {
    bench::TmuxServer t(tmux);
    t.session("w", 80, 24, kPrinter);
    pid_t server = t.serverPid();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    double s0 = bench::cpuMs(server) / 1e3, c0 = bench::childrenCpuMs() / 1e3;
    auto t0 = bench::Clock::now();
    uint64_t captures = 0, bytes = 0;
    while (bench::Clock::now() - t0 < kWindow) {
      bytes += t.cmd({"capture-pane", "-p", "-t", "w"}).size();
      captures++;
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
    }
    double secs = std::chrono::duration<double>(bench::Clock::now() - t0).count();
    Figures peer{(bench::cpuMs(server) / 1e3 - s0 + bench::childrenCpuMs() / 1e3 - c0) / secs, captures / secs, bytes / secs};
    print("tmux, printing pane, capture 300 ms", peer);
    if (peer.cpu > 0) std::printf("  lumvane / tmux cpu: %.2f\n", watched.cpu / peer.cpu);
  }
  lumvane::testing::stopTestDaemon(d);
  bench::removeAll(home);
  std::fflush(stdout);
  std::_Exit(0);  // the daemon record is never destroyed, as in the daemon
}
