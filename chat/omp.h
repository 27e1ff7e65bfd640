// The oh-my-pi transcript reader. A session file's entries form a tree,
// each naming its parent; the conversation shown is the active branch, the
// path from the entry stored last back to the root. Every Feed that stores
// an entry rebuilds the branch's items and reports the changed ones, or,
// when items shown before left the branch, the whole list with Reset set.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chat/claude_tools.h"
#include "chat/item.h"
#include "chat/js/js.h"
#include "chat/transcript.h"

namespace lumvane::chat {

class Omp final : public Transcript {
 public:
  using Transcript::Feed;
  std::vector<Item> Feed(std::span<const std::string_view> lines) override;
  const std::vector<Item>& Items() const override { return list_; }
  chat::Meta Meta() const override;

 private:
  struct Branch;
  bool entry(const js::value& rec);
  void build();
  void message(Branch& b, const js::value& rec, const js::value& msg);

  std::unordered_map<std::string, js::value> entries_;
  std::string leaf_;
  std::vector<Item> list_;
  std::string title_;
  bool working_ = false;
  std::string model_;
  std::string thinking_;
  std::optional<int64_t> context_;
  bool reset_ = false;
};

std::unique_ptr<Transcript> NewOmp();

// The title and detail of a call of the named tool (the name as oh-my-pi
// wrote it); an empty detail is absent.
ToolDescription ompDescribe(std::string_view name, const js::value& args);
// The display name of an oh-my-pi tool.
std::string ompToolName(std::string_view name);
// The text of a message content: a string, or its text parts by lines.
std::string ompText(const js::value& content);
// The diff lines of a tool's numbered diff ("+12|text"), blank lines as "@@".
std::vector<std::string> ompDiff(std::string_view text);

}  // namespace lumvane::chat
