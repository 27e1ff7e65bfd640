// Small helpers shared by the fuzz targets.
#pragma once

#include <algorithm>
#include <string_view>

namespace lumvane::fuzz {

// How deep arrays and objects nest in a JSON text (strings skipped).
inline int depthOf(std::string_view s) {
  int depth = 0, most = 0;
  bool inString = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (inString) {
      if (c == '\\') i++;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if (c == '{' || c == '[') {
      most = std::max(most, ++depth);
    } else if (c == '}' || c == ']') {
      depth--;
    }
  }
  return most;
}

}  // namespace lumvane::fuzz
