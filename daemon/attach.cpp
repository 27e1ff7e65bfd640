// The attach server: a control connection turned into a live view of one
// pane's terminal, carrying frames both ways. A client that sends its own
// terminal along with the request hands it over: once it has written the
// repaint, the daemon reads the keys off that terminal and writes the
// pane's output to it itself, so a keystroke and its echo do not pass
// through the client. The daemon gives the terminal back (the 'b' frame)
// the moment it cannot serve it at once, and the attachment goes on with
// frames as for any other client.
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <thread>

#include "base/fd_io.h"
#include "base/json_out.h"
#include "daemon/attach_keys.h"
#include "daemon/attach_tty.h"
#include "daemon/daemon.h"
#include "daemon/frames.h"
#include "term/output_filter.h"

namespace lumvane {

using nlohmann::json;

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kWriteDeadline = std::chrono::seconds(5);
// Output for a handed terminal not written yet: while the client takes the
// terminal over (it writes the repaint first), and what the terminal could
// not take at once, which the frame loop writes as it takes more, so the
// program goes on meanwhile. Beyond this much the program waits, as it
// would for a client that stopped reading.
constexpr size_t kPendingMax = 1u << 20;
// Keys read off and output written to a handed terminal look this often at
// most whether the client still has it: a shell that takes the terminal
// back from a stopped client gets no more than this much of the pane's
// output, and no keys (no one answers a prompt that fast).
constexpr auto kFrontEvery = std::chrono::milliseconds(20);
// One read of a handed terminal, as the client reads its own.
constexpr size_t kKeyChunk = 4096;

// One attached connection, as a viewer of the terminal.
class AttachViewer : public term::Viewer {
 public:
  AttachViewer(int fd, std::unique_ptr<HandedTerminal> tty) : fd_(fd), tty_(std::move(tty)) {
    if (!tty_) return;
    mode_ = Mode::holding;
    frontAt_ = Clock::now();
    wake_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  }

  void Output(std::string_view bytes) override { Output(bytes, Clock::now()); }
  // Every viewer of a chunk has until the same moment: a number of them
  // that stopped reading hold the program up once, not once each.
  void Output(std::string_view bytes, Clock::time_point handedOut) override {
    std::unique_lock lk(mu);
    if (dead) return;
    // Nothing that makes the terminal type back what the pane chose, and
    // queries only to the terminal that answers them.
    bytes = filter_.feed(bytes, answers.load(std::memory_order_relaxed));
    if (bytes.empty()) return;
    const auto until = handedOut + kWriteDeadline;
    while (mode_ != Mode::none && !dead && waiting() > 0 && waiting() + bytes.size() > kPendingMax) {
      if (room_.wait_until(lk, until) == std::cv_status::timeout) {
        killLocked();
        return;
      }
    }
    if (dead) return;
    if (mode_ == Mode::holding) {
      pendingOutput_.append(bytes);
      return;
    }
    if (mode_ == Mode::direct) {
      if (stillInFrontLocked()) {
        writeTerminalLocked(bytes);
        return;
      }
      giveBackLocked({});
    }
    sendLocked('o', bytes, until);
  }

  // Writes a frame under the lock already held; a failed write kills the
  // viewer and shuts the connection, which ends the frame loop.
  void sendLocked(char type, std::string_view payload, Clock::time_point until = Clock::now() + kWriteDeadline) {
    if (dead) return;
    if (!sendAll(fd_, encodeFrame(type, payload), until)) killLocked();
  }

  // The client has written the repaint and lets the daemon have its
  // terminal (the 'H' frame).
  void takeOver(bool prefixPending) {
    std::lock_guard lk(mu);
    if (mode_ != Mode::holding || dead) return;
    prefixPending_ = prefixPending;
    mode_ = Mode::direct;
    writePendingLocked();
  }

  // What the frame loop watches the terminal for: keys while the daemon
  // reads them, room while output waits for it (-1: nothing).
  int terminalToWatch(short& events) {
    std::lock_guard lk(mu);
    events = static_cast<short>(POLLIN | (waiting() > 0 ? POLLOUT : 0));
    return mode_ == Mode::direct ? tty_->fd() : -1;
  }
  // Readable when the frame loop should look again: the terminal was given
  // back, or output waits for room (-1 when none came).
  int wakeFd() const { return wake_.get(); }
  void takeWake() {
    uint64_t n;
    (void)!::read(wake_.get(), &n, sizeof n);
  }
  // The terminal has room: what waits for it goes on.
  void writePending() {
    std::lock_guard lk(mu);
    if (mode_ == Mode::direct) writePendingLocked();
  }
  // Closes a terminal given back; only the frame loop, which watches it,
  // closes it.
  void closeTerminalIfGiven() {
    std::lock_guard lk(mu);
    if (tty_ && mode_ == Mode::none) tty_.reset();
  }

  // What came from the handed terminal, through the prefix key; false when
  // nothing is to be done with it (the terminal was given back instead).
  bool readKeys(inputScan& s, std::string& rest) {
    std::lock_guard lk(mu);
    if (mode_ != Mode::direct || dead) return false;
    // Keys typed once a shell has the terminal back are the shell's; no one
    // types at a prompt within kFrontEvery of its showing.
    if (!stillInFrontLocked()) {
      giveBackLocked({});
      return false;
    }
    char buf[kKeyChunk];
    ssize_t n = ::read(tty_->fd(), buf, sizeof buf);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) return false;
    if (n <= 0) {
      // Hung up, or failing: the client finds that out itself.
      giveBackLocked({});
      return false;
    }
    std::string_view chunk(buf, static_cast<size_t>(n));
    s = scanInput(chunk, prefixPending_);
    rest = s.action ? std::string(chunk.substr(s.rest)) : std::string();
    return true;
  }

  // The client gets its terminal back, with what the prefix key chose.
  void giveBack(givenBack g) {
    std::lock_guard lk(mu);
    giveBackLocked(std::move(g));
  }

  // The program has exited: its last output goes before the exit frame,
  // and the terminal is left alone.
  void exited(int code) {
    std::lock_guard lk(mu);
    releaseLocked();
    sendLocked('x', std::to_string(code));
    killLocked();
  }

  // The attachment is over: nothing more is written anywhere, and the
  // terminal is closed.
  void end() {
    std::lock_guard lk(mu);
    mode_ = Mode::none;
    dropPendingLocked();
    dead = true;
    room_.notify_all();
    tty_.reset();
  }

  std::mutex mu;
  bool dead = false;
  // Whether this viewer's terminal is the one to answer the program's
  // queries (kept by ViewerSizes).
  std::atomic<bool> answers{false};

 private:
  // none: frames only (the client reads and writes its terminal); holding:
  // the terminal came along and the output waits until the client lets go
  // of it; direct: the daemon reads and writes it.
  enum class Mode { none, holding, direct };

  // Whether the client has the terminal, looked at again once kFrontEvery
  // has passed since the last look.
  bool stillInFrontLocked() {
    auto now = Clock::now();
    if (now - frontAt_ < kFrontEvery) return true;
    frontAt_ = now;
    return tty_->clientHasIt();
  }

  // Output not written to the terminal yet.
  size_t waiting() const { return pendingOutput_.size() - pendingAt_; }
  void dropPendingLocked() {
    std::string().swap(pendingOutput_);
    pendingAt_ = 0;
  }

  // Writes what the terminal takes at once, after what waits already; the
  // rest waits for the frame loop, woken for it.
  void writeTerminalLocked(std::string_view bytes) {
    if (bytes.empty()) return;
    if (waiting() > 0) {
      pendingOutput_.append(bytes);
      return;
    }
    WriteOutcome w = tty_->writeNow(bytes);
    if (w.written == bytes.size()) return;
    if (w.err) {
      failedLocked(bytes.substr(w.written));
      return;
    }
    pendingOutput_.assign(bytes.substr(w.written));
    pendingAt_ = 0;
    wakeLoop();
  }

  // What waits, as far as the terminal takes it now.
  void writePendingLocked() {
    if (waiting() == 0) return;
    std::string_view rest = std::string_view(pendingOutput_).substr(pendingAt_);
    WriteOutcome w = tty_->writeNow(rest);
    if (w.err) {
      std::string left(rest.substr(w.written));
      dropPendingLocked();
      failedLocked(left);
      return;
    }
    pendingAt_ += w.written;
    if (pendingAt_ == pendingOutput_.size()) {
      pendingOutput_.clear();
      pendingAt_ = 0;
    } else if (pendingAt_ >= pendingOutput_.size() / 2) {
      pendingOutput_.erase(0, pendingAt_);
      pendingAt_ = 0;
    }
    room_.notify_all();
  }

  // The terminal failed (hung up): it is given back, and what was for it
  // goes to the client as a frame.
  void failedLocked(std::string_view left) {
    giveBackLocked({});
    sendLocked('o', left);
  }

  void giveBackLocked(givenBack g) {
    if (dead) return;
    if (mode_ == Mode::none) {
      // Given back already: what a key chose still has to reach the client.
      if (g.result) sendLocked('b', encodeGivenBack(g));
      return;
    }
    releaseLocked();
    g.prefixPending = prefixPending_;
    sendLocked('b', encodeGivenBack(g));
    // The frame loop may be asleep watching the terminal: it lets go now.
    wakeLoop();
  }

  // Stops touching the terminal; what waited for it goes as frames.
  void releaseLocked() {
    mode_ = Mode::none;
    if (waiting() > 0) {
      std::string left = pendingOutput_.substr(pendingAt_);
      dropPendingLocked();
      sendLocked('o', left);
    }
    room_.notify_all();
  }

  void killLocked() {
    dead = true;
    mode_ = Mode::none;
    dropPendingLocked();
    room_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
  }

  void wakeLoop() {
    uint64_t one = 1;
    (void)!::write(wake_.get(), &one, sizeof one);
  }

  int fd_;
  term::OutputFilter filter_;  // under mu
  std::unique_ptr<HandedTerminal> tty_;
  Mode mode_ = Mode::none;
  std::string pendingOutput_;
  size_t pendingAt_ = 0;  // how much of it is written
  std::condition_variable room_;
  bool prefixPending_ = false;  // while the daemon reads the keys
  Clock::time_point frontAt_;
  Fd wake_;
};

// Keys read off a handed terminal: the bytes for the pane are written as an
// input frame's would be, and an action or a pane that cannot take them at
// once gives the terminal back first, so the client is never kept waiting.
// False once the attachment ends (a detach).
bool typedAtTerminal(term::Term& t, AttachViewer& v) {
  inputScan s;
  std::string rest;
  if (!v.readKeys(s, rest)) return true;
  const bool detach = s.action == attachResult::detached;
  givenBack back{s.action, false, std::move(rest)};
  if (s.send.empty()) {
    if (s.action) v.giveBack(std::move(back));
    return !detach;
  }
  std::unique_lock typing(typingLock(), std::try_to_lock);
  if (!typing.owns_lock()) {
    // Another typist has the pane's input for now.
    v.giveBack(std::move(back));
    typing.lock();
    (void)t.Write(s.send);
    return !detach;
  }
  // With the typing lock held the client learns of an action only now: a
  // next attachment to this pane types after these bytes.
  size_t taken = t.WriteNow(s.send);
  if (taken < s.send.size() || s.action) v.giveBack(std::move(back));
  if (taken < s.send.size()) (void)t.Write(std::string_view(s.send).substr(taken));
  return !detach;
}

}  // namespace

void Daemon::attach(Conn& c, const Req& r) {
  // Not a structured binding: the frame handler below captures it.
  const auto asked = r.num("pane");
  const int64_t pane = asked.first;
  TermPtr t = asked.second ? term(pane) : nullptr;
  if (!t) {
    writeAnswer(c.fd, json{{"error", "no terminal " + r.str("pane")}});
    return;
  }
  std::string stream, title;
  {
    Lock lk(*this);
    if (auto loc = model.locate(pane)) {
      stream = loc.stream->Name;
      title = paneTitleLocked(loc.tab->pane);
    }
  }
  // The client's terminal, when it came along and is the client's to give.
  const bool askedTerminal = r.flag("tty", false);
  std::unique_ptr<HandedTerminal> tty;
  if (askedTerminal && c.passed && *c.passed) tty = HandedTerminal::take(c.passed->get(), peerPid(c.fd));
  c.passed.reset();
  json answer{{"ok", true}, {"pane", pane}, {"stream", stream}, {"title", title}};
  if (askedTerminal) answer["tty"] = tty != nullptr;
  if (r.flag("build", false)) answer["build"] = build;
  writeAnswer(c.fd, answer);
  setActive(pane);
  auto v = std::make_shared<AttachViewer>(c.fd, std::move(tty));
  int cw = 0, rw = 0;
  if (auto cols = r.num("cols"); cols.second) {
    auto rows = r.num("rows");
    cw = static_cast<int>(std::clamp<int64_t>(cols.first, 0, 65535));
    rw = static_cast<int>(std::clamp<int64_t>(rows.first, 0, 65535));
    t->Resize(cw, rw);
  }
  viewerSizes.join(pane, v.get(), &v->answers, cw, rw);

  {
    // The repaint and the registration happen under one hold of the
    // terminal's lock, and the repaint is sent before the reader can pass
    // the viewer any later output: nothing is lost or doubled in between.
    // A client handing its terminal over writes this repaint itself.
    std::lock_guard lk(v->mu);
    std::string screen = t->AttachWithRender(v);
    v->sendLocked('o', screen);
  }
  (void)tasks.spawn([t](std::stop_token) { t->Redraw(); });

  // Sleeps until the terminal ends or the viewer goes, whichever is first.
  std::jthread exitWatcher([t, v](std::stop_token st) {
    if (t->Exited().wait(st)) v->exited(t->ExitCode());
  });

  auto onFrame = [&](const Frame& f) {
    switch (f.type) {
      case 'd':
        return false;
      case 'i': {
        std::lock_guard typing(typingLock());
        (void)t->Write(f.payload);
        break;
      }
      case 'r':
        if (f.payload.size() == 4) {
          auto u16 = [&](size_t i) {
            return (static_cast<unsigned char>(f.payload[i]) << 8) | static_cast<unsigned char>(f.payload[i + 1]);
          };
          t->Resize(u16(0), u16(2));
          viewerSizes.resize(pane, v.get(), u16(0), u16(2));
        }
        break;
      case 'H':
        v->takeOver(decodeHandOver(f.payload));
        break;
      case 'T':
        v->giveBack({});
        break;
      default:
        break;
    }
    return true;
  };

  FrameDecoder frames(std::move(c.buffered));
  std::vector<char> buf(64 * 1024);
  for (bool more = true; more;) {
    // Whole frames first: those that came with the request line, or just now.
    for (;;) {
      auto f = frames.next();
      if (!f || (*f && !onFrame(**f))) {
        more = false;
        break;
      }
      if (!*f) break;
    }
    if (!more) break;
    v->closeTerminalIfGiven();
    short ttyEvents = 0;
    const int tty = v->terminalToWatch(ttyEvents);
    pollfd p[3] = {{c.fd, POLLIN, 0}, {tty, ttyEvents, 0}, {tty >= 0 ? v->wakeFd() : -1, POLLIN, 0}};
    // Waits in poll, never asleep in read: a thread asleep in read on a
    // socket is also woken each time the peer takes in what another thread
    // sent on it.
    if (::poll(p, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (p[2].revents) {
      v->takeWake();
      continue;
    }
    if (p[1].revents & POLLOUT) v->writePending();
    // The client first: it may be asking for its terminal back.
    if (p[0].revents) {
      ssize_t n = ::read(c.fd, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      frames.append(buf.data(), static_cast<size_t>(n));
      continue;
    }
    if (p[1].revents & ~POLLOUT) more = typedAtTerminal(*t, *v);
  }
  // The terminal is left alone from here on, before anything else.
  v->end();
  exitWatcher.request_stop();
  exitWatcher.join();
  t->Detach(v);
  if (auto size = viewerSizes.leave(pane, v.get())) t->Resize(size->first, size->second);
}

}  // namespace lumvane
