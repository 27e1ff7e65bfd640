// Small helpers shared by the fuzz targets.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/vec.h"

namespace lumvane::fuzz {

// Runs f once with each form of the vector loops this CPU runs (base/vec.h),
// so that a target holds the wide form to the rules the narrow one keeps.
// The form is left as a run starts with it: the wide one where the CPU has
// it.
template <class F>
void withEachForm(F&& f) {
  for (bool wide : {false, true})
    if (vec::setWide(wide)) f();
}

// Calls f(i) at each position i of a JSON text outside its strings; f
// returns the position to go on from.
template <class F>
void walkOutsideStrings(std::string_view s, F f) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '"') {
      i = f(i);
      continue;
    }
    for (i++; i < s.size() && s[i] != '"'; i++)
      if (s[i] == '\\') i++;
    i++;
  }
}

// How deep arrays and objects nest in a JSON text (strings skipped).
inline int depthOf(std::string_view s) {
  int depth = 0, most = 0;
  walkOutsideStrings(s, [&](size_t i) {
    if (s[i] == '{' || s[i] == '[') most = std::max(most, ++depth);
    else if (s[i] == '}' || s[i] == ']') depth--;
    return i + 1;
  });
  return most;
}

// Whether a JSON text holds a number past a double's range (4e425): JavaScript
// reads it as Infinity, no JSON writer produces it, and the daemon's reader
// refuses it, so a payload holding one may be dropped.
inline bool hasOutOfRangeNumber(std::string_view s) {
  bool found = false;
  walkOutsideStrings(s, [&](size_t i) {
    if (!((s[i] >= '0' && s[i] <= '9') || s[i] == '-')) return i + 1;
    size_t j = i;
    while (j < s.size() && std::string_view("+-.0123456789eE").find(s[j]) != std::string_view::npos) j++;
    found = found || std::isinf(std::strtod(std::string(s.substr(i, j - i)).c_str(), nullptr));
    return j;
  });
  return found;
}

}  // namespace lumvane::fuzz
