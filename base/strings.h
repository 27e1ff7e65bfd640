// Small text helpers for ASCII-defined rules.
#pragma once

#include <charconv>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>

namespace lumvane {

// Without the leading and trailing white space (space, tab, line breaks,
// vertical tab, form feed).
std::string trimSpace(std::string_view s);
// A-Z lowered; every other byte, UTF-8 included, as it is.
std::string asciiLower(std::string_view s);

// s as a plain decimal number of type T: ASCII digits only, with one '-'
// before them where T is signed; no sign '+', white space or other bytes,
// and nothing past what T holds. The one reading of every decimal field.
template <class T>
std::optional<T> decimal(std::string_view s) {
  static_assert(std::is_integral_v<T>);
  if (s.empty() || s[0] == '+') return std::nullopt;
  T v{};
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace lumvane
