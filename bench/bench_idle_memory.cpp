// Memory of a lumvane daemon holding 500 idle shell panes, beside a tmux
// server holding 500 idle shell windows of the same size: PSS (and VmRSS)
// of the server process alone, and its threads. The shells are processes of
// their own and are not counted for either. Then one pane is shown on a 2048x2048
// viewer that fills it, and shrunk back to 120x40: the daemon's memory after
// each step. Before that, both servers are asked for their list 20 times
// (`lumvane ls`, `tmux list-windows -a`) and measured again once settled:
// what answering kept. LUMVANE_BIN_BEFORE names another build of lumvane
// to measure first, in the same run.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_procs.h"

namespace {

constexpr int kPanes = 500;
constexpr int kListings = 20;
constexpr auto kSettle = std::chrono::seconds(3);

// PSS of a server once it has answered argv kListings times and settled.
long pssAfterListings(pid_t pid, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  for (int i = 0; i < kListings; i++) bench::runOut(argv, env);
  std::this_thread::sleep_for(kSettle);
  return bench::pssKiB(pid);
}

// The PSS of both servers, idle and after the listings.
struct Pss {
  long idle = -1, listed = -1;
};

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
Pss measureLumvane(const std::string& bin, const char* who) {
  bench::LumvaneDaemon d(bin);
  Footprint empty = footprint(d.pid());
  long pane = 0;
  for (int i = 0; i < kPanes; i++) pane = d.newPane();
  std::this_thread::sleep_for(kSettle);
  Footprint idle = footprint(d.pid());
  printFootprint(std::string("lumvane") + who + ":", "no pane", "pane", kPanes, empty, idle);
  long lumvaneKiB = idle.rss;
  long listed = pssAfterListings(d.pid(), d.argv({"ls"}), d.env());
  std::printf("lumvane%s: PSS %ld KiB after %d ls (+%ld KiB)\n", who, listed, kListings, listed - idle.pss);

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
  return {idle.pss, listed};
}

void printRatio(const char* who, const Pss& mine, const Pss& tmux) {
  if (mine.idle > 0 && tmux.idle > 0)
    std::printf("PSS ratio (%s / tmux, %d idle panes): %.2fx; after %d listings each: %.2fx\n", who, kPanes,
                static_cast<double>(mine.idle) / static_cast<double>(tmux.idle), kListings,
                static_cast<double>(mine.listed) / static_cast<double>(tmux.listed));
}

}  // namespace

int main() {
  bench::guardServers();
  std::string tmuxBin = bench::findTmux();
  Pss lumvane, before, tmux;
  if (const char* b = std::getenv("LUMVANE_BIN_BEFORE"); b && *b) before = measureLumvane(b, " (before)");
  lumvane = measureLumvane(bench::lumvaneBin(), " daemon");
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
    tmux.idle = all.pss;
    tmux.listed = pssAfterListings(server, s.argv({"list-windows", "-a"}), s.env());
    std::printf("tmux server: PSS %ld KiB after %d list-windows (+%ld KiB)\n", tmux.listed, kListings,
                tmux.listed - tmux.idle);
  }
  std::printf("(of the server process only; the shells are not counted)\n");
  if (before.idle > 0) printRatio("lumvane before", before, tmux);
  printRatio("lumvane", lumvane, tmux);
  return 0;
}
