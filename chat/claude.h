// The Claude Code transcript reader: one JSON record per line, turned into
// chat items (prompts, replies, reasoning, tool calls with their results,
// notes and turn ends) and the session's meta (title, permission mode,
// working, model, context use, queued prompts).
//
// Records are read with the value layer's rules: a field of the wrong type
// reads as empty text, absent number or false; a field read on a missing or
// null value ends that line's handling, keeping what it already did.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "chat/item.h"
#include "chat/js/js.h"
#include "chat/transcript.h"

namespace lumvane::chat {

class InputFields;

class Claude final : public Transcript {
 public:
  // What the reader makes of the lines: every field of every item, or only
  // what a transcript's turns read (NewTurnsReader tells what it leaves
  // out), the rest never built nor, where the scan can tell, decoded.
  enum class Makes { All, Turns };
  // scan false: every line goes through the whole value layer, the reading
  // the scanning path is checked against.
  explicit Claude(bool scan = true, Makes makes = Makes::All);
  ~Claude() override;
  using Transcript::Feed;
  std::vector<Item> Feed(std::span<const std::string_view> lines) override;
  void Take(std::span<const std::string_view> lines) override;
  const std::vector<Item>& Items() const override { return items_.items(); }
  chat::Meta Meta() const override;
  // The queue without entries that begin with a tag: what Meta lists.
  std::vector<std::string> Queued() const;

  // Lines the scan read and handled itself (for the tests).
  size_t scanned() const;

  // A prompt's text and image count.
  struct PromptText {
    std::string text;
    int64_t images = 0;
  };

 private:
  void entry(const js::value& rec, changes& ch);
  void user(const js::value& rec, const std::string& uuid, changes& ch);
  void assistant(const js::value& rec, const std::string& uuid, changes& ch);
  void toolResult(const js::value& block, const js::value& rec, changes& ch);
  void system(const js::value& rec, const std::string& uuid, changes& ch);
  void queueOp(const js::value& rec);
  void queuedCommand(const js::value& rec, const std::string& uuid, changes& ch);
  void unqueue(std::string_view text);

  // The handlers' rules, shared by the whole-value reading and the scan.
  struct BlockFields {  // of an assistant block: the texts its type uses
    std::string_view type, text, thinking, name, id;
    js::value input;  // "input" or {}
    // The input's fields a title reads, when the input was not built (a
    // reader of the turns only): then input is unused.
    const InputFields* fields = nullptr;
  };
  void prompt(PromptText&& p, std::string_view kind, std::string_view uuid, bool queued,
              const std::string_view* contentString, changes& ch);
  void assistantHead(std::string_view model, double tokens);
  void assistantBlock(size_t i, std::string_view uuid, const BlockFields& b, std::optional<double> thinkingMs,
                      changes& ch);
  void toolResultOf(std::string_view useID, const js::value& r, bool isError,
                    const std::function<std::string()>& contentText, changes& ch);

  // The lines, each read by the scan when it takes the line, else whole.
  std::vector<Item> feed(std::span<const std::string_view> lines, bool keep);
  // A record of a common shape read without building its value: true when
  // the line was handled (also when its handling failed part way), false
  // when nothing was done and the line is the whole reading's.
  bool scanLine(std::string_view line, changes& ch);
  struct Scan;
  std::unique_ptr<Scan> scan_;  // none: every line is read whole

  // Puts an item that is not a tool call: one that takes a tool's id in the
  // list sets the tool's latest version aside, for its result to go on from.
  void put(changes& ch, Item&& it);
  // The same for an item built in its place (list::place): the caller
  // fills it in and records it.
  Item& place(std::string id);

  bool turnsOnly_ = false;  // Makes::Turns
  // A tool item's latest version is held once: in the list, where an item
  // of kind "tool" stands for it, or else here.
  list items_;
  std::unordered_map<std::string, Item> displaced_;  // tool item id -> its latest version
  std::string title_;
  bool customTitle_ = false;  // a title set by the user wins over generated ones
  std::string mode_;
  bool working_ = false;
  std::string model_;
  std::optional<int64_t> context_;
  std::vector<std::string> queue_;  // oldest first
};

std::unique_ptr<Transcript> NewClaude();
// A reader that reads every line as a whole value: for checking the scan.
std::unique_ptr<Transcript> NewClaudeWholeLines();

// The tool calls a Claude Code record opens and answers, added to ev.
void claudeToolEvents(const js::value& rec, ToolEvents& ev);

// Parts of the reader with rules of their own, shared with the tests.

// "Opus 4.1 (1M context)" -> "claude-opus-4-1[1m]"; other names unchanged.
std::string claudeModelID(std::string_view name);
// A token count as compaction notes show it: 950, 1.2k, 31k, 1.5M.
std::string tokens(double x);
// The text with paste markers unwrapped to their content.
std::string withoutPasteTags(std::string_view text);
// &lt; &gt; &quot; &#39; &amp;, each decoded once.
std::string decodeEntities(std::string_view s);
// The text of a tool result's content: a string, or one line per block.
std::string resultText(const js::value& v);

}  // namespace lumvane::chat
