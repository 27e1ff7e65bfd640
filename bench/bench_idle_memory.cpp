// Resident memory of a lumvane daemon holding 50 idle shell panes, beside a
// tmux server holding 50 idle shell windows of the same size. VmRSS from
// /proc of the server process alone: the shells are processes of their own
// and are not counted for either.
#include <cstdio>
#include <string>
#include <thread>

#include "bench/bench_procs.h"

namespace {

constexpr int kPanes = 50;
constexpr auto kSettle = std::chrono::seconds(3);

}  // namespace

int main() {
  bench::guardServers();
  std::string tmuxBin = bench::findTmux();
  long lumvaneKiB = -1, tmuxKiB = -1;
  {
    bench::LumvaneDaemon d;
    long before = bench::rssKiB(d.pid());
    for (int i = 0; i < kPanes; i++) d.newPane();
    std::this_thread::sleep_for(kSettle);
    lumvaneKiB = bench::rssKiB(d.pid());
    std::printf("lumvane daemon: %ld KiB with no pane, %ld KiB with %d idle panes (120x40, bash)\n", before,
                lumvaneKiB, kPanes);
    std::fflush(stdout);
  }
  if (tmuxBin.empty()) {
    std::printf("tmux not found: nothing to compare with\n");
    return 0;
  }
  {
    bench::TmuxServer s(tmuxBin);
    s.session("idle", 120, 40, "bash");
    for (int i = 1; i < kPanes; i++) s.cmd({"new-window", "-d", "-t", "idle", "bash"});
    std::this_thread::sleep_for(kSettle);
    pid_t server = s.serverPid();
    tmuxKiB = server > 0 ? bench::rssKiB(server) : -1;
    std::printf("tmux server:    %ld KiB with %d idle windows (120x40, bash)\n", tmuxKiB, kPanes);
  }
  std::printf("(VmRSS of the server process only; the shells are not counted)\n");
  if (lumvaneKiB > 0 && tmuxKiB > 0)
    std::printf("ratio (lumvane / tmux): %.2fx\n", static_cast<double>(lumvaneKiB) / static_cast<double>(tmuxKiB));
  return 0;
}
