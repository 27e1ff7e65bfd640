// The frames lumvane-remote-term reads from the app's socket, arriving in
// cuts of any size (the first byte sets the cut), walked as the bridge walks
// its receive buffer.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "native/remote-term/frame.h"

using namespace lumvane::remote;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t cut = data[0] % 64 + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string held;
  size_t taken = 0, frames = 0;
  for (size_t off = 0; off < in.size(); off += cut) {
    held.append(in.substr(off, cut));
    int rc;
    size_t used = walkFrames(reinterpret_cast<const unsigned char*>(held.data()), held.size(), rc,
                             [&](uint8_t type, const unsigned char* p, size_t len) {
                               const auto* base = reinterpret_cast<const unsigned char*>(held.data());
                               if (p < base || p + len > base + held.size()) std::abort();
                               frames++;
                               // A frame written again reads back the same.
                               std::string again = encodeFrame(type, std::string_view(reinterpret_cast<const char*>(p), len));
                               if (again.compare(0, std::string::npos, reinterpret_cast<const char*>(p) - kHeaderSize,
                                                 kHeaderSize + len) != 0)
                                 std::abort();
                               return type == kDoneFrame ? 0 : -1;
                             });
    if (used > held.size()) std::abort();
    taken += used;
    held.erase(0, used);
    if (rc >= 0) break;
  }
  if (taken > in.size()) std::abort();
  return 0;
}
