// Follows the modes a program switches on in its terminal (TermModes) from
// what it prints: the DEC private mode sets and resets, the keypad modes,
// the cursor style, and the resets that put them back.
//
// The scanning loop is one for every follower of output: a tracker that
// needs more (the view's scroll region, a program's requests in OSC
// strings, its bells) derives from ModeTracker and scans with hooks of its
// own (term/modes_scan.h), so the grammar of escape sequences is read one
// way everywhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "term/screen.h"

namespace lumvane::term {

// A control sequence as read: CSI, a private marker, parameters, one
// intermediate byte and the final byte.
struct ControlSeq {
  static constexpr int kMaxParams = 16;
  static constexpr uint32_t kMaxParam = 99999;

  char marker = 0;  // < = > ?
  char inter = 0;
  unsigned char final = 0;
  int count = 0;  // parameters given; only the first kMaxParams are kept
  uint32_t params[kMaxParams] = {};

  int kept() const { return count < kMaxParams ? count : kMaxParams; }
  // Parameter i, or def when it was not given (an empty one is 0).
  uint32_t param(int i, uint32_t def = 0) const { return i < kept() ? params[i] : def; }
};

// What a tracker built on this one is told, beyond the modes here; each
// does nothing here.
struct NoScanHooks {
  // OSC strings are kept (up to kMaxString bytes) and handed to osc();
  // otherwise they are passed over like every other string.
  static constexpr bool kKeepsStrings = false;
  // A run of text between sequences.
  void text(std::string_view) {}
  // A C0 control carried out inside an escape or control sequence.
  void control(unsigned char) {}
  // The final byte of an escape sequence (ESC c, ESC =, …), after the modes
  // here took it.
  void escape(unsigned char) {}
  // A whole control sequence, after the modes here took it.
  void sequence(const ControlSeq&) {}
  // An OSC string's payload, whole.
  void osc(std::string_view) {}
};

class ModeTracker {
 public:
  // Scans one chunk of output. A sequence cut between chunks is followed
  // across them; one inside a string (a title, say) sets nothing.
  void scan(std::string_view chunk);
  const TermModes& modes() const { return modes_; }

 protected:
  // The largest OSC payload a tracker keeps: a clipboard write of a few MiB.
  static constexpr size_t kMaxString = 8u << 20;

  // scan, telling hooks what it reads (term/modes_scan.h).
  template <class Hooks>
  void scanWith(std::string_view chunk, Hooks& hooks);

 private:
  enum class State : uint8_t { Ground, Esc, EscInter, Csi, Osc, OscEsc, Str, StrEsc };

  template <class Hooks>
  void escape(unsigned char c, Hooks& hooks);
  template <class Hooks>
  void csiByte(unsigned char c, Hooks& hooks);
  void csiEnd();
  void decMode(uint32_t mode, bool on);

  TermModes modes_;
  State state_ = State::Ground;
  // The control sequence being read; badSeq_ when it has more than one
  // intermediate or a misplaced byte.
  ControlSeq seq_;
  bool badSeq_ = false;
  bool inParam_ = false;
  // The OSC string being read, when the hooks keep them.
  std::string osc_;
  bool oscOverflow_ = false;
};

}  // namespace lumvane::term
