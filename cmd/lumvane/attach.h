// The attach client: the user's terminal joined to one pane's terminal in
// the daemon, in raw mode, with the prefix key Ctrl-\ (0x1C) followed by one
// key to detach, switch panes, open a tab or pick one from a list.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lumvane::cli {

// Why an attachment ended.
enum class attachResult {
  detached = 0,
  ended = 1,
  next = 2,
  previous = 3,
  newTab = 4,
  list = 5,
  daemonGone = 6,
};

inline constexpr char kPrefixKey = 0x1C;

// Both standard input and standard output are terminals.
bool isTerminal();

// Runs attachments one after the other from pane until the user detaches,
// the last pane ends or the daemon goes away; returns the exit status.
int attach(int64_t pane);

struct attachOutcome {
  attachResult result = attachResult::detached;
  std::string title;
};
// One attachment to pane.
Result<attachOutcome> attachOnce(int64_t pane);

// The pane step places away from pane in tree order, wrapping; 0 when the
// tree has no pane or cannot be had.
int64_t neighbour(int64_t pane, int step);
// The same over a list of pane ids: the first id when pane is not in it.
int64_t neighbourIn(const std::vector<int64_t>& ids, int64_t pane, int step);

// Sets the local terminal's window title, without control characters.
void setTitle(const std::string& text);
// The escape sequence setTitle writes.
std::string titleSequence(const std::string& text);

// What one chunk of typed input does, given whether the prefix was pending
// before it (updated in place).
struct inputScan {
  std::string send;                     // bytes for the pane
  std::optional<attachResult> action;   // a prefix key chose this
  size_t rest = 0;                      // where the bytes after the action key start
};
inputScan scanInput(std::string_view chunk, bool& prefixPending);

// A queue of input chunks that can be closed; pop waits for a chunk, the
// end, or a stop request.
class ChunkQueue {
 public:
  explicit ChunkQueue(size_t capacity) : cap_(capacity) {}
  // Waits for room; false once closed.
  bool push(std::string chunk);
  void close();
  enum class Got { chunk, closed, stopped };
  Got pop(std::string& out, std::stop_token stop);

 private:
  const size_t cap_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::string> q_;
  bool closed_ = false;
};

// Where the next chunk of standard input is to be taken from: the oldest
// pushed-back chunk when there is one, else the process-wide reader's queue
// (16 chunks of up to 4096 bytes; closed when standard input ends).
std::shared_ptr<ChunkQueue> stdinChan();
// Makes bytes the next input handed out.
void pushback(std::string bytes);
// One line of standard input, without its line feed; what came when the
// input ended first.
std::string readLine();

}  // namespace lumvane::cli
