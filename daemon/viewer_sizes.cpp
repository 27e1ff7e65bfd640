/*
 * Keeps a list of viewers for each pane, stamped from one shared counter. Joins, accepted resizes
 * and leaves elect a lead again while viewers remain, and only the lead's flag is left true.
 */
#include "daemon/viewer_sizes.h"

#include <tuple>

namespace lumvane {

// Compares the size stamp first, then the join stamp: (sizedAt 1, joinedAt 1) beats (0, 2). Null
// only for an empty list.
const ViewerSizes::Entry* ViewerSizes::lead(const std::vector<Entry>& list) {
  const Entry* best = nullptr;
  for (const auto& e : list)
    if (!best || std::tie(e.sizedAt, e.joinedAt) > std::tie(best->sizedAt, best->joinedAt)) best = &e;
  return best;
}

void ViewerSizes::elect(const std::vector<Entry>& list) {
  const Entry* l = lead(list);
  for (const auto& e : list) e.answers->store(&e == l, std::memory_order_relaxed);
}

void ViewerSizes::join(int64_t pane, const void* viewer, std::atomic<bool>* answers, int cols, int rows) {
  std::lock_guard lk(mu_);
  auto& list = panes_[pane];
  Entry e{viewer, answers};
  // Counting up before use makes the first stamp 1, which leaves 0 free to mean no size.
  e.joinedAt = ++clock_;
  if (cols >= 1 && rows >= 1) {
    e.cols = cols;
    e.rows = rows;
    e.sizedAt = e.joinedAt;
  }
  list.push_back(e);
  elect(list);
}

void ViewerSizes::resize(int64_t pane, const void* viewer, int cols, int rows) {
  if (cols < 1 || rows < 1) return;
  std::lock_guard lk(mu_);
  auto it = panes_.find(pane);
  if (it == panes_.end()) return;
  for (auto& e : it->second)
    if (e.viewer == viewer) {
      e.cols = cols;
      e.rows = rows;
      e.sizedAt = ++clock_;
    }
  elect(it->second);
}

std::optional<std::pair<int, int>> ViewerSizes::leave(int64_t pane, const void* viewer) {
  std::lock_guard lk(mu_);
  auto it = panes_.find(pane);
  if (it == panes_.end()) return std::nullopt;
  auto& list = it->second;
  // elect reaches only entries still listed, so the leaver's flag is cleared before its entry is
  // erased.
  for (const auto& e : list)
    if (e.viewer == viewer) e.answers->store(false, std::memory_order_relaxed);
  std::erase_if(list, [&](const Entry& e) { return e.viewer == viewer; });
  if (list.empty()) {
    panes_.erase(it);
    return std::nullopt;
  }
  elect(list);
  const Entry* l = lead(list);
  if (l->sizedAt == 0) return std::nullopt;
  return std::pair{l->cols, l->rows};
}

}  // namespace lumvane
