#include "term/term.h"

#include <signal.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <system_error>
#include <thread>

#include "base/fd_io.h"
#include "term/output_watch.h"
#include "term/pty.h"

namespace lumvane::term {
namespace {

constexpr size_t kReadBuffer = 32 * 1024;

// While a program floods its terminal with output that costs more to take
// in (the emulator, the viewers) than to read, the two run side by side,
// each on a thread of its own, instead of adding up on the reader: this
// much read without waiting for more, with at least as much time spent
// taking it in as reading it, is such a flood. The reader then holds at
// most kFloodQueue bytes for the taker and waits for room beyond that; the
// taker is woken for kFloodBatch bytes at a time, or when the reader finds
// nothing more to read, and ends once the output has paused for
// kFloodLinger. Output that is cheap to take in (plain text) stays on the
// reader: handing it over would cost more than it saves.
constexpr size_t kFloodStart = 64 * 1024;
constexpr size_t kFloodBatch = 16 * 1024;
constexpr size_t kFloodQueue = 256 * 1024;
constexpr auto kFloodLinger = std::chrono::milliseconds(50);

// A reader with no viewer that has found nothing to read for this long
// hands its terminal to the watching thread and ends: an idle terminal
// costs no thread.
constexpr int kReaderLingerMs = 250;

// The screen is allocated whole: a size beyond any real display (a
// window size is 16 bits) would take gigabytes.
constexpr int kMaxSide = 2048;

// Writes b to the (non-blocking) master side. While the program takes
// nothing, waits for room, but no longer than stall without progress, and
// not at all once *stop is set; then the rest is dropped.
Result<size_t> writeTerminal(int fd, std::string_view b, std::chrono::milliseconds stall,
                             const std::atomic<bool>* stop) {
  WriteLimits limits;
  limits.stall = stall;
  limits.stop = stop;
  limits.notSocket = true;
  WriteOutcome w = writeAll(fd, b, limits);
  if (w.stopped) return errorf("write terminal: the terminal was closed");
  if (w.err) return sysError("write terminal", w.err);
  if (w.timedOut)
    return errorf(kNotReading, "the program isn't reading its input (" + std::to_string(w.written) + " of " +
                  std::to_string(b.size()) + " bytes taken, the rest dropped)");
  return w.written;
}

}  // namespace

struct Term::Flood {
  std::mutex mu;
  std::condition_variable more, room;  // for the taker, for the reader
  std::string queue;                   // read, not yet taken in
  bool taking = false;                 // the taker runs
  bool ending = false;                 // all is read: take the rest, then end
  std::thread taker;
};

size_t answerWriter::Write(std::string_view b) {
  std::lock_guard lk(mu);
  // Written by the reader: a program that reads nothing loses its answers
  // rather than stopping its own output.
  if (on) (void)writeTerminal(fd_, b, std::chrono::milliseconds(0), nullptr);
  return b.size();
}

void answerWriter::setOn(bool v) {
  std::lock_guard lk(mu);
  on = v;
}

Result<TermPtr> Start(const std::vector<std::string>& argv, const std::string& dir,
                      const std::vector<std::string>& env, int cols, int rows, ExitFunc onExit) {
  if (cols < 1) cols = 100;
  if (rows < 1) rows = 32;
  cols = std::min(cols, kMaxSide);
  rows = std::min(rows, kMaxSide);
  auto child = startOnPty(argv, dir, env, cols, rows);
  if (!child) return std::move(child).takeError();
  TermPtr t(new Term(child->master, child->pid, cols, rows));
  // The child's end is watched beside its output: a process it left behind
  // can hold the terminal open for as long as it likes, and the pane ends
  // with its program, once what the program wrote has been read. Without
  // pidfds (kernels before 5.3) the end is seen when the last holder goes.
  t->exitFd_ = static_cast<int>(::syscall(SYS_pidfd_open, child->pid, 0));
  t->onExit_ = std::move(onExit);
  if (!Term::startReader(t)) {
    ::kill(child->pid, SIGKILL);
    while (::waitpid(child->pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    std::lock_guard lk(t->mu);
    t->collected_ = true;
    return errorf("start terminal reader: no thread could be started");
  }
  return t;
}

// The reader (or the watching thread, until it starts one) keeps the
// terminal alive until the child has ended, and is the one to see it end:
// no thread of its own waits for that.
bool Term::startReader(const TermPtr& t) {
  std::lock_guard lk(t->readerMu_);
  // The reader that parked the terminal, on its way out.
  if (t->reader_.joinable()) joinLater(std::move(t->reader_));
  try {
    t->reader_ = std::thread([t = TermPtr(t)]() mutable {
      if (t->readLoop(t) && t->onExit_) t->onExit_(t);
      t.reset();
    });
  } catch (const std::system_error&) {
    return false;
  }
  return true;
}

Term::Term(int master, pid_t pid, int cols, int rows)
    : pid_(pid), master_(master), answer_(master), cols_(cols), rows_(rows) {
  // Never blocking on it: a write waits for room only as long as Write
  // allows, and the reader waits in poll.
  ::fcntl(master_, F_SETFL, ::fcntl(master_, F_GETFL) | O_NONBLOCK);
  emu_ = newEmulator(cols, rows, [this](std::string_view b) { answer_.Write(b); });
}

Term::~Term() {
  {
    std::lock_guard lk(readerMu_);
    if (reader_.joinable()) {
      if (reader_.get_id() == std::this_thread::get_id()) {
        joinLater(std::move(reader_));
      } else {
        reader_.join();
      }
    }
  }
  closeWakeFd();
  if (exitFd_ >= 0) ::close(exitFd_);
  if (master_ >= 0) ::close(master_);
}

void Term::Close() {
  Kill(true);
  {
    std::lock_guard lk(readerMu_);
    if (reader_.get_id() == std::this_thread::get_id()) return;
  }
  // A parked terminal has no reader until the watching thread sees the end.
  exited_.wait();
  std::lock_guard lk(readerMu_);
  if (reader_.joinable() && reader_.get_id() != std::this_thread::get_id()) reader_.join();
}

int Term::wakeFd() {
  std::lock_guard lk(wakeMu_);
  if (wakeFd_ < 0) wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  return wakeFd_;
}

void Term::closeWakeFd() {
  std::lock_guard lk(wakeMu_);
  if (wakeFd_ >= 0) ::close(wakeFd_);
  wakeFd_ = -1;
}

// Hands the idle terminal to the watching thread, which starts a reader
// again once there is output or the child has ended; false when it cannot
// be watched, and this reader goes on.
bool Term::park(const TermPtr& self) {
  endFlood();
  flood_.reset();
  closeWakeFd();
  if (!watchOutput(master_, exitFd_, [self] { return startReader(self); })) return false;
  // From here on another reader may run: this one only lets go.
  std::lock_guard lk(readerMu_);
  if (reader_.get_id() == std::this_thread::get_id()) joinLater(std::move(reader_));
  return true;
}

bool Term::readLoop(const TermPtr& self) {
  std::unique_ptr<char[]> buf(new char[kReadBuffer]);
  std::vector<std::shared_ptr<Viewer>> snapshot;
  // Since the last wait for output: the bytes read, and the time spent
  // reading them and taking them in.
  size_t unwaited = 0;
  std::chrono::steady_clock::duration reading{}, taking{};
  for (;;) {
    auto readFrom = std::chrono::steady_clock::now();
    ssize_t n = ::read(master_, buf.get(), kReadBuffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      unwaited = 0;
      reading = taking = {};
      wakeTaker();
      // While viewed, the reader stays (its viewers see output at once);
      // the last viewer's leaving wakes it. Counted again once the wake-up
      // is there: a viewer that left before it was made did not use it.
      int wake = viewerCount_.load() > 0 ? wakeFd() : -1;
      bool viewed = wake >= 0 && viewerCount_.load() > 0;
      pollfd p[3] = {{master_, POLLIN, 0}, {exitFd_, POLLIN, 0}, {viewed ? wake : -1, POLLIN, 0}};
      int ready = ::poll(p, 3, viewed ? -1 : kReaderLingerMs);
      if (ready == 0 && !viewed && park(self)) return false;
      if (p[2].revents & POLLIN) {
        uint64_t count;
        (void)!::read(p[2].fd, &count, sizeof count);
      }
      // Output first: a child's last words are in the buffer before its end.
      if (ready > 0 && !(p[0].revents & (POLLIN | POLLHUP | POLLERR)) && (p[1].revents & POLLIN)) break;
      continue;
    }
    if (n <= 0) break;  // EIO once every holder of the slave side is gone
    std::string_view chunk(buf.get(), static_cast<size_t>(n));
    auto takeFrom = std::chrono::steady_clock::now();
    reading += takeFrom - readFrom;
    unwaited += chunk.size();
    if (handOver(chunk, unwaited >= kFloodStart && taking >= reading)) continue;
    take(chunk, snapshot);
    taking += std::chrono::steady_clock::now() - takeFrom;
  }
  endFlood();
  closeWakeFd();
  if (exitFd_ >= 0) ::close(exitFd_);
  exitFd_ = -1;
  // Wait without reaping: until the exit is collected under mu, the pid
  // cannot be reused, so Kill never signals a stranger.
  siginfo_t info;
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard lk(mu);
    int status = 0;
    pid_t w;
    do {
      w = ::waitpid(pid_, &status, 0);
    } while (w < 0 && errno == EINTR);
    if (w == pid_ && WIFEXITED(status)) {
      exit_ = WEXITSTATUS(status);
    } else {
      exit_ = -1;
    }
    collected_ = true;
  }
  {
    std::unique_lock lk(fdMu_);
    ::close(master_);
    master_ = -1;
  }
  exited_.fire();
  return true;
}

// One chunk of output into the screen and out to the viewers. Only one
// thread at a time takes output in: the reader, or the taker while it runs.
void Term::take(std::string_view chunk, std::vector<std::shared_ptr<Viewer>>& snapshot) {
  bool titleChanged = false;
  std::string newTitle;
  TitleFunc notify;
  {
    std::lock_guard lk(mu);
    emu_->feed(chunk);  // replies go out under mu, then answer_'s lock
    modes_.scan(chunk);
    if (emu_->title() != title_) {
      title_ = emu_->title();
      titleChanged = true;
      newTitle = title_;
      notify = onTitle_;
    }
    snapshot = viewers_;
  }
  if (!snapshot.empty()) {
    auto handedOut = std::chrono::steady_clock::now();
    for (const auto& v : snapshot) v->Output(chunk, handedOut);
  }
  snapshot.clear();
  if (titleChanged && notify) notify(newTitle);
}

// Gives chunk to the taker when one runs, starting one when the output has
// become a flood; false when the reader is to take it in itself (also when
// no thread can be started).
bool Term::handOver(std::string_view chunk, bool flood) {
  if (!flood_) {
    if (!flood) return false;
    flood_ = std::make_unique<Flood>();
  }
  Flood& f = *flood_;
  std::unique_lock lk(f.mu);
  if (!f.taking) {
    if (!flood) return false;
    if (f.taker.joinable()) f.taker.join();  // the last flood's, which has ended
    try {
      f.taker = std::thread([this] { takeFlood(); });
    } catch (const std::system_error&) {
      return false;
    }
    f.taking = true;
  }
  f.room.wait(lk, [&] { return f.queue.size() < kFloodQueue; });
  bool wake = f.queue.size() < kFloodBatch && f.queue.size() + chunk.size() >= kFloodBatch;
  f.queue.append(chunk);
  lk.unlock();
  if (wake) f.more.notify_one();
  return true;
}

void Term::takeFlood() {
  Flood& f = *flood_;
  std::vector<std::shared_ptr<Viewer>> snapshot;
  std::string batch;
  std::unique_lock lk(f.mu);
  for (;;) {
    if (f.queue.empty()) {
      if (f.ending || !f.more.wait_for(lk, kFloodLinger, [&] { return !f.queue.empty() || f.ending; })) break;
      continue;
    }
    batch.swap(f.queue);
    lk.unlock();
    f.room.notify_one();
    // In pieces as the reader reads them, so that no one holds mu for long.
    std::string_view all(batch);
    for (size_t at = 0; at < all.size(); at += kReadBuffer) take(all.substr(at, kReadBuffer), snapshot);
    batch.clear();
    lk.lock();
  }
  // An idle pane keeps nothing of its last flood.
  std::string().swap(f.queue);
  f.taking = false;
}

// Before the reader waits: what it holds goes to the taker now, and a taker
// that has ended is joined, so that its stack is given back.
void Term::wakeTaker() {
  if (!flood_) return;
  Flood& f = *flood_;
  std::unique_lock lk(f.mu);
  if (!f.queue.empty()) {
    lk.unlock();
    f.more.notify_one();
  } else if (!f.taking && f.taker.joinable()) {
    lk.unlock();
    f.taker.join();
  }
}

// Waits until the taker, if one runs, has taken in everything read.
void Term::endFlood() {
  if (!flood_) return;
  Flood& f = *flood_;
  {
    std::lock_guard lk(f.mu);
    f.ending = true;
  }
  f.more.notify_one();
  if (f.taker.joinable()) f.taker.join();
}

Result<size_t> Term::Write(std::string_view b, std::chrono::milliseconds stall) {
  std::shared_lock lk(fdMu_);
  if (master_ < 0) return sysError("write terminal", EBADF);
  return writeTerminal(master_, b, stall, &killed_);
}

size_t Term::WriteNow(std::string_view b) {
  std::shared_lock lk(fdMu_);
  if (master_ < 0) return 0;
  WriteLimits limits;
  limits.stall = std::chrono::milliseconds(0);
  limits.notSocket = true;
  return writeAll(master_, b, limits).written;
}

Status Term::Paste(std::string_view text, std::chrono::milliseconds stall) {
  bool bracketed;
  {
    std::lock_guard lk(mu);
    bracketed = modes_.modes().bracketedPaste;
  }
  auto r = bracketed ? Write(bracketedPaste(text), stall) : Write(text, stall);
  if (!r) return std::move(r).takeError();
  return {};
}

Status Term::setWindow(int cols, int rows) const {
  std::shared_lock lk(fdMu_);
  if (master_ < 0) return sysError("set window size", EBADF);
  return setWindowSize(master_, cols, rows);
}

// The kernel's window size is always set under mu, together with reading
// or changing the size it is set to, so a resize and a redraw nudge that
// cross can never leave the program with a size the emulator doesn't have.
void Term::Resize(int cols, int rows) {
  if (cols < 1 || rows < 1) return;
  cols = std::min(cols, kMaxSide);
  rows = std::min(rows, kMaxSide);
  std::lock_guard lk(mu);
  bool same = cols == cols_ && rows == rows_;
  cols_ = cols;
  rows_ = rows;
  emu_->resize(cols, rows);
  if (!same) (void)setWindow(cols, rows);
}

void Term::Redraw() {
  {
    std::lock_guard lk(mu);
    (void)setWindow(cols_, std::max(rows_ - 1, 1));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  // Back to the size in force now, which a resize in between may have changed.
  std::lock_guard lk(mu);
  (void)setWindow(cols_, rows_);
}

std::pair<int, int> Term::Size() const {
  std::lock_guard lk(mu);
  return {cols_, rows_};
}

std::string Term::Title() const {
  std::lock_guard lk(mu);
  return title_;
}

int Term::Viewers() const {
  std::lock_guard lk(mu);
  return static_cast<int>(viewers_.size());
}

int Term::ExitCode() const {
  std::lock_guard lk(mu);
  return exit_;
}

std::string Term::Text() const {
  std::lock_guard lk(mu);
  return screenText(*emu_);
}

std::string Term::Render() const {
  std::lock_guard lk(mu);
  return renderScreen(*emu_, modes_.modes());
}

void Term::addViewerLocked(std::shared_ptr<Viewer> v) {
  if (std::find(viewers_.begin(), viewers_.end(), v) == viewers_.end()) viewers_.push_back(std::move(v));
  viewerCount_ = static_cast<int>(viewers_.size());
  answer_.setOn(false);  // lock order: mu, then the reply writer's
}

void Term::Attach(std::shared_ptr<Viewer> v) {
  if (!v) return;
  std::lock_guard lk(mu);
  addViewerLocked(std::move(v));
}

std::string Term::AttachWithRender(std::shared_ptr<Viewer> v) {
  std::lock_guard lk(mu);
  std::string repaint = renderScreen(*emu_, modes_.modes());
  if (v) addViewerLocked(std::move(v));
  return repaint;
}

void Term::Detach(const std::shared_ptr<Viewer>& v) {
  {
    std::lock_guard lk(mu);
    viewers_.erase(std::remove(viewers_.begin(), viewers_.end(), v), viewers_.end());
    viewerCount_ = static_cast<int>(viewers_.size());
    if (!viewers_.empty()) return;
    answer_.setOn(true);
  }
  // The reader may now hand the terminal back once it is idle.
  std::lock_guard lk(wakeMu_);
  uint64_t one = 1;
  if (wakeFd_ >= 0) (void)!::write(wakeFd_, &one, sizeof one);
}

void Term::Kill(bool hard) {
  killed_ = true;  // ends a write waiting for room at once
  std::lock_guard lk(mu);
  if (pid_ <= 0 || collected_) return;
  int sig = hard ? SIGKILL : SIGHUP;
  // The job in the foreground too, as a hang-up of the terminal would: a
  // shell signalled while it starts a job may not have it in its table yet.
  pid_t fg = 0;
  {
    std::shared_lock fdLk(fdMu_);
    if (master_ >= 0 && ::ioctl(master_, TIOCGPGRP, &fg) < 0) fg = 0;
  }
  if (fg > 1 && fg != pid_) ::kill(-fg, sig);
  ::kill(-pid_, sig);
  ::kill(pid_, sig);
}

pid_t Term::Foreground() const {
  std::shared_lock lk(fdMu_);
  if (master_ < 0) return 0;
  pid_t pgrp = 0;
  if (::ioctl(master_, TIOCGPGRP, &pgrp) < 0) return 0;
  return pgrp;
}

void Term::OnTitle(TitleFunc fn) {
  std::lock_guard lk(mu);
  onTitle_ = std::move(fn);
}

}  // namespace lumvane::term
