// Internals shared by the value layer's sources: the heap bodies of values
// and the byte-level helpers of the parser, the string writer and the slicers.
#pragma once

#include <cstring>
#include <new>

#include "chat/js/js.h"

namespace lumvane::chat::js::detail {

// A string body: the header, then the bytes (not terminated).
struct StrRep : Rep {
  size_t size = 0;
  bool ascii = false;
  char* data() { return reinterpret_cast<char*>(this + 1); }
  const char* data() const { return reinterpret_cast<const char*>(this + 1); }
};

struct ArrRep : Rep {
  Array a;
};

struct ObjRep : Rep {
  object o;
};

struct Access {
  static value make(Kind k, Rep* r) {
    value v;
    v.kind_ = k;
    v.u_.rep = r;
    return v;
  }
  static Rep* rep(const value& v) { return v.u_.rep; }
  static std::vector<object::Member>& members(object& o) { return o.members_; }
  static void setIndexKeys(object& o, bool b) { o.indexKeys_ = b; }
  static void rebuildIndex(object& o) { o.rebuildIndex(); }
  static Pattern makePattern(std::shared_ptr<const re2::RE2> re) {
    Pattern p;
    p.re_ = std::move(re);
    return p;
  }
};

inline constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

// Length of the valid UTF-8 sequence at p (1 to 4), 0 when the bytes there
// are not valid UTF-8 (overlong forms, surrogates and values above U+10FFFF
// included). p < end and *p >= 0x80.
inline size_t utf8SeqLen(const unsigned char* p, const unsigned char* end, uint32_t* cp) {
  unsigned char c = p[0];
  size_t avail = static_cast<size_t>(end - p);
  if (c >= 0xC2 && c <= 0xDF) {
    if (avail < 2 || (p[1] & 0xC0) != 0x80) return 0;
    *cp = (uint32_t(c & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c >= 0xE0 && c <= 0xEF) {
    if (avail < 3 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80) return 0;
    uint32_t v = (uint32_t(c & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    if (v < 0x800 || (v >= 0xD800 && v <= 0xDFFF)) return 0;
    *cp = v;
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 4 || (p[1] & 0xC0) != 0x80 || (p[2] & 0xC0) != 0x80 || (p[3] & 0xC0) != 0x80)
      return 0;
    uint32_t v = (uint32_t(c & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) |
                 (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    if (v < 0x10000 || v > 0x10FFFF) return 0;
    *cp = v;
    return 4;
  }
  return 0;
}

// Decodes the code point at s[i] (i < s.size()); an invalid byte reads as
// U+FFFD of length 1.
inline size_t decodeAt(std::string_view s, size_t i, uint32_t* cp) {
  auto p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  if (*p < 0x80) {
    *cp = *p;
    return 1;
  }
  size_t n = utf8SeqLen(p, reinterpret_cast<const unsigned char*>(s.data()) + s.size(), cp);
  if (n == 0) {
    *cp = 0xFFFD;
    return 1;
  }
  return n;
}

// A double quote, a backslash, a byte below 0x20 or at/above 0x80: the
// bytes that JSON strings (reading and writing) treat specially.
inline bool isSpecial(unsigned char c) { return c == '"' || c == '\\' || c < 0x20 || c >= 0x80; }

// The first special byte in [p, end); end when there is none.
const char* findSpecial(const char* p, const char* end);

inline bool asciiBytes(const char* p, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    if (w & 0x8080808080808080ULL) return false;
  }
  for (; i < n; i++)
    if (static_cast<unsigned char>(p[i]) >= 0x80) return false;
  return true;
}

}  // namespace lumvane::chat::js::detail
