// Text sent to a program that has bracketed paste on (the terminal modes
// follow whether it has).
#pragma once

#include <string>
#include <string_view>

namespace lumvane::term {

// text framed as a bracketed paste, with every end marker inside it removed
// (including markers that the removal of another would join together).
std::string bracketedPaste(std::string_view text);

}  // namespace lumvane::term
