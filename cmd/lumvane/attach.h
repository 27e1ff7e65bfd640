// The attach client: the user's terminal joined to one pane's terminal in
// the daemon, in raw mode, with the prefix key Ctrl-\ (0x1C) followed by one
// key to detach, switch panes, open a tab or pick one from a list. Where it
// can, the client hands its terminal to the daemon for the attachment (see
// daemon/attach_tty.h) and keeps raw mode, the title, the window size and
// putting the terminal back.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "daemon/attach_keys.h"

namespace lumvane::cli {

// Both standard input and standard output are terminals.
bool isTerminal();

// Runs attachments one after the other from pane until the user detaches,
// the last pane ends or the daemon goes away; returns the exit status.
int attach(int64_t pane);
// Inside a pane attaching would nest one view in another: says so on
// standard error and returns true.
bool refuseNesting();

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

// Where typed input comes from: chunks pushed back come first, then reads
// of up to 4096 bytes, made only when someone wants the next chunk (so
// nothing is read that nobody asked for). The end of the input stays ended.
class InputSource {
 public:
  explicit InputSource(int fd) : fd_(fd) {}
  enum class Got { chunk, ended, stopped };
  // Waits for a chunk, the end of the input, or stopFd becoming readable
  // (-1: never).
  Got next(std::string& out, int stopFd = -1);
  // The oldest chunk pushed back, when there is one.
  bool takePushed(std::string& out);
  // One read, for a caller whose poll found fd() readable.
  Got readOnce(std::string& out);
  bool ended() const { return ended_; }
  int fd() const { return fd_; }
  // Makes bytes the next input handed out.
  void pushback(std::string bytes);

 private:
  const int fd_;
  std::deque<std::string> back_;
  bool ended_ = false;
};

// Standard input's source, one per process.
InputSource& stdinSource();
// stdinSource().pushback.
void pushback(std::string bytes);
// One line of standard input, without its line feed; what came when the
// input ended first.
std::string readLine();

}  // namespace lumvane::cli
