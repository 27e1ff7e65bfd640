#include "term/screen.h"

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

}  // namespace

Screen::Screen(int cols, int rows)
    : cols_(cols), rows_(rows), cells_(static_cast<size_t>(cols) * rows), order_(rows) {
  std::iota(order_.begin(), order_.end(), 0);
}

void Screen::mendWide(int y, int x) {
  if (x <= 0 || x >= cols_) return;
  Cell* r = row(y);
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

void Screen::fill(int y, int x0, int x1, const Cell& blank) {
  Cell* r = row(y);
  std::fill(r + x0, r + x1, blank);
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
    std::memmove(row(dest.top + i) + dest.left, row(src.top + i) + src.left, sizeof(Cell) * w);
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
    for (int y = y0; y < y1; y++) std::fill(row(y), row(y) + cols_, blank);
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
  std::vector<Cell> cells(static_cast<size_t>(cols) * rows);
  int h = std::min(rows, rows_), w = std::min(cols, cols_);
  for (int y = 0; y < h; y++) {
    Cell* d = &cells[static_cast<size_t>(y) * cols];
    std::memcpy(d, row(y), sizeof(Cell) * w);
    // A wide character cut by the new right edge has lost its second half.
    if (w == cols && d[w - 1].width == 2) clearChar(d[w - 1]);
  }
  cells_ = std::move(cells);
  cols_ = cols;
  rows_ = rows;
  order_.resize(rows);
  std::iota(order_.begin(), order_.end(), 0);
  head_ = 0;
}

}  // namespace lumvane::term
