/*
 * Turns arbitrary bytes into quoted text in two independent ways: one decodes a character at a
 * time and copies or escapes it for a reader, the other works on raw bytes and rewrites only
 * single quotes for a shell.
 */
#include "base/quote.h"

#include <locale.h>
#include <wctype.h>

#include <cstdio>

#include "base/utf8.h"

namespace lumvane {

namespace {

bool printable(uint32_t cp) {
  // Created on the first call and kept, so the result doesn't depend on the process locale. If
  // creation fails, non-ASCII characters other than U+FFFD are escaped.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7f;
  if (cp == 0xFFFD) return true;
  return loc && iswprint_l(static_cast<wint_t>(cp), loc) && cp != 0x00AD && !(cp >= 0x200B && cp <= 0x200F) &&
         !(cp >= 0x2028 && cp <= 0x202E) && !(cp >= 0x2060 && cp <= 0x206F) && cp != 0xFEFF;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  char buf[16];
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = decodeUTF8(s.substr(i), &cp);
    // Stepping one byte lets decoding resume right after a bad one: a stray 0xff becomes \xff.
    if (n == 0) {
      snprintf(buf, sizeof buf, "\\x%02x", static_cast<unsigned char>(s[i]));
      out += buf;
      i++;
      continue;
    }
    switch (cp) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (printable(cp)) {
          out.append(s.substr(i, n));
        } else if (cp < 0x80) {
          snprintf(buf, sizeof buf, "\\x%02x", cp);
          out += buf;
        } else if (cp < 0x10000) {
          snprintf(buf, sizeof buf, "\\u%04x", cp);
          out += buf;
        } else {
          snprintf(buf, sizeof buf, "\\U%08x", cp);
          out += buf;
        }
    }
    i += n;
  }
  out.push_back('"');
  return out;
}

std::string shellQuote(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the word is closed, a quote added and the
    // word reopened: it's becomes 'it'\''s'.
    if (c == '\'')
      out += "'\\''";
    else
      out += c;
  }
  out += '\'';
  return out;
}

}  // namespace lumvane
