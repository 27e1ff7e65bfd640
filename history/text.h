// Text rules of the history: Unicode lower case and tokens for searching,
// and cuts that never split a UTF-8 character (bytes in the files, code
// points in what people read).
#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/cpu.h"
#include "base/thread_scratch.h"
#include "base/utf8.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#define LUMVANE_TOKENS_AVX2 1
#include <immintrin.h>
#else
#define LUMVANE_TOKENS_AVX2 0
#endif

namespace lumvane::history {

// The text with every character in its simple lower-case form; bytes that
// are not UTF-8 become U+FFFD.
std::string lowerText(std::string_view s);

// Calls fn with each token of s: s lowered and cut at every character that
// is neither a letter nor a number (in the Unicode sense) nor "_"; tokens
// of one character are left out. The view passed to fn lives until fn
// returns, and the 16 bytes from its start may all be read, also past its
// end. fn must not itself call forEachToken.
template <class Fn>
void forEachToken(std::string_view s, Fn&& fn);

// The tokens of s, in order, repeats kept.
std::vector<std::string> tokens(std::string_view s);

// The first n bytes of s, shortened to the start of the character that
// would be cut.
using lumvane::cutBytes;

// Number of code points (an invalid byte counts as one).
size_t codePoints(std::string_view s);
// s when it has at most most code points; else its first most-1 and "…".
std::string cutShown(std::string_view s, size_t most);

// Calls fn(token, whole) with each token of a JSON string's body (the bytes
// between its quotes) as it stands in a file, without decoding it first: the
// same tokens as forEachToken gives for the decoded text. Only the first
// keep bytes of a token are passed; whole is false for a longer one. False
// (and fn may have been called) when the body is not plain: an unescaped
// quote, a raw control byte or a bad escape; the caller then decodes.
// The 16 bytes from the start of each whole token passed may all be read,
// also past its end, so that a table can take its first words in one load.
template <class Fn>
bool forEachEncodedToken(std::string_view body, size_t keep, Fn&& fn);

namespace detail {
// Appends the lowered form of the code point at s[i] to out when it is a
// token character, and returns the number of bytes it took; sets *isWord.
size_t lowerTokenChar(std::string_view s, size_t i, std::string& out, bool* isWord);
// For each ASCII byte: its lowered form when it is a token character, else 0.
constexpr std::array<unsigned char, 128> asciiWordTable() {
  std::array<unsigned char, 128> t{};
  for (int c = '0'; c <= '9'; c++) t[c] = static_cast<unsigned char>(c);
  for (int c = 'a'; c <= 'z'; c++) t[c] = static_cast<unsigned char>(c);
  for (int c = 'A'; c <= 'Z'; c++) t[c] = static_cast<unsigned char>(c - 'A' + 'a');
  t['_'] = '_';
  return t;
}
inline constexpr std::array<unsigned char, 128> kAsciiWord = asciiWordTable();
// The letters after a backslash that make a JSON escape of two bytes.
constexpr std::array<bool, 256> shortEscapeTable() {
  std::array<bool, 256> t{};
  for (unsigned char c : std::string_view("\"\\/bfnrt")) t[c] = true;
  return t;
}
inline constexpr std::array<bool, 256> kShortEscape = shortEscapeTable();

#if defined(__SSE2__)
// The 16 bytes c written lowered to out (ASCII letters; every other byte as
// it is): returns the mask of the ASCII word characters among them.
inline unsigned lowerWordBlock(__m128i c, char* out) {
  const __m128i a1 = _mm_set1_epi8('a' - 1), z1 = _mm_set1_epi8('z' + 1);
  const __m128i d1 = _mm_set1_epi8('0' - 1), d2 = _mm_set1_epi8('9' + 1);
  const __m128i under = _mm_set1_epi8('_'), bit = _mm_set1_epi8(0x20);
  // Signed compares: bytes at or above 0x80 are negative, so in no range.
  const __m128i lower = _mm_or_si128(c, bit);
  const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(lower, a1), _mm_cmplt_epi8(lower, z1));
  const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, d1), _mm_cmplt_epi8(c, d2));
  const __m128i word = _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(c, under));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(out), _mm_or_si128(c, _mm_and_si128(letter, bit)));
  return static_cast<uint16_t>(_mm_movemask_epi8(word));
}
#endif

// The 64 bytes at p written lowered to out, as lowerWordBlock writes them:
// returns the mask of the ASCII word characters among them, and sets wide
// to the mask of the bytes at or above 0x80.
inline uint64_t classify64(const char* p, char* out, uint64_t& wide) {
  uint64_t word = 0;
  wide = 0;
#if defined(__SSE2__)
  for (int k = 0; k < 4; k++) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
    word |= uint64_t{lowerWordBlock(c, out + 16 * k)} << (16 * k);
    wide |= uint64_t{static_cast<uint16_t>(_mm_movemask_epi8(c))} << (16 * k);
  }
#else
  for (int k = 0; k < 64; k++) {
    const unsigned char c = static_cast<unsigned char>(p[k]);
    const unsigned char l = c < 0x80 ? kAsciiWord[c] : 0;
    out[k] = l ? static_cast<char>(l) : static_cast<char>(c);
    word |= uint64_t{l != 0} << k;
    wide |= uint64_t{c >= 0x80} << k;
  }
#endif
  return word;
}

#if LUMVANE_TOKENS_AVX2
// Whether callers that have an AVX2 form of the tokeniser (kAvx2 below) run
// it: the CPU's answer, asked once at start (false before, which is the
// SSE2 form); tests set it to run each form.
inline bool tokensAvx2 = cpuHasAvx2();

// classify64 in two steps of 32 bytes. Not always_inline, so that the
// tokeniser's template, compiled for any CPU, may name it: a caller
// compiled for AVX2 with flatten inlines it.
__attribute__((target("avx2"))) inline uint64_t classify64Avx2(const char* p, char* out, uint64_t& wide) {
  const __m256i a1 = _mm256_set1_epi8('a' - 1), z1 = _mm256_set1_epi8('z' + 1);
  const __m256i d1 = _mm256_set1_epi8('0' - 1), d2 = _mm256_set1_epi8('9' + 1);
  const __m256i under = _mm256_set1_epi8('_'), bit = _mm256_set1_epi8(0x20);
  uint64_t word = 0;
  wide = 0;
  for (int k = 0; k < 2; k++) {
    const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 32 * k));
    const __m256i lower = _mm256_or_si256(c, bit);
    const __m256i letter = _mm256_and_si256(_mm256_cmpgt_epi8(lower, a1), _mm256_cmpgt_epi8(z1, lower));
    const __m256i digit = _mm256_and_si256(_mm256_cmpgt_epi8(c, d1), _mm256_cmpgt_epi8(d2, c));
    const __m256i w = _mm256_or_si256(_mm256_or_si256(letter, digit), _mm256_cmpeq_epi8(c, under));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * k), _mm256_or_si256(c, _mm256_and_si256(letter, bit)));
    word |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(w))} << (32 * k);
    wide |= uint64_t{static_cast<uint32_t>(_mm256_movemask_epi8(c))} << (32 * k);
  }
  return word;
}
#endif

// No handler of whole runs: forEachTokenInline calls fn with each token.
struct EachToken {};

// forEachToken, always inlined: a caller whose fn keeps its state in its
// own locals has them kept in registers through the loop. kAvx2: the
// blocks are classified with AVX2, which only a caller compiled for it
// (target("avx2") and flatten) may ask for. run, when given, is called as
// run(base, starts, ends) in place of fn for the tokens found 64 bytes at
// a time: bit k of starts and of ends marks a token's first and last byte
// at base + k, the tokens in order, each with 16 bytes readable from its
// start. fn still hears the tokens found otherwise, in their place in the
// order.
template <bool kAvx2 = false, class Fn, class Run = EachToken>
__attribute__((always_inline)) inline void forEachTokenInline(std::string_view s, Fn&& fn, Run&& run = {}) {
  // s lowered, with room for a block of 64 bytes from any place in it.
  struct Lowered;
  std::string& low = threadScratch<std::string, Lowered>();
  const size_t n = s.size();
  if (low.size() < n + 64) low.resize(n + 64);
  char* const L = low.data();
  const char* const p = s.data();
  // A token that holds a wider character, lowered as it is read.
  std::string tok;
  size_t i = 0;
  while (i < n) {
    // 64 bytes at a time, the last of them padded with spaces: each run of
    // word characters in them is a token, found from the mask at once.
    uint64_t wide;
    uint64_t word;
    auto classify = [&](const char* from) __attribute__((always_inline)) {
#if LUMVANE_TOKENS_AVX2
      if constexpr (kAvx2) return detail::classify64Avx2(from, L + i, wide);
#endif
      return detail::classify64(from, L + i, wide);
    };
    if (n - i >= 64) {
      word = classify(p + i);
    } else {
      char pad[64];
      std::memset(pad, ' ', sizeof pad);
      std::memcpy(pad, p + i, n - i);
      word = classify(pad);
    }
    // The runs wholly read: those before the first wider byte, and before
    // the run that reaches it or the block's end, which may go on past it.
    size_t take = wide ? static_cast<size_t>(__builtin_ctzll(wide)) : 64;
    const uint64_t before = take == 64 ? ~uint64_t{0} : (uint64_t{1} << take) - 1;
    word &= before;
    if (take != 0 && (word >> (take - 1) & 1)) {
      const uint64_t gaps = ~word & before;
      take = gaps ? 64 - static_cast<size_t>(__builtin_clzll(gaps)) : 0;
      word &= (uint64_t{1} << take) - 1;
    }
    // A wider character comes next, or a token as long as the block.
    const bool slow = wide != 0 || take == 0;
    uint64_t starts = word & ~(word << 1), ends = word & ~(word >> 1);
    const uint64_t single = starts & ends;  // one character: no token
    starts ^= single;
    ends ^= single;
    if constexpr (!std::is_same_v<std::decay_t<Run>, EachToken>) {
      if (starts) run(static_cast<const char*>(L + i), starts, ends);
    } else {
      while (starts) {
        const size_t a = static_cast<size_t>(__builtin_ctzll(starts)), z = static_cast<size_t>(__builtin_ctzll(ends));
        fn(std::string_view(L + i + a, z - a + 1));
        starts &= starts - 1;
        ends &= ends - 1;
      }
    }
    i += take;
    if (!slow || i >= n) continue;
    // Read a character at a time up to the next ASCII separator.
    size_t chars = 0;
    auto flush = [&]() __attribute__((always_inline)) {
      if (chars > 1) {
        const size_t len = tok.size();
        tok.append(16, '\0');
        fn(std::string_view(tok.data(), len));
      }
      tok.clear();
      chars = 0;
    };
    while (i < n) {
      const unsigned char c = static_cast<unsigned char>(p[i]);
      if (c < 0x80) {
        const unsigned char l = detail::kAsciiWord[c];
        if (!l) break;
        tok.push_back(static_cast<char>(l));
        chars++;
        i++;
        continue;
      }
      bool isWord = false;
      i += detail::lowerTokenChar(s, i, tok, &isWord);
      if (isWord) {
        chars++;
      } else if (chars) {
        flush();
      }
    }
    flush();
  }
}
}  // namespace detail

template <class Fn>
void forEachToken(std::string_view s, Fn&& fn) {
  detail::forEachTokenInline(s, fn);
}

namespace detail {
// The length of the run of ASCII word characters at p (at most n bytes),
// written lowered to out, which has room for that run and 16 bytes more.
inline size_t sweepAsciiWord(const char* p, size_t n, char* out) {
  size_t j = 0;
#if defined(__SSE2__)
  while (j + 16 <= n) {
    const unsigned mask = lowerWordBlock(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + j)), out + j);
    if (mask != 0xFFFF) return j + static_cast<size_t>(__builtin_ctz(~mask));
    j += 16;
  }
#endif
  for (; j < n; j++) {
    unsigned char c = static_cast<unsigned char>(p[j]);
    if (c >= 0x80 || !kAsciiWord[c]) break;
    out[j] = static_cast<char>(kAsciiWord[c]);
  }
  return j;
}

inline int hexDigit(char h) {
  if (h >= '0' && h <= '9') return h - '0';
  if (h >= 'a' && h <= 'f') return h - 'a' + 10;
  if (h >= 'A' && h <= 'F') return h - 'A' + 10;
  return -1;
}
// The four hex digits at s[i]; -1 when they are not.
inline int32_t hex4At(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int32_t v = 0;
  for (size_t k = 0; k < 4; k++) {
    int d = hexDigit(s[i + k]);
    if (d < 0) return -1;
    v = v << 4 | d;
  }
  return v;
}
}  // namespace detail

template <class Fn>
bool forEachEncodedToken(std::string_view s, size_t keep, Fn&& fn) {
  struct Lowered;
  std::string& low = threadScratch<std::string, Lowered>();  // an ASCII token lowered, with room to spare
  std::string tok;  // the token's lowered bytes, at most keep of them
  bool cut = false;
  size_t chars = 0;
  auto flush = [&] {
    if (chars > 1) {
      // Passed from the buffer with room after it, as the common token is.
      if (low.size() < tok.size() + 16) low.resize(tok.size() + 16);
      std::memcpy(low.data(), tok.data(), tok.size());
      fn(std::string_view(low.data(), tok.size()), !cut);
    }
    tok.clear();
    cut = false;
    chars = 0;
  };
  // An ASCII character: l is its lowered form, 0 when it is no word character.
  auto ascii = [&](unsigned char l) {
    if (l) {
      if (tok.size() < keep) tok.push_back(static_cast<char>(l));
      else cut = true;
      chars++;
    } else if (chars) {
      flush();
    }
  };
  std::string one;  // a non-ASCII character lowered, when it is a word character
  auto wide = [&](std::string_view from, size_t at) {
    bool word = false;
    one.clear();
    size_t n = detail::lowerTokenChar(from, at, one, &word);
    if (word) {
      if (tok.size() + one.size() <= keep) tok += one;
      else cut = true;
      chars++;
    } else if (chars) {
      flush();
    } else {
      tok.clear();
    }
    return n;
  };
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      i += wide(s, i);
      continue;
    }
    if (c == '"' || c < 0x20) return false;
    if (c == '\\') {
      if (i + 1 >= n) return false;
      char e = s[i + 1];
      if (e != 'u') {
        if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't')
          return false;
        if (chars) flush();
        i += 2;
        continue;
      }
      int32_t cp = detail::hex4At(s, i + 2);
      if (cp < 0) return false;
      i += 6;
      if (cp >= 0xD800 && cp < 0xDC00) {
        // A high surrogate pairs with a following low one; alone it is
        // U+FFFD, as is a lone low surrogate.
        if (i + 1 < n && s[i] == '\\' && s[i + 1] == 'u') {
          int32_t lo = detail::hex4At(s, i + 2);
          if (lo < 0) return false;
          if (lo >= 0xDC00 && lo < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            i += 6;
          } else {
            cp = 0xFFFD;
          }
        } else {
          cp = 0xFFFD;
        }
      } else if (cp >= 0xDC00 && cp < 0xE000) {
        cp = 0xFFFD;
      }
      if (cp < 0x80) {
        ascii(detail::kAsciiWord[cp]);
      } else {
        std::string enc;
        appendUTF8(enc, static_cast<uint32_t>(cp));
        wide(enc, 0);
      }
      continue;
    }
    unsigned char l = detail::kAsciiWord[c];
    if (l && chars == 0) {
      // A token of ASCII alone, the common case: found and lowered in one
      // sweep.
      if (low.size() < n - i + 16) low.resize(n - i + 16);
      size_t j = i + detail::sweepAsciiWord(s.data() + i, n - i, low.data());
      // The token ends at j unless what stands there may be a letter: a
      // byte of a wider character, or a \u escape. Worked out without a
      // branch on each: which of them comes is anyone's guess.
      const unsigned char at = j < n ? static_cast<unsigned char>(s[j]) : 0;
      const unsigned char next = j + 1 < n ? static_cast<unsigned char>(s[j + 1]) : 0;
      const bool ends = (j == n) | ((at < 0x80) & ((at != '\\') | (next != 'u')));
      if (ends) {
        size_t len = j - i;
        if (len > 1) {
          if (len <= keep) {
            fn(std::string_view(low.data(), len), true);
          } else {
            fn(std::string_view(), false);
          }
        }
        tok.clear();
        // What ended it, when a space or a short escape, is stepped over
        // here: it would end nothing more.
        i = j + (at == ' ') + 2 * ((at == '\\') & detail::kShortEscape[next]);
        continue;
      }
    }
    ascii(l);
    i++;
  }
  if (chars) flush();
  return true;
}

}  // namespace lumvane::history
