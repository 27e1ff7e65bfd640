// Output throughput of a terminal: a lumvane Term and a tmux pane, both
// 120x40, run `cat` over the same 100 MiB of coloured text with wide
// characters, and the times until each has taken in all of it are compared.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/utf8.h"
#include "bench/bench_gen.h"
#include "term/term.h"

namespace {

using bench::seconds;

constexpr size_t kTarget = 100u << 20;
constexpr int kRuns = 3;

// Lines of words in every colour form, with CJK, emoji and some long lines
// that wrap; sprinkled resets, bold and reverse.
std::string makeData() {
  bench::XorShift r(0x9e3779b97f4a7c15ull);
  std::string out;
  out.reserve(kTarget + 4096);
  const char* words[] = {"build", "terminal", "session", "scroll", "render", "daemon", "viewer", "attach",
                         "pane", "stream", "output", "cursor", "colour", "wide", "ring", "libvterm"};
  while (out.size() < kTarget) {
    int items = static_cast<int>(r.below(30));
    for (int i = 0; i < items; i++) {
      switch (r.below(10)) {
        case 0:
          out += "\x1b[" + std::to_string(30 + r.below(8)) + "m";
          break;
        case 1:
          out += "\x1b[1;" + std::to_string(90 + r.below(8)) + ";" + std::to_string(40 + r.below(8)) + "m";
          break;
        case 2:
          out += "\x1b[38;5;" + std::to_string(r.below(256)) + "m";
          break;
        case 3:
          out += "\x1b[38;2;" + std::to_string(r.below(256)) + ";" + std::to_string(r.below(256)) + ";" +
                 std::to_string(r.below(256)) + ";48;2;" + std::to_string(r.below(256)) + ";" +
                 std::to_string(r.below(256)) + ";" + std::to_string(r.below(256)) + "m";
          break;
        case 4:
          out += r.below(2) ? "\x1b[0m" : "\x1b[7m";
          break;
        case 5:
          for (int k = static_cast<int>(r.below(6)) + 1; k > 0; k--) {
            lumvane::appendUTF8(out, 0x4e00 + r.below(0x5000));
          }
          break;
        case 6:
          lumvane::appendUTF8(out, 0x1f600 + r.below(0x50));
          break;
        default:
          out += words[r.below(16)];
          break;
      }
      out += ' ';
    }
    out += "\x1b[0m\n";
  }
  return out;
}

std::vector<std::string> benchEnv() {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "TERM=xterm-256color", "LC_ALL=C.UTF-8"};
}

double runLumvane(const std::string& file) {
  auto t0 = std::chrono::steady_clock::now();
  auto t = lumvane::term::Start({"cat", file}, "", benchEnv(), 120, 40);
  if (!t) {
    std::fprintf(stderr, "bench: %s\n", t.error().c_str());
    std::exit(1);
  }
  (*t)->Exited().wait();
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

}  // namespace

int main() {
  const std::string dir = bench::scratchFolder();
  std::string file = dir + "/data";
  std::string data = makeData();
  bench::writeFile(file, data);
  const double mb = static_cast<double>(data.size()) / 1e6;
  data.clear();
  data.shrink_to_fit();
  std::string sock = "lvbench-" + std::to_string(getpid());

  double best = 1e9, bestTmux = 1e9;
  for (int i = 0; i < kRuns; i++) {
    double a = runLumvane(file), b = runTmux(sock, file);
    std::printf("run %d: lumvane %.3f s (%.1f MB/s), tmux %.3f s (%.1f MB/s)\n", i + 1, a, mb / a, b, mb / b);
    std::fflush(stdout);
    best = std::min(best, a);
    bestTmux = std::min(bestTmux, b);
  }
  std::printf("data: %.1f MB, terminal 120x40, best of %d runs\n", mb, kRuns);
  std::printf("lumvane: %.3f s, %.1f MB/s\n", best, mb / best);
  std::printf("tmux:    %.3f s, %.1f MB/s\n", bestTmux, mb / bestTmux);
  std::printf("ratio (lumvane throughput / tmux): %.2fx\n", bestTmux / best);
  unlink(file.c_str());
  rmdir(dir.c_str());
  return 0;
}
