// The unsynced mark beside the chunk file (history/unsynced.h): any text
// reads as a mark without failing, and a mark with a boot reads back the
// same once written.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "history/unsynced.h"

using namespace lumvane::history;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  UnsyncedMark m = decodeUnsynced(std::string_view(reinterpret_cast<const char*>(data), size));
  if (m.boot.empty()) return 0;
  if (decodeUnsynced(encodeUnsynced(m)).boot != m.boot) {
    std::fprintf(stderr, "unsynced: a boot does not read back\n");
    std::abort();
  }
  return 0;
}
