// remote-audit.log: one JSON line per acting phone message and per wake-up
// attempt, so the user can see afterwards what a phone did on this host.
// Only a fixed set of keys is copied from a message: the answers of a
// decision, a secret's value or an upload's bytes never reach the file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/relay_host.h"

namespace lumvane {

inline constexpr const char* kAuditFile = "remote-audit.log";
// A typed text longer than this many characters is cut to one fewer and "…".
inline constexpr size_t kAuditTextRunes = 200;

// The line for one action (the message's "t", or "woken" / "wake-failed"),
// with its line feed; none when the action is not logged for this message
// (an upload's later chunks, an HTTP request for anything but "/").
std::optional<std::string> auditLine(const std::string& action, const nlohmann::json& msg,
                                     const protocol::PairedClient& client, int64_t nowMillis);

// Appends the line to remote-audit.log in the data folder dir (one write,
// O_APPEND, created 0600). A file that cannot be written loses the line.
void audit(const std::string& dir, const std::string& action, const nlohmann::json& msg,
           const protocol::PairedClient& client);


}  // namespace lumvane
