// The Claude Code turns reader alone, on one thread: transcripts held in
// memory, each fed to a fresh NewTurnsReader("claude"), a block of lines
// of up to 1 MiB at a time as the history's indexer takes them. Prints the
// time and cost per line of each round and the median, and a digest of
// every item and Meta made, which must not change when the reader is made
// faster. The transcripts are those of a folder when one is given, else
// 200 sessions shaped as the history bench's large store.
//
//   bench_turns_reader [DIR] [ROUNDS]
#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/files.h"
#include "bench/claude_turns.h"
#include "chat/transcript.h"

namespace {

using lumvane::chat::Item;
using lumvane::chat::NewTurnsReader;
using lumvane::chat::Transcript;

constexpr size_t kBlock = 1u << 20;

struct File {
  std::string text;
  // Each block's lines, as the indexer hands them over.
  std::vector<std::vector<std::string_view>> blocks;
};

File split(std::string text) {
  File f;
  f.text = std::move(text);
  std::string_view t(f.text);
  size_t start = 0, blockStart = 0;
  std::vector<std::string_view> lines;
  for (;;) {
    size_t lf = t.find('\n', start);
    if (lf == std::string_view::npos) break;
    if (lf + 1 - blockStart > kBlock && !lines.empty()) {
      f.blocks.push_back(std::move(lines));
      lines.clear();
      blockStart = start;
    }
    lines.push_back(t.substr(start, lf - start));
    start = lf + 1;
  }
  if (!lines.empty()) f.blocks.push_back(std::move(lines));
  f.blocks.push_back({t.substr(start)});  // the piece after the last line feed
  return f;
}

File load(const std::string& path) {
  auto text = lumvane::readFile(path, SIZE_MAX);
  if (!text) {
    std::fprintf(stderr, "bench_turns_reader: %s\n", text.error().c_str());
    std::exit(1);
  }
  return split(std::move(*text));
}

uint64_t mix(uint64_t h, std::string_view s) {
  for (unsigned char c : s) h = (h ^ c) * 1099511628211ull;
  return (h ^ 0xff) * 1099511628211ull;
}

uint64_t digest(const Transcript& r, uint64_t h) {
  std::string b;
  for (const Item& it : r.Items()) {
    b.clear();
    it.appendJSON(b);
    h = mix(h, b);
  }
  auto m = r.Meta();
  h = mix(h, m.Title);
  h = mix(h, m.Mode);
  h = mix(h, m.Model);
  h = mix(h, m.Working ? "w" : "-");
  h = mix(h, m.ContextTokens ? std::to_string(*m.ContextTokens) : "none");
  for (const auto& q : m.Queued.value_or(std::vector<std::string>{})) h = mix(h, q);
  return h;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string dir = argc > 1 ? argv[1] : "";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 5;
  std::vector<File> files;
  if (!dir.empty()) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (dirent* e = readdir(d)) {
        std::string n = e->d_name;
        if (n.size() > 6 && n.substr(n.size() - 6) == ".jsonl") names.push_back(dir + "/" + n);
      }
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    if (names.empty()) {
      std::fprintf(stderr, "bench_turns_reader: no .jsonl files in %s\n", dir.c_str());
      return 1;
    }
    for (const auto& n : names) files.push_back(load(n));
  } else {
    bench::TextGen g(7, bench::kTurnWords);
    for (int s = 0; s < 200; s++) {
      std::string text;
      for (int t = 0; t < 644; t++) text += bench::claudeTurnLines(g, t, true);
      files.push_back(split(std::move(text)));
    }
  }
  size_t lines = 0, bytes = 0;
  for (const File& f : files) {
    bytes += f.text.size();
    for (const auto& b : f.blocks) lines += b.size();
  }
  std::printf("%zu files, %zu lines, %.1f MB\n", files.size(), lines, bytes / 1e6);

  std::vector<double> ms;
  uint64_t sum = 0;
  for (int round = 0; round < rounds; round++) {
    uint64_t h = 14695981039346656037ull;
    double took = 0;
    for (const File& f : files) {
      auto t0 = std::chrono::steady_clock::now();
      auto r = NewTurnsReader("claude");
      for (const auto& b : f.blocks) r->Take(b);
      auto t1 = std::chrono::steady_clock::now();
      if (round == 0) h = digest(*r, h);
      // Its end counts too: the indexer drops each reader once read.
      auto t2 = std::chrono::steady_clock::now();
      r.reset();
      auto t3 = std::chrono::steady_clock::now();
      took += std::chrono::duration<double, std::milli>((t1 - t0) + (t3 - t2)).count();
    }
    if (round == 0) sum = h;
    ms.push_back(took);
    std::printf("round %d: %.1f ms, %.1f ns/line\n", round, took, took * 1e6 / static_cast<double>(lines));
  }
  std::sort(ms.begin(), ms.end());
  const double med = ms[ms.size() / 2];
  std::printf("median: %.1f ms, %.1f ns/line, %.2f MB/s; digest %016llx\n", med,
              med * 1e6 / static_cast<double>(lines), bytes / 1e3 / med, static_cast<unsigned long long>(sum));
  return 0;
}
