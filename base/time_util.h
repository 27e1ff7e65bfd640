// Wall-clock helpers: the daemon's records and protocols speak Unix milliseconds.
#pragma once

#include <cstdint>
#include <string>

namespace lumvane {

int64_t nowMillis();

// The largest whole number that every JSON reader, doubles included, takes
// exactly: 2^53-1 (as milliseconds, a day in the year 287396). Numbers the
// daemon saves or sends stay within plus or minus this.
inline constexpr int64_t kMaxExactInt = 9007199254740991;
inline int64_t clampExact(int64_t v) { return v > kMaxExactInt ? kMaxExactInt : v < -kMaxExactInt ? -kMaxExactInt : v; }
// Local RFC 3339 text with seconds, such as "2026-12-15T03:22:57+01:00".
std::string rfc3339Local(int64_t unixMillis);

// Saturating conversion of a double to a 64-bit integer (NaN gives 0):
// casting an out-of-range double is undefined behaviour in C++.
int64_t saturatingInt64(double v);

}  // namespace lumvane
