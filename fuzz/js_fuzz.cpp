// The value layer's JSON reader, and the text operations the transcript
// readers apply to what it reads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "chat/js.h"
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

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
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
  if (!v) return 0;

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
  return 0;
}
