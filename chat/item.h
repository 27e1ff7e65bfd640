// Chat items: what every transcript reader produces, their JSON form, the
// item list with its per-batch change record, and the per-line frame.
//
// A reader's Feed follows this frame (feedLines does exactly this):
//
//   changes ch;
//   for (const std::string& line : lines)
//     if (auto v = lineValue(line))
//       guard([&] { handle(*v, ch); });   // handle calls items_.put(ch, item)
//   return ch.values();
//
// A failure inside handle (jsThrow from `get`, std::out_of_range from
// `.at()`, any other exception) ends that line only; what it put stays.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "chat/js/js.h"

namespace lumvane::chat {

struct Item {
  std::string ID;
  std::string K;  // "user", "assistant", "thinking", "tool", "note" or "turn"
  std::string Text;
  int64_t Images = 0;
  bool Queued = false;
  std::optional<int64_t> Ms;
  std::string Tool;
  std::string Title;
  std::optional<std::string> Detail;
  std::string Status;  // "running", "ok" or "error"
  std::string Output;
  bool Truncated = false;
  std::vector<std::string> Diff;
  std::string Blocked;

  // Compact JSON with the fixed key order of the item's kind.
  std::string& appendJSON(std::string& buf) const;
  std::string MarshalJSON() const;

  bool operator==(const Item&) const = default;
};

// The change record of one batch: ids in order of first change, each with
// its latest item.
class changes {
 public:
  changes() = default;
  // keep false: a record that keeps nothing, for a reader fed by Take.
  explicit changes(bool keep) : keep_(keep) {}
  void record(const Item& it);
  std::vector<Item> values() const&;
  // The same, moved out of a record that is done with.
  std::vector<Item> values() && { return std::move(items_); }
  bool empty() const { return items_.empty(); }
  size_t size() const { return items_.size(); }

 private:
  std::vector<Item> items_;                     // first-change order
  std::unordered_map<std::string, size_t> pos_;  // id -> position in items_
  bool keep_ = true;
};

// A transcript's items in order of first appearance, upserted by id.
class list {
 public:
  // Replaces the item with the same id in place or appends it, and records
  // it in the batch's change record. The item it replaces is moved to
  // *replaced when that is given (else left as it is).
  void put(changes& ch, Item&& it, std::optional<Item>* replaced = nullptr);
  void put(changes& ch, const Item& it, std::optional<Item>* replaced = nullptr) { put(ch, Item(it), replaced); }
  // The item of this id built where it stays, for a caller that would make
  // one and put it (an item is some hundreds of bytes to move): a default
  // item holding the id, appended when the id is new, else in the place of
  // the item of that id, which is moved to *replaced when that is given.
  // The caller fills it in and records it in the batch's change record,
  // as put does, once it is done.
  Item& place(std::string id, std::optional<Item>* replaced = nullptr);
  // Room for more items without moving those already held: for a reader
  // fed a whole transcript, whose items would otherwise be moved (each of
  // them some hundreds of bytes) every time the list outgrows its room.
  void reserve(size_t more);
  const std::vector<Item>& items() const { return items_; }
  // The item with this id, nullptr when none.
  const Item* find(std::string_view id) const;
  // The same, to be changed in place: the change is the caller's to record.
  Item* find(std::string_view id);

 private:
  // Ids looked up as views, without making a string of each.
  struct IDHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  // Where the item of an id is: its slot holds the high half of the id's
  // hash, which also places it, and its place in items_ plus one (low
  // half), 0 when free. The id is read from the item itself, so that
  // putting one costs no node and no copy of its id, and a larger table is
  // filled without hashing an id again.
  size_t slotOf(std::string_view id, uint64_t h) const;
  // Doubles the table, or more: until it has room for this many items.
  void grow(size_t items = 0);
  std::vector<Item> items_;
  std::vector<uint64_t> slots_;
};

// The line as one JSON value; nullopt for a blank line (JavaScript white
// space only) or one that is not exactly one JSON value.
std::optional<js::value> lineValue(std::string_view line);

// Runs op; any failure it raises is swallowed. What op did before the
// failure stays done.
template <class F>
void guard(F&& op) noexcept {
  try {
    op();
  } catch (...) {
  }
}

// The frame of a reader's Feed: each line that is a JSON value is handled
// under guard; returns the batch's changed items.
template <class Lines, class Handle>
std::vector<Item> feedLines(const Lines& lines, Handle&& handle, bool keepChanges = true) {
  changes ch(keepChanges);
  for (const auto& line : lines) {
    if (auto v = lineValue(line)) guard([&] { handle(*v, ch); });
  }
  return std::move(ch).values();
}

inline constexpr size_t kOutputLimit = 4000;  // units kept whole
inline constexpr size_t kOutputHalf = 2000;   // units kept at each end of a cut
inline constexpr size_t kDiffLines = 400;

// The text, or its first and last 2000 units around "\n…\n"; true when cut.
std::pair<std::string, bool> trimOutput(std::string_view text);
// item with Output set to the trimmed text; Truncated set when it was cut.
Item withOutput(Item item, std::string_view text);
// The same, the text moved in when it is kept whole.
Item withOutputMoved(Item item, std::string&& text);
// The first 400 lines.
std::vector<std::string> headDiff(std::vector<std::string> lines);
inline std::optional<int64_t> ptrInt(int64_t n) { return n; }

}  // namespace lumvane::chat
