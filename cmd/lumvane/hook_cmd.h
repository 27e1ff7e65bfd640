// `lumvane hook AGENT EVENT [PAYLOAD]`: carries one agent hook event to the
// daemon that owns the caller's pane and prints its reply for the agent.
// Harmless anywhere: outside a pane, or with no daemon, it does nothing and
// succeeds, so an agent's hook never fails because of Lumvane.
#pragma once

#include <string>

#include "cmd/lumvane/dispatch.h"

namespace lumvane::cli {

// The payload as sent: valid JSON trimmed, its line breaks (which valid JSON
// only has as white space) folded into spaces so that it stays one line;
// anything else, or only white space, is {}.
std::string hookPayload(const std::string& raw);

int hook(const Args& args);

}  // namespace lumvane::cli
