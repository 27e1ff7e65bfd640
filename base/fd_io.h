// Whole writes to a descriptor.
#pragma once

#include <string_view>

#include "base/result.h"

namespace lumvane {

// Writes all of data, again after an interruption. On a socket a vanished
// peer is an error ("write: …"), never a SIGPIPE; any other descriptor is
// written as it is.
Status sendAll(int fd, std::string_view data);

}  // namespace lumvane
