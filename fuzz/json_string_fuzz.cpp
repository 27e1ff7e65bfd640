// The JSON string writer (appendJSONString), which stores whole blocks and
// keeps as much of them as stands for itself, against a writer that takes
// one byte at a time: the same bytes after the same prefix, and the same
// answer on whether the text was UTF-8 throughout, with and without the
// HTML characters escaped. The first byte of the input gives the length of
// what out already holds (so that the writer starts at every offset), the
// rest is the text. Each form of the writer's loops (base/vec.h) is held
// to it.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/json_out.h"
#include "base/utf8.h"
#include "fuzz/fuzz_util.h"

namespace {

bool reference(std::string& out, std::string_view s, bool html) {
  static const char* hex = "0123456789abcdef";
  bool valid = true;
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if (c == '"') {
        out += "\\\"";
      } else if (c == '\\') {
        out += "\\\\";
      } else if (c == '\n') {
        out += "\\n";
      } else if (c == '\r') {
        out += "\\r";
      } else if (c == '\t') {
        out += "\\t";
      } else if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 15]);
      } else {
        out.push_back(static_cast<char>(c));
      }
      i++;
      continue;
    }
    uint32_t cp;
    const size_t n = lumvane::decodeUTF8(s.substr(i), &cp);
    if (n == 0) {
      out += "\\ufffd";
      valid = false;
      i++;
    } else {
      if (cp == 0x2028 || cp == 0x2029)
        out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      else
        out.append(s.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
  return valid;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const std::string prefix(data[0] % 64, 'p');
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  lumvane::fuzz::withEachForm([&] {
    for (bool html : {true, false}) {
      std::string got = prefix, want = prefix;
      const bool gotValid = lumvane::appendJSONString(got, text, html);
      const bool wantValid = reference(want, text, html);
      if (got != want || gotValid != wantValid) {
        std::fprintf(stderr, "json_string: the writer differs from the byte-at-a-time one (html %d, wide %d)\n", html,
                     lumvane::vec::wide());
        std::abort();
      }
    }
  });
  return 0;
}
