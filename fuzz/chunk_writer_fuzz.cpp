// A session's chunk lines as the index writes them and tokenises them at
// once (appendChunkLine, told the fields are plain), against the same lines
// read back as any line of the chunk file is (WordBlocks::line): the head
// read, the canonical form judged and every block made must agree. The
// input gives the key, the agent, the time and the texts of a few chunks.
// Each text is also taken as a string's body as it might stand in a file:
// its tokens read as they stand must be those of the text it decodes to.
// The blocks, written and read back, must list each token of a chunk once
// and in order, with the chunks that hold it and how often, as the
// tokeniser counts them in the text each line decodes to. All of it holds
// in each form of the vector loops (base/vec.h).
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_util.h"
#include "history/index.h"
#include "history/text.h"
#include "history/word_index.h"

using namespace lumvane::history;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "chunk_writer: %s\n", what);
  std::abort();
}

void sameTokensAsDecoded(std::string_view body) {
  std::vector<std::string> encoded;
  if (!forEachEncodedToken(body, SIZE_MAX, [&](std::string_view tok, bool) { encoded.emplace_back(tok); })) return;
  Chunk c;
  if (!decodeChunk(R"({"text":")" + std::string(body) + R"("})", c)) return;
  if (encoded != tokens(c.Text)) fail("tokens read as they stand differ from those of the decoded text");
}

// The words file of blocks for the lines at offs of written.
void readsBackAsCounted(WordBlocks&& blocks, const std::string& written, const std::vector<size_t>& offs) {
  // A folder of the process's own, gone when it ends.
  static const struct Folder {
    std::string dir = [] {
      char d[] = "/tmp/chunk_writer_fuzz.XXXXXX";
      if (!::mkdtemp(d)) fail("no folder to write in");
      return std::string(d);
    }();
    ~Folder() {
      ::unlink((dir + "/words.bin").c_str());
      ::rmdir(dir.c_str());
    }
  } folder;
  const std::string path = folder.dir + "/words.bin";
  // By offset: each token's count in the line there.
  std::map<uint64_t, std::map<std::string, uint32_t>> want;
  for (size_t off : offs) {
    const size_t end = written.find('\n', off);
    Chunk c;
    if (!decodeChunk(std::string_view(written).substr(off, end - off), c)) continue;
    auto& counts = want[off];
    for (const std::string& tok : tokens(c.Text)) counts[tok]++;
  }
  WordIndexWriter w(path);
  if (!w.open()) fail("the words file could not be opened");
  w.put(std::move(blocks), 0);
  if (!w.finish(SourceStamp{written.size(), 0, 0})) fail("the words file could not be written");
  std::ifstream f(path, std::ios::binary);
  const std::string bytes{std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
  size_t chunks = 0;
  auto visit = [&](const WordIndex::Block& b, const BlockView& v) {
    // The block's own tally, from the model, by token: (chunk, count).
    std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> held;
    for (uint32_t local = 0; local < b.chunks; local++) {
      auto it = want.find(b.spanFrom + v.chunk(local).relOff);
      if (it == want.end()) fail("a chunk that decodes to nothing");
      uint32_t dl = 0;
      for (const auto& [tok, n] : it->second) {
        held[tok].emplace_back(local, n);
        dl += n;
      }
      if (dl != v.chunk(local).dl) fail("a chunk's token count is not the tokeniser's");
      chunks++;
    }
    const std::vector<std::string_view> listed = v.tokens();
    if (listed.size() != held.size()) fail("a block lists other tokens than its chunks hold");
    size_t k = 0;
    std::string buf;
    for (const auto& [tok, list] : held) {
      if (listed[k++] != tok) fail("a block's tokens out of order");
      std::optional<PostingList> got = v.postings(tok, buf);
      if (!got || got->size != list.size()) fail("a token's postings are not its chunks");
      for (size_t i = 0; i < list.size(); i++)
        if ((*got)[i].local != list[i].first || (*got)[i].tf != list[i].second) fail("a token's count is wrong");
    }
  };
  if (!WordIndex::parse(bytes, nullptr, true, visit)) fail("the words file written does not read back");
  if (chunks != want.size()) fail("a chunk that decodes is in no block");
}

// What each input is held to, in one form of the vector loops.
void check(const uint8_t* data, size_t size) {
  if (size < 8) return;
  int64_t at = 0;
  for (int i = 0; i < 8; i++) at = (at << 8) | data[i];
  std::string_view in(reinterpret_cast<const char*>(data) + 8, size - 8);
  // Parts split at 0xFF: the key, the agent, then each chunk's text.
  std::vector<std::string_view> parts;
  for (;;) {
    size_t cut = in.find('\xff');
    parts.push_back(in.substr(0, cut));
    if (cut == std::string_view::npos || parts.size() == 8) break;
    in.remove_prefix(cut + 1);
  }
  if (parts.size() < 3) return;
  const std::string key(parts[0]), agent(parts[1]);
  const bool plain = plainChunkFields(key, key, agent);
  WordBlocks fast, full;
  std::string written, again, id;
  std::vector<size_t> offs;
  for (size_t i = 2; i < parts.size(); i++) {
    id = key + "#" + std::to_string(i / 3 + 1) + "." + std::to_string(i);
    const int64_t turn = static_cast<int64_t>(i / 3 + 1);
    const size_t start = written.size();
    offs.push_back(start);
    fast.written(appendChunkLine(written, plain, id, key, agent, turn, at, parts[i]));
    const std::string_view line = std::string_view(written).substr(start);
    appendChunkJSON(again, id, key, agent, turn, at, parts[i]);
    if (again != written) fail("the line is not what appendChunkJSON writes");
    full.line(line, start);
    // The fields are plain exactly when a scan reads them as they are.
    ChunkHead h, canon;
    const bool scanned = scanChunkHead(line, h);
    if (scanned != plain) fail("plainChunkFields and scanChunkHead disagree");
    if (scanned && (h.id != id || h.key != key || h.agent != agent || h.turn != turn || h.at != at))
      fail("a scan reads other fields");
    if (scanned && canonicalChunkLine(line, canon) != canonicalChunkText(h.textBody))
      fail("canonicalChunkText and canonicalChunkLine disagree");
    if (scanned) sameTokensAsDecoded(h.textBody);
    sameTokensAsDecoded(parts[i]);
    written.push_back('\n');
    again.push_back('\n');
  }
  fast.close();
  full.close();
  if (!(fast == full)) fail("the blocks differ");
  readsBackAsCounted(std::move(full), written, offs);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lumvane::fuzz::withEachForm([&] { check(data, size); });
  return 0;
}
