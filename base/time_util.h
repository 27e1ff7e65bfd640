// Wall-clock helpers: the daemon's records and protocols speak Unix milliseconds.
#pragma once

#include <cstdint>
#include <string>

namespace lumvane {

int64_t nowMillis();
// Local RFC 3339 text with seconds, such as "2026-12-15T03:22:57+01:00".
std::string rfc3339Local(int64_t unixMillis);

// Saturating conversion of a double to a 64-bit integer (NaN gives 0):
// casting an out-of-range double is undefined behaviour in C++.
int64_t saturatingInt64(double v);

}  // namespace lumvane
