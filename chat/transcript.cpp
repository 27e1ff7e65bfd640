/*
 * Chooses a reader by agent name and adapts whole strings to the views that readers take. Tool
 * events need no reader: one line is parsed by itself.
 */
#include "chat/transcript.h"

#include "chat/agy.h"
#include "chat/claude.h"
#include "chat/codex.h"
#include "chat/omp.h"

namespace lumvane::chat {

std::vector<Item> Transcript::Feed(const std::vector<std::string>& lines) {
  // The views borrow from lines, so they hold for this call only.
  std::vector<std::string_view> views(lines.begin(), lines.end());
  return Feed(std::span<const std::string_view>(views));
}

std::unique_ptr<Transcript> NewTranscript(std::string_view agent) {
  if (agent == "codex") return NewCodex();
  if (agent == "agy") return NewAgy();
  if (agent == "omp") return NewOmp();
  return NewClaude();
}

std::unique_ptr<Transcript> NewTurnsReader(std::string_view agent) {
  if (agent == "codex" || agent == "agy" || agent == "omp") return NewTranscript(agent);
  return std::make_unique<Claude>(true, Claude::Makes::Turns);
}

ToolEvents toolEvents(std::string_view line) {
  ToolEvents ev;
  if (auto rec = lineValue(line)) {
    guard([&] {
      // Both run on the same record and add to one result.
      claudeToolEvents(*rec, ev);
      codexToolEvents(*rec, ev);
    });
  }
  return ev;
}

}  // namespace lumvane::chat
