// The word index's blocks as a first sync makes them: sessions of chunk
// texts whose words follow a long-tailed vocabulary (short common words,
// a few longer than 16 bytes, some not ASCII), each session's lines handed
// to WordBlocks with their text as the index writer hands them. The peer is
// the tokeniser alone over the same texts: the ratio is what finding,
// counting and laying out the tokens costs beside finding them. Where the
// CPU runs the wide form of the vector loops (base/vec.h), the word blocks
// are made again with the narrow one, and the ratio of the two printed.
//
// Given a chunk file (and how many MB of it to read, 300 by default), its
// lines are the sessions instead: each run of lines of one key, its text
// decoded as a sync has it when it writes the line.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "bench/bench_gen.h"
#include "history/index.h"
#include "history/text.h"
#include "history/word_index.h"

namespace {

using bench::seconds;
using bench::XorShift;
using namespace lumvane::history;

// Words of 2 to 23 letters, the common ones short; every 97th with an
// accented letter.
std::vector<std::string> vocabulary(XorShift& g, size_t n) {
  std::vector<std::string> out;
  for (size_t r = 0; r < n; r++) {
    const size_t len = 2 + std::min<size_t>(21, r < 200 ? g.below(6) : g.below(12) + g.below(11));
    std::string w;
    for (size_t i = 0; i < len; i++) w += static_cast<char>('a' + g.below(26));
    if (r % 97 == 5) w += "\xc3\xa9";
    if (r % 7 == 3) w[0] = static_cast<char>(w[0] - 'a' + 'A');
    out.push_back(std::move(w));
  }
  return out;
}

struct SessionLines {
  std::string lines;  // its chunk lines, each with its line feed
  std::vector<std::string> texts;
  std::vector<size_t> offs;
  std::vector<ChunkHead> heads;
  std::vector<bool> canonical;
};

std::vector<SessionLines> sessions(size_t count, size_t chunks, size_t words) {
  XorShift g(11);
  const std::vector<std::string> vocab = vocabulary(g, 20000);
  // Rank r drawn with weight (r+1)^-1.3, as words of prose and code are.
  std::vector<double> cum;
  double sum = 0;
  for (size_t r = 0; r < vocab.size(); r++) cum.push_back(sum += std::pow(static_cast<double>(r + 1), -1.3));
  auto word = [&]() -> const std::string& {
    const double x = sum * (g.next() / 4294967296.0);
    return vocab[std::min<size_t>(vocab.size() - 1, std::lower_bound(cum.begin(), cum.end(), x) - cum.begin())];
  };
  std::vector<SessionLines> out(count);
  for (size_t s = 0; s < count; s++) {
    SessionLines& se = out[s];
    const std::string key = "claude:" + std::to_string(s);
    for (size_t c = 0; c < chunks; c++) {
      std::string t;
      const size_t n = words / 2 + g.below(static_cast<uint32_t>(words));
      for (size_t i = 0; i < n; i++) {
        if (i) t += g.below(9) == 0 ? ".\n" : " ";
        t += word();
      }
      se.offs.push_back(se.lines.size());
      appendChunkJSON(se.lines, key + "#" + std::to_string(c + 1) + ".1", key, "claude", static_cast<int64_t>(c + 1),
                      1700000000000, t);
      se.lines.push_back('\n');
      se.texts.push_back(std::move(t));
    }
    for (size_t c = 0; c < chunks; c++) {
      const size_t end = se.lines.find('\n', se.offs[c]);
      ChunkHead h;
      se.canonical.push_back(canonicalChunkLine(std::string_view(se.lines).substr(se.offs[c], end - se.offs[c]), h));
      se.heads.push_back(h);
    }
  }
  return out;
}

// The first mb MB of the chunk file at path, cut at a line's end, as
// sessions: its lines as they stand, each run of one key one session.
std::vector<SessionLines> sessionsOf(const char* path, size_t mb) {
  std::ifstream in(path, std::ios::binary);
  std::string all(mb << 20, '\0');
  in.read(all.data(), static_cast<std::streamsize>(all.size()));
  all.resize(static_cast<size_t>(in.gcount()));
  all.resize(all.rfind('\n') + 1);
  std::vector<SessionLines> out;
  std::string key;
  for (size_t at = 0; at < all.size();) {
    const size_t end = all.find('\n', at);
    const std::string_view line = std::string_view(all).substr(at, end - at);
    at = end + 1;
    Chunk c;
    if (!decodeChunk(line, c)) continue;
    if (out.empty() || c.Key != key) {
      out.emplace_back();
      key = c.Key;
    }
    SessionLines& se = out.back();
    se.offs.push_back(se.lines.size());
    se.lines.append(line);
    se.lines.push_back('\n');
    se.texts.push_back(std::move(c.Text));
  }
  for (SessionLines& se : out)
    for (size_t c = 0; c < se.offs.size(); c++) {
      const size_t end = se.lines.find('\n', se.offs[c]);
      ChunkHead h;
      se.canonical.push_back(canonicalChunkLine(std::string_view(se.lines).substr(se.offs[c], end - se.offs[c]), h));
      se.heads.push_back(h);
    }
  return out;
}

template <class F>
double best(int runs, F&& f) {
  double b = 1e30;
  for (int i = 0; i < runs; i++) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    b = std::min(b, seconds(std::chrono::steady_clock::now() - t0));
  }
  return b;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<SessionLines> all =
      argc > 1 ? sessionsOf(argv[1], argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 300) : sessions(60, 250, 300);
  size_t tokens = 0, bytes = 0;
  const double tokenise = best(5, [&] {
    tokens = 0;
    for (const SessionLines& se : all)
      for (const std::string& t : se.texts) forEachToken(t, [&](std::string_view) { tokens++; });
  });
  auto makeBlocks = [&] {
    bytes = 0;
    for (const SessionLines& se : all) {
      WordBlocks w;
      for (size_t c = 0; c < se.texts.size(); c++) {
        const size_t end = se.lines.find('\n', se.offs[c]);
        const std::string_view text = se.texts[c];
        w.written(WrittenLine{std::string_view(se.lines).substr(se.offs[c], end - se.offs[c]), se.offs[c], true,
                              se.heads[c], se.canonical[c], text});
      }
      w.close();
      bytes += w.bytes();
    }
  };
  const double blocks = best(5, makeBlocks);
  std::printf("word blocks: %zu tokens in %zu sessions, %.1f MB of blocks\n", tokens, all.size(), bytes / 1e6);
  std::printf("  tokeniser alone %.1f ms (%.2f ns a token), word blocks %.1f ms (%.2f ns a token), ratio %.2f\n",
              tokenise * 1e3, tokenise * 1e9 / tokens, blocks * 1e3, blocks * 1e9 / tokens, blocks / tokenise);
  // The same with the narrow form of the loops, where the CPU runs the wide one.
  if (lumvane::vec::wide()) {
    lumvane::vec::setWide(false);
    const double narrow = best(5, makeBlocks);
    lumvane::vec::setWide(true);
    std::printf("  word blocks with the narrow loops %.1f ms: wide / narrow %.2f\n", narrow * 1e3, blocks / narrow);
  }
  return 0;
}
