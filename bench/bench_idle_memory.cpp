// Memory of a lumvane daemon holding 500 idle shell panes, beside a tmux
// server holding 500 idle shell windows of the same size: PSS (and VmRSS)
// of the server process alone, and its threads. The shells are processes of
// their own and are not counted for either. Then one pane is shown on a 2048x2048
// viewer that fills it, and shrunk back to 120x40: the daemon's memory after
// each step. LUMVANE_BIN_BEFORE names another build of lumvane to measure
// first, in the same run.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/bench_procs.h"

namespace {

constexpr int kPanes = 500;
constexpr auto kSettle = std::chrono::seconds(3);

// PSS, VmRSS and threads of a server.
struct Footprint {
  long pss, rss, threads;
};

Footprint footprint(pid_t pid) { return {bench::pssKiB(pid), bench::rssKiB(pid), bench::threadCount(pid)}; }

// from: with no pane or one window; count: the panes or windows added since.
void printFootprint(const std::string& who, const char* from, const char* unit, int count, Footprint none,
                    Footprint all) {
  std::printf("%s PSS %ld KiB with %s, %ld KiB with %d (120x40, bash): %.1f KiB a %s; VmRSS %ld -> %ld KiB; "
              "threads %ld -> %ld\n",
              who.c_str(), none.pss, from, all.pss, kPanes,
              static_cast<double>(all.pss - none.pss) / count, unit, none.rss, all.rss, none.threads,
              all.threads);
  std::fflush(stdout);
}

// The daemon's memory with kPanes idle panes, printed; its PSS then.
long measureLumvane(const std::string& bin, const char* who) {
  bench::LumvaneDaemon d(bin);
  Footprint empty = footprint(d.pid());
  long pane = 0;
  for (int i = 0; i < kPanes; i++) pane = d.newPane();
  std::this_thread::sleep_for(kSettle);
  Footprint idle = footprint(d.pid());
  printFootprint(std::string("lumvane") + who + ":", "no pane", "pane", kPanes, empty, idle);
  long lumvaneKiB = idle.rss;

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
  return idle.pss;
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
    if (server <= 0) bench::die("no tmux server");
    Footprint one = footprint(server);
    for (int i = 1; i < kPanes; i++) s.cmd({"new-window", "-d", "-t", "idle", "bash"});
    std::this_thread::sleep_for(kSettle);
    Footprint all = footprint(server);
    printFootprint("tmux server:", "one window", "window", kPanes - 1, one, all);
    tmuxKiB = all.pss;
  }
  std::printf("(of the server process only; the shells are not counted)\n");
  if (beforeKiB > 0 && tmuxKiB > 0)
    std::printf("PSS ratio (lumvane before / tmux, %d idle panes): %.2fx\n", kPanes,
                static_cast<double>(beforeKiB) / static_cast<double>(tmuxKiB));
  if (lumvaneKiB > 0 && tmuxKiB > 0)
    std::printf("PSS ratio (lumvane / tmux, %d idle panes): %.2fx\n", kPanes,
                static_cast<double>(lumvaneKiB) / static_cast<double>(tmuxKiB));
  return 0;
}
