// The VT emulator behind a terminal: it parses what the program prints into a
// screen of cells and answers the program's queries through a reply function.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "term/screen.h"

namespace lumvane::term {

struct CursorPos {
  int x = 0, y = 0;  // 0-based column and row
};

// Receives row y of the main screen s just before the row scrolls off the
// top of a whole-screen scroll, while the emulator is being fed.
using ScrollOffFunc = std::function<void(const Screen& s, int y)>;

class Emulator {
 public:
  virtual ~Emulator() = default;
  virtual void feed(std::string_view bytes) = 0;
  // Keeps the content at the top left; sizes below 1 are ignored.
  virtual void resize(int cols, int rows) = 0;
  virtual int cols() const = 0;
  virtual int rows() const = 0;
  // The cell at column x, row y of the screen shown (0-based). A cell written
  // in reverse video holds its two colours exchanged; bold text in colours
  // 0-7 holds colours 8-15. The right half of a wide character has width 0.
  virtual Cell cell(int x, int y) const = 0;
  virtual CursorPos cursor() const = 0;
  virtual bool cursorVisible() const = 0;
  virtual const std::string& title() const = 0;
  // Installs the receiver of rows scrolled off the top (none by default):
  // what keeps a scrollback. Rows of the alternate screen are never given.
  virtual void setScrollOff(ScrollOffFunc fn) {}
};

// Receives the emulator's replies to the program (status reports, cursor
// position, device attributes), while the emulator is being fed.
using ReplyFunc = std::function<void(std::string_view)>;

// A libvterm-based emulator of cols by rows cells (each at least 1).
// fastText writes the middle of runs of printable ASCII without libvterm
// printing each character; off, libvterm prints every one (the reference
// the fast path is tested against).
std::unique_ptr<Emulator> newEmulator(int cols, int rows, ReplyFunc reply, bool fastText = true);

// The screen as plain text: rows joined with "\n", trailing spaces cut.
std::string screenText(const Emulator& e);
// The bytes that repaint the screen, attributes and cursor on a fresh
// terminal, and set there the modes of m that are on (the defaults add
// nothing).
std::string renderScreen(const Emulator& e, const TermModes& m = {});

}  // namespace lumvane::term
