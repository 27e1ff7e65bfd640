/*
 * Walks UTF-8 text one code point at a time to lower, classify, count or cut it. Where decoding
 * fails each walk moves on a single byte, so malformed input still ends. The tokeniser calls
 * lowerTokenChar for characters beyond ASCII, and tokens copies the views it is lent.
 */
#include "history/text.h"

#include <unicode/uchar.h>

#include "base/utf8.h"

namespace lumvane::history {

namespace detail {

size_t lowerTokenChar(std::string_view s, size_t i, std::string& out, bool* isWord) {
  uint32_t cp;
  size_t n = decodeUTF8(s.substr(i), &cp);
  if (n == 0) {
    *isWord = false;  // an invalid byte reads as U+FFFD, a separator
    return 1;
  }
  UChar32 l = u_tolower(static_cast<UChar32>(cp));
  // Combining marks are in neither class, so a separate accent after a letter ends the token.
  bool word = l == '_' || (U_GET_GC_MASK(l) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
  *isWord = word;
  if (word) appendUTF8(out, static_cast<uint32_t>(l));
  return n;
}

}  // namespace detail

std::string lowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      i++;
      continue;
    }
    uint32_t cp;
    size_t n = decodeUTF8(s.substr(i), &cp);
    if (n == 0) {
      // One bad byte grows to three here, so the result can outgrow the reserve.
      appendUTF8(out, 0xFFFD);
      i++;
      continue;
    }
    appendUTF8(out, static_cast<uint32_t>(u_tolower(static_cast<UChar32>(cp))));
    i += n;
  }
  return out;
}

std::vector<std::string> tokens(std::string_view s) {
  std::vector<std::string> out;
  forEachToken(s, [&](std::string_view t) { out.emplace_back(t); });
  return out;
}

namespace {
// The byte length of the code point at s[i]; an invalid byte is one.
size_t charLen(std::string_view s, size_t i) {
  uint32_t cp;
  size_t n = decodeUTF8(s.substr(i), &cp);
  return n ? n : 1;
}
}  // namespace

size_t codePoints(std::string_view s) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); i += charLen(s, i)) count++;
  return count;
}

std::string cutShown(std::string_view s, size_t most) {
  size_t count = 0, i = 0, keepEnd = 0;
  while (i < s.size()) {
    // Leaves a place for the ellipsis: with most 3, "abcd" sets keepEnd to 2, then count reaches 4
    // and "ab…" is returned.
    if (count == most - 1) keepEnd = i;
    i += charLen(s, i);
    count++;
    if (count > most) return validUTF8(s.substr(0, keepEnd)) + "…";
  }
  return std::string(s);
}

}  // namespace lumvane::history
