// Quoted text for messages: the string in double quotes, with a backslash
// before an inner double quote or backslash and escapes for control and
// other non-printable characters (\n, \x01, \u200b, ...).
#pragma once

#include <string>
#include <string_view>

namespace lumvane {

std::string quote(std::string_view s);

}  // namespace lumvane
