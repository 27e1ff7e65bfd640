// The emulated screen's cells: a grid whose rows form a ring, so scrolling a
// line off the top rotates an index instead of moving the screen in memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace lumvane::term {

// Colour values of a cell: palette indexes 0-255, 24-bit colours as 0xRRGGBB,
// and the two defaults.
inline constexpr uint32_t kDefaultFg = 1u << 24;
inline constexpr uint32_t kDefaultBg = (1u << 24) + 1;

// Attribute bits of a cell.
inline constexpr uint16_t kAttrReverse = 1;
inline constexpr uint16_t kAttrUnderline = 2;
inline constexpr uint16_t kAttrBold = 4;
inline constexpr uint16_t kAttrItalic = 16;

struct Cell {
  char32_t ch = 0;  // 0: never written, shown as a space
  uint32_t fg = kDefaultFg;
  uint32_t bg = kDefaultBg;
  uint16_t attrs = 0;
  // 1 for an ordinary cell, 2 for a wide character, 0 for the cell to the
  // right of a wide character (it holds no character of its own).
  uint8_t width = 1;
  // Combining marks that follow ch, 0 when unused.
  char32_t comb[2] = {0, 0};

  bool operator==(const Cell&) const = default;
};

// The modes a program switches on in its terminal that a repaint cannot
// show as cells: what the terminal sends for keys, the mouse, focus and
// pastes, which screen is up and the cursor's shape. Defaults are a fresh
// terminal's.
struct TermModes {
  bool altScreen = false;       // 47, 1047, 1049
  bool appCursor = false;       // DECCKM (1)
  bool appKeypad = false;       // ESC = and ESC >, DECNKM (66)
  bool focus = false;           // 1004
  bool bracketedPaste = false;  // 2004
  int mouse = 0;                // tracking: 0 off, 9, 1000, 1002 or 1003
  int mouseEncoding = 0;        // 0 the default, 1005, 1006 or 1015
  int cursorStyle = 0;          // DECSCUSR: 0 the terminal's own, 1-6

  bool operator==(const TermModes&) const = default;
};

// A rectangle of cells, end-exclusive.
struct Rect {
  int top = 0, bottom = 0, left = 0, right = 0;
};

class Screen {
 public:
  Screen(int cols, int rows);

  int cols() const { return cols_; }
  int rows() const { return rows_; }

  // The cell at column x of row y (0-based, in range).
  const Cell& at(int x, int y) const {
    const Line& l = lines_[order_[ring(y)]];
    return l.uniform ? l.fill : l.cells[x];
  }
  // The cols() cells of row y for reading, or null while the row is one
  // cell repeated (at(0, y)).
  const Cell* cells(int y) const {
    const Line& l = lines_[order_[ring(y)]];
    return l.uniform ? nullptr : l.cells.get();
  }
  // The cols() cells of row y (0-based, 0 <= y < rows()), for writing.
  Cell* row(int y) { return materialize(lines_[order_[ring(y)]]); }

  // Writes c at (x, y); a wide c also claims the cell to its right. A wide
  // character partly overwritten is blanked rather than left half-drawn.
  void put(int x, int y, const Cell& c);
  // Writes n cells of width 1, each c with the next character of chars, at
  // x..x+n-1 of row y (all in range): what n puts would do, in one pass.
  void putRun(int x, int y, const Cell& c, const char* chars, int n);
  // Fills r with blank.
  void erase(Rect r, const Cell& blank);
  // Moves the contents of r up by down rows (down by -down) and left by right
  // columns (right by -right), filling the uncovered cells with blank.
  void scroll(Rect r, int down, int right, const Cell& blank);
  // Copies the cells of src over dest (same size; they may overlap).
  void move(Rect dest, Rect src);
  // Keeps the content at the top left, clipped or padded with default cells.
  void resize(int cols, int rows);

 private:
  // A row holds cells only once something other than one cell repeated has
  // been written to it: a screen costs what its written rows need, and a
  // blanked or scrolled-in row is blank without being filled.
  struct Line {
    std::unique_ptr<Cell[]> cells;  // cols_ cells; stale while uniform
    Cell fill;                      // every cell, while uniform
    bool uniform = true;
  };

  size_t ring(int y) const {
    size_t i = static_cast<size_t>(head_) + static_cast<size_t>(y);
    return i >= static_cast<size_t>(rows_) ? i - rows_ : i;
  }
  Line& line(int y) { return lines_[order_[ring(y)]]; }
  Cell* materialize(Line& l);
  void fill(int y, int x0, int x1, const Cell& blank);
  void rotateRows(int top, int bottom, int down);
  // Repairs a wide character split by a change at the boundary before x.
  void mendWide(int y, int x);

  int cols_, rows_;
  std::vector<Line> lines_;
  // Logical row y is physical row order_[(head_ + y) % rows_]: a full-screen
  // scroll moves head_, a scroll region rotates the entries of its rows.
  std::vector<int> order_;
  int head_ = 0;
  std::vector<int> scratch_;
};

}  // namespace lumvane::term
