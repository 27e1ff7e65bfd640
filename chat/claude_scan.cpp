// The Claude Code reader's scan: a record of the shapes nearly every line
// of a transcript has (a prompt, a reply's blocks, a tool's result, or a
// type the reader ignores) read straight from its text, without building
// the record as a value. Only what the handlers use is taken out; a tool
// call's input and a result's parts that the rules read as values are
// built from their own text by the parser, which gives them exactly as
// inside the whole record; a reader of the turns only builds neither, and
// takes of an input the fields its title reads where they stand, of a
// result only whether its patch fails. Anything else (another record
// type, a message or block of an unusual kind, text the parser would
// refuse) leaves the line untouched for the whole reading, which is what
// the scan is checked against, item for item.
#include <array>
#include <deque>
#include <functional>

#include "chat/claude.h"
#include "chat/claude_tools.h"
#include "chat/js/scan.h"

namespace lumvane::chat {

using js::Scanner;
using js::value;

namespace {

// A member's value as it stands in the line: its bytes and first byte.
struct Span {
  size_t from = 0, to = 0;
  char first = 0;  // 0: absent
};

constexpr size_t kTitleFieldCount = std::size(kTitleFields);
using TitleSpans = std::array<Span, kTitleFieldCount>;  // by kTitleFields

// Whether a key is the word: its length, then its bytes compared as one
// word of known size (no call to memcmp).
template <size_t N>
inline bool is(std::string_view key, const char (&word)[N]) {
  return key.size() == N - 1 && __builtin_memcmp(key.data(), word, N - 1) == 0;
}

// The place of a key among kTitleFields, kTitleFieldCount when none.
size_t titleField(std::string_view key) {
  size_t i = 0;
  while (i < kTitleFieldCount && kTitleFields[i] != key) i++;
  return i;
}

struct Block {
  char kind = 0;  // the element's first byte: '{' an object, 'n' null
  std::string_view type, text, thinking, id, name, useID;
  Span input;  // when it could not be built as it was read
  bool inputBuilt = false;
  value inputValue;  // "input" built as it was read (the type came first)
  TitleSpans fields;  // instead, for the turns: the fields a title reads
  Span content;      // read only when a result's output needs it
  bool isError = false;
};

struct Record {
  bool sidechain = false;
  bool typeString = false;
  std::string_view type, uuid;
  bool isMeta = false, isCompactSummary = false, queued = false;
  char origin = 0;
  std::string_view originKind;
  value toolUseResult;  // its fields the result rules read; undefined when absent
  bool nullHunk = false;  // for the turns, instead: its patch holds a null hunk
  std::optional<double> thinkingMs;
  char message = 0;  // the message's first byte, 0 when absent
  std::string_view model;
  std::optional<double> in, created, cached;  // the usage's token counts
  char content = 0;  // the message content's first byte
  std::string_view contentText;

  // Each field back to its default, as Record{} has them: one per line, and
  // assigning a fresh Record would clear its bytes and move them all over.
  void reset() {
    sidechain = typeString = isMeta = isCompactSummary = queued = nullHunk = false;
    type = uuid = originKind = model = contentText = {};
    origin = message = content = 0;
    toolUseResult = value();
    thinkingMs = in = created = cached = std::nullopt;
  }
};

}  // namespace

struct Claude::Scan {
  explicit Scan(bool turns) : turns(turns) {}
  const bool turns;  // what the turns leave out is passed over
  Scanner s;
  std::string_view line;
  std::deque<std::string> kept;  // decoded strings of the line
  size_t used = 0;
  Record rec;
  std::vector<Block> blocks;
  std::vector<value> inputs;  // of the tool_use blocks, by block
  const value empty = js::newObject();  // only read: a record without a toolUseResult
  bool applying = false;      // the line's effects have begun
  size_t handled = 0;         // lines the scan took

  // The string just read, kept past the next read: a view into the line
  // stays one, a decoded one is moved into a string of the line's.
  std::string_view keep(std::string_view v) {
    auto at = reinterpret_cast<uintptr_t>(v.data());
    auto from = reinterpret_cast<uintptr_t>(line.data());
    if (v.empty() || (at >= from && at + v.size() <= from + line.size())) return v;
    if (used == kept.size()) kept.emplace_back();
    std::string& k = kept[used++];
    if (!s.takeString(k)) k.assign(v);
    return k;
  }

  // A field read as text: the string, or "" for any other value.
  void text(std::string_view& out) {
    std::string_view v;
    out = s.stringOrSkip(v) ? keep(v) : std::string_view();
  }

  // A field that counts only when it is true.
  bool isTrue() {
    if (s.peek() == 't') {
      bool b = false;
      return s.boolean(b) && b;
    }
    s.skip();
    return false;
  }

  std::optional<double> number() {
    char c = s.peek();
    if (c == '-' || (c >= '0' && c <= '9')) {
      double d = 0;
      if (s.number(d)) return d;
      return std::nullopt;
    }
    s.skip();
    return std::nullopt;
  }

  void span(Span& sp) {
    sp.first = s.peek();
    sp.from = s.pos();
    s.skip();
    sp.to = s.pos();
  }

  void block() {
    // Made where it stays: a block is some hundreds of bytes.
    Block& b = blocks.emplace_back();
    b.kind = s.peek();
    if (b.kind != '{') {
      s.skip();
      return;
    }
    s.enterObject();
    std::string_view key;
    while (s.member(key)) {
      if (is(key, "type")) text(b.type);
      else if (is(key, "text")) text(b.text);
      else if (is(key, "thinking") && !turns) text(b.thinking);
      else if (is(key, "id")) text(b.id);
      else if (is(key, "name")) text(b.name);
      else if (is(key, "tool_use_id")) text(b.useID);
      else if (is(key, "is_error")) b.isError = isTrue();
      else if (is(key, "content")) span(b.content);
      else if (is(key, "input")) {
        // The type mostly comes first: the input is then built as it is
        // read, else later from its text.
        b.input = Span{};
        b.inputBuilt = is(b.type, "tool_use");
        if (turns) {
          if (b.inputBuilt) {
            titleSpans(b.fields, 0);
          } else {
            b.fields = {};
            span(b.input);
          }
        } else if (b.inputBuilt) {
          b.inputValue = value();
          s.value(b.inputValue);
        } else {
          span(b.input);
        }
      } else {
        s.skip();
      }
    }
  }

  void message() {
    Record& r = rec;
    r.message = s.peek();
    r.model = {};
    r.in = r.created = r.cached = std::nullopt;
    r.content = 0;
    r.contentText = {};
    blocks.clear();
    if (r.message != '{') {
      s.skip();
      return;
    }
    s.enterObject();
    std::string_view key;
    while (s.member(key)) {
      if (is(key, "model")) {
        text(r.model);
      } else if (is(key, "usage")) {
        r.in = r.created = r.cached = std::nullopt;
        if (s.peek() != '{') {
          s.skip();
          continue;
        }
        s.enterObject();
        while (s.member(key)) {
          if (is(key, "input_tokens")) r.in = number();
          else if (is(key, "cache_creation_input_tokens")) r.created = number();
          else if (is(key, "cache_read_input_tokens")) r.cached = number();
          else s.skip();
        }
      } else if (is(key, "content")) {
        r.content = s.peek();
        r.contentText = {};
        blocks.clear();
        if (r.content == '"') {
          text(r.contentText);
        } else if (r.content == '[') {
          s.enterArray();
          while (s.element()) block();
        } else {
          s.skip();
        }
      } else {
        s.skip();
      }
      if (!s.ok()) return;
    }
  }

  // The record's fields; false when the line is not one JSON object.
  bool read(std::string_view text_) {
    line = text_;
    used = 0;
    rec.reset();
    blocks.clear();
    s.reset(line);
    if (s.peek() != '{' || !s.enterObject()) return false;
    Record& r = rec;
    std::string_view key;
    while (s.member(key)) {
      if (is(key, "type")) {
        r.typeString = s.peek() == '"';
        text(r.type);
      } else if (is(key, "uuid")) {
        text(r.uuid);
      } else if (is(key, "isSidechain")) {
        r.sidechain = isTrue();
      } else if (is(key, "isMeta")) {
        r.isMeta = isTrue();
      } else if (is(key, "isCompactSummary")) {
        r.isCompactSummary = isTrue();
      } else if (is(key, "promptSource")) {
        std::string_view v;
        text(v);
        r.queued = v == "queued";
      } else if (is(key, "origin")) {
        r.origin = s.peek();
        r.originKind = {};
        if (r.origin != '{') {
          s.skip();
          continue;
        }
        s.enterObject();
        while (s.member(key)) {
          if (is(key, "kind")) text(r.originKind);
          else s.skip();
        }
      } else if (is(key, "toolUseResult")) {
        toolUseResult();
      } else if (is(key, "thinkingDurationMs")) {
        r.thinkingMs = number();
      } else if (is(key, "message")) {
        message();
      } else {
        s.skip();
      }
      if (!s.ok()) return false;
    }
    return s.atEnd();
  }

  // An input's fields that a title reads, each where its value stands in
  // the line (the scanner reading from offset at on), the rest passed over.
  // A value of another kind than an object has none of them.
  void titleSpans(TitleSpans& f, size_t at) {
    f = {};
    eachMember([&](std::string_view key) {
      size_t i = titleField(key);
      if (i == kTitleFieldCount) {
        s.skip();
        return;
      }
      span(f[i]);
      f[i].from += at;
      f[i].to += at;
    });
  }

  // Calls fn with the key of each member of the object the scanner is at,
  // which reads or skips the member's value; passes over a value of any
  // other kind.
  template <class Fn>
  void eachMember(Fn&& fn) {
    if (s.peek() != '{') {
      s.skip();
      return;
    }
    s.enterObject();
    std::string_view key;
    while (s.member(key)) fn(key);
  }

  // A value of the line built whole, as the parser builds it there.
  std::optional<value> build(const Span& sp) { return js::parseJSON(line.substr(sp.from, sp.to - sp.from)); }

  // The record's "toolUseResult" as the result rules read it: an object's
  // stdout, stderr and structuredPatch; nothing of any other value. The
  // turns need only whether the patch fails.
  void toolUseResult() {
    rec.toolUseResult = turns ? value() : js::newObject();
    rec.nullHunk = false;
    eachMember([&](std::string_view key) {
      if (turns) {
        if (is(key, "structuredPatch")) rec.nullHunk = nullHunk();
        else s.skip();
      } else if (is(key, "stdout") || is(key, "stderr") || is(key, "structuredPatch")) {
        std::string k(key);
        value v;
        if (s.value(v)) rec.toolUseResult.asObject()->set(k, std::move(v));
      } else {
        s.skip();
      }
    });
  }

  // A patch that is a list with a null hunk, which fails checkPatch.
  bool nullHunk() {
    if (s.peek() != '[') {
      s.skip();
      return false;
    }
    s.enterArray();
    bool any = false;
    while (s.element()) {
      any = any || s.peek() == 'n';
      s.skip();
    }
    return any;
  }

  // A result block's "content" as the output rules read it.
  std::string contentText(const Block& b) {
    if (!b.content.first) return {};
    if (b.content.first == '"') {
      s.reset(line.substr(b.content.from, b.content.to - b.content.from));
      std::string_view v;
      return s.string(v) ? std::string(v) : std::string();
    }
    auto v = build(b.content);
    return v ? resultText(*v) : std::string();
  }
};

namespace {

// The title fields of an input as the scan found them in the line.
class SpanFields final : public InputFields {
 public:
  SpanFields(Scanner& s, std::string_view line, const TitleSpans& f) : s_(s), line_(line), f_(f) {}
  std::string text(std::string_view key) const override {
    size_t i = titleField(key);
    if (i == kTitleFieldCount || f_[i].first != '"') return {};
    const Span& sp = f_[i];
    s_.reset(line_.substr(sp.from, sp.to - sp.from));
    std::string_view v;
    return s_.string(v) ? std::string(v) : std::string();
  }

 private:
  Scanner& s_;
  std::string_view line_;
  const TitleSpans& f_;
};

}  // namespace

Claude::Claude(bool scan, Makes makes)
    : scan_(scan ? std::make_unique<Scan>(makes == Makes::Turns) : nullptr), turnsOnly_(makes == Makes::Turns) {}
Claude::~Claude() = default;

size_t Claude::scanned() const { return scan_ ? scan_->handled : 0; }

std::vector<Item> Claude::feed(std::span<const std::string_view> lines, bool keep) {
  changes ch(keep);
  for (std::string_view line : lines) {
    if (scan_) {
      bool done = false;
      scan_->applying = false;
      guard([&] { done = scanLine(line, ch); });
      // A failure once the line's effects began ends the line, as it does
      // in the whole reading.
      if (done || scan_->applying) {
        scan_->handled++;
        continue;
      }
    }
    if (auto v = lineValue(line)) guard([&] { entry(*v, ch); });
  }
  return std::move(ch).values();
}

bool Claude::scanLine(std::string_view line, changes& ch) {
  Scan& sc = *scan_;
  if (!sc.read(line)) return false;
  const Record& r = sc.rec;
  if (r.sidechain || !r.typeString) return true;
  const bool user = is(r.type, "user"), assistant = is(r.type, "assistant");
  if (!user && !assistant) {
    // The other record types the reader handles are read whole; any other
    // type changes nothing.
    static constexpr std::string_view handled[] = {"ai-title",        "custom-title", "queue-operation",
                                                   "permission-mode", "system",       "attachment"};
    for (std::string_view h : handled)
      if (r.type == h) return false;
    return true;
  }
  // A message that is neither an object nor missing or null, and a block
  // that is null (which ends the line part way), are the whole reading's.
  if (r.message != 0 && r.message != '{' && r.message != 'n') return false;
  const bool list = r.content == '[';
  for (const Block& b : sc.blocks)
    if (b.kind == 'n') return false;
  const std::string_view uuid = r.uuid;

  if (user) {
    bool results = false;
    if (list)
      for (const Block& b : sc.blocks) results = results || (b.kind == '{' && is(b.type, "tool_result"));
    if (results) {
      const value& tur = r.toolUseResult.isUndefined() ? sc.empty : r.toolUseResult;
      sc.applying = true;
      // The first result of a known call fails on the patch before it
      // changes anything: the line then changes nothing.
      if (r.nullHunk) return true;
      for (const Block& b : sc.blocks) {
        if (b.kind != '{' || !is(b.type, "tool_result")) continue;
        toolResultOf(b.useID, tur, b.isError, [&] { return sc.contentText(b); }, ch);
      }
      return true;
    }
    if (r.isMeta || r.isCompactSummary) return true;
    PromptText p;
    if (r.content == '"') {
      p.text = js::jsTrim(r.contentText);
    } else if (list) {
      std::string joined;
      bool first = true;
      for (const Block& b : sc.blocks) {
        if (b.kind != '{') continue;
        if (is(b.type, "text")) {
          if (!first) joined += '\n';
          first = false;
          joined += b.text;
        } else if (is(b.type, "image")) {
          p.images++;
        }
      }
      p.text = js::jsTrim(joined);
    }
    const std::string kind(r.origin == '{' ? r.originKind : std::string_view());
    sc.applying = true;
    prompt(std::move(p), kind, uuid, r.queued, r.content == '"' ? &r.contentText : nullptr, ch);
    return true;
  }

  sc.inputs.assign(sc.blocks.size(), value());
  for (size_t i = 0; i < sc.blocks.size(); i++) {
    Block& b = sc.blocks[i];
    if (b.kind != '{' || !is(b.type, "tool_use")) continue;
    if (sc.turns) {
      // An input read before the block's type: its fields from its text.
      if (b.inputBuilt || !b.input.first) continue;
      sc.s.reset(line.substr(b.input.from, b.input.to - b.input.from));
      sc.titleSpans(b.fields, b.input.from);
      if (!sc.s.ok()) return false;
    } else if (b.inputBuilt) {
      sc.inputs[i] = js::nullish(b.inputValue) ? js::newObject() : b.inputValue;
    } else if (!b.input.first || b.input.first == 'n') {
      sc.inputs[i] = js::newObject();
    } else if (auto v = sc.build(b.input)) {
      sc.inputs[i] = std::move(*v);
    } else {
      return false;
    }
  }
  sc.applying = true;
  assistantHead(r.model, r.in.value_or(0) + r.created.value_or(0) + r.cached.value_or(0));
  for (size_t i = 0; i < sc.blocks.size(); i++) {
    const Block& b = sc.blocks[i];
    const SpanFields fields(sc.s, line, b.fields);
    BlockFields f;
    if (b.kind == '{') {
      f.type = b.type;
      f.text = b.text;
      f.thinking = b.thinking;
      f.name = b.name;
      f.id = b.id;
      f.input = sc.inputs[i];
      if (sc.turns) f.fields = &fields;
    }
    assistantBlock(i, uuid, f, r.thinkingMs, ch);
  }
  if (list && !sc.blocks.empty()) working_ = true;
  return true;
}

}  // namespace lumvane::chat
