// The terminal view's scanner of program output (`VtScanner`): the same
// bytes give the same modes and requests whether they come at once or cut
// into chunks (the first byte picks the cut lengths).
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "native/terminal-view/vt_scanner.h"

using namespace lumvane::engine;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "vt_scanner: %s\n", what);
  std::abort();
}

// Modes are compared field by field, so a field missing from this list can differ between the two
// scanners without the check noticing.
bool sameModes(const Modes& a, const Modes& b) {
  return a.cursorKeys == b.cursorKeys && a.keypad == b.keypad && a.bracketedPaste == b.bracketedPaste &&
         a.focusEvents == b.focusEvents && a.altScreen == b.altScreen && a.alternateScroll == b.alternateScroll &&
         a.originMode == b.originMode && a.autowrap == b.autowrap && a.insertMode == b.insertMode &&
         a.mouse == b.mouse && a.mouseFormat == b.mouseFormat && a.scrollTop == b.scrollTop &&
         a.scrollBottom == b.scrollBottom;
}

// Order counts: the same events in another order are a difference. The sizes are compared first so
// that the loop can index both lists.
bool sameEvents(const std::vector<ScanEvent>& a, const std::vector<ScanEvent>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++)
    if (a[i].kind != b[i].kind || a[i].number != b[i].number || a[i].number2 != b[i].number2 ||
        a[i].text != b[i].text || a[i].text2 != b[i].text2)
      return false;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // From 1 to 16, never 0, which would keep the loop below from moving on: a first byte of 31
  // gives 31 % 16 + 1 = 16.
  size_t cut = data[0] % 16 + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  VtScanner whole;
  std::vector<ScanEvent> all;
  whole.scan(in, all);

  VtScanner pieces;
  std::vector<ScanEvent> cutEvents;
  // One scanner takes all the pieces, so a sequence split by a cut must be carried from one call
  // to the next. substr shortens the last piece.
  for (size_t i = 0; i < in.size(); i += cut) pieces.scan(in.substr(i, cut), cutEvents);

  if (!sameModes(whole.modes(), pieces.modes())) fail("modes differ when the output comes in pieces");
  if (!sameEvents(all, cutEvents)) fail("requests differ when the output comes in pieces");
  return 0;
}
