/*
 * Walks text one code point at a time and rebuilds it without raw control characters. terminalLine
 * and terminalLines share clean(), which escapes them, while stripControls has a loop of its own
 * that drops them. Both loops turn an undecodable byte into U+FFFD and move on by one byte, so
 * they end on any input.
 */
#include "base/terminal_text.h"

#include <cstdint>
#include <cstdio>

#include "base/utf8.h"

namespace lumvane {

namespace {

bool isBidiControl(uint32_t cp) {
  return (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200E || cp == 0x200F ||
         cp == 0x061C;
}

void appendEscape(std::string& out, uint32_t cp) {
  char buf[12];
  switch (cp) {
    case '\n': out += "\\n"; return;
    case '\t': out += "\\t"; return;
    case '\r': out += "\\r"; return;
    default: break;
  }
  if (cp < 0x100)
    snprintf(buf, sizeof buf, "\\x%02x", cp);
  else
    snprintf(buf, sizeof buf, "\\u%04x", cp);
  out += buf;
}

bool isControl(uint32_t cp) { return cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || isBidiControl(cp); }

std::string clean(std::string_view s, size_t maxChars, bool keepLines) {
  std::string out;
  out.reserve(s.size());
  size_t chars = 0;
  size_t i = 0;
  while (i < s.size()) {
    // Checked while input is still left, so text that just fits gets no ellipsis: with maxChars 3,
    // "abc" stays whole and "abcd" becomes "abc…". An escape counts as one character.
    if (chars == maxChars) {
      out += "\u2026";
      break;
    }
    uint32_t cp;
    size_t n = decodeUTF8(s.substr(i), &cp);
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    if (isControl(cp) && !(keepLines && (cp == '\n' || cp == '\t'))) {
      appendEscape(out, cp);
    } else {
      appendUTF8(out, cp);
    }
    chars++;
    i += n;
  }
  return out;
}

}  // namespace

std::string terminalLine(std::string_view s, size_t maxChars) { return clean(s, maxChars, false); }
std::string terminalLines(std::string_view s) { return clean(s, SIZE_MAX, true); }

std::string stripControls(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = decodeUTF8(s.substr(i), &cp);
    if (n == 0) {
      cp = 0xFFFD;
      n = 1;
    }
    // Line and paragraph separators break a line as a line feed does.
    if (!isControl(cp) && cp != 0x2028 && cp != 0x2029) appendUTF8(out, cp);
    i += n;
  }
  return out;
}

}  // namespace lumvane
