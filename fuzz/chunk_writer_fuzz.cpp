// A session's chunk lines as the index writes them and tokenises them at
// once (appendChunkLine, told the fields are plain), against the same lines
// read back as any line of the chunk file is (WordBlocks::line): the head
// read, the canonical form judged and every block made must agree. The
// input gives the key, the agent, the time and the texts of a few chunks.
// Each text is also taken as a string's body as it might stand in a file:
// its tokens read as they stand must be those of the text it decodes to.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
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
  if (parts.size() < 3) return 0;
  const std::string key(parts[0]), agent(parts[1]);
  const bool plain = plainChunkFields(key, key, agent);
  WordBlocks fast, full;
  std::string written, again, id;
  for (size_t i = 2; i < parts.size(); i++) {
    id = key + "#" + std::to_string(i / 3 + 1) + "." + std::to_string(i);
    const int64_t turn = static_cast<int64_t>(i / 3 + 1);
    const size_t start = written.size();
    appendChunkLine(written, fast, plain, id, key, agent, turn, at, parts[i]);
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
  return 0;
}
