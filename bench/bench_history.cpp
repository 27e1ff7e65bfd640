// History at scale: a generated store of 2,000 sessions and 100,000 chunks.
// Times `lumvane history sync` over it the first time (archive and a full
// index) and with nothing changed, and `lumvane history search` by words as
// a whole process, beside `grep -c` over the same chunks.jsonl: the floor
// of any design that reads every chunk per search. Then a search by meaning
// over 100,000 stored vectors of 1,024 elements (the vector file loaded and
// scored, the query embedded by a stand-in service on loopback), and the CPU
// that an idle history keeper uses. Best of three rounds.
#include <sys/resource.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_gen.h"
#include "bench/bench_procs.h"
#include "daemon/history_keeper.h"
#include "history/embed.h"
#include "history/embed_service_test_util.h"
#include "history/index.h"
#include "history/store.h"

namespace {

constexpr int kSessions = 2000, kTurns = 50;

const char* const kWords[] = {
    "parser", "the",   "build",  "cache",   "fails", "when",   "tabs",    "config",  "reload", "server",
    "token",  "index", "search", "request", "file",  "folder", "test",    "compile", "error",  "warning",
    "lock",   "merge", "branch", "commit",  "query", "vector", "session", "turn",    "chunk",  "stream",
    "pane",   "agent", "daemon", "socket",  "frame", "render", "screen",  "cursor",  "resize", "signal",
    "memory", "leak",  "thread", "mutex",   "queue", "timer",  "retry",   "backoff", "json",   "schema"};

std::string escape(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

double timeRun(const std::vector<std::string>& argv, const std::vector<std::string>& env, int* status = nullptr) {
  auto t0 = bench::Clock::now();
  bench::runOut(argv, env, status);
  return bench::ms(bench::Clock::now() - t0);
}

double best3(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
  double best = 1e18;
  for (int i = 0; i < 3; i++) best = std::min(best, timeRun(argv, env));
  return best;
}

}  // namespace

int main() {
  bench::guardServers();
  std::string dir = bench::tmpFolder();
  std::string store = dir + "/store", tdir = dir + "/t";
  mkdir(tdir.c_str(), 0700);
  auto st = lumvane::history::Open(store);
  if (!st) bench::die(st.error());

  bench::TextGen g(7, kWords);
  for (int s = 0; s < kSessions; s++) {
    std::string path = tdir + "/" + std::to_string(s) + ".jsonl", text;
    for (int t = 0; t < kTurns; t++) {
      text += R"({"type":"user","uuid":"u)" + std::to_string(t) + R"(","message":{"role":"user","content":")" +
              escape(g.text(15 + g.below(15))) + "\"}}\n";
      text += R"({"type":"assistant","uuid":"a)" + std::to_string(t) + R"(","message":{"content":[{"type":"text","text":")" +
              escape(g.text(40 + g.below(60))) + "\"}]}}\n";
    }
    bench::writeFile(path, text);
    if (auto r = st->Record({.At = 1700000000000 + s, .Agent = "claude", .ID = g.id(), .Transcript = path,
                             .Stream = "s" + std::to_string(s % 7), .Cwd = "/src/p" + std::to_string(s % 13)});
        !r)
      bench::die(r.error());
  }

  auto env = bench::withEnv({"LUMVANE_HISTORY=" + store, "LUMVANE_HOME=" + dir});
  int status = 0;
  double first = timeRun({LUMVANE_BIN, "history", "sync", "--quiet"}, env, &status);
  if (status != 0) bench::die("the first sync failed");
  double again = best3({LUMVANE_BIN, "history", "sync", "--quiet"}, env);

  std::string chunks = store + "/index/chunks.jsonl";
  struct stat sb {};
  stat(chunks.c_str(), &sb);
  std::string count = bench::runOut({"/usr/bin/grep", "-c", "", chunks}, env);
  double grep = best3({"/usr/bin/grep", "-c", "parser", chunks}, env);
  double search = best3({LUMVANE_BIN, "history", "search", "parser", "cache", "--words"}, env);
  double search3 = best3({LUMVANE_BIN, "history", "search", "memory", "leak", "thread", "--where", "p3"}, env);

  std::printf("store: %d sessions, %ld chunks, chunks.jsonl %.1f MB\n", kSessions, std::atol(count.c_str()),
              sb.st_size / 1e6);
  std::printf("  history sync, first (archive + full index): %8.1f ms\n", first);
  std::printf("  history sync, nothing changed:              %8.1f ms\n", again);
  std::printf("  history search, two words (process):        %8.1f ms\n", search);
  std::printf("  history search, three words + where:        %8.1f ms\n", search3);
  std::printf("  grep -c over chunks.jsonl (floor):          %8.1f ms\n", grep);
  std::printf("  ratio search/grep:                          %8.2f\n", search / grep);

  // By meaning: a vector of 1,024 elements for every chunk.
  {
    lumvane::testing::EmbedService svc;
    svc.dims(1024);
    if (auto r = st->SetConfig(svc.url(), "", "", "", ""); !r) bench::die(r.error());
    auto tag = lumvane::history::spaceTag(st->Config());
    std::vector<lumvane::history::Chunk> all;
    if (auto r = st->Chunks(all); !r) bench::die(r.error());
    std::mt19937 rng(11);
    std::normal_distribution<float> nd;
    std::string file;
    for (const auto& c : all) {
      std::vector<float> v(1024);
      for (float& f : v) f = nd(rng);
      file += lumvane::history::vectorRecord(tag, lumvane::history::textHash(c.Text), lumvane::history::normalized(v));
    }
    bench::writeFile(store + "/index/vectors.bin", file);
    double meaning = best3({LUMVANE_BIN, "history", "search", "parser", "cache"}, env);
    std::printf("  history search by meaning, %zu vectors of 1,024 (%.0f MB): %8.1f ms\n", all.size(), file.size() / 1e6,
                meaning);
    if (auto r = st->SetConfig("", "", "", "", ""); !r) bench::die(r.error());
  }

  // An idle keeper: its task waits for the next request or tick.
  {
    auto keeper = lumvane::newHistoryKeeper(store);
    double before = bench::selfCpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("  idle history keeper: %.2f ms CPU in 3 s\n", bench::selfCpuMs() - before);
  }

  if (!getenv("BENCH_KEEP")) bench::removeAll(dir);
  else std::printf("kept %s\n", dir.c_str());
  return 0;
}
