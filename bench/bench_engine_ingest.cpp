// Ingest of the terminal view's engine: the 100 MiB colour-heavy output of
// bench_term_throughput run through `cat` in an engine surface, with its
// scrollback on, and in the daemon's own Term, both 120x40, back to back in
// the same run. The scrollback should cost little: within 1.5x of the Term.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/bench_gen.h"
#include "bench/term_output_gen.h"
#include "native/terminal-view/engine.h"
#include "term/term.h"

namespace {

using bench::seconds;
using namespace lumvane;

constexpr int kRuns = 3;
constexpr int kCols = 120, kRows = 40;

std::vector<std::string> benchEnv() {
  const char* path = std::getenv("PATH");
  return {std::string("PATH=") + (path ? path : "/usr/bin:/bin"), "TERM=xterm-256color", "LC_ALL=C.UTF-8"};
}

double runTerm(const std::string& file) {
  auto t0 = std::chrono::steady_clock::now();
  auto t = term::Start({"cat", file}, "", benchEnv(), kCols, kRows);
  if (!t) {
    std::fprintf(stderr, "bench: %s\n", t.error().c_str());
    std::exit(1);
  }
  (*t)->Exited().wait();
  return seconds(std::chrono::steady_clock::now() - t0);
}

std::atomic<bool> closed{false};

// The surface waits for a line before cat starts, so it runs at 120x40
// from its first byte; the clock starts with that line.
double runEngine(const std::string& file, size_t* history) {
  engine::Runtime rt;
  rt.wakeup = [](void*) {};
  rt.closeSurface = [](void*, bool) { closed = true; };
  engine::Config cfg;
  cfg.scrollbackLimit = 10000;
  auto app = engine::App::create(rt, cfg);
  app->setCellMetrics(10, 20, 1);
  engine::SurfaceConfig sc;
  sc.command = "read go; exec cat '" + file + "'";
  closed = false;
  engine::Surface* s = app->newSurface(sc);
  if (!s) {
    std::fprintf(stderr, "bench: the surface did not start\n");
    std::exit(1);
  }
  s->setSize(kCols * 10, kRows * 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto t0 = std::chrono::steady_clock::now();
  s->text("\r", 1);
  while (!closed) {
    app->tick();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  double d = seconds(std::chrono::steady_clock::now() - t0);
  *history = s->historySize();
  app->freeSurface(s);
  return d;
}

}  // namespace

int main() {
  const std::string dir = bench::scratchFolder();
  const std::string file = dir + "/data";
  std::string data = bench::colourData();
  bench::writeFile(file, data);
  const double mb = static_cast<double>(data.size()) / 1e6;
  data.clear();
  data.shrink_to_fit();
  std::printf("colour output, %.1f MB, terminal %dx%d, best of %d runs\n", mb, kCols, kRows, kRuns);
  double bestEngine = 1e9, bestTerm = 1e9;
  size_t history = 0;
  for (int i = 0; i < kRuns; i++) {
    double e = runEngine(file, &history), t = runTerm(file);
    std::printf("run %d: engine %.3f s (scrollback %zu rows), Term %.3f s\n", i + 1, e, history, t);
    std::fflush(stdout);
    bestEngine = std::min(bestEngine, e);
    bestTerm = std::min(bestTerm, t);
  }
  std::printf("engine with scrollback %.3f s (%.0f MB/s), daemon's Term %.3f s (%.0f MB/s); the engine takes %.2fx "
              "the Term's time (target: at most 1.5x)\n",
              bestEngine, mb / bestEngine, bestTerm, mb / bestTerm, bestEngine / bestTerm);
  unlink(file.c_str());
  rmdir(dir.c_str());
  return 0;
}
