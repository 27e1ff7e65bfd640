// What a program in a pane prints, through the terminal emulator, and the
// repaint an attaching viewer gets of the screen it made.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "term/emulator.h"

using namespace lumvane::term;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  int cols = 1 + data[0] % 160, rows = 1 + data[1] % 60;
  int cols2 = 1 + data[2] % 160;
  std::string_view out(reinterpret_cast<const char*>(data) + 3, size - 3);

  std::string replies;
  auto e = newEmulator(cols, rows, [&](std::string_view r) { replies.append(r); });
  // Output arrives in pieces that can cut a sequence anywhere.
  size_t half = out.size() / 2;
  e->feed(out.substr(0, half));
  e->resize(cols2, rows);
  e->feed(out.substr(half));
  // Every cell holds Unicode scalar values, which all its readers can write.
  auto scalar = [](char32_t c) { return c <= 0x10FFFF && (c < 0xD800 || c > 0xDFFF); };
  for (int y = 0; y < e->rows(); y++) {
    for (int x = 0; x < e->cols(); x++) {
      Cell c = e->cell(x, y);
      if (!scalar(c.ch) || !scalar(c.comb[0]) || !scalar(c.comb[1])) {
        fprintf(stderr, "a cell holds a value that is no character: U+%X at %d,%d\n", unsigned(c.ch), x, y);
        abort();
      }
    }
  }
  (void)e->cursor();
  (void)e->title();
  (void)screenText(*e);
  std::string repaint = renderScreen(*e);

  // The repaint is read by a fresh screen of the size. (That it draws the same
  // cells is left unchecked: wide characters at a narrowed edge and combining
  // marks without a base character do not come back the same.)
  auto fresh = newEmulator(e->cols(), e->rows(), [](std::string_view) {});
  fresh->feed(repaint);
  (void)screenText(*fresh);
  return 0;
}
