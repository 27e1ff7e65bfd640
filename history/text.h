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

#include "base/thread_scratch.h"
#include "base/utf8.h"
#include "base/vec.h"

namespace lumvane::history {

// The text with every character in its simple lower-case form; bytes that
// are not UTF-8 become U+FFFD.
std::string lowerText(std::string_view s);

// Calls fn with each token of s (a vec::PaddedView, which converts to a
// std::string_view): s lowered and cut at every character that is neither
// a letter nor a number (in the Unicode sense) nor "_"; tokens of one
// character are left out. The view passed to fn lives until fn returns. fn
// must not itself call forEachToken (nor use TokenSteps).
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
// same tokens as forEachToken gives for the decoded text, as padded views.
// Only the first keep bytes of a token are passed; whole is false (and the
// token empty) for a longer one. False (and fn may have been called) when
// the body is not plain: an unescaped quote, a raw control byte or a bad
// escape; the caller then decodes.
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

// The length of the run of ASCII word characters at p (at most n bytes),
// written lowered to out, which has room for that run and 16 bytes more.
// In tokens.cpp, with the tokeniser's other vector loops.
size_t sweepAsciiWord(const char* p, size_t n, char* out);
}  // namespace detail

// The tokeniser's steps through a text, for loops that take its tokens 64
// bytes at a time: forEachToken's tokens, in its order. A step is either
// runs of such blocks or one token (a token that holds a wider character).
// What a step shows lives until the next. One at a time in a thread: the
// steps lower the text into a buffer of the thread's.
class TokenSteps {
 public:
  explicit TokenSteps(std::string_view s);
  // The next step; false past the text's end.
  bool next();
  // Calls fn with each token of the step, a PaddedView.
  template <class Fn>
  __attribute__((always_inline)) void each(Fn&& fn) const {
    if (nRuns_ == 0) {
      fn(token_);
      return;
    }
    for (size_t r = 0; r < nRuns_; r++) {
      const char* const base = runs_[r].base;
      uint64_t starts = runs_[r].starts, ends = runs_[r].ends;
      do {
        const size_t a = static_cast<size_t>(__builtin_ctzll(starts)), z = static_cast<size_t>(__builtin_ctzll(ends));
        fn(vec::PaddedView::withRoom(base + a, z - a + 1));
        starts &= starts - 1;
        ends &= ends - 1;
      } while (starts);
    }
  }

 private:
  friend struct TokenStepForms;
  // The tokens of one block: bit k of starts and of ends marks a token's
  // first and last byte at base + k (never none).
  struct Run {
    const char* base;
    uint64_t starts, ends;
  };
  // Blocks read in one step: a call each cost more than finding a block's
  // tokens takes.
  static constexpr size_t kRuns = 8;

  template <class W>
  bool nextWith();
  // Past a wider character: the next token up to an ASCII separator.
  bool slowToken();
  bool flush();

  Run runs_[kRuns];
  size_t nRuns_ = 0;
  vec::PaddedView token_;
  const char* p_;
  size_t n_;
  std::string_view s_;
  char* low_;  // the text lowered, with 64 bytes of room
  size_t i_ = 0;
  bool slow_ = false;
  // A token that holds a wider character, lowered as it is read; held_
  // while a step shows it.
  std::string tok_;
  size_t chars_ = 0;
  bool held_ = false;
};

template <class Fn>
void forEachToken(std::string_view s, Fn&& fn) {
  TokenSteps steps(s);
  while (steps.next()) steps.each(fn);
}

namespace detail {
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
      fn(vec::PaddedView::withRoom(low.data(), tok.size()), !cut);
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
            fn(vec::PaddedView::withRoom(low.data(), len), true);
          } else {
            fn(vec::PaddedView(), false);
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
