// Costs that could grow with the layout: a lumvane daemon is given tabs
// one `lumvane new -d` at a time, up to 10, 100, 1,000 and 2,000 (a shell
// each), and at each size `lumvane ls` is run a few times; a tmux server
// beside it is given as many windows (`new-window -d`) and runs
// `list-windows -a` as often. The figures are the server's own CPU (all its
// threads, from /proc/PID/stat): for the tabs added to reach each size, a
// tab, and a listing (CPU is counted in ticks of 10 ms: the first size's
// figure for a tab is rough). A cost that does not grow with the layout
// stays flat down each column. LUMVANE_BIN_BEFORE names another build of lumvane to
// measure in the same run; LAYOUT_BENCH_MAX (10 to 2000) stops early.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_procs.h"

namespace {

constexpr int kSizes[] = {10, 100, 1000, 2000};
// /proc counts CPU in ticks of 10 ms: small layouts are listed more often.
int listings(int size) { return std::max(5, 2000 / size); }

struct Step {
  int size = 0;
  double addMs = 0;     // server CPU for the tabs added since the last size
  double perTabMs = 0;  // the same, a tab
  double listMs = 0;    // server CPU of one listing
};

struct Server {
  pid_t pid;
  std::vector<std::string> add, list;
  const std::vector<std::string>& env;
};

int maxSize() {
  const char* e = std::getenv("LAYOUT_BENCH_MAX");
  int n = e ? std::atoi(e) : 0;
  return n >= 10 ? n : kSizes[std::size(kSizes) - 1];
}

// The server's CPU while argv runs n times, one after the other.
double cpuOf(pid_t pid, const std::vector<std::string>& argv, const std::vector<std::string>& env, int n) {
  double before = bench::cpuMs(pid);
  for (int i = 0; i < n; i++) {
    int st = 0;
    std::string out = bench::runOut(argv, env, &st);
    if (st != 0) bench::die(argv[0] + " " + argv[1] + " failed (" + std::to_string(st) + "): " + out);
  }
  return bench::cpuMs(pid) - before;
}

// Grows the layout from `have` tabs through each size; the figures of each.
std::vector<Step> grow(const Server& s, int have) {
  std::vector<Step> out;
  for (int size : kSizes) {
    if (size > maxSize()) break;
    Step st;
    st.size = size;
    st.addMs = cpuOf(s.pid, s.add, s.env, size - have);
    st.perTabMs = st.addMs / (size - have);
    have = size;
    // The shells just started settle first: their prompts are output the
    // server takes in, which is not the listing's cost.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    st.listMs = cpuOf(s.pid, s.list, s.env, listings(size)) / listings(size);
    out.push_back(st);
  }
  return out;
}

void print(const char* who, const std::vector<Step>& steps) {
  double total = 0;
  for (const Step& st : steps) {
    total += st.addMs;
    std::printf("%-17s %5d tabs: %8.0f ms CPU to reach them (%7.0f ms since the last size, %6.2f ms a tab); "
                "%7.2f ms a listing\n",
                who, st.size, total, st.addMs, st.perTabMs, st.listMs);
  }
  std::fflush(stdout);
}

std::vector<Step> measureLumvane(const std::string& bin, const char* who) {
  bench::LumvaneDaemon d(bin);
  std::vector<Step> steps = grow({d.pid(), d.argv({"new", "-d"}), d.argv({"ls"}), d.env()}, 0);
  print(who, steps);
  return steps;
}

std::vector<Step> measureTmux(const std::string& bin) {
  bench::TmuxServer t(bin);
  t.session("grow", 120, 40, "bash");
  pid_t server = t.serverPid();
  if (server <= 0) bench::die("no tmux server");
  std::vector<Step> steps = grow({server, t.argv({"new-window", "-d", "-t", "grow", "bash"}),
                                  t.argv({"list-windows", "-a"}), t.env()},
                                 1);
  print("tmux", steps);
  return steps;
}

// a / b, or "-" when b is below what /proc counts.
std::string ratio(double a, double b) {
  if (b <= 0) return "-";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.2fx", a / b);
  return buf;
}

void ratios(const char* who, const std::vector<Step>& mine, const std::vector<Step>& tmux) {
  for (size_t i = 0; i < mine.size() && i < tmux.size(); i++)
    std::printf("%-17s %5d tabs: ratio to tmux %s a tab, %s a listing\n", who, mine[i].size,
                ratio(mine[i].perTabMs, tmux[i].perTabMs).c_str(), ratio(mine[i].listMs, tmux[i].listMs).c_str());
}

}  // namespace

int main() {
  bench::guardServers();
  std::string tmuxBin = bench::findTmux();
  std::vector<Step> before, after, tmux;
  // Each server is ended (and its shells with it) before the next starts.
  if (const char* b = std::getenv("LUMVANE_BIN_BEFORE"); b && *b) before = measureLumvane(b, "lumvane (before)");
  after = measureLumvane(bench::lumvaneBin(), "lumvane");
  if (tmuxBin.empty()) {
    std::printf("tmux not found: nothing to compare with\n");
    return 0;
  }
  tmux = measureTmux(tmuxBin);
  if (!before.empty()) ratios("lumvane (before)", before, tmux);
  ratios("lumvane", after, tmux);
  return 0;
}
