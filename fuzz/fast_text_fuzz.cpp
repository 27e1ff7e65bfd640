// The emulator's fast text path against libvterm printing every character:
// any output, cut into writes wherever the input says, must leave the same
// cells, cursor, title and replies, and the same pen and state behind (a
// probe after the last write reads them back).
//
// Input: cols, rows, two bytes that seed the cut lengths, a byte that may
// ask for a resize (and two for its size), then the output.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "term/emulator.h"

using namespace lumvane::term;

namespace {

struct Side {
  std::string replies;
  std::unique_ptr<Emulator> e;
  Side(int cols, int rows, bool fast)
      : e(newEmulator(cols, rows, [this](std::string_view b) { replies.append(b); }, fast)) {}
};

void compare(const Side& fast, const Side& plain, size_t at) {
  const Emulator &f = *fast.e, &p = *plain.e;
  auto differ = [&](const char* what, size_t at) {
    std::fprintf(stderr, "the fast path differs from libvterm alone: %s, after %zu bytes\nfast (cursor %d,%d):\n%s\n"
                 "libvterm alone (cursor %d,%d):\n%s\n", what, at, f.cursor().x, f.cursor().y, screenText(f).c_str(),
                 p.cursor().x, p.cursor().y, screenText(p).c_str());
    std::abort();
  };
  if (f.cols() != p.cols() || f.rows() != p.rows()) differ("size", at);
  for (int y = 0; y < f.rows(); y++)
    for (int x = 0; x < f.cols(); x++)
      if (!(f.cell(x, y) == p.cell(x, y))) {
        std::fprintf(stderr, "cell %d,%d: U+%X / U+%X\n", x, y, unsigned(f.cell(x, y).ch), unsigned(p.cell(x, y).ch));
        differ("a cell", at);
      }
  if (f.cursor().x != p.cursor().x || f.cursor().y != p.cursor().y) differ("the cursor", at);
  if (f.cursorVisible() != p.cursorVisible()) differ("the cursor's visibility", at);
  if (f.title() != p.title()) differ("the title", at);
  if (fast.replies != plain.replies) differ("the replies", at);
}

// Lengths of the writes: short ones that cut sequences and characters, up to
// what a pseudo-terminal delivers at once, and the rest of the input.
struct Cuts {
  uint32_t s;
  size_t next(size_t left) {
    s ^= s << 13;
    s ^= s >> 17;
    s ^= s << 5;
    size_t n;
    switch (s & 3) {
      case 0: n = 1 + (s >> 8) % 8; break;
      case 1: n = 9 + (s >> 8) % 120; break;
      case 2: n = 129 + (s >> 8) % 4096; break;
      default: n = left; break;
    }
    return n < left ? n : left;
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 7) return 0;
  int cols = 1 + data[0] % 48, rows = 1 + data[1] % 12;
  Cuts cuts{(uint32_t{data[2]} << 8 | data[3]) * 2654435761u | 1};
  bool resize = data[4] & 1;
  int cols2 = 1 + data[5] % 48, rows2 = 1 + data[6] % 12;
  std::string_view out(reinterpret_cast<const char*>(data) + 7, size - 7);

  Side fast(cols, rows, true), plain(cols, rows, false);
  size_t resizeAt = out.size() * (data[4] >> 1) / 128;
  for (size_t at = 0; at < out.size();) {
    size_t n = cuts.next(out.size() - at);
    if (resize && at < resizeAt && at + n >= resizeAt) n = resizeAt - at;
    if (n > 0) {
      fast.e->feed(out.substr(at, n));
      plain.e->feed(out.substr(at, n));
      at += n;
      compare(fast, plain, at);
    }
    if (resize && at == resizeAt) {
      resize = false;
      fast.e->resize(cols2, rows2);
      plain.e->resize(cols2, rows2);
      compare(fast, plain, at);
    }
  }
  // What the screen does not show: the pen (asked for), what a mark that
  // follows joins and what a repeat repeats, the decoders' pending bytes
  // and where the cursor stands (asked for).
  static const std::string_view kProbe = "\x18\x1bP$qm\x1b\\\xcc\x81\x1b[2bx\x1b[6n";
  fast.e->feed(kProbe);
  plain.e->feed(kProbe);
  compare(fast, plain, out.size());
  return 0;
}
