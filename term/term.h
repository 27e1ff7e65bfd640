// One terminal that outlives its viewers: a child on a pseudo-terminal, a
// reader that feeds its output to an emulated screen and to every attached
// viewer (through a second thread while the output is a flood), and the
// operations the daemon needs on it. The reader runs while there is output
// or a viewer; a terminal idle for a moment waits for more on the process's
// one watching thread instead (see output_watch.h).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/sync.h"
#include "term/emulator.h"
#include "term/modes.h"
#include "term/paste.h"

namespace lumvane::term {

// Receives what the child prints.
class Viewer {
 public:
  virtual ~Viewer() = default;
  // One chunk of output, valid for the call only: a viewer that keeps it
  // copies it. Called from the terminal's reader (or the thread that takes
  // in a flood of output for it), which waits for it: a viewer bounds its
  // own writes.
  virtual void Output(std::string_view bytes) = 0;
  // The same, with the time the chunk was handed to its first viewer. A
  // viewer that bounds how long it waits counts from then: viewers that
  // stopped reading wait out one bound per chunk between them, not one each.
  virtual void Output(std::string_view bytes, std::chrono::steady_clock::time_point handedOut) {
    (void)handedOut;
    Output(bytes);
  }
};

// The emulator's output for its replies to the program: written to the
// master side while on, dropped while off (a viewer's terminal answers then).
class answerWriter {
 public:
  explicit answerWriter(int fd) : fd_(fd) {}
  // Always reports every byte written; write errors are ignored.
  size_t Write(std::string_view b);
  void setOn(bool on);

 private:
  std::mutex mu;
  bool on = true;
  const int fd_;
};

// How long a write into a terminal waits for its program to take more, and
// the kind of error such a write ends with (the rest of it dropped).
inline constexpr std::chrono::milliseconds kWriteStall{3000};
inline constexpr ErrorKind kNotReading{"the program isn't reading its input"};

class Term;
using TermPtr = std::shared_ptr<Term>;
using TitleFunc = std::function<void(const std::string&)>;
// Called once a terminal has ended (Exited() has fired), on its reader, with
// no lock of the terminal held.
using ExitFunc = std::function<void(const TermPtr&)>;

// Starts argv (argv[0] looked up in PATH when it holds no slash) in dir
// (empty: ours) with env as its whole environment, on a new pseudo-terminal
// of cols by rows (below 1: 100 by 32; above 2048: 2048). The terminal
// lives until its child has ended and its output has been read, even if the
// caller drops it; then onExit, when given, is called.
Result<TermPtr> Start(const std::vector<std::string>& argv, const std::string& dir,
                      const std::vector<std::string>& env, int cols, int rows, ExitFunc onExit = nullptr);

class Term {
 public:
  ~Term();
  Term(const Term&) = delete;
  Term& operator=(const Term&) = delete;

  // Input for the child, as is. Fails once the terminal has ended or been
  // killed, and when the program has taken nothing for `stall` while there
  // was more to write: the rest is dropped and the error says so. A kill
  // ends a waiting write at once.
  Result<size_t> Write(std::string_view b, std::chrono::milliseconds stall = kWriteStall);
  // As much of b as the program takes at once, without waiting for room:
  // how many bytes that was (0 once the terminal has ended).
  size_t WriteNow(std::string_view b);
  // text as a bracketed paste when the program asked for that, else as is.
  Status Paste(std::string_view text, std::chrono::milliseconds stall = kWriteStall);
  // Sizes below 1 are ignored, above 2048 cut to 2048; the child is told
  // only of a real change.
  void Resize(int cols, int rows);
  // Shrinks the window by a row for 30 ms, so a full-screen program repaints.
  void Redraw();

  std::pair<int, int> Size() const;  // cols, rows
  std::string Title() const;
  int Viewers() const;
  // 0 until the terminal ends; then 0 on success, the exit status, or -1
  // when the child was killed by a signal or could not be waited for.
  int ExitCode() const;
  std::string Text() const;
  std::string Render() const;

  void Attach(std::shared_ptr<Viewer> v);
  // The repaint of the screen, with v attached under the same hold of the
  // lock: every later chunk of output reaches v, and no earlier one does.
  std::string AttachWithRender(std::shared_ptr<Viewer> v);
  void Detach(const std::shared_ptr<Viewer>& v);

  // Hangs up the child's process group, then the child (hard: kills them);
  // nothing once its exit has been collected.
  void Kill(bool hard = false);
  // Kills the child, waits for the reader to take its last output and
  // report the exit, and joins it. Called on the reader (from the exit
  // report) it only kills. Never called holding a lock the exit report takes.
  void Close();
  pid_t Foreground() const;  // 0 when the query fails
  pid_t Pid() const { return pid_; }
  const Event& Exited() const { return exited_; }
  // Installs the callback for title changes; it runs where the output is
  // taken in (see Viewer::Output), with no lock of the terminal held.
  void OnTitle(TitleFunc fn);

 private:
  friend Result<TermPtr> Start(const std::vector<std::string>&, const std::string&,
                               const std::vector<std::string>&, int, int, ExitFunc);
  Term(int master, pid_t pid, int cols, int rows);
  struct Flood;
  // Starts t's reader; false when no thread can be started.
  static bool startReader(const TermPtr& t);
  // Reads until the terminal ends (true) or has been idle with no viewer
  // for a while and has been handed to the watching thread (false).
  bool readLoop(const TermPtr& self);
  bool park(const TermPtr& self);
  int wakeFd();
  void closeWakeFd();
  void take(std::string_view chunk, std::vector<std::shared_ptr<Viewer>>& snapshot);
  bool handOver(std::string_view chunk, bool flood);
  void takeFlood();
  void wakeTaker();
  void endFlood();
  void addViewerLocked(std::shared_ptr<Viewer> v);
  Status setWindow(int cols, int rows) const;

  const pid_t pid_;
  // Guards the master descriptor's lifetime (not its use): the reader closes
  // it exclusively when the terminal ends, so no call writes to a number the
  // process has meanwhile reused.
  mutable std::shared_mutex fdMu_;
  int master_;
  answerWriter answer_;
  Event exited_;
  std::atomic<bool> killed_{false};

  mutable std::mutex mu;
  std::unique_ptr<Emulator> emu_;
  int cols_, rows_;
  std::vector<std::shared_ptr<Viewer>> viewers_;
  std::atomic<int> viewerCount_{0};  // viewers_.size(), for the reader's waits
  int exit_ = 0;
  bool collected_ = false;  // the child's exit has been waited for
  std::string title_;
  ModeTracker modes_;
  TitleFunc onTitle_;

  // Made at the first flood of output; the reader's and its taker's only.
  std::unique_ptr<Flood> flood_;

  // Readable once the child has ended (a pidfd; -1 without them).
  int exitFd_ = -1;
  ExitFunc onExit_;
  // Wakes a reader that waits with no time-out while viewers are attached,
  // when the last one leaves; made by the reader when it first waits so.
  std::mutex wakeMu_;
  int wakeFd_ = -1;

  // The reader, which holds the terminal until it has reported the end or
  // handed it to the watching thread: joined by Close or, once it has let
  // go, by the destructor; a reader that parks the terminal, or drops the
  // last hold itself, is on its way out and is joined by the watching thread.
  std::mutex readerMu_;
  std::thread reader_;
};

}  // namespace lumvane::term
