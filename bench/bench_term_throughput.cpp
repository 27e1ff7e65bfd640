// Output throughput of a terminal on three kinds of generated output: plain
// words, mixed text (some colour, some wide characters) and colour-heavy
// output. Each is run through `cat` in a lumvane Term, in a tmux pane and in
// a bare pseudo-terminal whose output is read and thrown away (the floor no
// terminal can beat), all 120x40, and the times until each has taken in all
// of it are compared in the same run. Then 8 lumvane Terms take in the same
// output at once.
//
// The writer has a cost of its own: the kernel's output processing of every
// line `cat` writes into the pseudo-terminal. When the terminal keeps up,
// that cost is the time, and it moves from run to run with the machine, for
// the raw copy as much as for anyone. So the CPU time the terminal itself
// spent taking the output in (lumvane's reader and, in a flood, the thread
// that takes the output in beside it; the tmux server) is printed
// beside the times: it is what a terminal's own work costs, and what
// becomes the time on a machine with fewer cores than the pipeline has
// stages.
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "bench/bench_gen.h"
#include "bench/term_output_gen.h"
#include "term/term.h"

namespace {

using bench::seconds;

constexpr int kRuns = 5;
constexpr int kCols = 120, kRows = 40;

using bench::colourData;
using bench::mixedData;
using bench::plainData;

std::vector<std::string> benchEnv() {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "TERM=xterm-256color", "LC_ALL=C.UTF-8"};
}

// The time of one run, and the CPU time the terminal spent on it.
struct Run {
  double seconds, cpu;
};

// The benchmark's process does nothing but host the Term while it runs, so
// its own CPU time is the Term's.
Run runLumvane(const std::string& file) {
  double cpu0 = bench::selfCpuMs();
  auto t0 = std::chrono::steady_clock::now();
  auto t = lumvane::term::Start({"cat", file}, "", benchEnv(), kCols, kRows);
  if (!t) {
    std::fprintf(stderr, "bench: %s\n", t.error().c_str());
    std::exit(1);
  }
  (*t)->Exited().wait();
  double s = seconds(std::chrono::steady_clock::now() - t0);
  return {s, (bench::selfCpuMs() - cpu0) / 1e3};
}

// kAtOnce lumvane Terms running `cat` on the same file side by side, until
// the last has taken in all of it.
constexpr int kAtOnce = 8;

Run runLumvaneAtOnce(const std::string& file) {
  double cpu0 = bench::selfCpuMs();
  auto t0 = std::chrono::steady_clock::now();
  std::vector<lumvane::term::TermPtr> terms;
  for (int i = 0; i < kAtOnce; i++) {
    auto t = lumvane::term::Start({"cat", file}, "", benchEnv(), kCols, kRows);
    if (!t) {
      std::fprintf(stderr, "bench: %s\n", t.error().c_str());
      std::exit(1);
    }
    terms.push_back(*t);
  }
  for (auto& t : terms) t->Exited().wait();
  double s = seconds(std::chrono::steady_clock::now() - t0);
  return {s, (bench::selfCpuMs() - cpu0) / 1e3};
}

// `cat` on a pseudo-terminal of its own, read to the end and thrown away.
Run runRaw(const std::string& file) {
  double cpu0 = bench::selfCpuMs();
  auto t0 = std::chrono::steady_clock::now();
  winsize ws{};
  ws.ws_col = kCols;
  ws.ws_row = kRows;
  int master = -1;
  pid_t pid = forkpty(&master, nullptr, nullptr, &ws);
  if (pid < 0) {
    std::perror("bench: forkpty");
    std::exit(1);
  }
  if (pid == 0) {
    execlp("cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  std::unique_ptr<char[]> buf(new char[32 * 1024]);
  for (;;) {
    ssize_t n = read(master, buf.get(), 32 * 1024);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
  }
  close(master);
  waitpid(pid, nullptr, 0);
  double s = seconds(std::chrono::steady_clock::now() - t0);
  return {s, (bench::selfCpuMs() - cpu0) / 1e3};
}

int shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// The server's pid, as tmux prints it; 0 when it cannot be had.
pid_t tmuxServer(const std::string& tmux) {
  FILE* f = popen((tmux + "display-message -p '#{pid}' 2>/dev/null").c_str(), "r");
  if (!f) return 0;
  char line[32] = {};
  pid_t pid = std::fgets(line, sizeof line, f) ? static_cast<pid_t>(std::atol(line)) : 0;
  pclose(f);
  return pid;
}

Run runTmux(const std::string& sock, const std::string& file) {
  std::string tmux = "LC_ALL=C.UTF-8 tmux -L " + sock + " -f /dev/null ";
  auto t0 = std::chrono::steady_clock::now();
  int rc = shell(tmux + "new-session -d -x 120 -y 40 \"cat '" + file + "'; tmux -L " + sock +
                 " wait-for -S done; exec sleep 60\" && " + tmux + "wait-for done");
  double s = seconds(std::chrono::steady_clock::now() - t0);
  // The server's whole life: it was started for this run, and the pane's
  // sleep keeps it there until it is read.
  pid_t server = rc == 0 ? tmuxServer(tmux) : 0;
  double cpu = server > 0 ? bench::cpuMs(server) / 1e3 : -1;
  shell(tmux + "kill-server 2>/dev/null");
  if (rc != 0 || cpu < 0) {
    std::fprintf(stderr, "bench: tmux failed (%d)\n", rc);
    std::exit(1);
  }
  return {s, cpu};
}

struct Input {
  const char* name;
  std::string (*make)();
};

}  // namespace

int main() {
  const std::string dir = bench::scratchFolder();
  const std::string file = dir + "/data";
  const std::string sock = "lvbench-" + std::to_string(getpid());
  const Input inputs[] = {{"plain", plainData}, {"mixed", mixedData}, {"colour", colourData}};
  std::printf(
      "terminal %dx%d, best of %d runs; each run: lumvane, tmux, raw pty copy, back to back; "
      "time, and in brackets the CPU the terminal spent (lumvane's reading and taking in, the tmux server, the raw reader)\n",
      kCols, kRows, kRuns);
  std::vector<std::string> summary;
  for (const Input& in : inputs) {
    std::string data = in.make();
    bench::writeFile(file, data);
    const double mb = static_cast<double>(data.size()) / 1e6;
    data.clear();
    data.shrink_to_fit();
    Run best{1e9, 1e9}, bestTmux{1e9, 1e9}, bestRaw{1e9, 1e9}, bestMany{1e9, 1e9};
    auto keep = [](Run& b, Run r) {
      b.seconds = std::min(b.seconds, r.seconds);
      b.cpu = std::min(b.cpu, r.cpu);
    };
    for (int i = 0; i < kRuns; i++) {
      Run a = runLumvane(file), b = runTmux(sock, file), c = runRaw(file);
      std::printf("%-6s run %d: lumvane %.3f s (%.3f), tmux %.3f s (%.3f), raw %.3f s (%.3f)\n", in.name, i + 1,
                  a.seconds, a.cpu, b.seconds, b.cpu, c.seconds, c.cpu);
      std::fflush(stdout);
      keep(best, a);
      keep(bestTmux, b);
      keep(bestRaw, c);
    }
    for (int i = 0; i < kRuns; i++) keep(bestMany, runLumvaneAtOnce(file));
    char line[512];
    std::snprintf(line, sizeof line,
                  "%-6s %.1f MB: lumvane %.3f s (%.0f MB/s), tmux %.3f s (%.0f MB/s), raw %.3f s (%.0f MB/s); "
                  "lumvane is %.2fx tmux's throughput, takes %.2fx the raw copy's time (tmux %.2fx); "
                  "CPU taking it in: lumvane %.3f s, tmux %.3f s (%.2fx less)",
                  in.name, mb, best.seconds, mb / best.seconds, bestTmux.seconds, mb / bestTmux.seconds,
                  bestRaw.seconds, mb / bestRaw.seconds, bestTmux.seconds / best.seconds,
                  best.seconds / bestRaw.seconds, bestTmux.seconds / bestRaw.seconds, best.cpu, bestTmux.cpu,
                  bestTmux.cpu / best.cpu);
    summary.push_back(line);
    std::snprintf(line, sizeof line, "%-6s %d lumvane terminals at once: %.3f s (%.0f MB/s in all), CPU %.3f s",
                  in.name, kAtOnce, bestMany.seconds, kAtOnce * mb / bestMany.seconds, bestMany.cpu);
    summary.push_back(line);
  }
  for (const auto& l : summary) std::printf("%s\n", l.c_str());
  unlink(file.c_str());
  rmdir(dir.c_str());
  return 0;
}
