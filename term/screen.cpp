#include "term/screen.h"

#include <malloc.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <numeric>
#include <type_traits>

namespace lumvane::term {

static_assert(std::is_trivially_copyable_v<Cell>);

namespace {

// A cell that keeps its colours but no longer shows a character.
void clearChar(Cell& c) {
  c.ch = 0;
  c.width = 1;
  c.comb[0] = c.comb[1] = 0;
}

// Above this many bytes of rows given back by a resize, the allocator is
// asked to return the free memory to the system now.
constexpr size_t kTrimAfter = 4u << 20;

// Fills n cells with c. Every line scrolled in is filled when first written
// to: copying ever larger blocks of the cells already set runs at the
// speed of memcpy, where a loop of cells stores one field at a time.
void fillCells(Cell* d, size_t n, const Cell& c) {
  if (n == 0) return;
  d[0] = c;
  for (size_t done = 1; done < n;) {
    size_t k = std::min(done, n - done);
    std::memcpy(d + done, d, sizeof(Cell) * k);
    done += k;
  }
}

}  // namespace

Screen::Screen(int cols, int rows) : cols_(cols), rows_(rows), lines_(rows), order_(rows) {
  std::iota(order_.begin(), order_.end(), 0);
}

Cell* Screen::materialize(Line& l) {
  if (l.uniform) {
    if (!l.cells) l.cells.reset(new Cell[cols_]);
    fillCells(l.cells.get(), static_cast<size_t>(cols_), l.fill);
    l.uniform = false;
  }
  return l.cells.get();
}

void Screen::mendWide(int y, int x) {
  if (x <= 0 || x >= cols_) return;
  Line& l = line(y);
  if (l.uniform) return;  // a uniform row holds no wide character
  Cell* r = l.cells.get();
  if (r[x].width == 0 && r[x - 1].width != 2) clearChar(r[x]);
  if (r[x - 1].width == 2 && r[x].width != 0) clearChar(r[x - 1]);
}

void Screen::put(int x, int y, const Cell& c) {
  if (x < 0 || x >= cols_ || y < 0 || y >= rows_) return;
  Cell* r = row(y);
  if (r[x].width == 0 && x > 0 && r[x - 1].width == 2) clearChar(r[x - 1]);
  r[x] = c;
  int next = x + 1;
  if (c.width == 2) {
    if (x + 1 < cols_) {
      Cell& cont = r[x + 1];
      cont = c;
      clearChar(cont);
      cont.width = 0;
      next = x + 2;
    } else {
      r[x].width = 1;
    }
  }
  if (next < cols_ && r[next].width == 0) clearChar(r[next]);
}

void Screen::putRun(int x, int y, const Cell& c, const char* chars, int n) {
  if (n <= 0) return;
  Cell* r = row(y);
  // Only the ends can split a wide character: each cell within is
  // written after the one before it.
  if (r[x].width == 0 && x > 0 && r[x - 1].width == 2) clearChar(r[x - 1]);
  Cell* d = r + x;
  for (int i = 0; i < n; i++) {
    d[i] = c;
    d[i].ch = static_cast<unsigned char>(chars[i]);
  }
  int next = x + n;
  if (next < cols_ && r[next].width == 0) clearChar(r[next]);
}

void Screen::fill(int y, int x0, int x1, const Cell& blank) {
  if (x0 == 0 && x1 == cols_) {
    Line& l = line(y);
    l.fill = blank;
    l.uniform = true;
    return;
  }
  Cell* r = row(y);
  fillCells(r + x0, static_cast<size_t>(x1 - x0), blank);
  mendWide(y, x0);
  mendWide(y, x1);
}

void Screen::erase(Rect r, const Cell& blank) {
  r.top = std::max(r.top, 0);
  r.left = std::max(r.left, 0);
  r.bottom = std::min(r.bottom, rows_);
  r.right = std::min(r.right, cols_);
  if (r.left >= r.right) return;
  for (int y = r.top; y < r.bottom; y++) fill(y, r.left, r.right, blank);
}

void Screen::rotateRows(int top, int bottom, int down) {
  if (top == 0 && bottom == rows_) {
    head_ = static_cast<int>((head_ + down % rows_ + rows_) % rows_);
    return;
  }
  int h = bottom - top;
  scratch_.resize(h);
  for (int i = 0; i < h; i++) scratch_[i] = order_[ring(top + i)];
  int k = ((down % h) + h) % h;
  std::rotate(scratch_.begin(), scratch_.begin() + k, scratch_.end());
  for (int i = 0; i < h; i++) order_[ring(top + i)] = scratch_[i];
}

void Screen::move(Rect dest, Rect src) {
  int h = std::min(dest.bottom - dest.top, src.bottom - src.top);
  int w = std::min(dest.right - dest.left, src.right - src.left);
  if (h <= 0 || w <= 0) return;
  auto copyRow = [&](int i) {
    Cell* d = row(dest.top + i);
    const Line& s = line(src.top + i);
    if (s.uniform) {
      std::fill(d + dest.left, d + dest.left + w, s.fill);
    } else {
      std::memmove(d + dest.left, s.cells.get() + src.left, sizeof(Cell) * w);
    }
    mendWide(dest.top + i, dest.left);
    mendWide(dest.top + i, dest.left + w);
  };
  if (dest.top <= src.top) {
    for (int i = 0; i < h; i++) copyRow(i);
  } else {
    for (int i = h - 1; i >= 0; i--) copyRow(i);
  }
}

void Screen::scroll(Rect r, int down, int right, const Cell& blank) {
  r.top = std::max(r.top, 0);
  r.left = std::max(r.left, 0);
  r.bottom = std::min(r.bottom, rows_);
  r.right = std::min(r.right, cols_);
  int h = r.bottom - r.top, w = r.right - r.left;
  if (h <= 0 || w <= 0) return;
  if (std::abs(down) >= h || std::abs(right) >= w) {
    erase(r, blank);
    return;
  }
  if (right == 0 && r.left == 0 && r.right == cols_) {
    // Whole rows: rotate them, then blank the rows that came round.
    rotateRows(r.top, r.bottom, down);
    int y0 = down > 0 ? r.bottom - down : r.top;
    int y1 = down > 0 ? r.bottom : r.top - down;
    for (int y = y0; y < y1; y++) fill(y, 0, cols_, blank);
    return;
  }
  Rect dest = r, src = r;
  if (right >= 0) {
    dest.right = r.right - right;
    src.left = r.left + right;
  } else {
    dest.left = r.left - right;
    src.right = r.right + right;
  }
  if (down >= 0) {
    dest.bottom = r.bottom - down;
    src.top = r.top + down;
  } else {
    dest.top = r.top - down;
    src.bottom = r.bottom + down;
  }
  move(dest, src);
  if (down > 0) {
    erase({r.bottom - down, r.bottom, r.left, r.right}, blank);
  } else if (down < 0) {
    erase({r.top, r.top - down, r.left, r.right}, blank);
  }
  if (right > 0) {
    erase({r.top, r.bottom, r.right - right, r.right}, blank);
  } else if (right < 0) {
    erase({r.top, r.bottom, r.left, r.left - right}, blank);
  }
}

void Screen::resize(int cols, int rows) {
  if (cols == cols_ && rows == rows_) return;
  std::vector<Line> lines(rows);
  int h = std::min(rows, rows_), w = std::min(cols, cols_);
  size_t freed = 0;
  for (const Line& l : lines_)
    if (l.cells) freed += sizeof(Cell) * static_cast<size_t>(cols_);
  for (int y = 0; y < h; y++) {
    const Line& old = line(y);
    Line& nl = lines[y];
    // Cells past the old width are default cells.
    if (old.uniform && (cols <= cols_ || old.fill == Cell{})) {
      nl.fill = old.fill;
      continue;
    }
    nl.cells.reset(new Cell[cols]);
    nl.uniform = false;
    Cell* d = nl.cells.get();
    if (old.uniform) {
      std::fill(d, d + w, old.fill);
    } else {
      std::memcpy(d, old.cells.get(), sizeof(Cell) * w);
      // A wide character cut by the new right edge has lost its second half.
      if (w == cols && d[w - 1].width == 2) clearChar(d[w - 1]);
    }
  }
  lines_ = std::move(lines);
  cols_ = cols;
  rows_ = rows;
  order_.resize(rows);
  std::iota(order_.begin(), order_.end(), 0);
  head_ = 0;
  if (freed >= kTrimAfter) malloc_trim(0);
}

}  // namespace lumvane::term
