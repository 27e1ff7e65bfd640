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

#include "base/cpu.h"
#include "base/thread_scratch.h"
#include "base/utf8.h"
#include "chat/js/internal.h"
#include "chat/js/scan.h"

// The string loops are built a second time for AVX2, used where the CPU has
// it (x86 only; built by GCC's target pragma, or clang's attribute pragma).
#if defined(__SSE2__) && (defined(__x86_64__) || defined(__i386__)) && defined(__GNUC__)
#define LUMVANE_WIDE_STRINGS 1
#include <immintrin.h>
#else
#define LUMVANE_WIDE_STRINGS 0
#endif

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

// The length of the escape at p (at its backslash) as skipString takes
// it, 0 when parseString refuses it.
inline size_t escapeLen(const char* p, const char* end) {
  if (end - p < 2) return 0;
  switch (p[1]) {
    case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
      return 2;
    case 'u': {
      uint32_t u;
      if (end - p < 6 || !hex4(p + 2, &u)) return 0;
      return 6;
    }
    default:
      return 0;
  }
}

// The rest of a string from p on, byte by byte, checked as parseString
// reads it: the byte past its closing quote, nullptr when it is refused or
// never closed.
inline const char* skipTail(const char* p, const char* end) {
  while (p < end) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == '"') return p + 1;
    if (c == '\\') {
      const size_t n = escapeLen(p, end);
      if (!n) return nullptr;
      p += n;
      continue;
    }
    if (c < 0x20) return nullptr;
    ++p;
  }
  return nullptr;
}

#if defined(__SSE2__)
inline __m128i eq16(__m128i v, char c) { return _mm_cmpeq_epi8(v, _mm_set1_epi8(c)); }
// Bytes c with lo <= c <= lo + n (unsigned).
inline __m128i within16(__m128i v, char lo, char n) {
  const __m128i d = _mm_sub_epi8(v, _mm_set1_epi8(lo));
  return _mm_cmpeq_epi8(_mm_min_epu8(d, _mm_set1_epi8(n)), d);
}

// The 64 bits of the 64 bytes at p for which f's 16-byte test is set.
template <class F>
uint64_t mask64(const char* p, F f) {
  uint64_t m = 0;
  for (int i = 0; i < 4; i++) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * i));
    m |= uint64_t(static_cast<unsigned>(_mm_movemask_epi8(f(v)))) << (16 * i);
  }
  return m;
}

// The escapes of a block other than \n \t \" \\ (at escaped, all before
// the block's end at upto): each one known, and the four bytes after each
// \u hex digits, with those of a \u begun before (hexIn) and the ones
// past the block left in hexOut. Rare enough to be read 16 bytes a step
// at either width.
bool rareEscapes(const char* p, uint64_t escaped, uint64_t upto, uint64_t hexIn, uint64_t* hexOut) {
  const uint64_t known = mask64(p, [](__m128i v) {
    const __m128i a = _mm_or_si128(_mm_or_si128(eq16(v, '"'), eq16(v, '\\')), _mm_or_si128(eq16(v, '/'), eq16(v, 'b')));
    const __m128i b = _mm_or_si128(_mm_or_si128(eq16(v, 'f'), eq16(v, 'n')), _mm_or_si128(eq16(v, 'r'), eq16(v, 't')));
    return _mm_or_si128(_mm_or_si128(a, b), eq16(v, 'u'));
  });
  if (escaped & ~known) return false;
  const uint64_t u = escaped & mask64(p, [](__m128i v) { return eq16(v, 'u'); });
  unsigned __int128 digits = u;
  digits = (digits << 1) | (digits << 2);
  digits |= digits << 2;
  const uint64_t hex = mask64(p, [](__m128i v) {
    return _mm_or_si128(within16(v, '0', 9), within16(_mm_or_si128(v, _mm_set1_epi8(0x20)), 'a', 5));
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
#endif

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

#if defined(__SSE2__)
namespace sse2 {
#define LUMVANE_VEC_BYTES 16
#include "chat/js/parse_loops.inc"
#undef LUMVANE_VEC_BYTES
}  // namespace sse2
#endif

#if LUMVANE_WIDE_STRINGS
#if defined(__clang__)
#pragma clang attribute push(__attribute__((target("avx2"))), apply_to = function)
#else
#pragma GCC push_options
#pragma GCC target("avx2")
#endif
namespace avx2 {
#define LUMVANE_VEC_BYTES 32
#include "chat/js/parse_loops.inc"
#undef LUMVANE_VEC_BYTES
}  // namespace avx2
#if defined(__clang__)
#pragma clang attribute pop
#else
#pragma GCC pop_options
#endif

// Each a call, not inlined: code built for AVX2 runs only where the CPU
// was found to have it.
const char* skipRestWide(const char* p, const char* end) __attribute__((target("avx2"), noinline));
const char* skipRestWide(const char* p, const char* end) { return avx2::skipRest(p, end); }
const char* findSpecialWide(const char* p, const char* end) __attribute__((target("avx2"), noinline));
const char* findSpecialWide(const char* p, const char* end) { return avx2::findSpecial(p, end); }
const char* decodeRestWide(const char* from, const char* p, const char* end, std::string& sc, std::string_view* out,
                           bool* ascii, bool asc) __attribute__((target("avx2"), noinline));
const char* decodeRestWide(const char* from, const char* p, const char* end, std::string& sc, std::string_view* out,
                           bool* ascii, bool asc) {
  return avx2::decodeRest(from, p, end, sc, out, ascii, asc);
}

bool wide = cpuHasAvx2();
#else
constexpr bool wide = false;
#if defined(__SSE2__)
inline const char* skipRestWide(const char* p, const char* end) { return sse2::skipRest(p, end); }
inline const char* findSpecialWide(const char* p, const char* end) { return sse2::findSpecial(p, end); }
inline const char* decodeRestWide(const char* from, const char* p, const char* end, std::string& sc,
                                  std::string_view* out, bool* ascii, bool asc) {
  return sse2::decodeRest(from, p, end, sc, out, ascii, asc);
}
#endif
#endif

#if !defined(__SSE2__)
// The decoder byte by byte, as the vector loops decode.
inline const char* decodeRest(const char* from, const char* p, const char* end, std::string& sc, std::string_view* out,
                              bool* ascii, bool asc) {
  const size_t head = static_cast<size_t>(p - from);
  if (sc.size() < head + kDecodeRoom) sc.resize(head + kDecodeRoom);
  std::memcpy(sc.data(), from, head);
  char* o = sc.data() + head;
  for (;;) {
    if (static_cast<size_t>(sc.data() + sc.size() - o) < kDecodeRoom) {
      const size_t at = static_cast<size_t>(o - sc.data());
      sc.resize(std::max(sc.size() * 2, at + kDecodeRoom));
      o = sc.data() + at;
    }
    while (p < end && !isSpecial(static_cast<unsigned char>(*p)) && sc.data() + sc.size() - o > 4) *o++ = *p++;
    if (p >= end) return nullptr;
    if (!isSpecial(static_cast<unsigned char>(*p))) continue;
    const int r = decodeSpecial(p, o, end, asc);
    if (r == kDecodeFails) return nullptr;
    if (r == kDecodeEnds) {
      *out = std::string_view(sc.data(), static_cast<size_t>(o - sc.data()));
      *ascii = asc;
      return p;
    }
  }
}
#endif

}  // namespace

bool wideStrings() { return wide; }

bool setWideStrings(bool on) {
#if LUMVANE_WIDE_STRINGS
  if (on && !cpuHasAvx2()) return false;
  wide = on;
  return true;
#else
  return !on;
#endif
}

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
#if defined(__SSE2__)
    // A short string (a key, a name) ends in its first 16 bytes, before
    // any other special byte: found without a whole block.
    if (end_ - p >= 16) {
      const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
      const unsigned m = static_cast<unsigned>(
          _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(eq16(v, '"'), eq16(v, '\\')), within16(v, 0, 0x1F))));
      if (m && p[__builtin_ctz(m)] == '"') {
        p_ = p + __builtin_ctz(m) + 1;
        return true;
      }
    }
    const char* e = wide ? skipRestWide(p, end_) : sse2::skipRest(p, end_);
#else
    const char* e = skipTail(p, end_);
#endif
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
#if defined(__SSE2__)
      if (end_ - p >= 16) {
        if (const unsigned m = specialMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p))))
          p += __builtin_ctz(m);
        else
          p = wide ? findSpecialWide(p + 16, end_) : sse2::findSpecial(p + 16, end_);
      } else {
        p = findSpecial(p, end_);
      }
#else
      p = findSpecial(p, end_);
#endif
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
#if defined(__SSE2__)
    const char* e = wide ? decodeRestWide(from, p, end_, b_.scratch, out, ascii, asc)
                         : sse2::decodeRest(from, p, end_, b_.scratch, out, ascii, asc);
#else
    const char* e = decodeRest(from, p, end_, b_.scratch, out, ascii, asc);
#endif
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
#if defined(__SSE2__)
  // Text written without white space, as transcripts are: the comma (none
  // before the first member), then a key of plain ASCII that ends in its
  // first 16 bytes and the colon right after it, read in one step.
  if (ok_ && depth_ != 0 && p.p_ < p.end_ && (fresh_ ? *p.p_ == '"' : *p.p_ == ',')) {
    const char* k = p.p_ + (fresh_ ? 1 : 2);
    if (p.end_ - k >= 16 && k[-1] == '"') {
      const unsigned m = detail::specialMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(k)));
      const unsigned n = m ? static_cast<unsigned>(__builtin_ctz(m)) : 16;
      if (n < 16 && k[n] == '"' && k + n + 1 < p.end_ && k[n + 1] == ':') {
        key = std::string_view(k, n);
        fresh_ = false;
        p.p_ = k + n + 2;
        p.skipWS();
        return true;
      }
    }
  }
#endif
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
#if defined(__SSE2__)
  // A short string right here (a type, an id, a name) that ends in its
  // first 16 bytes, before any other special byte: read in one step.
  if (p.end_ - p.p_ > 16 && *p.p_ == '"') {
    const char* s = p.p_ + 1;
    if (const unsigned m = detail::specialMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s)))) {
      const unsigned n = static_cast<unsigned>(__builtin_ctz(m));
      if (s[n] == '"') {
        out = std::string_view(s, n);
        last_ = out;
        p.p_ = s + n + 1;
        return true;
      }
    }
  }
#endif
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
