/*
 * Fills the scrollback ring: push stores a trimmed row in the next slot, or over the oldest once
 * limit_ rows are kept, and clear counts the rows it discards in dropped_ so that row numbers keep
 * running on.
 */
#include "native/terminal-view/history.h"

namespace lumvane::engine {

void History::push(const term::Screen& s, int y) {
  // Without this return a zero limit would index an empty ring and take a remainder by zero.
  if (limit_ == 0) {
    dropped_++;
    return;
  }
  std::vector<term::Cell>* slot;
  if (count_ < limit_) {
    if (rows_.size() < limit_ && count_ == rows_.size()) rows_.emplace_back();
    slot = &rows_[(head_ + count_) % rows_.size()];
    count_++;
  } else {
    slot = &rows_[head_];
    // With a limit of 3, the fourth row overwrites slot 0 and head_ becomes 1, now the oldest.
    head_ = (head_ + 1) % rows_.size();
    dropped_++;
  }
  auto blank = [](const term::Cell& c) {
    return (c.ch == 0 || c.ch == ' ') && c.bg == term::kDefaultBg && c.attrs == 0;
  };
  const term::Cell* row = s.cells(y);
  if (!row) {
    // One cell repeated: a blank row keeps nothing.
    const term::Cell& fill = s.at(0, y);
    slot->assign(blank(fill) ? 0 : static_cast<size_t>(s.cols()), fill);
    return;
  }
  int width = s.cols();
  while (width > 0 && blank(row[width - 1])) width--;
  slot->assign(row, row + width);
}

void History::clear() {
  dropped_ += count_;
  head_ = count_ = 0;
  rows_.clear();
}

}  // namespace lumvane::engine
