// Antigravity tool calls as people read them: the display name, a title,
// the detail and, for file writes and edits, a diff; and the questions of
// an "ask_question" call, which the reader keeps to rewrite its answer.
//
// Antigravity stores each argument of a tool call as JSON text, possibly
// cut short; agyArgValue and agyArg read them back.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/item.h"
#include "chat/js/js.h"

namespace lumvane::chat {

struct AgyQuestion {
  std::string Question;
  std::vector<std::string> Options;
  bool operator==(const AgyQuestion&) const = default;
};

// An item with Tool, Title and, where the tool has them, Detail and Diff.
Item agyDescribe(std::string_view name, const js::value& args);
// The questions of an "ask_question" call; none when any is malformed.
std::vector<AgyQuestion> agyQuestions(const js::value& args);
// The argument's value with its JSON text decoded.
js::value agyArgValue(const js::value& args, std::string_view key);
// The argument as text: "" when missing, JSON text for objects and lists.
std::string agyArg(const js::value& args, std::string_view key);
// A JSON string literal that may lack its end, decoded as far as it goes.
std::string decodeTruncatedJSONString(std::string_view text);
// The first line of the trimmed text, trimmed, cut to n units with "…".
std::string agyFirstLine(std::string_view text, int64_t n);
std::vector<std::string> agyWriteDiff(std::string_view content);
std::vector<std::string> agyEditDiff(std::string_view oldText, std::string_view newText);

}  // namespace lumvane::chat
