// Follows the modes a program switches on in its terminal (TermModes) from
// what it prints: the DEC private mode sets and resets, the keypad modes,
// the cursor style, and the resets that put them back.
#pragma once

#include <cstdint>
#include <string_view>

#include "term/screen.h"

namespace lumvane::term {

class ModeTracker {
 public:
  // Scans one chunk of output. A sequence cut between chunks is followed
  // across them; one inside a string (a title, say) sets nothing.
  void scan(std::string_view chunk);
  const TermModes& modes() const { return modes_; }

 private:
  enum class State : uint8_t { Ground, Esc, EscInter, Csi, Str, StrEsc };
  static constexpr int kMaxParams = 16;
  static constexpr uint32_t kMaxParam = 99999;

  void escape(unsigned char c);
  void csiByte(unsigned char c);
  void csiEnd(unsigned char final);
  void decMode(uint32_t mode, bool on);

  TermModes modes_;
  State state_ = State::Ground;
  // The control sequence being read: its private marker, one intermediate
  // byte, and its parameters (the ones past kMaxParams are dropped).
  char marker_ = 0, inter_ = 0;
  bool badInter_ = false;  // more than one intermediate, or a misplaced byte
  int nParams_ = 0;
  bool inParam_ = false;
  uint32_t params_[kMaxParams] = {};
};

}  // namespace lumvane::term
