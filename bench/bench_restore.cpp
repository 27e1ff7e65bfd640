// Start-up with a saved layout: a daemon is given 150 tabs, stopped (which
// saves them), and started again; the time from its start until it answers
// `lumvane tree`, and until it has started every pane again.
#include <cstdio>
#include <string>
#include <thread>

#include "bench/bench_procs.h"

namespace {

constexpr int kTabs = 150;

size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

}  // namespace

int main() {
  bench::guardServers();
  bench::LumvaneDaemon d;
  for (int i = 0; i < kTabs; i++) d.newPane();
  d.stop();
  auto t0 = bench::Clock::now();
  d.start();
  double socketMs = bench::ms(bench::Clock::now() - t0);
  std::string tree = d.cli({"tree"});
  double treeMs = bench::ms(bench::Clock::now() - t0);
  std::string ls = d.cli({"ls"});
  double lsMs = bench::ms(bench::Clock::now() - t0);
  std::printf("%d saved tabs: socket up after %.0f ms, `tree` answered after %.0f ms, `ls` after %.0f ms\n", kTabs,
              socketMs, treeMs, lsMs);
  std::printf("(tree output %zu bytes, %zu lines)\n", tree.size(), count(tree, "\n"));
  return 0;
}
