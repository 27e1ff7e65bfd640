// Follows whether the program in a terminal has bracketed paste switched on,
// from the ESC "[?2004h" / ESC "[?2004l" sequences in its output.
#pragma once

#include <string>
#include <string_view>

namespace lumvane::term {

class PasteMode {
 public:
  // Scans one chunk of output. A marker split across two chunks is still
  // seen: the last bytes of the previous chunk are scanned joined to this one.
  void scan(std::string_view chunk);
  bool on() const { return on_; }

 private:
  bool on_ = false;
  std::string tail_;  // at most one byte less than a marker
};

// text framed as a bracketed paste, with every end marker inside it removed
// (including markers that the removal of another would join together).
std::string bracketedPaste(std::string_view text);

}  // namespace lumvane::term
