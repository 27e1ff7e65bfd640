// What the transcript reader tests compare: items as their JSON, one per
// line, and item ids.
#pragma once

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "chat/item.h"

namespace lumvane::chat::testutil {

using Lines = std::vector<std::string>;

inline std::string json(const std::vector<Item>& items) {
  std::string out;
  for (const Item& it : items) {
    if (!out.empty()) out += '\n';
    it.appendJSON(out);
  }
  return out;
}

// The lines of a file: the pieces between line feeds, the last included.
inline Lines fileLines(const std::filesystem::path& path) {
  std::ifstream f(path, std::ios::binary);
  std::string text((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  Lines lines;
  for (size_t i = 0; i <= text.size();) {
    size_t e = text.find('\n', i);
    if (e == std::string::npos) e = text.size();
    lines.emplace_back(text.substr(i, e - i));
    i = e + 1;
  }
  return lines;
}

// The items as the turns reader (NewTurnsReader) gives them: without what
// the turns leave out.
inline std::vector<Item> asTurnsReads(std::vector<Item> items) {
  for (Item& it : items) {
    it.Output.clear();
    it.Truncated = false;
    it.Blocked.clear();
    it.Detail.reset();
    it.Diff.clear();
    if (it.K == "thinking") it.Text.clear();
  }
  return items;
}

inline std::vector<std::string> ids(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& it : items) out.push_back(it.ID);
  return out;
}

}  // namespace lumvane::chat::testutil
