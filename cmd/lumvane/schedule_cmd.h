// `lumvane schedule` (or `schedules`): adds, lists, removes and runs the
// daemon's schedules through the "schedule" control request.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "cmd/lumvane/dispatch.h"
#include "daemon/model.h"

namespace lumvane::cli {

int scheduleCmd(const std::string& word, const Args& args);

// A schedule record of an answer (numbers arrive as doubles).
Schedule readSchedule(const nlohmann::json& v);
// The `ls` text of a list of schedules.
std::string scheduleListing(const std::vector<Schedule>& schedules);
// Unix milliseconds as local "2026-12-14 09:00".
std::string localMinute(int64_t unixMillis);

}  // namespace lumvane::cli
