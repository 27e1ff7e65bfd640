// Small text helpers for ASCII-defined rules.
#pragma once

#include <string>
#include <string_view>

namespace lumvane {

// Without the leading and trailing white space (space, tab, line breaks,
// vertical tab, form feed).
std::string trimSpace(std::string_view s);
// A-Z lowered; every other byte, UTF-8 included, as it is.
std::string asciiLower(std::string_view s);

}  // namespace lumvane
