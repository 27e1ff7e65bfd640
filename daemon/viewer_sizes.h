// The attached viewers of each pane, with the window size each asked for:
// when one leaves, the pane takes the size of the one that attached or
// resized last. That same viewer's terminal is the one that answers the
// program's queries (the pane has its size, so the cursor and window it
// reports are the pane's), or, while no viewer has given a size, the last
// one to attach: one query gets one answer, however many viewers there are.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace lumvane {

class ViewerSizes {
 public:
  // viewer attaches to pane with a window of cols by rows (below 1: no
  // size given). *answers is kept true while its terminal is the one to
  // answer, until it leaves.
  void join(int64_t pane, const void* viewer, std::atomic<bool>* answers, int cols, int rows);
  // The viewer's window has a new size (below 1: ignored).
  void resize(int64_t pane, const void* viewer, int cols, int rows);
  // Forgets viewer; the size the pane should take now, if any.
  std::optional<std::pair<int, int>> leave(int64_t pane, const void* viewer);

 private:
  struct Entry {
    const void* viewer;
    std::atomic<bool>* answers;
    int cols = 0, rows = 0;
    uint64_t sizedAt = 0;  // 0: no size given
    uint64_t joinedAt = 0;
  };
  // The viewer that sizes the pane, or the last to join while none does.
  static const Entry* lead(const std::vector<Entry>& list);
  static void elect(const std::vector<Entry>& list);

  std::mutex mu_;  // a leaf: nothing else is taken under it
  std::map<int64_t, std::vector<Entry>> panes_;
  uint64_t clock_ = 0;
};

}  // namespace lumvane
