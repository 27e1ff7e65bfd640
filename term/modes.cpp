/*
 * Scans output without hooks and applies each well-formed control sequence to the tracked modes.
 * The scanning loop calls csiEnd at the final byte, and csiEnd hands DEC private parameters to
 * decMode one by one.
 */
#include "term/modes.h"

#include "term/modes_scan.h"

namespace lumvane::term {

void ModeTracker::scan(std::string_view chunk) {
  NoScanHooks none;
  scanWith(chunk, none);
}

void ModeTracker::csiEnd() {
  const ControlSeq& s = seq_;
  if (s.marker == '?' && s.inter == 0 && (s.final == 'h' || s.final == 'l')) {
    // count can exceed the array, so kept() bounds the loop; "?1000;1006h" sets both mouse
    // tracking and its encoding.
    for (int k = 0; k < s.kept(); k++) decMode(s.params[k], s.final == 'h');
  } else if (s.marker == 0 && s.inter == ' ' && s.final == 'q') {
    // A missing parameter reads as 0 and is stored; 7 or more leaves the previous style.
    uint32_t style = s.param(0);
    if (style <= 6) modes_.cursorStyle = static_cast<int>(style);
  } else if (s.marker == 0 && s.inter == '!' && s.final == 'p') {
    // A soft reset puts the keys back; the screen, mouse and paste stay.
    modes_.appCursor = false;
    modes_.appKeypad = false;
  }
}

void ModeTracker::decMode(uint32_t mode, bool on) {
  switch (mode) {
    case 1:
      modes_.appCursor = on;
      break;
    case 47:
    case 1047:
    case 1049:
      modes_.altScreen = on;
      break;
    case 66:
      modes_.appKeypad = on;
      break;
    case 9:
    case 1000:
    case 1002:
    case 1003:
      // One tracking mode at a time; turning any of them off ends tracking.
      modes_.mouse = on ? static_cast<int>(mode) : 0;
      break;
    case 1005:
    case 1006:
    case 1015:
      // Resetting an encoding not in force changes nothing: after 1006 is set, resetting 1005
      // leaves 1006.
      if (on) modes_.mouseEncoding = static_cast<int>(mode);
      else if (modes_.mouseEncoding == static_cast<int>(mode)) modes_.mouseEncoding = 0;
      break;
    case 1004:
      modes_.focus = on;
      break;
    case 2004:
      modes_.bracketedPaste = on;
      break;
    default:
      break;
  }
}

}  // namespace lumvane::term
