// Attach frames as a client sends them after its request line: part of the
// bytes arrive with the line (already read), the rest on the socket.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/frames.h"

using namespace lumvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  // The first byte says how much came along with the request line.
  size_t split = in.empty() ? 0 : data[0] % (in.size() + 1);

  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) abort();
  std::string_view rest = in.substr(split);
  // A pipe holds at least 64 KiB: more than the fuzzer's inputs.
  if (rest.size() > 65536) rest = rest.substr(0, 65536);
  for (size_t off = 0; off < rest.size();) {
    ssize_t n = ::write(p[1], rest.data() + off, rest.size() - off);
    if (n <= 0) abort();
    off += static_cast<size_t>(n);
  }
  ::close(p[1]);

  FrameReader reader(p[0], std::string(in.substr(0, split)));
  size_t taken = 0;
  for (;;) {
    auto f = reader.ReadFrame();
    if (!f) break;
    taken += 5 + f->payload.size();
    if (f->payload.size() > kMaxFrame || taken > in.size()) abort();
    // A frame written again reads back the same.
    std::string again = encodeFrame(f->type, f->payload);
    if (again.size() != 5 + f->payload.size() || again[0] != f->type ||
        frameLength(again.data()) != f->payload.size() || again.compare(5, std::string::npos, f->payload) != 0)
      abort();
    if (f->type == 'd') break;
  }
  ::close(p[0]);
  return 0;
}
