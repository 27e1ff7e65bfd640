// The scrollback: the rows that scrolled off the top of a terminal's main
// screen, newest last, at most a limit of them. Rows are kept without their
// trailing blank cells, in a ring whose slots keep their memory, so a
// terminal that scrolls for hours allocates nothing once the ring is full.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "term/screen.h"

namespace lumvane::engine {

class History {
 public:
  explicit History(size_t limit) : limit_(limit) {}

  void push(const term::Screen& s, int y);
  void clear();

  size_t size() const { return count_; }
  // Rows dropped off the ring's far end since the terminal started: row
  // numbers that count from the start stay valid as the ring turns.
  uint64_t dropped() const { return dropped_; }
  // Row i, 0 the oldest kept.
  const std::vector<term::Cell>& row(size_t i) const { return rows_[(head_ + i) % rows_.size()]; }

 private:
  size_t limit_;
  std::vector<std::vector<term::Cell>> rows_;
  size_t head_ = 0, count_ = 0;
  uint64_t dropped_ = 0;
};

}  // namespace lumvane::engine
