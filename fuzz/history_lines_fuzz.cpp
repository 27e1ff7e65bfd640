// The history files' reader (history/json_lines.h): any object member by
// member, and the two records it reads most, session records and chunks,
// which must read back the same once written. The first byte picks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "history/index.h"
#include "history/json_lines.h"
#include "history/store.h"

using namespace lumvane;
using namespace lumvane::history;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "history_lines: %s\n", what);
  std::abort();
}

void anyObject(std::string_view text) {
  const char* lo = text.data();
  const char* hi = text.data() + text.size();
  int depth = 0;
  std::function<bool(const std::string&, JSONValue&)> member = [&](const std::string& key, JSONValue& v) {
    if (validUTF8(key) != key) fail("a key that is not UTF-8");
    if (v.raw.data() < lo || v.raw.data() + v.raw.size() > hi) fail("raw text outside the input");
    if (v.kind == JSONValue::String && validUTF8(v.text) != v.text) fail("a text that is not UTF-8");
    std::string s;
    int64_t n;
    (void)takeText(v, s);
    (void)takeInt(v, n);
    // A nested object reads as an object of its own.
    if (v.kind == JSONValue::Object && depth < 4) {
      depth++;
      (void)readObject(v.raw, member);
      depth--;
    }
    return true;
  };
  (void)readObject(text, member);
}

void session(std::string_view line) {
  Session s;
  if (!decodeSession(line, s)) return;
  Session back;
  if (!decodeSession(s.recordJSON(), back) || !(back == s)) fail("a session record does not read back");
}

void chunk(std::string_view line) {
  ChunkHead h;
  const bool canonical = canonicalChunkLine(line, h);
  Chunk c;
  if (!decodeChunk(line, c)) {
    if (canonical) fail("a line taken as written does not decode");
    return;
  }
  std::string out;
  appendChunkJSON(out, c);
  Chunk back;
  if (!decodeChunk(out, back) || !(back == c)) fail("a chunk does not read back");
  // The index carries such lines over as they are: they must be what it
  // would write.
  if (canonical && out != line) fail("a line taken as written is not what the index writes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0: anyObject(in); break;
    case 1: session(in); break;
    case 2: chunk(in); break;
  }
  return 0;
}
