// A user's terminal that an attach client hands over with its request: the
// daemon then reads the keys and writes the pane's output on it itself, so
// a keystroke and its echo no longer pass through the client. The client
// keeps what is its own (raw mode, the title, the window size) and gets
// the terminal back whenever the daemon cannot serve it at once.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string_view>

#include "base/fd_io.h"

namespace lumvane {

// Who has a terminal, from one process's /proc/PID/stat.
struct ProcTerminal {
  char state = 0;   // 'R', 'S', 'T' (stopped), ...
  long pgrp = -1;   // the process's group
  long ttyNr = -1;  // its controlling terminal's device number, 0 for none
  long tpgid = -1;  // that terminal's foreground process group
};
std::optional<ProcTerminal> parseProcTerminal(std::string_view stat);

class HandedTerminal {
 public:
  // The terminal passed by the attach client `client`, as a description of
  // our own (non-blocking, close-on-exec, never our controlling terminal):
  // only when it is the client's controlling terminal and the client's
  // group has it in the foreground. Null otherwise; `passed` is the
  // caller's to close.
  static std::unique_ptr<HandedTerminal> take(int passed, pid_t client);

  int fd() const { return fd_.get(); }
  // The client still has the terminal: its group in the foreground, and not
  // stopped. Once it has not, the terminal belongs to whoever has it now (a
  // shell that took it back from a stopped client, say).
  bool clientHasIt() const;
  // Writes what the terminal takes of bytes at once, without waiting.
  WriteOutcome writeNow(std::string_view bytes) const;

 private:
  HandedTerminal(Fd fd, Fd stat, long ttyNr) : fd_(std::move(fd)), stat_(std::move(stat)), ttyNr_(ttyNr) {}
  Fd fd_;
  // The client's /proc/PID/stat, kept open and read again: it can never
  // come to name another process that takes the same id.
  Fd stat_;
  long ttyNr_;
};

}  // namespace lumvane
