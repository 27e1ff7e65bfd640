// Output throughput of a terminal on three kinds of generated output: plain
// words, mixed text (some colour, some wide characters) and colour-heavy
// output. Each is run through `cat` in a lumvane Term, in a tmux pane and in
// a bare pseudo-terminal whose output is read and thrown away (the floor no
// terminal can beat), all 120x40, and the times until each has taken in all
// of it are compared in the same run.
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

constexpr int kRuns = 3;
constexpr int kCols = 120, kRows = 40;

using bench::colourData;
using bench::mixedData;
using bench::plainData;

std::vector<std::string> benchEnv() {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "TERM=xterm-256color", "LC_ALL=C.UTF-8"};
}

double runLumvane(const std::string& file) {
  auto t0 = std::chrono::steady_clock::now();
  auto t = lumvane::term::Start({"cat", file}, "", benchEnv(), kCols, kRows);
  if (!t) {
    std::fprintf(stderr, "bench: %s\n", t.error().c_str());
    std::exit(1);
  }
  (*t)->Exited().wait();
  return seconds(std::chrono::steady_clock::now() - t0);
}

// `cat` on a pseudo-terminal of its own, read to the end and thrown away.
double runRaw(const std::string& file) {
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
  return seconds(std::chrono::steady_clock::now() - t0);
}

int shell(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

double runTmux(const std::string& sock, const std::string& file) {
  std::string tmux = "LC_ALL=C.UTF-8 tmux -L " + sock + " -f /dev/null ";
  auto t0 = std::chrono::steady_clock::now();
  int rc = shell(tmux + "new-session -d -x 120 -y 40 \"cat '" + file + "'; tmux -L " + sock +
                 " wait-for -S done\" && " + tmux + "wait-for done");
  double s = seconds(std::chrono::steady_clock::now() - t0);
  shell(tmux + "kill-server 2>/dev/null");
  if (rc != 0) {
    std::fprintf(stderr, "bench: tmux failed (%d)\n", rc);
    std::exit(1);
  }
  return s;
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
  std::printf("terminal %dx%d, best of %d runs; each run: lumvane, tmux, raw pty copy, back to back\n", kCols, kRows,
              kRuns);
  std::vector<std::string> summary;
  for (const Input& in : inputs) {
    std::string data = in.make();
    bench::writeFile(file, data);
    const double mb = static_cast<double>(data.size()) / 1e6;
    data.clear();
    data.shrink_to_fit();
    double best = 1e9, bestTmux = 1e9, bestRaw = 1e9;
    for (int i = 0; i < kRuns; i++) {
      double a = runLumvane(file), b = runTmux(sock, file), c = runRaw(file);
      std::printf("%-6s run %d: lumvane %.3f s, tmux %.3f s, raw %.3f s\n", in.name, i + 1, a, b, c);
      std::fflush(stdout);
      best = std::min(best, a);
      bestTmux = std::min(bestTmux, b);
      bestRaw = std::min(bestRaw, c);
    }
    char line[256];
    std::snprintf(line, sizeof line,
                  "%-6s %.1f MB: lumvane %.3f s (%.0f MB/s), tmux %.3f s (%.0f MB/s), raw %.3f s (%.0f MB/s); "
                  "lumvane is %.2fx tmux's throughput, takes %.2fx the raw copy's time",
                  in.name, mb, best, mb / best, bestTmux, mb / bestTmux, bestRaw, mb / bestRaw, bestTmux / best,
                  best / bestRaw);
    summary.push_back(line);
  }
  for (const auto& l : summary) std::printf("%s\n", l.c_str());
  unlink(file.c_str());
  rmdir(dir.c_str());
  return 0;
}
