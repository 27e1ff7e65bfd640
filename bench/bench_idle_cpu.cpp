// CPU time and wake-ups of an idle lumvane daemon holding 50 idle shell
// panes with 2 attached viewers, beside a tmux server holding 50 idle shell
// windows with 2 attached clients. Over a window of LUMVANE_BENCH_IDLE_SECONDS
// (default 60): utime+stime of the server process (all its threads, from
// /proc/PID/stat), its run time summed over its threads (schedstat, in ns),
// and its context switches (voluntary and not) summed over its threads. The
// clients are counted apart. LUMVANE_BIN_BEFORE names another build of
// lumvane to measure first, in the same run.
#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_procs.h"

namespace {

using bench::Clock;

constexpr int kPanes = 50;
constexpr int kViewers = 2;
constexpr auto kSettle = std::chrono::seconds(3);

std::chrono::seconds window() {
  const char* e = std::getenv("LUMVANE_BENCH_IDLE_SECONDS");
  long s = e && *e ? std::strtol(e, nullptr, 10) : 60;
  return std::chrono::seconds(std::max(1L, s));
}

std::string slurp(const std::string& path) {
  std::ifstream f(path);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// One thread's counters.
struct ThreadCounters {
  long switches = 0;    // voluntary + nonvoluntary
  long long runNs = 0;  // time on a CPU
};

// A process's counters at one moment.
struct Sample {
  Clock::time_point at;
  long ticks = 0;  // utime + stime of the whole process, in clock ticks
  std::map<long, ThreadCounters> threads;
};

long statTicks(pid_t pid) {
  std::string s = slurp("/proc/" + std::to_string(pid) + "/stat");
  // The name in parentheses may hold spaces: fields count from the last ')'.
  size_t close = s.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream in(s.substr(close + 2));
  std::string field;
  long utime = 0, stime = 0;
  // After the name: state is field 3; utime is 14 and stime 15.
  for (int i = 3; i <= 15 && in >> field; i++) {
    if (i == 14) utime = std::strtol(field.c_str(), nullptr, 10);
    if (i == 15) stime = std::strtol(field.c_str(), nullptr, 10);
  }
  return utime + stime;
}

long statusField(const std::string& status, const char* name) {
  size_t at = status.find(name);
  return at == std::string::npos ? 0 : std::strtol(status.c_str() + at + std::strlen(name), nullptr, 10);
}

Sample sample(pid_t pid) {
  Sample s;
  s.at = Clock::now();
  s.ticks = statTicks(pid);
  std::string dir = "/proc/" + std::to_string(pid) + "/task";
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      std::string t = dir + "/" + e->d_name;
      std::string status = slurp(t + "/status");
      ThreadCounters c;
      c.switches = statusField(status, "\nvoluntary_ctxt_switches:") + statusField(status, "nonvoluntary_ctxt_switches:");
      c.runNs = std::strtoll(slurp(t + "/schedstat").c_str(), nullptr, 10);
      s.threads[std::strtol(e->d_name, nullptr, 10)] = c;
    }
    closedir(d);
  }
  return s;
}

struct Figures {
  double cpuMsPerS = 0;   // from utime+stime
  double runMsPerS = 0;   // from schedstat, threads alive at both ends
  double wakesPerS = 0;   // context switches, threads alive at both ends
  int threads = 0;
  int threadsAwake = 0;   // threads that switched at all in the window
};

Figures measure(const std::vector<pid_t>& pids, std::chrono::seconds w) {
  std::vector<Sample> before;
  for (pid_t p : pids) before.push_back(sample(p));
  std::this_thread::sleep_for(w);
  Figures f;
  long hz = sysconf(_SC_CLK_TCK);
  for (size_t i = 0; i < pids.size(); i++) {
    Sample after = sample(pids[i]);
    double secs = std::chrono::duration<double>(after.at - before[i].at).count();
    f.cpuMsPerS += static_cast<double>(after.ticks - before[i].ticks) * 1000.0 / static_cast<double>(hz) / secs;
    long switches = 0;
    long long runNs = 0;
    for (const auto& [tid, c] : after.threads) {
      f.threads++;
      auto it = before[i].threads.find(tid);
      if (it == before[i].threads.end()) continue;
      switches += c.switches - it->second.switches;
      runNs += c.runNs - it->second.runNs;
      if (c.switches != it->second.switches) f.threadsAwake++;
    }
    f.wakesPerS += static_cast<double>(switches) / secs;
    f.runMsPerS += static_cast<double>(runNs) / 1e6 / secs;
  }
  return f;
}

void print(const char* who, const Figures& f) {
  std::printf("%-24s %9.3f %9.3f %10.1f %8d %8d\n", who, f.cpuMsPerS, f.runMsPerS, f.wakesPerS, f.threads,
              f.threadsAwake);
  std::fflush(stdout);
}

void header(std::chrono::seconds w) {
  std::printf("%d idle panes, %d attached viewers, %lld s window\n", kPanes, kViewers,
              static_cast<long long>(w.count()));
  std::printf("%-24s %9s %9s %10s %8s %8s\n", "", "cpu ms/s", "run ms/s", "wakes/s", "threads", "awake");
  std::fflush(stdout);
}

std::vector<pid_t> pidsOf(const std::vector<std::unique_ptr<bench::PtyClient>>& clients) {
  std::vector<pid_t> out;
  for (const auto& c : clients) out.push_back(c->pid());
  return out;
}

// The daemon's figures, printed; its CPU ms a second.
double measureLumvane(const std::string& bin, const std::string& who, std::chrono::seconds w) {
  bench::LumvaneDaemon d(bin);
  std::vector<long> panes;
  for (int i = 0; i < kPanes; i++) panes.push_back(d.newPane());
  std::vector<std::unique_ptr<bench::PtyClient>> clients;
  for (int i = 0; i < kViewers; i++) {
    clients.push_back(std::make_unique<bench::PtyClient>(
        d.argv({"attach", std::to_string(panes[static_cast<size_t>(i)])}), d.env(), 120, 40));
    clients.back()->type("echo ready-$((6*7))\r");
    if (!clients.back()->waitFor("ready-42")) bench::die("an attached viewer did not show its shell");
  }
  std::this_thread::sleep_for(kSettle);
  Figures server = measure({d.pid()}, w);
  Figures viewers = measure(pidsOf(clients), std::chrono::seconds(std::min<long long>(w.count(), 5)));
  print(("lumvane" + who).c_str(), server);
  print(("  its viewers" + who).c_str(), viewers);
  return server.cpuMsPerS;
}

double measureTmux(const std::string& bin, std::chrono::seconds w) {
  bench::TmuxServer s(bin);
  s.session("idle", 120, 40, "bash");
  for (int i = 1; i < kPanes; i++) s.cmd({"new-window", "-d", "-t", "idle", "bash"});
  pid_t server = s.serverPid();
  if (server <= 0) bench::die("no tmux server");
  std::vector<std::unique_ptr<bench::PtyClient>> clients;
  for (int i = 0; i < kViewers; i++) {
    clients.push_back(std::make_unique<bench::PtyClient>(s.argv({"attach", "-t", "idle"}), s.env(), 120, 40));
    clients.back()->type("echo ready-$((6*7))\r");
    if (!clients.back()->waitFor("ready-42")) bench::die("an attached tmux client did not show its shell");
  }
  std::this_thread::sleep_for(kSettle);
  Figures f = measure({server}, w);
  Figures viewers = measure(pidsOf(clients), std::chrono::seconds(std::min<long long>(w.count(), 5)));
  print("tmux server", f);
  print("  its clients", viewers);
  return f.cpuMsPerS;
}

}  // namespace

int main() {
  bench::guardServers();
  auto w = window();
  header(w);
  double before = -1;
  if (const char* b = std::getenv("LUMVANE_BIN_BEFORE"); b && *b) before = measureLumvane(b, " (before)", w);
  double now = measureLumvane(bench::lumvaneBin(), "", w);
  std::string tmuxBin = bench::findTmux();
  if (tmuxBin.empty()) {
    std::printf("tmux not found: nothing to compare with\n");
    return 0;
  }
  double tmux = measureTmux(tmuxBin, w);
  std::printf("(server process only; the shells are not counted; the viewers over at most 5 s)\n");
  if (before >= 0) std::printf("lumvane before - tmux: %+.3f ms of CPU a second\n", before - tmux);
  std::printf("lumvane - tmux: %+.3f ms of CPU a second\n", now - tmux);
  return 0;
}
