// Strings measured and cut in UTF-16 code units, as JavaScript does.
#include "chat/js/internal.h"

#include "base/utf8.h"

namespace lumvane::chat::js {

using detail::decodeAt;

bool isASCII(std::string_view s) { return detail::asciiBytes(s.data(), s.size()); }

size_t u16len(std::string_view s) {
  size_t n = 0;
  size_t i = 0;
  while (i < s.size()) {
    // Skip ASCII eight bytes at a time.
    if (i + 8 <= s.size()) {
      uint64_t w;
      std::memcpy(&w, s.data() + i, 8);
      if (!(w & 0x8080808080808080ULL)) {
        i += 8;
        n += 8;
        continue;
      }
    }
    uint32_t cp;
    i += decodeAt(s, i, &cp);
    n += cp > 0xFFFF ? 2 : 1;
  }
  return n;
}

bool isJSSpace(uint32_t cp) {
  if (cp <= 0x20) return cp == 0x20 || (cp >= 0x09 && cp <= 0x0D);
  if (cp < 0xA0) return false;
  return cp == 0xA0 || cp == 0x1680 || (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 ||
         cp == 0x2029 || cp == 0x202F || cp == 0x205F || cp == 0x3000 || cp == 0xFEFF;
}

namespace {

size_t spaceRunStart(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = decodeAt(s, i, &cp);
    if (!isJSSpace(cp) || (n == 1 && cp == 0xFFFD)) break;
    i += n;
  }
  return i;
}

// The end of s without its trailing white space (never before from).
size_t spaceRunEnd(std::string_view s, size_t from) {
  size_t e = s.size();
  while (e > from) {
    auto last = static_cast<unsigned char>(s[e - 1]);
    if (last < 0x80) {
      if (!isJSSpace(last)) break;
      e--;
      continue;
    }
    // Back up to the lead byte of the last sequence and check that it
    // decodes to exactly these bytes.
    size_t b = e - 1;
    while (b > from && e - b < 4 && (static_cast<unsigned char>(s[b]) & 0xC0) == 0x80) b--;
    uint32_t cp;
    size_t n = decodeAt(s, b, &cp);
    if (b + n != e || (n == 1 && cp == 0xFFFD) || !isJSSpace(cp)) break;
    e = b;
  }
  return e;
}

}  // namespace

std::string jsTrim(std::string_view s) {
  size_t a = spaceRunStart(s);
  return std::string(s.substr(a, spaceRunEnd(s, a) - a));
}

std::string jsTrimStart(std::string_view s) { return std::string(s.substr(spaceRunStart(s))); }

std::string jsTrimEnd(std::string_view s) { return std::string(s.substr(0, spaceRunEnd(s, 0))); }

void jsTrimEndIn(std::string& s) { s.resize(spaceRunEnd(s, 0)); }

std::pair<size_t, size_t> sliceBounds(size_t len, int64_t start, int64_t end) {
  auto clamp = [len](int64_t b) -> size_t {
    auto l = static_cast<int64_t>(len);
    if (b < 0) b = l + b < 0 ? 0 : l + b;
    return static_cast<size_t>(b > l ? l : b);
  };
  size_t a = clamp(start), e = clamp(end);
  if (e < a) e = a;
  return {a, e};
}

std::string jsSlice(std::string_view s, int64_t start, int64_t end) {
  if (isASCII(s)) {
    auto [a, b] = sliceBounds(s.size(), start, end);
    return std::string(s.substr(a, b - a));
  }
  auto [a, b] = sliceBounds(u16len(s), start, end);
  if (a >= b) return {};
  // Byte range of the units [a, b); a cut through a surrogate pair leaves a
  // lone half, written as U+FFFD.
  size_t unit = 0, i = 0;
  size_t byteA = s.size(), byteB = s.size();
  bool haveA = false, halfA = false, halfB = false;
  while (i < s.size()) {
    uint32_t cp;
    size_t n = decodeAt(s, i, &cp);
    size_t units = cp > 0xFFFF ? 2 : 1;
    if (!haveA && unit + units > a) {
      haveA = true;
      if (unit < a) {  // a falls inside this pair: its low half starts the slice
        halfA = true;
        byteA = i + n;
      } else {
        byteA = i;
      }
    }
    if (unit + units > b || unit + units == b) {
      if (unit + units > b) {  // b falls inside this pair: its high half ends it
        halfB = unit >= a;
        byteB = i;
      } else {
        byteB = i + n;
      }
      break;
    }
    unit += units;
    i += n;
  }
  std::string out;
  if (halfA) out += detail::kReplacement;
  if (byteB > byteA) appendValidUTF8(out, s.substr(byteA, byteB - byteA));
  if (halfB) out += detail::kReplacement;
  return out;
}

std::string jsSliceFrom(std::string_view s, int64_t start) {
  return jsSlice(s, start, INT64_MAX);
}

std::string firstLine(std::string_view s, int64_t max) {
  // Cut as a view: only the line kept is copied.
  const size_t a = spaceRunStart(s);
  std::string_view t = s.substr(a, spaceRunEnd(s, a) - a);
  t = t.substr(0, t.find('\n'));
  if (static_cast<int64_t>(u16len(t)) <= max) return std::string(t);
  if (max <= 0) return {};
  return jsSlice(t, 0, max - 1) + "\u2026";
}

std::string base(std::string_view path) {
  size_t e = path.size();
  while (e > 0 && path[e - 1] == '/') e--;
  if (e == 0) return std::string(path);
  size_t b = path.rfind('/', e - 1);
  b = b == std::string_view::npos ? 0 : b + 1;
  return std::string(path.substr(b, e - b));
}

std::string filterJoin(std::string_view sep, const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (p.empty()) continue;
    if (!out.empty()) out += sep;
    out += p;
  }
  return out;
}

}  // namespace lumvane::chat::js
