// Text rules of the history: Unicode lower case and tokens for searching,
// and cuts that never split a UTF-8 character (bytes in the files, code
// points in what people read).
#pragma once

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/utf8.h"

namespace lumvane::history {

// The text with every character in its simple lower-case form; bytes that
// are not UTF-8 become U+FFFD.
std::string lowerText(std::string_view s);

// Calls fn with each token of s: s lowered and cut at every character that
// is neither a letter nor a number (in the Unicode sense) nor "_"; tokens
// of one character are left out. The view passed to fn lives until fn
// returns.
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
}  // namespace detail

template <class Fn>
void forEachToken(std::string_view s, Fn&& fn) {
  std::string tok;
  size_t chars = 0;
  auto flush = [&] {
    if (chars > 1) fn(std::string_view(tok));
    tok.clear();
    chars = 0;
  };
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      unsigned char l = detail::kAsciiWord[c];
      if (l) {
        tok.push_back(static_cast<char>(l));
        chars++;
      } else if (chars) {
        flush();
      } else {
        tok.clear();
      }
      i++;
      continue;
    }
    bool word = false;
    i += detail::lowerTokenChar(s, i, tok, &word);
    if (word) {
      chars++;
    } else if (chars) {
      flush();
    }
  }
  if (chars) flush();
}

}  // namespace lumvane::history
