// For the history's tests: what a word index says of its chunk file, as
// sorted text, whatever its blocks and their order in the file.
#pragma once

#include <sys/stat.h>

#include <algorithm>
#include <string>
#include <vector>

#include "history/word_index.h"

namespace lumvane::history {

// Each line's place, length, token count, head and form, and each token's
// count in each line; a list that cannot be read says so.
inline std::string wordsSaid(const std::string& words, const std::string& chunks) {
  struct stat st;
  if (::stat(chunks.c_str(), &st) != 0) return "no chunk file";
  std::vector<std::string> lines;
  std::string buf;
  auto idx = WordIndex::read(words, stampOf(st), [&](const WordIndex::Block& b, const BlockView& v) {
    const std::string head = " " + b.key + " " + b.agent + " " + std::to_string(b.at) + " " +
                             std::to_string(b.canonical) + std::to_string(b.decodes);
    for (uint32_t c = 0; c < b.chunks; c++) {
      auto p = v.chunk(c);
      lines.push_back(std::to_string(b.spanFrom + p.relOff) + " " + std::to_string(p.len) + " " + std::to_string(p.dl) +
                      head);
    }
    for (std::string_view tok : v.tokens()) {
      auto list = v.postings(tok, buf);
      if (!list) {
        lines.push_back("unreadable postings of " + std::string(tok) + head);
        continue;
      }
      for (size_t k = 0; k < list->size; k++)
        lines.push_back(std::to_string(b.spanFrom + v.chunk((*list)[k].local).relOff) + " " + std::string(tok) + " " +
                        std::to_string((*list)[k].tf));
    }
  });
  if (!idx) return "no word index for the chunk file";
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

}  // namespace lumvane::history
