// Text from agents and transcripts made safe to print on a terminal: control
// characters (C0 but tab, DEL, C1) are shown in caret or \u form instead of
// acting, bidirectional overrides and isolates are dropped, and bytes that are
// not UTF-8 become U+FFFD. Line feeds stay only where the caller keeps lines.
#pragma once

#include <string>
#include <string_view>

namespace lumvane {

std::string shownText(std::string_view s, bool keepLineFeeds = false);

}  // namespace lumvane
