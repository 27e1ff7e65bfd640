// Quoted text for messages: the string in double quotes, with a backslash
// before an inner double quote or backslash and escapes for control and
// other non-printable characters (\n, \x01, \u200b, ...).
#pragma once

#include <string>
#include <string_view>

namespace lumvane {

std::string quote(std::string_view s);

// The text as one single-quoted shell word; each ' inside becomes '\''.
std::string shellQuote(std::string_view text);

}  // namespace lumvane
