// The latest turn of an agent as plain text: what the user asked last and
// what the agent did and answered since, as `lumvane read` and `wait` (and
// their MCP tools) show it. The caller cuts it to the length it wants.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "chat/item.h"

namespace lumvane::chat {

// A header ("Claude in pane 7 · idle"), then one part per shown item from
// the last user item on (or from the first item when there is none),
// separated by blank lines. items may be a follower's Items or TurnItems.
std::string TurnText(const std::vector<Item>& items, std::string_view agent, int64_t pane,
                     bool working);

}  // namespace lumvane::chat
