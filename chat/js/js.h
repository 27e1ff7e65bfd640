// The JavaScript-compatible value layer the transcript readers are built on.
//
// Agents write their transcripts from JavaScript, so every text a reader
// derives from them (titles, cut first lines, JSON renderings of tool inputs,
// numbers as text) follows the JavaScript operations: object keys in property
// order, undefined apart from null, Number#toString, lengths and cuts in
// UTF-16 code units, the JavaScript white-space set and JavaScript patterns.
//
// How a reader uses it:
//
//   if (auto rec = lineValue(line)) {             // item.h: blank or bad JSON: skip
//     guard([&] {                                 // item.h: one line's handling
//       value msg = orObj(get(*rec, "message"));  // rec.message ?? {}
//       std::string text = str(get(msg, "text")); // "" unless a string
//       for (const value& block : arr(get(msg, "content"))) {
//         value input = get(block, "input");      // throws jsThrow on undefined/null
//         std::optional<double> n = num(opt(input, "n"));   // input?.n
//       }
//     });
//   }
//
// `get` is the property read `v.key`: on undefined or null it throws jsThrow,
// which `guard` catches, ending that line only. `opt` is `v?.key`. Values are
// handles: copies are cheap and share the object or array they refer to, as in
// JavaScript. Nothing here indexes without a check: use `get`, `arr(v)[i]`
// (undefined past the end) and the slicing helpers, and `.at()` rather than
// `[]` on standard containers, so that a bad record becomes a caught failure
// instead of undefined behaviour.
//
// Everything here is in lumvane::chat::js, apart from the chat items and the
// readers built on it; a reader names what it uses with using-declarations.
//
// Strings are UTF-8. Parsed strings are always valid UTF-8 (bad bytes and
// lone surrogate escapes become U+FFFD); operations that count or cut in
// UTF-16 units treat an invalid byte of other text as one unit of U+FFFD.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace re2 {
class RE2;
}

namespace lumvane::chat::js {

enum class Kind : uint8_t { Undefined, Null, Boolean, Number, String, Array, Object };

struct jsNullT {
  explicit constexpr jsNullT() = default;
};
inline constexpr jsNullT jsNull{};

// Raised by a property read on undefined or null; `key` is the property.
struct jsThrow : std::exception {
  explicit jsThrow(std::string k) : key(std::move(k)) {}
  const char* what() const noexcept override { return "property read on undefined or null"; }
  std::string key;
};

class value;
class object;
using Array = std::vector<value>;

namespace detail {
struct Rep {
  std::atomic<uint32_t> refs{1};
};
struct StrRep;
struct ArrRep;
struct ObjRep;
StrRep* newStr(std::string_view s, int ascii /* -1 unknown, 0 no, 1 yes */);
void release(Kind k, Rep* r) noexcept;
struct Access;  // the layer's own constructors, in internal.h
}  // namespace detail

// One JavaScript value. 16 bytes; strings, arrays and objects are shared,
// reference-counted bodies (copies are cheap; arrays and objects are mutable
// through every copy, like JavaScript references).
class value {
 public:
  value() noexcept { u_.rep = nullptr; }
  value(jsNullT) noexcept : kind_(Kind::Null) { u_.rep = nullptr; }
  value(bool b) noexcept : kind_(Kind::Boolean) { u_.b = b; }
  value(double n) noexcept : kind_(Kind::Number) { u_.n = n; }
  value(int n) noexcept : value(static_cast<double>(n)) {}
  value(int64_t n) noexcept : value(static_cast<double>(n)) {}
  value(std::string_view s);
  value(const char* s) : value(std::string_view(s)) {}
  value(const std::string& s) : value(std::string_view(s)) {}
  explicit value(Array elements);

  value(const value& o) noexcept : kind_(o.kind_), u_(o.u_) { retain(); }
  value(value&& o) noexcept : kind_(o.kind_), u_(o.u_) {
    o.kind_ = Kind::Undefined;
    o.u_.rep = nullptr;
  }
  value& operator=(const value& o) noexcept {
    value t(o);
    swap(t);
    return *this;
  }
  value& operator=(value&& o) noexcept {
    value t(std::move(o));
    swap(t);
    return *this;
  }
  ~value() {
    if (kind_ >= Kind::String && u_.rep) detail::release(kind_, u_.rep);
  }
  void swap(value& o) noexcept {
    std::swap(kind_, o.kind_);
    std::swap(u_, o.u_);
  }

  Kind kind() const { return kind_; }
  bool isUndefined() const { return kind_ == Kind::Undefined; }
  bool isNull() const { return kind_ == Kind::Null; }
  bool isBool() const { return kind_ == Kind::Boolean; }
  bool isNumber() const { return kind_ == Kind::Number; }
  bool isString() const { return kind_ == Kind::String; }
  bool isArray() const { return kind_ == Kind::Array; }
  bool isObject() const { return kind_ == Kind::Object; }

  // True only for the boolean true (a record's "F is true").
  bool boolean() const { return kind_ == Kind::Boolean && u_.b; }
  // The number; 0 for other kinds.
  double number() const { return kind_ == Kind::Number ? u_.n : 0; }
  // The string's bytes, valid while this value (or a copy) lives; empty for
  // other kinds.
  std::string_view sv() const;
  // A string whose bytes are all below 0x80 (its UTF-16 length is its size).
  bool asciiString() const;
  // The elements or the object; nullptr for other kinds (check it: readers
  // should prefer arr() and get()).
  Array* asArray() const;
  object* asObject() const;

 private:
  friend struct detail::Access;
  void retain() const noexcept {
    if (kind_ >= Kind::String && u_.rep) u_.rep->refs.fetch_add(1, std::memory_order_relaxed);
  }
  Kind kind_ = Kind::Undefined;
  union {
    bool b;
    double n;
    detail::Rep* rep;  // String (nullptr for ""), Array, Object
  } u_;
};

// Array index: 1 to 10 decimal digits, no leading "0" unless "0", below
// 4294967295.
std::optional<uint32_t> arrayIndex(std::string_view key);

// An object: keys in insertion order with their values. Setting a key that
// exists replaces its value in place; a new key goes to the end. Large
// objects keep a hash index.
class object {
 public:
  struct Member {
    std::string key;
    value val;
  };
  object() = default;
  object(const object&) = delete;
  object& operator=(const object&) = delete;
  ~object();

  const value* find(std::string_view key) const;
  bool has(std::string_view key) const { return find(key) != nullptr; }
  void set(std::string_view key, value v);
  size_t size() const { return members_.size(); }
  // Members in insertion order (the order the keys were first set).
  const std::vector<Member>& members() const { return members_; }
  // Property order: array-index keys ascending, then the others in insertion
  // order (Object.keys).
  std::vector<std::string> keys() const;
  // Positions into members() in property order.
  std::vector<uint32_t> propertyOrder() const;

 private:
  friend struct detail::Access;
  void rebuildIndex();
  uint32_t* slotFor(std::string_view key, size_t hash) const;
  std::vector<Member> members_;
  std::vector<uint32_t> slots_;  // open addressing: position + 1, 0 empty
  bool indexKeys_ = false;       // some key is an array index
};

value newObject();

// Elements of an array value, or none; keeps the array alive. Indexing is
// checked: past the end gives undefined.
class ArrayView {
 public:
  explicit ArrayView(const value& v);
  const value* begin() const { return a_ ? a_->data() : nullptr; }
  const value* end() const { return a_ ? a_->data() + a_->size() : nullptr; }
  size_t size() const { return a_ ? a_->size() : 0; }
  bool empty() const { return size() == 0; }
  value operator[](size_t i) const { return i < size() ? (*a_)[i] : value(); }

 private:
  value owner_;
  const Array* a_ = nullptr;
};

// ---- parsing

// Exactly one JSON value, then only JSON white space. Numbers beyond the
// double range become ±Infinity; duplicate keys keep their first place and
// their last value; nesting deeper than kMaxDepth is refused.
std::optional<value> parseJSON(std::string_view text);
inline constexpr int kMaxDepth = 512;

// ---- property access

value get(const value& v, std::string_view key);  // v[key]; throws jsThrow on undefined/null
value get(const value& v, size_t index);          // v[index]
value opt(const value& v, std::string_view key);  // v?.[key]
value opt(const value& v, size_t index);
bool has(const value& v, std::string_view key);
std::vector<std::string> keysOf(const value& v);  // Object.keys
std::vector<std::pair<std::string, value>> entriesOf(const value& v);  // Object.entries
std::vector<std::string> keys(const object& o);

// ---- tests and coercions

bool nullish(const value& v);
bool truthy(const value& v);
bool isObj(const value& v);  // object or array
std::string str(const value& v);  // the string, else ""
std::string_view strView(const value& v);  // the same, valid while v lives
std::optional<double> num(const value& v);
double num0(const value& v);
ArrayView arr(const value& v);
value orObj(const value& v);  // v ?? {}
value objOr(const value& v);  // v when isObj(v), else {}

// ---- text of values

std::string jsString(const value& v);  // String(v)
std::string numToString(double x);     // Number#toString()
void appendNumber(std::string& buf, double x);
std::string toFixed1(double x);  // x.toFixed(1)
double jsRound(double x);        // Math.round
// Appends JSON.stringify(v, null, gap) at the given indent.
std::string& stringifyTo(std::string& buf, const value& v, std::string_view gap,
                         std::string_view indent = {});
// JSON.stringify(v, null, gap); nullopt for undefined.
std::optional<std::string> jsStringify(const value& v, std::string_view gap = {});
// Appends s as a JSON string literal with JSON.stringify's escapes.
std::string& jsQuote(std::string& buf, std::string_view s);

// ---- strings (lengths and bounds in UTF-16 code units)

bool isASCII(std::string_view s);
size_t u16len(std::string_view s);
bool isJSSpace(uint32_t cp);
std::string jsTrim(std::string_view s);
std::string jsTrimStart(std::string_view s);
std::string jsTrimEnd(std::string_view s);
// The same, in place: nothing is copied.
void jsTrimEndIn(std::string& s);
// String#slice bounds: negative counts from the end; clamped to [0, len].
std::pair<size_t, size_t> sliceBounds(size_t len, int64_t start, int64_t end);
std::string jsSlice(std::string_view s, int64_t start, int64_t end);
std::string jsSliceFrom(std::string_view s, int64_t start);
// First line of the trimmed text, cut to max units with "…".
std::string firstLine(std::string_view s, int64_t max);
// The last non-empty "/"-separated segment; the text itself when it has none.
std::string base(std::string_view path);
std::string filterJoin(std::string_view sep, const std::vector<std::string>& parts);

// ---- patterns

// One match of a pattern: the groups' texts, nullopt for a group that did not
// take part (as opposed to one that matched the empty text).
struct Match {
  std::vector<std::optional<std::string>> groups;  // 0 is the whole match
  size_t index = 0;                                // byte offset of the match
};
std::optional<std::string> group(const Match& m, size_t i);

class Pattern {
 public:
  bool test(std::string_view s) const;          // re.test(s)
  std::optional<Match> exec(std::string_view s) const;  // re.exec(s)
  const re2::RE2& re() const { return *re_; }

 private:
  friend struct detail::Access;
  std::shared_ptr<const re2::RE2> re_;
};

// JavaScript source and flags ("i" is the one honoured) in RE2 syntax.
std::string jsReSource(std::string_view source, std::string_view flags = {});
// Compile a JavaScript pattern; an invalid one stops the program (all
// patterns are constants, compiled at start).
Pattern jsRe(std::string_view source, std::string_view flags = {});
// Compile an RE2 pattern unchanged; an invalid one stops the program.
Pattern re2Pattern(std::string_view source);

// ---- dates and URLs

// Date.parse of the date-time string format: milliseconds since the epoch.
std::optional<int64_t> dateParse(std::string_view text);
// The host of new URL(text), lower-cased, with a non-default port.
std::optional<std::string> urlHost(std::string_view text);

}  // namespace lumvane::chat::js
