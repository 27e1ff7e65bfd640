// What a program in a pane prints, through the follower of its terminal
// modes: the same modes whether the bytes come at once or in cuts, and the
// repaint of those modes read again gives them back.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "term/emulator.h"
#include "term/modes.h"

using namespace lumvane::term;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t cut = 1 + data[0] % 16;
  std::string_view out(reinterpret_cast<const char*>(data) + 1, size - 1);

  ModeTracker whole, pieces;
  whole.scan(out);
  for (size_t at = 0; at < out.size(); at += cut) pieces.scan(out.substr(at, cut));
  if (!(whole.modes() == pieces.modes())) {
    fprintf(stderr, "the modes differ with the output cut every %zu bytes\n", cut);
    abort();
  }

  auto e = newEmulator(4, 2, [](std::string_view) {});
  ModeTracker again;
  again.scan(renderScreen(*e, whole.modes()));
  if (!(again.modes() == whole.modes())) {
    fprintf(stderr, "a repaint does not set the modes it was given\n");
    abort();
  }
  return 0;
}
