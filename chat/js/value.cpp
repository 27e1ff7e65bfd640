/*
 * Implements JavaScript-like values on reference-counted storage, with the property reads, key
 * listings and coercions made on them. Strings, arrays and objects each live in a block that the
 * last release frees; an empty string has no block, so string readers check for null first. An
 * object keeps its members in insertion order and adds a hash index over their positions once it
 * outgrows linear search. Reads by name go through get, which turns index-like keys on arrays and
 * strings into positions, and opt guards it for null and undefined.
 */
#include <algorithm>
#include <charconv>
#include <functional>

#include "chat/js/internal.h"
#include "base/strings.h"

namespace lumvane::chat::js {

namespace detail {

// One allocation holds the header and the bytes after it. A negative ascii has the bytes scanned;
// otherwise the caller's word is taken, and a wrong 1 would make codeUnitAt index bytes as if they
// were code units.
StrRep* newStr(std::string_view s, int ascii) {
  void* mem = ::operator new(sizeof(StrRep) + s.size());
  auto* r = new (mem) StrRep;
  r->size = s.size();
  r->ascii = ascii < 0 ? asciiBytes(s.data(), s.size()) : ascii == 1;
  if (!s.empty()) std::memcpy(r->data(), s.data(), s.size());
  return r;
}

// Drops one reference and frees the block on the last. The acquire-release order makes writes by
// other former holders visible before the destructor runs.
void release(Kind k, Rep* r) noexcept {
  if (r->refs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
  switch (k) {
    case Kind::String: {
      auto* s = static_cast<StrRep*>(r);
      // The block came from raw operator new with room for the text, so it is destroyed and freed
      // by hand; a delete expression could report the header's size alone.
      s->~StrRep();
      ::operator delete(s);
      break;
    }
    case Kind::Array:
      delete static_cast<ArrRep*>(r);
      break;
    case Kind::Object:
      delete static_cast<ObjRep*>(r);
      break;
    default:
      break;
  }
}

}  // namespace detail

using detail::Access;
using detail::ArrRep;
using detail::ObjRep;
using detail::StrRep;

value::value(std::string_view s) : kind_(Kind::String) {
  // A null block stands for the empty string; sv and asciiString both read it as empty ASCII text.
  u_.rep = s.empty() ? nullptr : detail::newStr(s, -1);
}

value::value(Array elements) : kind_(Kind::Array) {
  auto* r = new ArrRep;
  r->a = std::move(elements);
  u_.rep = r;
}

// The view points into the block, so it lasts only as long as something holds a reference to it.
std::string_view value::sv() const {
  if (kind_ != Kind::String || !u_.rep) return {};
  auto* s = static_cast<const StrRep*>(u_.rep);
  return {s->data(), s->size};
}

bool value::asciiString() const {
  if (kind_ != Kind::String) return false;
  return !u_.rep || static_cast<const StrRep*>(u_.rep)->ascii;
}

// The pointer is mutable though the method is const: a change made through it shows in every value
// sharing the block.
Array* value::asArray() const {
  return kind_ == Kind::Array ? &static_cast<ArrRep*>(u_.rep)->a : nullptr;
}

object* value::asObject() const {
  return kind_ == Kind::Object ? &static_cast<ObjRep*>(u_.rep)->o : nullptr;
}

value newObject() { return Access::make(Kind::Object, new ObjRep); }

// Accepts only the canonical spelling of an index: "0" and "42" pass, while "", "042" and
// "4294967295" do not. Two different keys can thus never give the same index.
std::optional<uint32_t> arrayIndex(std::string_view key) {
  if (key.empty() || key.size() > 10) return std::nullopt;
  if (key[0] == '0' && key.size() > 1) return std::nullopt;
  // Digits only, below 2^32 - 1 (the largest array length).
  auto v = decimal<uint32_t>(key);
  if (!v || *v == 4294967295U) return std::nullopt;
  return v;
}

// ---- object

namespace {
constexpr size_t kLinearMax = 8;  // objects up to this size are searched linearly

bool mayBeIndex(std::string_view k) { return !k.empty() && k[0] >= '0' && k[0] <= '9'; }
}  // namespace

object::~object() = default;

// Linear probing: gives the slot that holds key, or the free slot where it belongs. A slot stores
// a member's position plus one, leaving 0 for free. The table must be non-empty, a power of two in
// size for the mask to work, and have a free slot, or a search for an absent key would not end.
uint32_t* object::slotFor(std::string_view key, size_t hash) const {
  size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  auto* slots = const_cast<uint32_t*>(slots_.data());
  for (;;) {
    uint32_t s = slots[i];
    if (s == 0 || members_[s - 1].key == key) return &slots[i];
    i = (i + 1) & mask;
  }
}

void object::rebuildIndex() {
  if (members_.size() <= kLinearMax) {
    slots_.clear();
    return;
  }
  // Doubles until at most half the slots are taken: 9 members need 18, so 16 grows to 32.
  size_t cap = 16;
  while (cap < members_.size() * 2) cap *= 2;
  slots_.assign(cap, 0);
  std::hash<std::string_view> h;
  for (size_t i = 0; i < members_.size(); i++) {
    *slotFor(members_[i].key, h(members_[i].key)) = static_cast<uint32_t>(i + 1);
  }
}

// The pointer aims into the member list, so adding a member may invalidate it.
const value* object::find(std::string_view key) const {
  if (slots_.empty()) {
    for (const Member& m : members_) {
      if (m.key.size() == key.size() && m.key == key) return &m.val;
    }
    return nullptr;
  }
  uint32_t s = *slotFor(key, std::hash<std::string_view>()(key));
  return s ? &members_[s - 1].val : nullptr;
}

// A key already present gets the new value but keeps its place in the order, as in JavaScript.
void object::set(std::string_view key, value v) {
  if (const value* cur = find(key)) {
    *const_cast<value*>(cur) = std::move(v);
    return;
  }
  members_.push_back(Member{std::string(key), std::move(v)});
  if (mayBeIndex(key) && arrayIndex(key)) indexKeys_ = true;
  if (members_.size() <= kLinearMax) return;
  // The member is already in the list here, so its position plus one equals the size. With 32
  // slots the 17th member forces a rebuild, to 64.
  if (slots_.empty() || members_.size() * 2 > slots_.size()) {
    rebuildIndex();
  } else {
    *slotFor(key, std::hash<std::string_view>()(key)) = static_cast<uint32_t>(members_.size());
  }
}

// JavaScript's order: index keys first by number, then the others as inserted. Keys added as "b",
// "10", "2" give positions 2, 1, 0. The flag checked below spares objects without index keys the
// sorting.
std::vector<uint32_t> object::propertyOrder() const {
  std::vector<uint32_t> order;
  order.reserve(members_.size());
  if (!indexKeys_) {
    for (uint32_t i = 0; i < members_.size(); i++) order.push_back(i);
    return order;
  }
  std::vector<std::pair<uint32_t, uint32_t>> idx;  // (index value, position)
  for (uint32_t i = 0; i < members_.size(); i++) {
    if (auto n = arrayIndex(members_[i].key)) idx.emplace_back(*n, i);
  }
  std::sort(idx.begin(), idx.end());
  for (auto& p : idx) order.push_back(p.second);
  for (uint32_t i = 0; i < members_.size(); i++) {
    if (!arrayIndex(members_[i].key)) order.push_back(i);
  }
  return order;
}

std::vector<std::string> object::keys() const {
  std::vector<std::string> out;
  out.reserve(members_.size());
  for (uint32_t i : propertyOrder()) out.push_back(members_[i].key);
  return out;
}

std::vector<std::string> keys(const object& o) { return o.keys(); }

ArrayView::ArrayView(const value& v) {
  if (v.isArray()) {
    // Held beside the pointer so that the array outlives the value it was taken from.
    owner_ = v;
    a_ = v.asArray();
  }
}

// ---- property access

namespace {

// The UTF-16 code unit at index i of s as a one-unit string; a lone half of
// a surrogate pair reads as U+FFFD. nullopt past the end.
std::optional<value> codeUnitAt(std::string_view s, bool ascii, size_t i) {
  // In ASCII text a byte's offset is also its code unit's index, so no walk is needed.
  if (ascii) {
    if (i >= s.size()) return std::nullopt;
    return value(s.substr(i, 1));
  }
  size_t unit = 0;
  for (size_t b = 0; b < s.size();) {
    uint32_t cp;
    size_t n = detail::decodeAt(s, b, &cp);
    size_t units = cp > 0xFFFF ? 2 : 1;
    if (i < unit + units) {
      // U+FFFD from a single byte means malformed input, since the real character takes three;
      // copying that byte would yield invalid UTF-8. In "a😀b", indexes 1 and 2 both give U+FFFD
      // and 3 gives "b".
      if (units == 2 || (n == 1 && cp == 0xFFFD)) return value(std::string_view(detail::kReplacement));
      return value(s.substr(b, n));
    }
    unit += units;
    b += n;
  }
  return std::nullopt;
}

value getIndex(const value& v, uint32_t i) {
  if (const Array* a = v.asArray()) return i < a->size() ? (*a)[i] : value();
  if (v.isString()) {
    auto u = codeUnitAt(v.sv(), v.asciiString(), i);
    return u ? *u : value();
  }
  return value();
}

}  // namespace

// Throws for undefined and null, naming the key. Arrays and strings answer to index keys alone, so
// even "length" yields the default value.
value get(const value& v, std::string_view key) {
  switch (v.kind()) {
    case Kind::Undefined:
    case Kind::Null:
      throw jsThrow(std::string(key));
    case Kind::Object: {
      const value* f = v.asObject()->find(key);
      return f ? *f : value();
    }
    case Kind::Array:
    case Kind::String:
      if (auto i = arrayIndex(key)) return getIndex(v, *i);
      return value();
    default:
      return value();
  }
}

value get(const value& v, size_t index) {
  // Objects store such members under text keys, and a nullish value must throw with the index as
  // its key, so both take the route by name.
  if (v.kind() == Kind::Object || nullish(v)) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, index);
    return get(v, std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  }
  // Checked before the cast, which would wrap 4294967296 round to index 0.
  if (index >= 4294967295ULL) return value();
  return getIndex(v, static_cast<uint32_t>(index));
}

value opt(const value& v, std::string_view key) { return nullish(v) ? value() : get(v, key); }
value opt(const value& v, size_t index) { return nullish(v) ? value() : get(v, index); }

// Strings report false even for an index that get can read.
bool has(const value& v, std::string_view key) {
  if (const object* o = v.asObject()) return o->has(key);
  if (const Array* a = v.asArray()) {
    auto i = arrayIndex(key);
    return i && *i < a->size();
  }
  return false;
}

namespace {
std::vector<std::string> countingKeys(size_t n) {
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; i++) out.push_back(std::to_string(i));
  return out;
}
}  // namespace

std::vector<std::string> keysOf(const value& v) {
  if (const object* o = v.asObject()) return o->keys();
  if (const Array* a = v.asArray()) return countingKeys(a->size());
  // Counted in UTF-16 units, so each key matches a unit get can return.
  if (v.isString()) return countingKeys(u16len(v.sv()));
  return {};
}

std::vector<std::pair<std::string, value>> entriesOf(const value& v) {
  std::vector<std::pair<std::string, value>> out;
  if (const object* o = v.asObject()) {
    for (uint32_t i : o->propertyOrder()) out.emplace_back(o->members()[i].key, o->members()[i].val);
    return out;
  }
  // Nullish values list no keys, so get is not reached with one and cannot throw here.
  for (const std::string& k : keysOf(v)) out.emplace_back(k, get(v, k));
  return out;
}

// ---- tests and coercions

bool nullish(const value& v) { return v.isUndefined() || v.isNull(); }

bool truthy(const value& v) {
  switch (v.kind()) {
    case Kind::Undefined:
    case Kind::Null:
      return false;
    case Kind::Boolean:
      return v.boolean();
    case Kind::Number: {
      double n = v.number();
      // NaN is the one number unequal to itself; the second test rejects both 0 and -0.
      return n == n && n != 0;
    }
    case Kind::String:
      return !v.sv().empty();
    default:
      return true;
  }
}

bool isObj(const value& v) { return v.isObject() || v.isArray(); }
std::string str(const value& v) { return std::string(v.sv()); }
std::string_view strView(const value& v) { return v.sv(); }

std::optional<double> num(const value& v) {
  if (v.isNumber()) return v.number();
  return std::nullopt;
}

double num0(const value& v) { return v.number(); }
ArrayView arr(const value& v) { return ArrayView(v); }
// Replaces only null and undefined, so a number or string passes through; objOr below replaces
// everything but objects and arrays.
value orObj(const value& v) { return nullish(v) ? newObject() : v; }
value objOr(const value& v) { return isObj(v) ? v : newObject(); }

}  // namespace lumvane::chat::js
