// The Antigravity transcript reader: each line is one step of the
// conversation. Prompts, thinking and answers become items; each tool call
// becomes a running tool item that the later step carrying its result
// completes (matched by the result's kind and text when several wait).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chat/agy_tools.h"
#include "chat/item.h"
#include "chat/js/js.h"
#include "chat/transcript.h"

namespace lumvane::chat {

// A tool call waiting for its result step.
struct agyPending {
  Item tool;
  std::string rawName;  // the name as Antigravity wrote it
};

class Agy final : public Transcript {
 public:
  using Transcript::Feed;
  std::vector<Item> Feed(std::span<const std::string_view> lines) override;
  void Take(std::span<const std::string_view> lines) override;
  const std::vector<Item>& Items() const override { return items_.items(); }
  chat::Meta Meta() const override;

 private:
  void step(const js::value& rec, changes& ch);
  void result(const js::value& rec, std::string_view type, changes& ch);
  void userInput(const js::value& rec, const std::string& id, std::optional<int64_t> at, changes& ch);
  void planner(const js::value& rec, const std::string& id, std::optional<int64_t> at, changes& ch);
  void failPending(changes& ch);

  list items_;
  std::vector<agyPending> pending_;  // oldest first
  std::unordered_map<std::string, std::vector<AgyQuestion>> questions_;
  std::optional<int64_t> turnStart_;
  std::string title_;
  bool working_ = false;
  std::string model_;
  std::optional<int64_t> context_;
};

std::unique_ptr<Transcript> NewAgy();

// The answers of the questions as the tool's output, from the result text
// "A1: …\nA2: …"; the text unchanged when its first marker is missing.
std::string agyAnswers(const std::vector<AgyQuestion>& questions, std::string_view text);
// A result's text without its leading "Created At:"/"Completed At:" lines.
std::string agyResult(std::string_view content);
// Which waiting call (a position in pending) a result step belongs to.
size_t agyMatchPending(const std::vector<agyPending>& pending, std::string_view type, std::string_view result);
// A number field, or a string of decimal digits read as one; else 0.
double agyInt(const js::value& v);

}  // namespace lumvane::chat
