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

// The first seven hex digits of the source revision, fixed when built.
std::string_view buildID();
// The build id, a dot and a hash of the build's uncommitted changes and its
// configuration: it tells apart two builds of one revision that differ.
std::string_view buildStamp();

}  // namespace lumvane::cli
