// Where the daemon keeps its files and where its control socket lives.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/result.h"

namespace lumvane {

// LUMVANE_HOME when set and not empty, else ~/.lumvane (".lumvane" relative
// to the current folder when HOME is empty).
std::string Dir();
// LUMVANE_SOCKET when set and not empty, else socketFor(Dir()). Clients use
// this; the daemon always listens on socketFor of its data folder.
std::string SocketPath();
// "control.sock" in dir, or, when that path would reach 100 bytes, a socket
// in TMPDIR (default /tmp) named from the user id and a hash of dir.
std::string socketFor(const std::string& dir);
// LUMVANE_AUTO_SETTLE_DAYS as a decimal number; 7 when unset or not a number.
double autoSettleDays();

// The whole number an environment variable holds, when it is set to one.
std::optional<uint64_t> envNumber(const char* name);

}  // namespace lumvane
