// What a terminal view needs from the program's output beyond the cells the
// emulator keeps: the modes that change how keys, the mouse, focus and pastes
// are encoded, and the requests a program makes of its host (clipboard,
// notifications, working folder, progress, finished commands, the bell).
// It reads the same bytes as the emulator, beside it, and keeps its state
// across chunks, so a sequence split between two reads is still seen.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "term/modes.h"

namespace lumvane::engine {

enum class MouseTracking : uint8_t { None, X10, Normal, Button, Any };
enum class MouseFormat : uint8_t { X10, Utf8, Sgr, Urxvt };

struct Modes {
  bool cursorKeys = false;      // DECCKM: arrows as SS3
  bool keypad = false;          // DECKPAM: the keypad sends application codes
  bool bracketedPaste = false;  // 2004
  bool focusEvents = false;     // 1004
  bool altScreen = false;       // 47, 1047, 1049
  bool alternateScroll = true;  // 1007: the wheel sends arrows on the alternate screen
  bool originMode = false;      // DECOM
  bool autowrap = true;         // DECAWM
  bool insertMode = false;      // IRM
  MouseTracking mouse = MouseTracking::None;
  MouseFormat mouseFormat = MouseFormat::X10;
  int scrollTop = 0, scrollBottom = 0;  // DECSTBM, 1-based; 0 when unset
};

// One request of the program, in the order it came.
struct ScanEvent {
  enum class Kind : uint8_t {
    Bell,
    Pwd,              // text: the folder
    Notification,     // text: title, text2: body
    Progress,         // number: state (0 remove .. 4 pause), number2: percent or -1
    CommandStarted,   // OSC 133 C
    CommandFinished,  // number: exit code or -1
    MouseShape,       // number: the shape
    ClipboardWrite,   // number: location (0 standard, 1 selection), text: the decoded data
    ClipboardRead,    // number: location
  };
  Kind kind;
  int64_t number = 0, number2 = 0;
  std::string text, text2;
};

// Pointer shapes a program can ask for (OSC 22), numbered as the host knows them.
int mouseShapeByName(std::string_view name);  // -1 when unknown

// The terminal's mode tracker, extended with what a view needs beyond it.
class VtScanner : private term::ModeTracker {
 public:
  // Reads one chunk and appends the requests it completes to out.
  void scan(std::string_view chunk, std::vector<ScanEvent>& out);
  Modes modes() const;

 private:
  struct Hooks;

  // Beyond the terminal's modes: DECOM, DECAWM, IRM, 1007 and DECSTBM.
  bool originMode_ = false;
  bool autowrap_ = true;
  bool insertMode_ = false;
  bool alternateScroll_ = true;
  int scrollTop_ = 0, scrollBottom_ = 0;
};

}  // namespace lumvane::engine
