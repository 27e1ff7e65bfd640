#include "native/terminal-view/history.h"

namespace lumvane::engine {

void History::push(const term::Screen& s, int y) {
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
    head_ = (head_ + 1) % rows_.size();
    dropped_++;
  }
  int width = s.cols();
  while (width > 0) {
    const term::Cell& c = s.at(width - 1, y);
    if ((c.ch == 0 || c.ch == ' ') && c.bg == term::kDefaultBg && c.attrs == 0) {
      width--;
    } else {
      break;
    }
  }
  slot->resize(static_cast<size_t>(width));
  for (int x = 0; x < width; x++) (*slot)[static_cast<size_t>(x)] = s.at(x, y);
}

void History::clear() {
  dropped_ += count_;
  head_ = count_ = 0;
  rows_.clear();
}

}  // namespace lumvane::engine
