// Reading JSON that came from the relay or a phone: nesting is bounded
// before the parser sees the text, so no message can make anything recurse
// deeply over its value.
#pragma once

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumvane::protocol {

inline constexpr int kMaxWireDepth = 64;

// The value of text (trailing white space allowed), or nothing when it is
// not JSON or nests deeper than maxDepth arrays and objects.
std::optional<nlohmann::json> parseWireJSON(std::string_view text, int maxDepth = kMaxWireDepth);

}  // namespace lumvane::protocol
