// The usage text of `lumvane help`, and the build id that `version` prints.
#pragma once

#include <string>
#include <string_view>

namespace lumvane::cli {

// The whole text, ending with its own line feed.
std::string_view usageText();

// The lines of the usage text whose synopsis starts with the given words
// ("lumvane stop", "While attached,"), each with its continuation lines;
// the commands that the text leaves out have lines of their own here.
std::string usageLines(std::string_view synopsis);
// Those lines of the commands the usage text leaves out.
std::string_view unlistedUsage();

// The first seven hex digits of the source revision, fixed at configure time.
std::string_view buildID();

}  // namespace lumvane::cli
