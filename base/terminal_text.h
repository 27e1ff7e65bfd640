// Text that came from a pane, an agent or a phone, made harmless for the
// terminal it is printed on. A program in a pane controls its titles, its
// agent's messages and so on: printed raw, an ESC or an OSC sequence would
// set the user's window title, write their clipboard or move their cursor,
// and a line feed would forge a line of output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumvane {

// s as one line: C0 controls, DEL, C1 controls and the bidirectional
// overrides and isolates shown as escapes ("\n", "\t", "\x1b", "\u202e");
// bytes that are not UTF-8 as U+FFFD. Longer than maxChars characters, it
// is cut on a whole character and ends in "…".
std::string terminalLine(std::string_view s, size_t maxChars = SIZE_MAX);
// The same, but line feeds and tabs stay as they are: for text of several
// lines, such as an agent's turn.
std::string terminalLines(std::string_view s);
// s with the same characters removed instead of escaped: for a name a peer
// chose (a phone's device name), shown in a line of our own where escapes
// would read as part of the name.
std::string stripControls(std::string_view s);

}  // namespace lumvane
