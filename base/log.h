// The daemon's logger: one line per call on standard error, prefixed with the
// local date and time ("2006/01/02 15:04:05 "), written in one write so lines
// from several threads never mix.
#pragma once

#include <string>

namespace lumvane {

void logLine(const std::string& line);

}  // namespace lumvane
