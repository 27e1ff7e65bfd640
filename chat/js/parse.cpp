// The strict JSON reader of the value layer. Unlike ordinary JSON libraries
// it accepts what JavaScript's JSON.parse accepts of a transcript: numbers
// beyond the double range (as ±Infinity), lone surrogate escapes and bytes
// that are not UTF-8 (both as U+FFFD), and duplicate keys (the last value at
// the first key's place).
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <limits>

#include "base/thread_scratch.h"
#include "base/utf8.h"
#include "base/vec_ops.h"
#include "chat/js/internal.h"
#include "chat/js/scan.h"

namespace lumvane::chat::js {

namespace detail {

namespace {

// Objects with more members than this stop being collected on the stack and
// are built with object::set (hashed), so duplicate checks stay cheap.
constexpr size_t kStackedMembers = 16;

inline bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A well-formed literal whose value lies beyond the double range: accepted.
inline bool isRangeErr(std::errc ec) { return ec == std::errc::result_out_of_range; }

inline int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Four hex digits at p (the caller checked that they are in range).
inline bool hex4(const char* p, uint32_t* out) {
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) {
    int h = hexVal(p[i]);
    if (h < 0) return false;
    v = (v << 4) | static_cast<uint32_t>(h);
  }
  *out = v;
  return true;
}

// What a string's block of 64 bytes leaves for the next: the escapes
// begun in it that reach past its end.
struct StringCarry {
  uint64_t escaped = 0;  // bit 0: the next block's first byte is escaped
  uint64_t hex = 0;      // bits 0-3: the next block's bytes that must be a \u's hex digits
};
constexpr int kStringFails = -1, kStringGoesOn = -2;

using vec::Narrow;

// The 64 bits of the 64 bytes at p for which f's 16-byte test is set.
template <class F>
uint64_t mask64(const char* p, F f) {
  uint64_t m = 0;
  for (int i = 0; i < 4; i++) m |= Narrow::bits(f(Narrow::load(p + 16 * i))) << (16 * i);
  return m;
}

// The escapes of a block other than \n \t \" \\ (at escaped, all before
// the block's end at upto): each one known, and the four bytes after each
// \u hex digits, with those of a \u begun before (hexIn) and the ones
// past the block left in hexOut. Rare enough to be read 16 bytes a step
// at either width.
bool rareEscapes(const char* p, uint64_t escaped, uint64_t upto, uint64_t hexIn, uint64_t* hexOut) {
  using V = Narrow::V;
  auto is = [](V v, char c) __attribute__((always_inline)) { return vec::eqByte<Narrow>(v, c); };
  const uint64_t known = mask64(p, [&](V v) {
    const V a = Narrow::either(Narrow::either(is(v, '"'), is(v, '\\')), Narrow::either(is(v, '/'), is(v, 'b')));
    const V b = Narrow::either(Narrow::either(is(v, 'f'), is(v, 'n')), Narrow::either(is(v, 'r'), is(v, 't')));
    return Narrow::either(Narrow::either(a, b), is(v, 'u'));
  });
  if (escaped & ~known) return false;
  const uint64_t u = escaped & mask64(p, [&](V v) { return is(v, 'u'); });
  unsigned __int128 digits = u;
  digits = (digits << 1) | (digits << 2);
  digits |= digits << 2;
  const uint64_t hex = mask64(p, [](V v) {
    return Narrow::either(vec::within<Narrow>(v, '0', 9), vec::within<Narrow>(Narrow::either(v, Narrow::set1(0x20)), 'a', 5));
  });
  if ((static_cast<uint64_t>(digits) | hexIn) & upto & ~hex) return false;
  *hexOut = static_cast<uint64_t>(digits >> 64);
  return true;
}

// A block of 64 bytes of a string's text at p judged from its masks (of
// quotes and control bytes, of backslashes, and of the bytes of the common
// escapes \n \t \" \\): the offset of its closing quote, kStringFails, or
// kStringGoesOn with carry set for the next block.
[[gnu::always_inline]] inline int blockEnd(const char* p, uint64_t stops, uint64_t bs, uint64_t common,
                                           StringCarry& carry) {
  const uint64_t special = stops | bs;
  if (!(special | carry.escaped | carry.hex)) return kStringGoesOn;
  if (!(carry.escaped | carry.hex)) {
    // Most strings end before any escape: the first byte found decides.
    const unsigned k = static_cast<unsigned>(__builtin_ctzll(special));
    if (p[k] == '"') return static_cast<int>(k);
    if (p[k] != '\\') return kStringFails;
  }
  // Escaped bytes: a run of backslashes escapes every other byte from its
  // start, so the runs that start at an odd place are told from those at
  // an even one by a subtraction that carries along each run.
  constexpr uint64_t kOdd = 0xAAAAAAAAAAAAAAAAull;
  const uint64_t starts = bs & ~carry.escaped;
  const uint64_t code = (((starts << 1) | kOdd) - starts) ^ kOdd;
  const uint64_t escaped = code ^ (bs | carry.escaped);
  // Quotes and control bytes not escaped; up to the first of them (the
  // whole block when there is none) every escape must be one known.
  const uint64_t open = stops & ~escaped;
  const uint64_t upto = open ^ (open - 1);
  uint64_t hexOut = 0;
  if (((escaped & upto & ~common) | carry.hex) && !rareEscapes(p, escaped & upto, upto, carry.hex, &hexOut))
    return kStringFails;
  if (open) {
    const unsigned k = static_cast<unsigned>(__builtin_ctzll(open));
    return p[k] == '"' ? static_cast<int>(k) : kStringFails;
  }
  carry.escaped = (code & bs) >> 63;
  carry.hex = hexOut;
  return kStringGoesOn;
}

// Room the decoder keeps ahead of what it writes: for a block of 64 bytes
// that may all be bytes each written as U+FFFD (three bytes), and a copy
// of 64 bytes after them.
constexpr size_t kDecodeRoom = 3 * 64 + 64 + 16;
constexpr int kDecodeFails = 0, kDecodeEnds = 1, kDecodeMore = 2;
// What an escape of one byte (the byte after the backslash) stands for; 0
// for \u and for any byte that is not an escape.
constexpr std::array<char, 256> kOneByteEscape = [] {
  std::array<char, 256> t{};
  t['"'] = '"';
  t['\\'] = '\\';
  t['/'] = '/';
  t['b'] = '\b';
  t['f'] = '\f';
  t['n'] = '\n';
  t['r'] = '\r';
  t['t'] = '\t';
  return t;
}();

// The special byte at p (a quote, an escape, a control byte or a byte at
// or above 0x80) written at o, both moved past it: kDecodeEnds past the
// closing quote, kDecodeFails, or kDecodeMore.
inline int decodeSpecial(const char*& p, char*& o, const char* end, bool& asc) {
  const auto c = static_cast<unsigned char>(*p);
  if (c == '"') {
    ++p;
    return kDecodeEnds;
  }
  if (c == '\\') {
    if (end - p < 2) return kDecodeFails;
    const char e = p[1];
    p += 2;
    switch (e) {
      case '"': *o++ = '"'; break;
      case '\\': *o++ = '\\'; break;
      case '/': *o++ = '/'; break;
      case 'b': *o++ = '\b'; break;
      case 'f': *o++ = '\f'; break;
      case 'n': *o++ = '\n'; break;
      case 'r': *o++ = '\r'; break;
      case 't': *o++ = '\t'; break;
      case 'u': {
        uint32_t u;
        if (end - p < 4 || !hex4(p, &u)) return kDecodeFails;
        p += 4;
        uint32_t cp = u;
        if (u >= 0xD800 && u <= 0xDBFF) {
          uint32_t lo;
          if (end - p >= 6 && p[0] == '\\' && p[1] == 'u' && hex4(p + 2, &lo) && lo >= 0xDC00 && lo <= 0xDFFF) {
            cp = 0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00);
            p += 6;
          } else {
            cp = 0xFFFD;
          }
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
          cp = 0xFFFD;
        }
        if (cp >= 0x80) asc = false;
        o += putUTF8(o, cp);
        break;
      }
      default:
        return kDecodeFails;
    }
    return kDecodeMore;
  }
  if (c < 0x20) return kDecodeFails;
  // A byte at or above 0x80: a valid sequence stays as it is, every byte
  // of an invalid one becomes U+FFFD.
  asc = false;
  uint32_t cp;
  const size_t n =
      utf8SeqLen(reinterpret_cast<const unsigned char*>(p), reinterpret_cast<const unsigned char*>(end), &cp);
  if (n) {
    std::memcpy(o, p, n);
    o += n;
    p += n;
  } else {
    std::memcpy(o, kReplacement, 3);
    o += 3;
    ++p;
  }
  return kDecodeMore;
}

// The special bytes (as isSpecial has them) of one vector, one bit each.
template <class W>
[[gnu::always_inline]] inline uint64_t special(typename W::V v) {
  // Signed: bytes at or above 0x80 are below 0x20 too.
  return W::bits(W::either(W::either(vec::eqByte<W>(v, '"'), vec::eqByte<W>(v, '\\')), W::less(v, W::set1(0x20))));
}

// Those of the 16 bytes at p.
[[gnu::always_inline]] inline uint64_t special16(const char* p) { return special<Narrow>(Narrow::load(p)); }

// Bytes below 0x20 (unsigned).
template <class W>
[[gnu::always_inline]] inline typename W::V control(typename W::V v) {
  return W::eq(W::minU(v, W::set1(0x1F)), v);
}

// The string loops, written once over the width of a vector (base/vec_ops.h):
// each gives exactly what the scalar rules give, the widths differing only
// in how many bytes one step looks at.

// One block of 64 bytes of a string's text at p: the offset of its
// closing quote, kStringFails, or kStringGoesOn with carry set for the
// next block. Every escape in the block is checked at once: the bytes
// escaped are those after an odd run of backslashes, and everything
// before the first quote that is not escaped must pass. The masks the
// checks need are all made from one read of the block.
template <class W>
[[gnu::always_inline]] inline int stringBlock(const char* p, StringCarry& carry) {
  uint64_t stops = 0, bs = 0, common = 0;  // quotes and control bytes; backslashes; \n \t \" \\ bytes
  for (int i = 0; i < 64 / W::kBytes; i++) {
    const typename W::V v = W::load(p + W::kBytes * i);
    const typename W::V q = vec::eqByte<W>(v, '"'), b = vec::eqByte<W>(v, '\\');
    stops |= W::bits(W::either(q, control<W>(v))) << (W::kBytes * i);
    bs |= W::bits(b) << (W::kBytes * i);
    common |= W::bits(W::either(W::either(q, b), W::either(vec::eqByte<W>(v, 'n'), vec::eqByte<W>(v, 't'))))
              << (W::kBytes * i);
  }
  return blockEnd(p, stops, bs, common, carry);
}

// The rest of a string whose opening quote is before p, checked as
// parseString reads it: the byte past its closing quote, nullptr when it
// is refused or never closed.
template <class W>
inline const char* skipRest(const char* p, const char* end) {
  StringCarry carry;
  for (; end - p >= 64; p += 64) {
    const int k = stringBlock<W>(p, carry);
    if (k == kStringGoesOn) continue;
    if (k < 0) return nullptr;
    return p + k + 1;
  }
  // The rest (fewer than 64 bytes) as one more block, copied out and
  // filled up with control bytes: each stops the string, where the text's
  // end does, so a quote found before them is the closing one and anything
  // else is refused, as it is at the end of the text.
  if (p == end) return nullptr;
  char last[64];
  std::memset(last, 0x01, sizeof last);
  std::memcpy(last, p, static_cast<size_t>(end - p));
  const int k = stringBlock<W>(last, carry);
  return k >= 0 ? p + k + 1 : nullptr;
}

// The first special byte in [p, end); end when there is none. Past the
// last whole vector, 16 bytes a step and then one.
template <class W>
inline const char* findSpecialIn(const char* p, const char* end) {
  for (; end - p >= W::kBytes; p += W::kBytes)
    if (const uint64_t m = special<W>(W::load(p))) return p + __builtin_ctzll(m);
  if constexpr (W::kBytes > Narrow::kBytes) return findSpecialIn<Narrow>(p, end);
  while (p < end && !isSpecial(static_cast<unsigned char>(*p))) ++p;
  return p;
}

// The 64 bytes at p copied to o; the mask of those that are special.
template <class W>
[[gnu::always_inline]] inline uint64_t copy64(const char* p, char* o) {
  uint64_t mask = 0;
  for (int i = 0; i < 64 / W::kBytes; i++) {
    const typename W::V v = W::load(p + W::kBytes * i);
    W::store(o + W::kBytes * i, v);
    mask |= special<W>(v) << (W::kBytes * i);
  }
  return mask;
}

// The rest of parseString from p, the first byte that is not kept as it
// is, on (the string's text begins at from): the bytes are written into
// sc, which is used up to its size as room to write whole blocks into (its
// size is not the string's), and only grown, step by step as the string
// needs: a buffer taken back from a kept string has its size, and making
// it as large as its room would fill all of that room first. The byte past
// the closing quote, nullptr when the string is refused.
template <class W>
inline const char* decodeRest(const char* from, const char* p, const char* end, std::string& sc,
                              std::string_view* out, bool* ascii, bool asc) {
  const size_t head = static_cast<size_t>(p - from);
  if (sc.size() < head + kDecodeRoom) sc.resize(head + kDecodeRoom);
  std::memcpy(sc.data(), from, head);
  char* o = sc.data() + head;
  // The closing quote read (past it), or the string refused.
  auto ended = [&](int r) -> const char* {
    if (r == kDecodeFails) return nullptr;
    *out = std::string_view(sc.data(), static_cast<size_t>(o - sc.data()));
    *ascii = asc;
    return p;
  };
  for (;;) {
    if (static_cast<size_t>(sc.data() + sc.size() - o) < kDecodeRoom) {
      const size_t at = static_cast<size_t>(o - sc.data());
      sc.resize(std::max(sc.size() * 2, at + kDecodeRoom));
      o = sc.data() + at;
    }
    if (end - p >= 64) {
      uint64_t mask = copy64<W>(p, o);
      if (!mask) {
        p += 64;
        o += 64;
        continue;
      }
      // Every special byte of the block from its mask. After each, the
      // rest of the block is copied again, to where the text now goes (an
      // escape is shorter than what it stands for): whole, so that the
      // plain runs between escapes cost no branch of their own.
      const char* const base = p;
      size_t k = static_cast<size_t>(__builtin_ctzll(mask));
      p += k;
      o += k;
      for (;;) {
        // The escapes of one byte, far the most common, without a call.
        if (*p == '\\' && end - p >= 2 && kOneByteEscape[static_cast<unsigned char>(p[1])]) {
          *o++ = kOneByteEscape[static_cast<unsigned char>(p[1])];
          p += 2;
        } else if (const int r = decodeSpecial(p, o, end, asc); r != kDecodeMore) {
          return ended(r);
        }
        const size_t done = static_cast<size_t>(p - base);
        if (done >= 64) break;
        mask &= ~uint64_t(0) << done;
        if (!mask || end - p < 64) break;
        copy64<W>(p, o);
        k = static_cast<size_t>(__builtin_ctzll(mask));
        p = base + k;
        o += k - done;
      }
      continue;
    }
    if (end - p >= 16) {
      // Near the text's end: 16 bytes at a time, up to a special byte.
      const Narrow::V v = Narrow::load(p);
      Narrow::store(o, v);
      if (const uint64_t m = special<Narrow>(v)) {
        const unsigned k = static_cast<unsigned>(__builtin_ctzll(m));
        p += k;
        o += k;
      } else {
        p += 16;
        o += 16;
        continue;
      }
    } else {
      while (p < end && !isSpecial(static_cast<unsigned char>(*p))) *o++ = *p++;
      if (p >= end) return nullptr;
    }
    if (const int r = decodeSpecial(p, o, end, asc); r != kDecodeMore) return ended(r);
  }
}

// The wide forms, each a call built for AVX2 (base/vec_ops.h), run only
// where vec::wide() holds.
LUMVANE_VEC_WIDE const char* skipRestWide(const char* p, const char* end) { return skipRest<vec::Wide>(p, end); }
LUMVANE_VEC_WIDE const char* findSpecialWide(const char* p, const char* end) {
  return findSpecialIn<vec::Wide>(p, end);
}
LUMVANE_VEC_WIDE const char* decodeRestWide(const char* from, const char* p, const char* end, std::string& sc,
                                            std::string_view* out, bool* ascii, bool asc) {
  return decodeRest<vec::Wide>(from, p, end, sc, out, ascii, asc);
}

}  // namespace

const char* findSpecial(const char* p, const char* end) { return findSpecialIn<Narrow>(p, end); }

// Reusable buffers of one thread's parser.
struct Buffers {
  std::string scratch;
  std::vector<value> values;
  std::vector<object::Member> members;
  bool busy = false;
};

class Parser {
 public:
  Parser(std::string_view text, Buffers& b)
      : p_(text.data()), end_(text.data() + text.size()), b_(b) {}
  friend class js::Scanner;

  bool run(value& out) {
    skipWS();
    if (!decodeValue(out, 0)) return false;
    skipWS();
    return p_ == end_;
  }

 private:
  void skipWS() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  // After a member or an element: 1 past a comma (and the white space
  // after it), 0 past the closing byte, -1 at anything else.
  int afterItem(char close) {
    skipWS();
    if (p_ >= end_) return -1;
    if (*p_ == ',') {
      ++p_;
      skipWS();
      return 1;
    }
    if (*p_ != close) return -1;
    ++p_;
    return 0;
  }

  bool literal(const char* word, size_t n) {
    if (static_cast<size_t>(end_ - p_) < n || std::memcmp(p_, word, n) != 0) return false;
    p_ += n;
    return true;
  }

  // One value, chosen by its first byte.
  bool decodeValue(value& out, int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
        return parseObject(out, depth + 1);
      case '[':
        return parseArray(out, depth + 1);
      case '"': {
        std::string_view s;
        bool ascii;
        if (!parseString(&s, &ascii)) return false;
        out = s.empty() ? value(std::string_view()) : Access::make(Kind::String, newStr(s, ascii));
        return true;
      }
      case 't':
        out = true;
        return literal("true", 4);
      case 'f':
        out = false;
        return literal("false", 5);
      case 'n':
        out = jsNull;
        return literal("null", 4);
      default: {
        double d;
        if (!parseNumber(&d)) return false;
        out = d;
        return true;
      }
    }
  }

  // The value at p_ checked by the rules decodeValue reads it by, and
  // passed over without being built.
  bool skipValue(int depth) {
    if (p_ >= end_) return false;
    switch (*p_) {
      case '{':
        return skipContainer(depth + 1, true);
      case '[':
        return skipContainer(depth + 1, false);
      case '"':
        return skipString();
      case 't':
        return literal("true", 4);
      case 'f':
        return literal("false", 5);
      case 'n':
        return literal("null", 4);
      default: {
        double d;
        return parseNumber(&d);
      }
    }
  }

  // An object or an array at p_, checked and passed over.
  bool skipContainer(int depth, bool object) {
    if (depth > kMaxDepth) return false;
    const char close = object ? '}' : ']';
    ++p_;
    skipWS();
    if (p_ < end_ && *p_ == close) {
      ++p_;
      return true;
    }
    for (;;) {
      if (object) {
        if (p_ >= end_ || *p_ != '"' || !skipString()) return false;
        skipWS();
        if (p_ >= end_ || *p_ != ':') return false;
        ++p_;
        skipWS();
      }
      if (!skipValue(depth)) return false;
      const int next = afterItem(close);
      if (next < 0) return false;
      if (!next) return true;
    }
  }

  // The string at p_ (at its quote), checked as parseString reads it: an
  // unknown escape, a short \u escape or a raw control byte fails; bytes
  // that are not UTF-8 pass (they read as U+FFFD), so they are not stopped
  // at. A surrogate pair is two escapes that each pass alone.
  bool skipString() {
    const char* p = p_ + 1;
    // A short string (a key, a name) ends in its first 16 bytes, before
    // any other special byte: found without a whole block.
    if (end_ - p >= 16) {
      const Narrow::V v = Narrow::load(p);
      const uint64_t m = Narrow::bits(Narrow::either(
          Narrow::either(vec::eqByte<Narrow>(v, '"'), vec::eqByte<Narrow>(v, '\\')), vec::within<Narrow>(v, 0, 0x1F)));
      if (m && p[__builtin_ctzll(m)] == '"') {
        p_ = p + __builtin_ctzll(m) + 1;
        return true;
      }
    }
    const char* e = vec::wide() ? skipRestWide(p, end_) : skipRest<Narrow>(p, end_);
    if (!e) return false;
    p_ = e;
    return true;
  }

  // The string at p_ (at its opening quote): a view either into the text
  // (no escapes, valid UTF-8) or into the scratch buffer, valid until the
  // next string is read.
  bool parseString(std::string_view* out, bool* ascii) {
    const char* const from = p_ + 1;
    const char* p = from;
    bool asc = true;
    // Most strings need no decoding: they are only looked through, a short
    // one (a key, a name) in its first 16 bytes.
    for (;;) {
      if (end_ - p >= 16) {
        if (const uint64_t m = special16(p))
          p += __builtin_ctzll(m);
        else
          p = vec::wide() ? findSpecialWide(p + 16, end_) : findSpecialIn<Narrow>(p + 16, end_);
      } else {
        p = findSpecialIn<Narrow>(p, end_);
      }
      if (p >= end_) return false;
      const auto c = static_cast<unsigned char>(*p);
      if (c == '"') {
        *out = std::string_view(from, static_cast<size_t>(p - from));
        *ascii = asc;
        p_ = p + 1;
        return true;
      }
      if (c == '\\') break;
      if (c < 0x20) return false;
      asc = false;
      uint32_t cp;
      const size_t n = utf8SeqLen(reinterpret_cast<const unsigned char*>(p),
                                  reinterpret_cast<const unsigned char*>(end_), &cp);
      if (!n) break;
      p += n;
    }
    const char* e = vec::wide() ? decodeRestWide(from, p, end_, b_.scratch, out, ascii, asc)
                                : decodeRest<Narrow>(from, p, end_, b_.scratch, out, ascii, asc);
    if (!e) return false;
    p_ = e;
    return true;
  }

  bool parseNumber(double* out) {
    const char* start = p_;
    const char* p = p_;
    bool neg = false;
    if (p < end_ && *p == '-') {
      neg = true;
      ++p;
    }
    const char* digits = p;
    if (p >= end_) return false;
    if (*p == '0') {
      ++p;
    } else if (isDigit(*p)) {
      while (p < end_ && isDigit(*p)) ++p;
    } else {
      return false;
    }
    const char* intEnd = p;
    bool integer = true;
    if (p < end_ && *p == '.') {
      ++p;
      if (p >= end_ || !isDigit(*p)) return false;
      while (p < end_ && isDigit(*p)) ++p;
      integer = false;
    }
    const char* expStart = p;
    if (p < end_ && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end_ && (*p == '+' || *p == '-')) ++p;
      if (p >= end_ || !isDigit(*p)) return false;
      while (p < end_ && isDigit(*p)) ++p;
      integer = false;
    }
    p_ = p;
    if (integer && intEnd - digits <= 15) {
      uint64_t v = 0;
      for (const char* q = digits; q < intEnd; q++) v = v * 10 + static_cast<uint64_t>(*q - '0');
      double d = static_cast<double>(v);
      *out = neg ? -d : d;
      return true;
    }
    auto r = std::from_chars(start, p, *out);
    if (r.ec == std::errc() && r.ptr == p) return true;
    if (!isRangeErr(r.ec)) return false;
    // Out of range: beyond the largest double (±Infinity) or below the
    // smallest (±0). The decimal magnitude tells which.
    long mag = 0;
    const char* q = digits;
    while (q < intEnd && *q == '0') q++;
    if (q < intEnd) {
      mag = intEnd - q;
    } else if (intEnd < expStart && *intEnd == '.') {
      const char* f = intEnd + 1;
      while (f < expStart && *f == '0') f++;
      mag = -(f - (intEnd + 1));
    }
    long ex = 0;
    if (expStart < p) {
      const char* e = expStart + 1;
      bool eneg = *e == '-';
      if (*e == '+' || *e == '-') e++;
      for (; e < p; e++) {
        ex = ex * 10 + (*e - '0');
        if (ex > 100000000) ex = 100000000;
      }
      if (eneg) ex = -ex;
    }
    double big = mag + ex > 0 ? std::numeric_limits<double>::infinity() : 0.0;
    *out = neg ? -big : big;
    return true;
  }

  bool parseArray(value& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    skipWS();
    auto* rep = new ArrRep;
    value result = Access::make(Kind::Array, rep);
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      out = std::move(result);
      return true;
    }
    std::vector<value>& st = b_.values;
    size_t base = st.size();
    for (;;) {
      value v;
      if (!decodeValue(v, depth)) return false;
      st.push_back(std::move(v));
      const int next = afterItem(']');
      if (next < 0) return false;
      if (next) continue;
      break;
    }
    rep->a.assign(std::make_move_iterator(st.begin() + static_cast<ptrdiff_t>(base)),
                  std::make_move_iterator(st.end()));
    st.resize(base);
    out = std::move(result);
    return true;
  }

  bool parseObject(value& out, int depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    skipWS();
    auto* rep = new ObjRep;
    value result = Access::make(Kind::Object, rep);
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      out = std::move(result);
      return true;
    }
    std::vector<object::Member>& st = b_.members;
    size_t base = st.size();
    bool hashed = false;  // members go straight into the object
    bool indexKeys = false;
    for (;;) {
      if (p_ >= end_ || *p_ != '"') return false;
      std::string_view k;
      bool ascii;
      if (!parseString(&k, &ascii)) return false;
      std::string key(k);
      skipWS();
      if (p_ >= end_ || *p_ != ':') return false;
      ++p_;
      skipWS();
      value v;
      if (!decodeValue(v, depth)) return false;
      if (hashed) {
        rep->o.set(key, std::move(v));
      } else {
        bool dup = false;
        for (size_t i = base; i < st.size(); i++) {
          if (st[i].key.size() == key.size() && st[i].key == key) {
            st[i].val = std::move(v);
            dup = true;
            break;
          }
        }
        if (!dup) {
          if (!key.empty() && isDigit(key[0]) && arrayIndex(key)) indexKeys = true;
          st.push_back(object::Member{std::move(key), std::move(v)});
          if (st.size() - base > kStackedMembers) {
            moveMembers(rep->o, base, indexKeys);
            Access::rebuildIndex(rep->o);
            hashed = true;
          }
        }
      }
      const int next = afterItem('}');
      if (next < 0) return false;
      if (next) continue;
      break;
    }
    if (!hashed) moveMembers(rep->o, base, indexKeys);
    out = std::move(result);
    return true;
  }

  void moveMembers(object& o, size_t base, bool indexKeys) {
    std::vector<object::Member>& st = b_.members;
    auto& m = Access::members(o);
    m.reserve(st.size() - base);
    m.assign(std::make_move_iterator(st.begin() + static_cast<ptrdiff_t>(base)),
             std::make_move_iterator(st.end()));
    st.resize(base);
    Access::setIndexKeys(o, indexKeys);
  }

  const char* p_;
  const char* end_;
  Buffers& b_;
};

}  // namespace detail

std::optional<value> parseJSON(std::string_view text) {
  detail::Buffers& tls = threadScratch<detail::Buffers>();
  detail::Buffers local;
  detail::Buffers& b = tls.busy ? local : tls;
  b.busy = true;
  value out;
  bool ok = detail::Parser(text, b).run(out);
  // A failed parse leaves partial members behind; large buffers are not kept.
  b.values.clear();
  b.members.clear();
  if (b.scratch.capacity() > (1u << 20)) std::string().swap(b.scratch);
  if (b.values.capacity() > 4096) std::vector<value>().swap(b.values);
  if (b.members.capacity() > 4096) std::vector<object::Member>().swap(b.members);
  b.busy = false;
  if (!ok) return std::nullopt;
  return out;
}

Scanner::Scanner(std::string_view text)
    : buf_(std::make_unique<detail::Buffers>()), p_(std::make_unique<detail::Parser>(text, *buf_)), text_(text) {}

Scanner::~Scanner() = default;

void Scanner::reset(std::string_view text) {
  p_->p_ = text.data();
  p_->end_ = text.data() + text.size();
  text_ = text;
  depth_ = 0;
  fresh_ = false;
  last_ = {};
  ok_ = true;
}

size_t Scanner::pos() const { return static_cast<size_t>(p_->p_ - text_.data()); }

char Scanner::peek() {
  p_->skipWS();
  return ok_ && p_->p_ < p_->end_ ? *p_->p_ : '\0';
}

bool Scanner::atEnd() {
  p_->skipWS();
  return ok_ && depth_ == 0 && p_->p_ == p_->end_;
}

bool Scanner::enterObject() {
  if (peek() != '{' || depth_ + 1 > static_cast<size_t>(kMaxDepth)) return fail();
  ++p_->p_;
  depth_++;
  fresh_ = true;
  return true;
}

bool Scanner::enterArray() {
  if (peek() != '[' || depth_ + 1 > static_cast<size_t>(kMaxDepth)) return fail();
  ++p_->p_;
  depth_++;
  fresh_ = true;
  return true;
}

int Scanner::advance(char close) {
  if (!ok_ || depth_ == 0) return fail();
  detail::Parser& p = *p_;
  p.skipWS();
  if (p.p_ >= p.end_) return fail();
  if (*p.p_ == close) {
    ++p.p_;
    depth_--;
    fresh_ = false;
    return 0;
  }
  if (!fresh_) {
    if (*p.p_ != ',') return fail();
    ++p.p_;
    p.skipWS();
  }
  fresh_ = false;
  return 1;
}

bool Scanner::member(std::string_view& key) {
  detail::Parser& p = *p_;
  // Text written without white space, as transcripts are: the comma (none
  // before the first member), then a key of plain ASCII that ends in its
  // first 16 bytes and the colon right after it, read in one step.
  if (ok_ && depth_ != 0 && p.p_ < p.end_ && (fresh_ ? *p.p_ == '"' : *p.p_ == ',')) {
    const char* k = p.p_ + (fresh_ ? 1 : 2);
    if (p.end_ - k >= 16 && k[-1] == '"') {
      const uint64_t m = detail::special16(k);
      const unsigned n = m ? static_cast<unsigned>(__builtin_ctzll(m)) : 16;
      if (n < 16 && k[n] == '"' && k + n + 1 < p.end_ && k[n + 1] == ':') {
        key = std::string_view(k, n);
        fresh_ = false;
        p.p_ = k + n + 2;
        p.skipWS();
        return true;
      }
    }
  }
  return memberApart(key);
}

// The general way, out of line: member's common case then saves no
// registers.
bool Scanner::memberApart(std::string_view& key) {
  detail::Parser& p = *p_;
  if (advance('}') != 1) return false;
  bool ascii;
  if (p.p_ >= p.end_ || *p.p_ != '"' || !p.parseString(&key, &ascii)) return fail();
  p.skipWS();
  if (p.p_ >= p.end_ || *p.p_ != ':') return fail();
  ++p.p_;
  p.skipWS();
  return true;
}

bool Scanner::element() { return advance(']') == 1; }

bool Scanner::skip() {
  if (!ok_) return false;
  p_->skipWS();
  // The values inside count from the depth already open.
  if (!p_->skipValue(static_cast<int>(depth_))) return fail();
  return true;
}

bool Scanner::string(std::string_view& out) {
  bool ascii;
  if (peek() != '"' || !p_->parseString(&out, &ascii)) return fail();
  last_ = out;
  return true;
}

bool Scanner::stringOrSkip(std::string_view& out) {
  out = {};
  if (!ok_) return false;
  detail::Parser& p = *p_;
  // A short string right here (a type, an id, a name) that ends in its
  // first 16 bytes, before any other special byte: read in one step.
  if (p.end_ - p.p_ > 16 && *p.p_ == '"') {
    const char* s = p.p_ + 1;
    if (const uint64_t m = detail::special16(s)) {
      const unsigned n = static_cast<unsigned>(__builtin_ctzll(m));
      if (s[n] == '"') {
        out = std::string_view(s, n);
        last_ = out;
        p.p_ = s + n + 1;
        return true;
      }
    }
  }
  return stringOrSkipApart(out);
}

// The general way, out of line as memberApart is.
bool Scanner::stringOrSkipApart(std::string_view& out) {
  detail::Parser& p = *p_;
  p.skipWS();
  if (p.p_ < p.end_ && *p.p_ == '"') {
    bool ascii;
    if (!p.parseString(&out, &ascii)) return fail();
    last_ = out;
    return true;
  }
  if (!p.skipValue(static_cast<int>(depth_))) return fail();
  return true;
}

bool Scanner::takeString(std::string& out) {
  std::string& scratch = buf_->scratch;
  if (!ok_ || last_.empty() || last_.data() != scratch.data()) return false;
  // The scratch buffer is longer than the string it holds.
  scratch.resize(last_.size());
  out.swap(scratch);
  last_ = {};
  return true;
}

bool Scanner::value(js::value& out) {
  if (!ok_) return false;
  p_->skipWS();
  bool good = p_->decodeValue(out, static_cast<int>(depth_));
  buf_->values.clear();
  buf_->members.clear();
  if (!good) return fail();
  return true;
}

bool Scanner::number(double& out) {
  char c = peek();
  if (!(c == '-' || (c >= '0' && c <= '9')) || !p_->parseNumber(&out)) return fail();
  return true;
}

bool Scanner::boolean(bool& out) {
  char c = peek();
  if (c == 't' && p_->literal("true", 4)) {
    out = true;
    return true;
  }
  if (c == 'f' && p_->literal("false", 5)) {
    out = false;
    return true;
  }
  return fail();
}

}  // namespace lumvane::chat::js
