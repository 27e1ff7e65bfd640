// What the transcript reader tests compare: items as their JSON, one per
// line, and item ids.
#pragma once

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

inline std::vector<std::string> ids(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& it : items) out.push_back(it.ID);
  return out;
}

}  // namespace lumvane::chat::testutil
