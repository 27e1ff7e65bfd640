/*
 * Turns transcript items into JSON and holds them in insertion order with a lookup by ID. The list
 * keeps its items in one sequence and finds them through an open-addressed table of 64-bit slots;
 * storing an ID again overwrites that item in place, so its position never changes. Items stored
 * through put are also noted in a change record, which a taker can collect later. The remaining
 * helpers parse one transcript line and cut long tool output or diffs down to their limits.
 */
#include "chat/item.h"

#include <algorithm>
#include <charconv>

#include "base/utf8.h"

namespace lumvane::chat {

using js::isJSSpace;
using js::jsQuote;
using js::jsSlice;
using js::jsSliceFrom;
using js::parseJSON;
using js::u16len;
using js::value;

namespace {

void key(std::string& b, const char* k) {
  // The leading comma is unconditional because appendJSON writes the id before any other field.
  // The name goes in unescaped, so it must need no escaping.
  b += ",\"";
  b += k;
  b += "\":";
}

void strField(std::string& b, const char* k, std::string_view v) {
  key(b, k);
  jsQuote(b, v);
}

void intField(std::string& b, const char* k, int64_t v) {
  key(b, k);
  // The longest int64_t, the minimum, takes 20 characters, so the conversion cannot run out of
  // room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  b.append(buf, r.ptr);
}

}  // namespace

std::string& Item::appendJSON(std::string& b) const {
  b += "{\"id\":";
  jsQuote(b, ID);
  strField(b, "k", K);
  if (K == "turn") {
    // A turn carries ms even when unset, as 0; the fallback branch below leaves an unset ms out.
    intField(b, "ms", Ms.value_or(0));
  } else if (K == "user") {
    strField(b, "text", Text);
    if (Images != 0) intField(b, "images", Images);
    if (Queued) b += ",\"queued\":true";
  } else if (K == "assistant" || K == "note") {
    strField(b, "text", Text);
  } else if (K == "tool") {
    strField(b, "tool", Tool);
    strField(b, "title", Title);
    // Detail is optional, so one that is set but empty is still written, unlike an empty Output.
    if (Detail) strField(b, "detail", *Detail);
    strField(b, "status", Status);
    if (!Output.empty()) strField(b, "output", Output);
    if (Truncated) b += ",\"truncated\":true";
    if (!Diff.empty()) {
      key(b, "diff");
      b += '[';
      for (size_t i = 0; i < Diff.size(); i++) {
        if (i) b += ',';
        jsQuote(b, Diff[i]);
      }
      b += ']';
    }
    if (!Blocked.empty()) strField(b, "blocked", Blocked);
  } else {
    if (!Text.empty()) strField(b, "text", Text);
    if (Ms) intField(b, "ms", *Ms);
  }
  b += '}';
  return b;
}

std::string Item::MarshalJSON() const {
  std::string b;
  appendJSON(b);
  return b;
}

void changes::record(const Item& it) {
  if (!keep_) return;
  // Keeps first-change order with the latest content: recording u, t, then u again leaves u (new
  // content), t.
  auto [p, fresh] = pos_.try_emplace(it.ID, items_.size());
  if (fresh) {
    items_.push_back(it);
  } else {
    items_.at(p->second) = it;
  }
}

std::vector<Item> changes::values() const& { return items_; }

// Returns the slot holding id, or the free slot where it belongs. A slot is the hash's upper 32
// bits over the item's index plus one, so 0 can mean empty. The table must be non-empty and have a
// free slot, or the probe would not end.
size_t list::slotOf(std::string_view id, uint64_t h) const {
  const size_t mask = slots_.size() - 1;
  const uint64_t tag = h >> 32;
  for (size_t i = tag & mask;; i = (i + 1) & mask) {
    const uint64_t s = slots_[i];
    if (s == 0 || ((s >> 32) == tag && items_[(s & 0xFFFFFFFFu) - 1].ID == id)) return i;
  }
}

void list::grow(size_t items) {
  // Sizes stay powers of two, which the masks rely on, and at least twice the item count: 16 slots
  // serve 8 items, and the ninth brings 32.
  size_t n = std::max<size_t>(16, slots_.size() * 2);
  while (n < (items + 1) * 2) n *= 2;
  std::vector<uint64_t> old(n);
  old.swap(slots_);
  const size_t mask = slots_.size() - 1;
  for (uint64_t s : old) {
    if (s == 0) continue;
    // The stored upper half gives the home position, so no ID is hashed again.
    size_t i = (s >> 32) & mask;
    while (slots_[i] != 0) i = (i + 1) & mask;
    slots_[i] = s;
  }
}

void list::reserve(size_t more) {
  const size_t want = items_.size() + more;
  if (want <= items_.capacity()) return;
  items_.reserve(std::max(want, items_.capacity() * 2));
  // The table too, so that it is not grown again step by step.
  if ((items_.capacity() + 1) * 2 > slots_.size()) grow(items_.capacity());
}

void list::put(changes& ch, Item&& it, std::optional<Item>* replaced) {
  // Must come before the moves below, which empty the item.
  ch.record(it);
  if ((items_.size() + 1) * 2 > slots_.size()) grow();
  const uint64_t h = IDHash{}(it.ID);
  const size_t i = slotOf(it.ID, h);
  if (slots_[i] == 0) {
    slots_[i] = (h >> 32) << 32 | (items_.size() + 1);
    items_.push_back(std::move(it));
  } else {
    Item& at = items_[(slots_[i] & 0xFFFFFFFFu) - 1];
    if (replaced) replaced->emplace(std::move(at));
    at = std::move(it);
  }
}

// Unlike put, this records no change; the caller gets a blank item to fill in, and the reference
// lasts only until items_ reallocates.
Item& list::place(std::string id, std::optional<Item>* replaced) {
  if ((items_.size() + 1) * 2 > slots_.size()) grow();
  const uint64_t h = IDHash{}(id);
  const size_t i = slotOf(id, h);
  if (slots_[i] == 0) {
    Item& it = items_.emplace_back();
    it.ID = std::move(id);
    slots_[i] = (h >> 32) << 32 | items_.size();
    return it;
  }
  Item& at = items_[(slots_[i] & 0xFFFFFFFFu) - 1];
  if (replaced) replaced->emplace(std::move(at));
  at = Item();
  at.ID = std::move(id);
  return at;
}

const Item* list::find(std::string_view id) const {
  // With no slots the mask would wrap around and the probe would read outside the table.
  if (slots_.empty()) return nullptr;
  const uint64_t s = slots_[slotOf(id, IDHash{}(id))];
  return s == 0 ? nullptr : &items_[(s & 0xFFFFFFFFu) - 1];
}

Item* list::find(std::string_view id) { return const_cast<Item*>(std::as_const(*this).find(id)); }

std::optional<value> lineValue(std::string_view line) {
  // Blank: JavaScript white space only. Anything else must be exactly one
  // JSON value (whose own white space is narrower).
  size_t i = 0;
  while (i < line.size()) {
    uint32_t cp;
    size_t n = decodeUTF8(line.substr(i), &cp);
    if (n == 0 || !isJSSpace(cp)) return parseJSON(line);
    i += n;
  }
  return std::nullopt;
}

std::pair<std::string, bool> trimOutput(std::string_view text) {
  if (u16len(text) <= kOutputLimit) return {std::string(text), false};
  // Lengths count UTF-16 units; the result is the first and last kOutputHalf units around a
  // three-unit marker.
  std::string out = jsSlice(text, 0, static_cast<int64_t>(kOutputHalf));
  out += "\n\u2026\n";
  out += jsSliceFrom(text, -static_cast<int64_t>(kOutputHalf));
  return {std::move(out), true};
}

Item withOutputMoved(Item item, std::string&& text) {
  if (u16len(text) > kOutputLimit) return withOutput(std::move(item), std::string_view(text));
  item.Output = std::move(text);
  return item;
}

Item withOutput(Item item, std::string_view text) {
  auto [out, cut] = trimOutput(text);
  item.Output = std::move(out);
  // Only ever set here, so an item already marked truncated stays marked.
  if (cut) item.Truncated = true;
  return item;
}

std::vector<std::string> headDiff(std::vector<std::string> lines) {
  if (lines.size() > kDiffLines) lines.resize(kDiffLines);
  return lines;
}

}  // namespace lumvane::chat
