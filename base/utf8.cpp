/*
 * Converts between UTF-8 bytes and code points, and maps the case of single code points.
 * decodeUTF8 answers 0 for invalid input, and appendValidUTF8 then replaces one byte and tries
 * again at the next. putUTF8 swaps a value that has no encoding for U+FFFD, so appendUTF8 adds
 * only valid bytes.
 */
#include "base/utf8.h"

#include <locale.h>
#include <wctype.h>

namespace lumvane {

namespace {

// glibc's C.UTF-8 carries the whole of Unicode's simple case mappings,
// whatever locale the process runs in.
locale_t utf8Locale() {
  // Made on the first non-ASCII lookup and kept for the life of the process. If newlocale fails,
  // the null is kept too, and both mappings return such code points unchanged.
  static locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
  return loc;
}

}  // namespace

uint32_t upperRune(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'a' && cp <= 'z') ? cp - 32 : cp;
  locale_t loc = utf8Locale();
  return loc ? static_cast<uint32_t>(towupper_l(static_cast<wint_t>(cp), loc)) : cp;
}

uint32_t lowerRune(uint32_t cp) {
  if (cp < 0x80) return (cp >= 'A' && cp <= 'Z') ? cp + 32 : cp;
  locale_t loc = utf8Locale();
  return loc ? static_cast<uint32_t>(towlower_l(static_cast<wint_t>(cp), loc)) : cp;
}

size_t decodeUTF8(std::string_view s, uint32_t* cp) {
  if (s.empty()) return 0;
  auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  unsigned char c = b(0);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  size_t n;
  uint32_t v, min;
  // C0 and C1 could only begin overlong forms, and 80 to BF are continuation bytes, so none of
  // them is accepted as a first byte.
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, v = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, v = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, v = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; i++) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(i) & 0x3F);
  }
  // min rejects overlong forms: E0 80 AF decodes to 0x2F, below 0x800. On failure *cp is left
  // unwritten, so callers must set their own replacement.
  if (v < min || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  *cp = v;
  return n;
}

size_t putUTF8(char* out, uint32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = 0xFFFD;
  if (cp < 0x80) {
    out[0] = static_cast<char>(cp);
    return 1;
  }
  if (cp < 0x800) {
    out[0] = static_cast<char>(0xC0 | (cp >> 6));
    out[1] = static_cast<char>(0x80 | (cp & 0x3F));
    return 2;
  }
  if (cp < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (cp >> 12));
    out[1] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (cp & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (cp >> 18));
  out[1] = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (cp & 0x3F));
  return 4;
}

void appendUTF8(std::string& out, uint32_t cp) {
  char b[4];
  out.append(b, putUTF8(b, cp));
}

void appendValidUTF8(std::string& out, std::string_view s) {
  // run is the start of the valid bytes not yet copied. For "a", FF, "b", the bad byte flushes
  // "a", adds U+FFFD and moves run to "b", which the last append copies.
  size_t run = 0, i = 0;
  while (i < s.size()) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      i++;
      continue;
    }
    uint32_t cp;
    size_t n = decodeUTF8(s.substr(i), &cp);
    if (n) {
      i += n;
      continue;
    }
    out.append(s.substr(run, i - run));
    appendUTF8(out, 0xFFFD);
    run = ++i;
  }
  out.append(s.substr(run));
}

std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  appendValidUTF8(out, s);
  return out;
}

std::string_view cutBytes(std::string_view s, size_t n) {
  // Past this check s[n] exists and is the first byte left out. While it is a continuation byte
  // the cut moves back: C3 A9 with n = 1 gives an empty view.
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) n--;
  return s.substr(0, n);
}

}  // namespace lumvane
