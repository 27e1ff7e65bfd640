/*
 * Trims and lower-cases text byte by byte, whatever locale the process runs in.
 */
#include "base/strings.h"

namespace lumvane {

std::string trimSpace(std::string_view s) {
  constexpr std::string_view ws = " \t\n\r\v\f";
  size_t a = s.find_first_not_of(ws);
  if (a == std::string_view::npos) return "";
  // Both positions are inclusive, hence the + 1: " ab " gives 2 - 1 + 1 = 2.
  return std::string(s.substr(a, s.find_last_not_of(ws) - a + 1));
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace lumvane
