// Small helpers shared by the fuzz targets.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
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

// Whether a JSON text holds a number past a double's range (4e425): JavaScript
// reads it as Infinity, no JSON writer produces it, and the daemon's reader
// refuses it, so a payload holding one may be dropped.
inline bool hasOutOfRangeNumber(std::string_view s) {
  bool inString = false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (inString) {
      if (c == '\\') i++;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
    } else if ((c >= '0' && c <= '9') || c == '-') {
      size_t j = i;
      while (j < s.size() && std::string_view("+-.0123456789eE").find(s[j]) != std::string_view::npos) j++;
      std::string number(s.substr(i, j - i));
      if (std::isinf(std::strtod(number.c_str(), nullptr))) return true;
      i = j - 1;
    }
  }
  return false;
}

}  // namespace lumvane::fuzz
