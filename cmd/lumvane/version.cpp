// Kept apart so that a new build id recompiles only this file.
#include "build_id.h"
#include "cmd/lumvane/usage.h"

namespace lumvane::cli {

std::string_view buildID() { return LUMVANE_BUILD_ID; }

}  // namespace lumvane::cli
