// Claude Code tool calls as people read them (a title such as "Edited
// main.c" and the full argument as detail), the diffs of file changes, the
// reason a refused call was blocked, and the permission mode on the screen.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/js.h"

namespace lumvane::chat {

struct ToolDescription {
  std::string Title;
  std::optional<std::string> Detail;  // absent, or present and possibly empty
};

// The title and detail of a call of the named tool; input is the call's
// input, or an empty object when it has none.
ToolDescription claudeDescribe(std::string_view name, const js::value& input);
// The diff an Edit or Write call's input implies; none for other tools.
std::vector<std::string> inputDiff(std::string_view name, const js::value& input);
// The diff lines of a tool result's structured patch, hunks separated by
// "@@"; none when the patch is not a list or holds no lines. A null hunk
// raises jsThrow, ending the transcript line.
std::vector<std::string> patchLines(const js::value& patch);
// Why the permission system refused the call, from the call's output; empty
// when the output shows no refusal.
std::string BlockedReason(std::string_view output);
// The permission mode shown on a Claude Code screen (lines separated by
// "\n"): "auto", "plan", "acceptEdits", "bypassPermissions", "default", or
// the mode words as shown; empty when none of the last 12 lines shows one.
std::string ClaudeScreenMode(std::string_view screen);

}  // namespace lumvane::chat
