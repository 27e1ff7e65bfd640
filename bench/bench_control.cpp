// Control requests. `lumvane ls` run as a whole process beside `tmux ls`
// (paired runs, 10 tabs and 10 sessions), the server's CPU per request
// while 8 clients run `ls` at once (CPU of the server process from /proc,
// all its threads), and the client's bare start-up (`lumvane version`
// beside `tmux -V`). LUMVANE_BIN_BEFORE names another build of lumvane to
// measure in the same run, so a change is shown before and after.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_procs.h"

namespace {

constexpr int kTabs = 10;
constexpr int kPaired = 200;
constexpr int kClients = 8;
constexpr int kPerClient = 100;

struct Figures {
  double lsMedianMs = 0, lsMeanMs = 0;
  double cpuPerRequestMs = 0;
  double startMedianMs = 0;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double mean(const std::vector<double>& v) {
  double s = 0;
  for (double x : v) s += x;
  return v.empty() ? 0 : s / static_cast<double>(v.size());
}

double timed(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  auto t0 = bench::Clock::now();
  int st = 0;
  bench::runOut(argv, env, &st);
  if (st != 0) bench::die(argv[0] + " " + argv[1] + " failed");
  return bench::ms(bench::Clock::now() - t0);
}

// The server's CPU for kClients * kPerClient runs of argv, one run at a
// time in each of kClients threads.
double cpuPerRequest(pid_t server, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  double before = bench::cpuMs(server);
  std::vector<std::thread> clients;
  for (int i = 0; i < kClients; i++)
    clients.emplace_back([&] {
      for (int j = 0; j < kPerClient; j++) bench::runOut(argv, env);
    });
  for (auto& c : clients) c.join();
  return (bench::cpuMs(server) - before) / (kClients * kPerClient);
}

void print(const char* who, const Figures& f) {
  std::printf("%-16s ls %.2f ms median, %.2f ms mean; server CPU %.3f ms a request (8 clients); bare start %.2f ms\n",
              who, f.lsMedianMs, f.lsMeanMs, f.cpuPerRequestMs, f.startMedianMs);
}

}  // namespace

int main() {
  bench::guardServers();
  std::string tmuxBin = bench::findTmux();
  if (tmuxBin.empty()) {
    std::printf("tmux not found: nothing to compare with\n");
    return 0;
  }
  std::vector<std::string> bins;
  if (const char* b = std::getenv("LUMVANE_BIN_BEFORE"); b && *b) bins.push_back(b);
  bins.push_back(bench::lumvaneBin());

  bench::TmuxServer t(tmuxBin);
  t.session("s0", 120, 40, "bash");
  for (int i = 1; i < kTabs; i++) t.cmd({"new-session", "-d", "-s", "s" + std::to_string(i), "bash"});
  pid_t tmuxServer = t.serverPid();
  std::vector<bench::LumvaneDaemon*> daemons;
  for (const auto& bin : bins) {
    auto* d = new bench::LumvaneDaemon(bin);
    for (int i = 0; i < kTabs; i++) d->newPane();
    daemons.push_back(d);
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));

  // Paired: each round runs every client once, in turn.
  std::vector<std::vector<double>> ls(bins.size() + 1), start(bins.size() + 1);
  for (int round = 0; round < kPaired; round++) {
    ls[0].push_back(timed(t.argv({"ls"}), t.env()));
    start[0].push_back(timed({tmuxBin, "-V"}, t.env()));
    for (size_t i = 0; i < daemons.size(); i++) {
      ls[i + 1].push_back(timed(daemons[i]->argv({"ls"}), daemons[i]->env()));
      start[i + 1].push_back(timed(daemons[i]->argv({"version"}), daemons[i]->env()));
    }
  }
  std::vector<Figures> f(bins.size() + 1);
  for (size_t i = 0; i < f.size(); i++) {
    f[i].lsMedianMs = median(ls[i]);
    f[i].lsMeanMs = mean(ls[i]);
    f[i].startMedianMs = median(start[i]);
  }
  f[0].cpuPerRequestMs = cpuPerRequest(tmuxServer, t.argv({"ls"}), t.env());
  for (size_t i = 0; i < daemons.size(); i++)
    f[i + 1].cpuPerRequestMs = cpuPerRequest(daemons[i]->pid(), daemons[i]->argv({"ls"}), daemons[i]->env());

  std::printf("%d tabs or sessions; %d paired runs; %d clients x %d requests for the CPU figure\n", kTabs, kPaired,
              kClients, kPerClient);
  print("tmux", f[0]);
  for (size_t i = 0; i < daemons.size(); i++) {
    const char* who = daemons.size() > 1 && i == 0 ? "lumvane (before)" : "lumvane";
    print(who, f[i + 1]);
    std::printf("%-16s ratio to tmux: ls %.2fx (median), server CPU %.2fx, bare start %.2fx\n", "", f[i + 1].lsMedianMs / f[0].lsMedianMs,
                f[i + 1].cpuPerRequestMs / f[0].cpuPerRequestMs, f[i + 1].startMedianMs / f[0].startMedianMs);
  }
  for (auto* d : daemons) delete d;
  return 0;
}
