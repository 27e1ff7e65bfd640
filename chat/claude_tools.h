// Claude Code tool calls as people read them (a title such as "Edited
// main.c" and the full argument as detail), the diffs of file changes, the
// reason a refused call was blocked, and the permission mode on the screen.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/js/js.h"

namespace lumvane::chat {

struct ToolDescription {
  std::string Title;
  std::optional<std::string> Detail;  // absent, or present and possibly empty
};

// The fields of a call's input a description reads: the text of a string
// field, "" for any other value or none.
class InputFields {
 public:
  virtual std::string text(std::string_view key) const = 0;

 protected:
  ~InputFields() = default;
};

// The fields of an input built as a value (which raises jsThrow when it is
// undefined or null, as reading a field of it does).
class InputValueFields final : public InputFields {
 public:
  explicit InputValueFields(const js::value& input) : input_(input) {}
  std::string text(std::string_view key) const override;

 private:
  const js::value& input_;
};

// The title and detail of a call of the named tool; input is the call's
// input, or an empty object when it has none.
ToolDescription claudeDescribe(std::string_view name, const js::value& input);
// The same title alone, from only the fields it reads: a reader that makes
// no detail need not build the input at all.
std::string claudeTitle(std::string_view name, const InputFields& in);
// Every field a title may read, so that a reader can pass over the rest.
inline constexpr std::string_view kTitleFields[] = {"description", "command", "file_path", "path", "notebook_path",
                                                    "pattern",     "skill",   "url",       "query"};
// The diff an Edit or Write call's input implies; none for other tools.
std::vector<std::string> inputDiff(std::string_view name, const js::value& input);
// The diff lines of a tool result's structured patch, hunks separated by
// "@@"; none when the patch is not a list or holds no lines. A null hunk
// raises jsThrow, ending the transcript line.
std::vector<std::string> patchLines(const js::value& patch);
// What patchLines raises, without making its lines.
void checkPatch(const js::value& patch);
// Why the permission system refused the call, from the call's output; empty
// when the output shows no refusal.
std::string BlockedReason(std::string_view output);
// The permission mode shown on a Claude Code screen (lines separated by
// "\n"): "auto", "plan", "acceptEdits", "bypassPermissions", "default", or
// the mode words as shown; empty when none of the last 12 lines shows one.
std::string ClaudeScreenMode(std::string_view screen);

}  // namespace lumvane::chat
