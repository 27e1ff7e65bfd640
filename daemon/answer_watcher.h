// Follows an agent's transcript while a permission request waits, and tells
// when the asked call got its result in the terminal or the turn was
// interrupted there. The lines are read by chat's toolEvents.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "base/sync.h"

namespace lumvane {

// The transcript's size now: where a watch for an answer starts.
int64_t transcriptEnd(const std::string& path);

// Runs until stop fires, or calls answered() once and returns. `every` is
// the polling interval (one second in the daemon). Lines up to `from` (a
// transcriptEnd taken before the request was shown anywhere; -1 for now)
// are what was already asked; lines after it are answers.
void watchForAnswer(const std::string& path, const std::string& tool, const Event& stop,
                    const std::function<void()>& answered,
                    std::chrono::milliseconds every = std::chrono::seconds(1), int64_t from = -1);

}  // namespace lumvane
