// The Codex transcript reader: of a Codex session file it reads only the
// event records (turn starts and ends, aborts, settings, token counts and
// completed items), so every tool call shows up once, already finished.
// The reader sets no title.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "chat/item.h"
#include "chat/js/js.h"
#include "chat/transcript.h"

namespace lumvane::chat {

class Codex final : public Transcript {
 public:
  using Transcript::Feed;
  std::vector<Item> Feed(std::span<const std::string_view> lines) override;
  void Take(std::span<const std::string_view> lines) override;
  const std::vector<Item>& Items() const override { return items_.items(); }
  chat::Meta Meta() const override;

 private:
  void entry(const js::value& rec, changes& ch);
  void turnEnd(const js::value& p, changes& ch);
  void item(const js::value& it, changes& ch);

  list items_;
  bool working_ = false;
  std::string model_;
  std::string thinking_;
  std::optional<int64_t> context_;
  std::optional<int64_t> contextLimit_;
};

std::unique_ptr<Transcript> NewCodex();

// The tool calls a Codex record opens and answers, added to ev.
void codexToolEvents(const js::value& rec, ToolEvents& ev);

// The path without a leading "file://", then its last non-empty
// "/"-separated part.
std::string codexBase(std::string_view path);
// The text parts of a message content list, joined by line feeds, trimmed.
std::string codexText(const js::value& content);
// A command as one line: a shell run with an option shows its script.
std::string shellCommand(const js::value& command);
// The diff lines of a change set's unified diffs, hunks separated by "@@".
std::vector<std::string> codexDiff(const js::value& changes);

}  // namespace lumvane::chat
