// The word index file (history/word_index.h), whatever its bytes: a file the
// reader takes can be walked whole within its bounds, every token it lists
// is found again, and every chunk lies within its block's span. Checked with
// and without its hashes, so that the structure checks are reached too, and
// with its postings checked whole and as they are read.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "history/word_index.h"

using namespace lumvane::history;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "word_index: %s\n", what);
  std::abort();
}

void walk(const WordIndex::Block& b, const BlockView& v) {
  {
    uint64_t dl = 0;
    for (uint32_t c = 0; c < b.chunks; c++) {
      BlockView::ChunkPlace p = v.chunk(c);
      if (p.relOff > b.spanLen || p.len > b.spanLen - p.relOff) fail("a chunk outside its span");
      dl += p.dl;
    }
    if (dl != b.sumDl) fail("token counts that do not add up");
    std::string buf;
    for (std::string_view tok : v.tokens()) {
      std::optional<PostingList> read = v.postings(tok, buf);
      if (!read) continue;  // postings that do not hold, refused
      PostingList list = *read;
      if (list.size == 0) fail("a listed token not found");
      for (size_t k = 0; k < list.size; k++)
        if (list[k].local >= b.chunks || list[k].tf == 0) fail("a posting out of bounds");
    }
    if (b.canonical && !b.decodes) fail("a canonical block whose lines do not decode");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  for (WordIndex::Check check : {WordIndex::Check::All, WordIndex::Check::Frames}) {
    (void)WordIndex::parse(bytes, nullptr, false, walk, check);
    (void)WordIndex::parse(bytes, nullptr, true, walk, check);
  }
  return 0;
}
