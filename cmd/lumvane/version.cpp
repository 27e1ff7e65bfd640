// Kept apart so that a new build id recompiles only this file.
#include "build_id.h"
#include "cmd/lumvane/usage.h"

namespace lumvane::cli {

std::string_view buildID() { return LUMVANE_BUILD_ID; }

std::string_view buildStamp() { return LUMVANE_BUILD_STAMP; }

}  // namespace lumvane::cli
