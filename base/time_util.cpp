/*
 * Reads the wall clock, writes its milliseconds as local text, and converts doubles to integers
 * without an out-of-range cast.
 */
#include "base/time_util.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <limits>

namespace lumvane {

int64_t nowMillis() {
  using namespace std::chrono;
  return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

std::string rfc3339Local(int64_t unixMillis) {
  time_t t = static_cast<time_t>(unixMillis / 1000);
  // Division truncates toward zero, so -1500 gives -1; one less, -2, is the second that holds that
  // instant.
  if (unixMillis < 0 && unixMillis % 1000 != 0) t -= 1;
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string s(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) return s + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  // The sign is printed apart, so off is positive here: 12600 gives 03:30.
  snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off / 60) % 60);
  return s + buf;
}

int64_t saturatingInt64(double v) {
  // NaN fails both comparisons below and would reach the cast.
  if (std::isnan(v)) return 0;
  // 2^63 is exactly representable; anything at or above it saturates.
  if (v >= 9223372036854775808.0) return std::numeric_limits<int64_t>::max();
  if (v <= -9223372036854775808.0) return std::numeric_limits<int64_t>::min();
  return static_cast<int64_t>(v);
}

}  // namespace lumvane
