// Start-up with a saved layout: a daemon is given 150 tabs, stopped (which
// saves them), and started again; the time from its start until it answers
// `lumvane tree` and `lumvane ls`, and until it has started every pane
// again (a shell of its own for each). LUMVANE_BIN_BEFORE names another
// build of lumvane to measure first, in the same run.
#include <dirent.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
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

// Processes whose parent is pid: the daemon's panes, each a shell.
int children(pid_t pid) {
  int n = 0;
  DIR* d = opendir("/proc");
  if (!d) return -1;
  while (dirent* e = readdir(d)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::ifstream f(std::string("/proc/") + e->d_name + "/stat");
    std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    size_t close = all.rfind(')');
    if (close == std::string::npos) continue;
    // After the name: the state, then the parent's pid.
    if (std::atol(all.c_str() + close + 4) == pid) n++;
  }
  closedir(d);
  return n;
}

void measure(const std::string& bin, const char* who) {
  bench::LumvaneDaemon d(bin);
  for (int i = 0; i < kTabs; i++) d.newPane();
  d.stop();
  auto t0 = bench::Clock::now();
  d.start();
  double socketMs = bench::ms(bench::Clock::now() - t0);
  std::string tree = d.cli({"tree"});
  double treeMs = bench::ms(bench::Clock::now() - t0);
  std::string ls = d.cli({"ls"});
  double lsMs = bench::ms(bench::Clock::now() - t0);
  double allMs = -1;
  while (bench::ms(bench::Clock::now() - t0) < 30000) {
    if (children(d.pid()) >= kTabs) {
      allMs = bench::ms(bench::Clock::now() - t0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  std::printf("lumvane%s: %d saved tabs: socket up after %.0f ms, `tree` answered after %.0f ms, `ls` after %.0f ms, "
              "every pane's shell running after %.0f ms\n",
              who, kTabs, socketMs, treeMs, lsMs, allMs);
  std::printf("(tree output %zu bytes, %zu lines)\n", tree.size(), count(tree, "\n"));
  std::fflush(stdout);
}

}  // namespace

int main() {
  bench::guardServers();
  if (const char* b = std::getenv("LUMVANE_BIN_BEFORE"); b && *b) measure(b, " (before)");
  measure(bench::lumvaneBin(), "");
  return 0;
}
