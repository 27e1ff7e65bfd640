// History at scale, on stores of generated Claude Code transcripts: 2,000
// sessions of 50 turns (100,000 chunks), and 1,000 sessions of 644 turns
// with tool calls and their output (about 1.1 GB, 644,000 chunks; left out
// with BENCH_HISTORY_SMALL=1). For each store, each figure beside its floor
// in the same run:
//   - the first `lumvane history sync` (archive and a full index), its time
//     and peak memory, beside `cat` of the transcripts; both with the
//     transcripts in the page cache, and (as root) from a cold cache; and
//     beside `cp` of the transcripts, the writing its archive alone does,
//     and beside all the I/O it must do with nothing else (each transcript
//     copied and read back, and as many bytes written as the index holds);
//   - a sync with nothing changed;
//   - a sync after one new turn in one session, beside `cat` of that
//     session's copy plus `cp` of chunks.jsonl;
//   - `lumvane history search` by two words as a whole process, beside
//     `grep -c` over the same chunks.jsonl;
//   - the daemon's history keeper syncing one new turn: the resident memory
//     of its process before and after, and at its peak.
// Then, on the small store, a search by meaning over 100,000 stored vectors
// of 1,024 elements (the query embedded by a stand-in service on loopback),
// and the CPU that an idle keeper uses. Best of three rounds where a round
// is short. $LUMVANE_BIN measures another build.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_gen.h"
#include "bench/bench_procs.h"
#include "bench/claude_turns.h"
#include "daemon/history_keeper.h"
#include "history/embed.h"
#include "history/embed_service_test_util.h"
#include "history/index.h"
#include "history/store.h"

namespace {

struct Shape {
  const char* name;
  int sessions, turns;
  bool tools;  // a Bash call and its output in every turn
};

struct Run {
  double ms = 0, peakMB = 0, cpuMs = 0;
  int status = 0;
};

// The I/O alone that a first sync of paths must do, done as the sync does
// it and with nothing else: on threads, each transcript copied into the
// folder into (copy_file_range), the copy read back, and its share of
// indexBytes written. Its time and CPU.
Run ioAlone(const std::vector<std::string>& paths, const std::string& into, uint64_t indexBytes) {
  if (::mkdir(into.c_str(), 0700) != 0) bench::die("mkdir " + into);
  uint64_t total = 0;
  std::vector<uint64_t> sizes;
  for (const std::string& p : paths) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) bench::die("stat " + p);
    sizes.push_back(static_cast<uint64_t>(st.st_size));
    total += sizes.back();
  }
  std::atomic<size_t> next{0};
  std::atomic<bool> failed{false};
  auto work = [&](size_t k) {
    std::vector<char> buf(1 << 20);
    const std::string index = into + "/index" + std::to_string(k);
    const int out = ::open(index.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (out < 0) return failed.store(true);
    for (size_t i; (i = next++) < paths.size();) {
      const std::string copy = into + "/" + std::to_string(i);
      const int src = ::open(paths[i].c_str(), O_RDONLY | O_CLOEXEC);
      const int dst = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      loff_t in = 0;
      while (src >= 0 && dst >= 0 && in < static_cast<loff_t>(sizes[i]))
        if (::copy_file_range(src, &in, dst, nullptr, sizes[i] - static_cast<uint64_t>(in), 0) <= 0) break;
      if (src < 0 || dst < 0 || in != static_cast<loff_t>(sizes[i])) failed = true;
      if (src >= 0) ::close(src);
      if (dst >= 0) ::close(dst);
      const int back = ::open(copy.c_str(), O_RDONLY | O_CLOEXEC);
      if (back < 0) failed = true;
      while (back >= 0 && ::read(back, buf.data(), buf.size()) > 0) continue;
      if (back >= 0) ::close(back);
      for (uint64_t left = indexBytes * sizes[i] / std::max<uint64_t>(total, 1); left > 0;) {
        const ssize_t n = ::write(out, buf.data(), std::min<uint64_t>(left, buf.size()));
        if (n <= 0) {
          failed = true;
          break;
        }
        left -= static_cast<uint64_t>(n);
      }
    }
    ::close(out);
  };
  Run r;
  const double cpu = bench::selfCpuMs();
  const auto t0 = bench::Clock::now();
  {
    std::vector<std::jthread> threads;
    for (size_t k = 0; k < std::max<size_t>(lumvane::history::usableCPUs(), 1); k++) threads.emplace_back(work, k);
  }
  r.ms = bench::ms(bench::Clock::now() - t0);
  r.cpuMs = bench::selfCpuMs() - cpu;
  if (failed) bench::die("the I/O of a first sync alone failed in " + into);
  return r;
}

// Runs a program to its end with its output thrown away; its time, peak
// resident memory and CPU.
Run run(const std::vector<std::string>& argv, const std::vector<std::string>& env, const std::string& out = "") {
  bench::CStrings av(argv), ev(env);
  auto t0 = bench::Clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    int o = out.empty() ? null : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    dup2(null, 0);
    dup2(o, 1);
    dup2(null, 2);
    execve(av.ptrs[0], av.ptrs.data(), ev.ptrs.data());
    _exit(127);
  }
  int st = 0;
  struct rusage ru {};
  wait4(pid, &st, 0, &ru);
  Run r;
  r.ms = bench::ms(bench::Clock::now() - t0);
  r.peakMB = static_cast<double>(ru.ru_maxrss) / 1024.0;
  r.cpuMs = static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 +
            static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e3;
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

// Writes out what is waiting to be written, then drops every clean page the
// kernel caches; false where this process may not.
bool dropCaches() {
  ::sync();
  std::ofstream f("/proc/sys/vm/drop_caches");
  f << "3" << std::flush;
  return static_cast<bool>(f);
}

Run best(int rounds, const std::vector<std::string>& argv, const std::vector<std::string>& env,
         const std::string& out = "") {
  Run b;
  b.ms = 1e18;
  for (int i = 0; i < rounds; i++) {
    Run r = run(argv, env, out);
    if (r.ms < b.ms) b = r;
  }
  return b;
}

// This process's resident memory now and at its peak, in MB.
std::pair<double, double> selfRSS() {
  std::ifstream f("/proc/self/status");
  double now = 0, peak = 0;
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VmRSS:", 0) == 0) now = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    if (line.rfind("VmHWM:", 0) == 0) peak = std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  }
  return {now, peak};
}

std::string fileText(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void measure(const Shape& shape, bool meaningToo) {
  std::string dir = bench::tmpFolder();
  std::string store = dir + "/store", tdir = dir + "/t";
  mkdir(tdir.c_str(), 0700);
  auto st = lumvane::history::Open(store);
  if (!st) bench::die(st.error());

  bench::TextGen g(7, bench::kTurnWords);
  std::vector<std::string> paths;
  double bytes = 0;
  for (int s = 0; s < shape.sessions; s++) {
    std::string path = tdir + "/" + std::to_string(s) + ".jsonl";
    std::ofstream f(path, std::ios::binary);
    for (int t = 0; t < shape.turns; t++) {
      std::string turn = bench::claudeTurnLines(g, t, shape.tools);
      bytes += static_cast<double>(turn.size());
      f << turn;
    }
    paths.push_back(path);
    if (auto r = st->Record({.At = 1700000000000 + s, .Agent = "claude", .ID = g.id(), .Transcript = path,
                             .Stream = "s" + std::to_string(s % 7), .Cwd = "/src/p" + std::to_string(s % 13)});
        !r)
      bench::die(r.error());
  }
  const bool big = shape.turns > 100;
  const int rounds = big ? 1 : 3;

  auto env = bench::withEnv({"LUMVANE_HISTORY=" + store, "LUMVANE_HOME=" + dir});
  const std::string bin = bench::lumvaneBin();
  std::vector<std::string> cat = {"/bin/cat"};
  cat.insert(cat.end(), paths.begin(), paths.end());
  // Both start with the store just made already written out, as a user's
  // transcripts are: its gigabytes going to the disk would hold up the
  // sync's own writes.
  ::sync();
  Run catRun = run(cat, env);
  Run first = run({bin, "history", "sync", "--quiet"}, env);
  if (first.status != 0) bench::die("the first sync failed");
  // The same again from a cold page cache, as a user's months of
  // transcripts mostly are: each begins with every cached page dropped,
  // which only root may ask for.
  Run coldCat, coldFirst;
  const bool cold = dropCaches();
  if (cold) {
    coldCat = run(cat, env);
    bench::removeAll(store + "/transcripts");
    bench::removeAll(store + "/index");
    if (!dropCaches()) bench::die("the page cache could not be dropped again");
    coldFirst = run({bin, "history", "sync", "--quiet"}, env);
    if (coldFirst.status != 0) bench::die("the first sync from a cold cache failed");
  }
  Run again = best(rounds, {bin, "history", "sync", "--quiet"}, env);
  // What the archive alone writes, as a second floor: a copy of every
  // transcript, by cp. Measured after the first syncs, so that the pages it
  // lets go of do not serve them.
  const std::string cpDir = dir + "/cp";
  ::sync();
  Run cpRun = run({"/bin/cp", "-r", tdir, cpDir}, env);
  bench::removeAll(cpDir);
  // And all the I/O of a first sync, the index's writes as long as the
  // files it wrote: what the sync would take were its own work free.
  uint64_t indexBytes = 0;
  for (const char* f : {"/index/chunks.jsonl", "/index/words.bin"}) {
    struct stat st {};
    if (::stat((store + f).c_str(), &st) == 0) indexBytes += static_cast<uint64_t>(st.st_size);
  }
  const std::string ioDir = dir + "/io";
  ::sync();
  Run ioRun = ioAlone(paths, ioDir, indexBytes);
  bench::removeAll(ioDir);

  // One new turn in the newest session.
  const std::string changed = paths.back();
  std::string copy;
  {
    auto sessions = st->Sessions();
    if (!sessions || sessions->empty()) bench::die("no sessions");
    copy = st->Copy(sessions->front());
  }
  // Each of these, the sync and its floor, starts with nothing left to be
  // written out: otherwise the first sync's gigabytes, still going to the
  // disk, hold up whichever comes first.
  // Short enough to take the best of three on either store.
  const int incRounds = 3;
  Run incremental;
  incremental.ms = 1e18;
  for (int i = 0; i < incRounds; i++) {
    std::ofstream(changed, std::ios::binary | std::ios::app) << bench::claudeTurnLines(g, shape.turns + i, shape.tools);
    ::sync();
    Run r = run({bin, "history", "sync", "--quiet"}, env);
    if (r.status != 0) bench::die("a sync failed");
    if (r.ms < incremental.ms) incremental = r;
  }
  std::string chunks = store + "/index/chunks.jsonl";
  ::sync();
  Run floorCat = best(incRounds, {"/bin/cat", copy}, env);
  Run floorCp;
  floorCp.ms = 1e18;
  for (int i = 0; i < incRounds; i++) {
    // Each copy a new file, as the first one is.
    ::unlink((dir + "/chunks.copy").c_str());
    ::sync();
    Run r = run({"/bin/cp", chunks, dir + "/chunks.copy"}, env);
    if (r.ms < floorCp.ms) floorCp = r;
  }
  // What a sync pays on top of that for the chunk file it replaces: the
  // file system lets go of its blocks and cached pages.
  ::sync();
  Run floorRm = run({"/bin/rm", dir + "/chunks.copy"}, env);
  const double incFloor = floorCat.ms + floorCp.ms;

  struct stat sb {};
  stat(chunks.c_str(), &sb);
  std::string count = bench::runOut({"/usr/bin/grep", "-c", "", chunks}, env);
  // Its count into a file: with its output on /dev/null grep stops at the
  // first match.
  Run grep = best(3, {"/usr/bin/grep", "-c", "parser", chunks}, env, dir + "/grep.out");
  Run search = best(3, {bin, "history", "search", "parser", "cache", "--words"}, env);
  Run search3 = best(rounds, {bin, "history", "search", "memory", "leak", "thread", "--where", "p3"}, env);

  std::printf("store %s: %d sessions, transcripts %.2f GB, %ld chunks, chunks.jsonl %.1f MB\n", shape.name,
              shape.sessions, bytes / 1e9, std::atol(count.c_str()), static_cast<double>(sb.st_size) / 1e6);
  std::printf("  history sync, first (archive + full index): %9.1f ms  peak %7.1f MB  cpu %9.1f ms\n", first.ms,
              first.peakMB, first.cpuMs);
  std::printf("  cat of the transcripts (floor):             %9.1f ms   ratio %5.2f\n", catRun.ms,
              first.ms / catRun.ms);
  std::printf("  cp of the transcripts (the archive's own writes): %6.1f ms   ratio %5.2f (cp to cat %.2f)\n", cpRun.ms,
              first.ms / cpRun.ms, cpRun.ms / catRun.ms);
  std::printf("  its I/O alone (copy, read back, index writes): %6.1f ms   ratio %5.2f (I/O to cat %.2f, cpu %.1f)\n",
              ioRun.ms, first.ms / ioRun.ms, ioRun.ms / catRun.ms, ioRun.cpuMs);
  if (cold) {
    std::printf("  history sync, first, from a cold cache:     %9.1f ms  peak %7.1f MB  cpu %9.1f ms\n", coldFirst.ms,
                coldFirst.peakMB, coldFirst.cpuMs);
    std::printf("  cat of the transcripts, cold (floor):       %9.1f ms   ratio %5.2f\n", coldCat.ms,
                coldFirst.ms / coldCat.ms);
  } else {
    std::printf("  (the first sync from a cold cache is left out: dropping the page cache needs root)\n");
  }
  std::printf("  history sync, nothing changed:              %9.1f ms  peak %7.1f MB\n", again.ms, again.peakMB);
  std::printf("  history sync, one new turn in one session:  %9.1f ms  peak %7.1f MB  cpu %9.1f ms\n",
              incremental.ms, incremental.peakMB, incremental.cpuMs);
  std::printf("  cat of its copy + cp of chunks.jsonl (floor): %7.1f ms   ratio %5.2f\n", incFloor,
              incremental.ms / incFloor);
  std::printf("  (rm of that copy, once synced: %.1f ms; with it the ratio is %.2f)\n", floorRm.ms,
              incremental.ms / (incFloor + floorRm.ms));
  std::printf("  history search, two words (process):        %9.1f ms  peak %7.1f MB\n", search.ms, search.peakMB);
  std::printf("  grep -c over chunks.jsonl (floor):          %9.1f ms   ratio %5.2f\n", grep.ms, search.ms / grep.ms);
  std::printf("  history search, three words + where:        %9.1f ms\n", search3.ms);

  // The daemon's keeper takes in one new turn: its process's memory.
  {
    auto keeper = lumvane::newHistoryKeeper(store, lumvane::KeeperTimes{.soon = std::chrono::milliseconds(1), .program = bin});
    std::ofstream(changed, std::ios::binary | std::ios::app) << bench::claudeTurnLines(g, shape.turns + incRounds, shape.tools);
    const std::string files = store + "/index/files.json";
    const std::string before = fileText(files);
    // The peak from here on: what generating the store took does not count.
    std::ofstream("/proc/self/clear_refs") << "5";
    auto [rssBefore, peakBefore] = selfRSS();
    auto t0 = bench::Clock::now();
    keeper->soon();
    // A sync that fails leaves the index as it was, and the keeper tries
    // again only at its next tick: the bench ends with it rather than
    // waiting for that.
    while (fileText(files) == before) {
      if (bench::Clock::now() - t0 > std::chrono::minutes(2)) bench::die("the keeper's sync did not complete");
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    double took = bench::ms(bench::Clock::now() - t0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    auto [rssAfter, peakAfter] = selfRSS();
    std::printf("  keeper sync of one new turn: %.1f ms; resident %.1f MB before, %.1f MB after (%+.0f%%), peak %.1f MB\n",
                took, rssBefore, rssAfter, (rssAfter - rssBefore) / rssBefore * 100, std::max(peakBefore, peakAfter));
  }

  if (meaningToo) {
    lumvane::testing::EmbedService svc;
    svc.dims(1024);
    if (auto r = st->SetConfig(svc.url(), "", "", "", ""); !r) bench::die(r.error());
    auto tag = lumvane::history::spaceTag(st->Config());
    std::mt19937 rng(11);
    std::normal_distribution<float> nd;
    std::string file;
    size_t n = 0;
    (void)st->eachChunk([&](lumvane::history::Chunk& c) {
      std::vector<float> v(1024);
      for (float& f : v) f = nd(rng);
      file += lumvane::history::vectorRecord(tag, lumvane::history::textHash(c.Text), lumvane::history::normalized(v));
      n++;
    });
    bench::writeFile(store + "/index/vectors.bin", file);
    Run meaning = best(3, {bin, "history", "search", "parser", "cache"}, env);
    std::printf("  history search by meaning, %zu vectors of 1,024 (%.0f MB): %8.1f ms\n", n, file.size() / 1e6,
                meaning.ms);
    if (auto r = st->SetConfig("", "", "", "", ""); !r) bench::die(r.error());

    // An idle keeper: its task waits for the next request or tick.
    auto keeper = lumvane::newHistoryKeeper(store, lumvane::KeeperTimes{.program = bin});
    double cpu = bench::selfCpuMs();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::printf("  idle history keeper: %.2f ms CPU in 3 s\n", bench::selfCpuMs() - cpu);
  }

  if (!getenv("BENCH_KEEP")) bench::removeAll(dir);
  else std::printf("kept %s\n", dir.c_str());
}

}  // namespace

int main() {
  bench::guardServers();
  measure({"small", 2000, 50, false}, true);
  const char* small = getenv("BENCH_HISTORY_SMALL");
  if (!small || std::string(small) != "1") measure({"large", 1000, 644, true}, false);
  return 0;
}
