// The usage text of `lumvane help`, and the build id that `version` prints.
#pragma once

#include <string_view>

namespace lumvane::cli {

// The whole text, ending with its own line feed.
std::string_view usageText();

// The first seven hex digits of the source revision, fixed at configure time.
std::string_view buildID();

}  // namespace lumvane::cli
