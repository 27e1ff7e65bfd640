/*
 * Makes one pass over the bytes, handling ASCII directly and decoding the rest, so that each
 * character is copied, replaced by a visible form or dropped before it reaches the output.
 */
#include "base/shown_text.h"

#include <cstdio>

#include "base/utf8.h"

namespace lumvane {

std::string shownText(std::string_view s, bool keepLineFeeds) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '\n' && keepLineFeeds) {
        out.push_back('\n');
      } else if (c == '\t' || (c >= 0x20 && c < 0x7F)) {
        out.push_back(static_cast<char>(c));
      } else if (c == 0x7F) {
        out += "^?";
      } else {
        // Adding 0x40 gives the caret letter: ESC, 0x1B, becomes 0x5B, shown as ^[.
        out.push_back('^');
        out.push_back(static_cast<char>(c + 0x40));
      }
      i++;
      continue;
    }
    uint32_t cp;
    size_t n = decodeUTF8(s.substr(i), &cp);
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      i++;
      continue;
    }
    i += n;
    if (cp >= 0x80 && cp < 0xA0) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", cp);
      out += buf;
    } else if ((cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F) {
      // Direction marks and overrides could reorder what the user reads.
    } else {
      appendUTF8(out, cp);
    }
  }
  return out;
}

}  // namespace lumvane
