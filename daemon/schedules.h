// Schedules: commands the daemon types into their tabs every so often or
// daily at a time of day. The schedule records live in the model; these are
// the pieces of time arithmetic they rest on.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/result.h"

namespace lumvane {

// A duration as Go writes them: one or more decimal numbers, each with an
// optional fraction and a unit (ns, us, µs, ms, s, m, h), with an optional
// sign; "0" alone is zero. A magnitude beyond 64-bit nanoseconds is an
// error, never a wrapped value.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text);

// "H:MM" or "HH:MM", hour 0 to 23, minute 00 to 59; nullopt otherwise.
std::optional<std::pair<int, int>> parseTimeOfDay(std::string_view text);

// The Unix second at which the local clock first shows that date and time
// (second 0). Of a time that happens twice, the first; of a time skipped by
// a clock change, the moment the clock goes on after the gap.
int64_t localInstant(int year, int month, int day, int hour, int minute);

// What one run of a schedule did: the result it records, the pane it ran
// in, and whether it failed (no tab could be made for it).
struct ScheduleRun {
  std::string result;
  int64_t pane = 0;
  bool failed = false;
};

}  // namespace lumvane
