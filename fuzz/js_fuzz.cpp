// The value layer's JSON reader, and the text operations the transcript
// readers apply to what it reads; in each form of the vector loops
// (base/vec.h).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "chat/js/js.h"
#include "chat/js/scan.h"
#include "fuzz/fuzz_util.h"

using namespace lumvane::chat::js;

namespace {

void strings(const value& v, int budget) {
  if (budget <= 0) return;
  if (v.isString()) {
    std::string_view s = v.sv();
    size_t n = u16len(s);
    (void)jsTrim(s);
    (void)firstLine(s, 60);
    (void)base(s);
    (void)jsSlice(s, static_cast<int64_t>(n / 3), -static_cast<int64_t>(n / 4));
    (void)jsSliceFrom(s, -7);
    (void)dateParse(s);
    (void)urlHost(s);
    return;
  }
  if (v.isNumber()) {
    (void)numToString(v.number());
    (void)toFixed1(v.number());
    (void)jsRound(v.number());
    return;
  }
  for (const value& e : arr(v)) strings(e, budget - 1);
  for (const auto& [k, e] : entriesOf(v)) {
    (void)arrayIndex(k);
    strings(e, budget - 1);
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

int hex4(std::string_view s, size_t i) {
  if (i + 4 > s.size()) return -1;
  int v = 0;
  for (size_t k = i; k < i + 4; k++) {
    int h = hexDigit(s[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// A JSON string text read one byte at a time by the layer's rules, as
// plainly as they can be put: the decoded bytes, or nullopt when the text
// is not exactly one string (white space may follow it).
std::optional<std::string> plainString(std::string_view s) {
  if (s.empty() || s[0] != '"') return std::nullopt;
  std::string out;
  size_t i = 1;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') {
      if (s.find_first_not_of(" \t\n\r", i + 1) != std::string_view::npos) return std::nullopt;
      return out;
    }
    if (c < 0x20) return std::nullopt;
    if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      const char e = s[i + 1];
      i += 2;
      const char* simple = "\"\"\\\\//b\bf\fn\nr\rt\t";
      bool found = false;
      for (const char* t = simple; *t; t += 2)
        if (e == t[0]) {
          out += t[1];
          found = true;
        }
      if (found) continue;
      if (e != 'u') return std::nullopt;
      const int u = hex4(s, i);
      if (u < 0) return std::nullopt;
      i += 4;
      uint32_t cp = static_cast<uint32_t>(u);
      if (u >= 0xD800 && u <= 0xDBFF) {
        const int lo = i + 1 < s.size() && s[i] == '\\' && s[i + 1] == 'u' ? hex4(s, i + 2) : -1;
        if (lo >= 0xDC00 && lo <= 0xDFFF) {
          cp = 0x10000 + ((cp - 0xD800) << 10) + static_cast<uint32_t>(lo - 0xDC00);
          i += 6;
        } else {
          cp = 0xFFFD;
        }
      }
      lumvane::appendUTF8(out, cp);  // a lone low surrogate too becomes U+FFFD
      continue;
    }
    if (c < 0x80) {
      out += static_cast<char>(c);
      i++;
      continue;
    }
    uint32_t cp;
    const size_t n = lumvane::decodeUTF8(s.substr(i), &cp);
    if (n) {
      out.append(s.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      i++;
    }
  }
  return std::nullopt;
}

// The text walked by the scanner, every object and array entered and
// everything else read as a field's text (a string) or passed over: false
// when the walk fails.
bool walk(Scanner& sc) {
  const char c = sc.peek();
  if (c != '{' && c != '[') {
    std::string_view text;
    return sc.stringOrSkip(text);
  }
  if (!(c == '{' ? sc.enterObject() : sc.enterArray())) return false;
  std::string_view key;
  while (c == '{' ? sc.member(key) : sc.element())
    if (!walk(sc)) return false;
  return sc.ok();
}

// What each input is held to, in one form of the vector loops.
void check(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  std::optional<value> v = parseJSON(text);

  // Anything strict JSON within the depth limit, the layer reads too.
  // (nlohmann also skips a byte order mark, which JSON.parse refuses, and
  // takes a NUL byte for the end of the text.)
  if (!v && lumvane::fuzz::depthOf(text) < kMaxDepth && !text.starts_with("\xEF\xBB\xBF") &&
      text.find('\0') == std::string_view::npos && nlohmann::json::accept(text)) {
    fprintf(stderr, "valid JSON refused by parseJSON\n");
    abort();
  }
  // A string reads as the plain byte-by-byte reading reads it, and the
  // scanner passes over exactly the texts the parser takes.
  if (text.starts_with('"')) {
    std::optional<std::string> plain = plainString(text);
    if (plain.has_value() != v.has_value() || (v && (!v->isString() || v->sv() != *plain))) {
      fprintf(stderr, "string read otherwise than byte by byte\n");
      abort();
    }
    Scanner sc(text);
    std::string_view got;
    if (sc.string(got) && sc.atEnd() ? !plain || got != *plain : plain.has_value()) {
      fprintf(stderr, "scanner's string read otherwise than byte by byte\n");
      abort();
    }
    Scanner field(text);
    if (field.stringOrSkip(got) && field.atEnd() ? !plain || got != *plain : plain.has_value()) {
      fprintf(stderr, "scanner's field text read otherwise than byte by byte\n");
      abort();
    }
  }
  // The same string moved by plain bytes before it, so that each of its
  // first escapes meets the end of one of the skip's blocks of 64 bytes
  // (counted from the opening quote) at each of the last places where an
  // escape's bytes run over into the next; alone, and with white space
  // after it, so that its end is read in whole blocks too.
  if (text.starts_with('"')) {
    const std::string_view body = text.substr(1);
    size_t escapes = 0;
    for (size_t i = 0; i < body.size() && escapes < 4; i++) {
      if (body[i] != '\\') continue;
      escapes++;
      for (size_t at = 59; at <= 63; at++) {
        for (size_t after : {0, 70}) {
          const std::string moved =
              "\"" + std::string((at + 64 - i % 64) % 64, 'a') + std::string(body) + std::string(after, ' ');
          const bool plain = plainString(moved).has_value();
          Scanner sc(moved);
          if ((sc.skip() && sc.atEnd()) != plain || parseJSON(moved).has_value() != plain) {
            fprintf(stderr, "string moved to a block's end passed over otherwise than byte by byte\n");
            abort();
          }
        }
      }
    }
  }
  {
    Scanner sc(text);
    if ((sc.skip() && sc.atEnd()) != v.has_value()) {
      fprintf(stderr, "scanner passes over what the parser refuses, or the reverse\n");
      abort();
    }
  }
  {
    // Walked member by member and element by element (the depth stays
    // within the parser's, where entering refuses), it takes the same.
    Scanner sc(text);
    if ((walk(sc) && sc.atEnd()) != v.has_value()) {
      fprintf(stderr, "scanner walks what the parser refuses, or the reverse\n");
      abort();
    }
  }
  if (!v) return;

  (void)jsString(*v);
  (void)truthy(*v);
  (void)keysOf(*v);
  strings(*v, 8);

  // JSON.stringify's text reads back to a value that writes the same text.
  for (std::string_view gap : {std::string_view(), std::string_view("  ")}) {
    std::optional<std::string> out = jsStringify(*v, gap);
    if (!out) abort();
    std::optional<value> back = parseJSON(*out);
    if (!back || jsStringify(*back, gap) != out) {
      fprintf(stderr, "stringified value does not read back the same:\n%s\n", out->c_str());
      abort();
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  lumvane::fuzz::withEachForm([&] { check(data, size); });
  return 0;
}
