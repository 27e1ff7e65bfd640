// Key names ("enter", "ctrl-c", "alt-shift-tab", "f5") and their bytes.
#pragma once

#include <string>

#include "base/result.h"

namespace lumvane {

Result<std::string> keyBytes(const std::string& name);

}  // namespace lumvane
