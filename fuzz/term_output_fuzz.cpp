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
  std::string text = screenText(*e);
  std::string repaint = renderScreen(*e);

  // The repaint draws the same characters on a fresh screen of the size. (A
  // combining mark on a blank cell is not drawn again: it has no character
  // to stand on.)
  auto fresh = newEmulator(e->cols(), e->rows(), [](std::string_view) {});
  fresh->feed(repaint);
  auto blank = [](const Cell& c) { return c.ch == 0 || c.ch == ' '; };
  for (int y = 0; y < e->rows(); y++) {
    for (int x = 0; x < e->cols(); x++) {
      Cell a = e->cell(x, y), b = fresh->cell(x, y);
      bool same = a.width == b.width && (blank(a) ? blank(b) : a.ch == b.ch && a.comb[0] == b.comb[0] &&
                                                                   a.comb[1] == b.comb[1]);
      if (!same) {
        fprintf(stderr, "the repaint shows another cell at %d,%d (U+%04X, not U+%04X):\n--- had\n%s\n--- repainted\n%s\n",
                x, y, unsigned(b.ch), unsigned(a.ch), text.c_str(), screenText(*fresh).c_str());
        abort();
      }
    }
  }
  return 0;
}
