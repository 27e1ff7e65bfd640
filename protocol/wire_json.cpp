/*
 * Runs the depth-bounded parser of base/json_in.h with nlohmann::json as its value type.
 */
#include "protocol/wire_json.h"

#include "base/json_in.h"

namespace lumvane::protocol {

std::optional<nlohmann::json> parseWireJSON(std::string_view text, int maxDepth) {
  return parseNested<nlohmann::json>(text, maxDepth);
}

}  // namespace lumvane::protocol
