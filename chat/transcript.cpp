#include "chat/transcript.h"

#include "chat/claude.h"

namespace lumvane::chat {

namespace {

// The stand-in for an agent whose reader is not built yet: it takes every
// line and makes nothing of it, so a follower of such a pane stays empty
// and idle instead of misreading the transcript with another agent's rules.
class notYet final : public Transcript {
 public:
  using Transcript::Feed;
  std::vector<Item> Feed(std::span<const std::string_view>) override { return {}; }
  const std::vector<Item>& Items() const override { return none_; }
  chat::Meta Meta() const override { return {}; }

 private:
  std::vector<Item> none_;
};

}  // namespace

std::vector<Item> Transcript::Feed(const std::vector<std::string>& lines) {
  std::vector<std::string_view> views(lines.begin(), lines.end());
  return Feed(std::span<const std::string_view>(views));
}

std::unique_ptr<Transcript> NewTranscript(std::string_view agent) {
  // The readers of these agents take their place here once they exist.
  if (agent == "codex" || agent == "agy" || agent == "omp") return std::make_unique<notYet>();
  return NewClaude();
}

}  // namespace lumvane::chat
