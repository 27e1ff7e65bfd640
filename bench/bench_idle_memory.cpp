// Resident memory of a lumvane daemon holding 50 idle shell panes, beside a
// tmux server holding 50 idle shell windows of the same size. VmRSS from
// /proc of the server process alone: the shells are processes of their own
// and are not counted for either. Then one pane is shown on a 2048x2048
// viewer that fills it, and shrunk back to 120x40: the daemon's memory after
// each step. LUMVANE_BIN_BEFORE names another build of lumvane to measure
// first, in the same run.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/bench_procs.h"

namespace {

constexpr int kPanes = 50;
constexpr auto kSettle = std::chrono::seconds(3);

// The daemon's memory with kPanes idle panes, printed; its VmRSS then.
long measureLumvane(const std::string& bin, const char* who) {
  bench::LumvaneDaemon d(bin);
  long emptyKiB = bench::rssKiB(d.pid());
  long pane = 0;
  for (int i = 0; i < kPanes; i++) pane = d.newPane();
  std::this_thread::sleep_for(kSettle);
  long lumvaneKiB = bench::rssKiB(d.pid());
  std::printf("lumvane%s: %ld KiB with no pane, %ld KiB with %d idle panes (120x40, bash): %.1f KiB a pane\n", who,
              emptyKiB, lumvaneKiB, kPanes, static_cast<double>(lumvaneKiB - emptyKiB) / kPanes);
  std::fflush(stdout);

  // A viewer of the largest size fills its screen, then resizes down.
  {
    bench::PtyClient c(d.argv({"attach", std::to_string(pane)}), d.env(), 2048, 2048);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long resized = bench::rssKiB(d.pid());
    c.type("for i in $(seq 2100); do printf '%02047d\\n' $i; done; echo fill-$((6*7))\r");
    c.waitFor("fill-42", std::chrono::seconds(60));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long filled = bench::rssKiB(d.pid());
    c.resize(120, 40);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    long shrunk = bench::rssKiB(d.pid());
    std::printf("one pane at 2048x2048: +%ld KiB after the resize, +%ld KiB with the screen full, "
                "+%ld KiB once resized back to 120x40\n",
                resized - lumvaneKiB, filled - lumvaneKiB, shrunk - lumvaneKiB);
    std::fflush(stdout);
  }
  return lumvaneKiB;
}

}  // namespace

int main() {
  bench::guardServers();
  std::string tmuxBin = bench::findTmux();
  long lumvaneKiB = -1, beforeKiB = -1, tmuxKiB = -1;
  if (const char* b = std::getenv("LUMVANE_BIN_BEFORE"); b && *b) beforeKiB = measureLumvane(b, " (before)");
  lumvaneKiB = measureLumvane(bench::lumvaneBin(), " daemon");
  if (tmuxBin.empty()) {
    std::printf("tmux not found: nothing to compare with\n");
    return 0;
  }
  {
    bench::TmuxServer s(tmuxBin);
    s.session("idle", 120, 40, "bash");
    std::this_thread::sleep_for(kSettle);
    pid_t server = s.serverPid();
    long oneKiB = server > 0 ? bench::rssKiB(server) : -1;
    for (int i = 1; i < kPanes; i++) s.cmd({"new-window", "-d", "-t", "idle", "bash"});
    std::this_thread::sleep_for(kSettle);
    tmuxKiB = server > 0 ? bench::rssKiB(server) : -1;
    std::printf("tmux server:    %ld KiB with 1 idle window, %ld KiB with %d (120x40, bash): %.1f KiB a window\n",
                oneKiB, tmuxKiB, kPanes, static_cast<double>(tmuxKiB - oneKiB) / (kPanes - 1));
  }
  std::printf("(VmRSS of the server process only; the shells are not counted)\n");
  if (beforeKiB > 0 && tmuxKiB > 0)
    std::printf("ratio (lumvane before / tmux, %d idle panes): %.2fx\n", kPanes,
                static_cast<double>(beforeKiB) / static_cast<double>(tmuxKiB));
  if (lumvaneKiB > 0 && tmuxKiB > 0)
    std::printf("ratio (lumvane / tmux, %d idle panes): %.2fx\n", kPanes,
                static_cast<double>(lumvaneKiB) / static_cast<double>(tmuxKiB));
  return 0;
}
