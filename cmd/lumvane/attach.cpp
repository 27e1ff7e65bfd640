#include "cmd/lumvane/attach.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/fd_io.h"
#include "base/json_in.h"
#include "base/json_out.h"
#include "base/terminal_text.h"
#include "cmd/lumvane/client.h"
#include "cmd/lumvane/layout_cmds.h"
#include "daemon/frames.h"

namespace lumvane::cli {

using nlohmann::json;

namespace {

constexpr size_t kChunk = 4096;

// Everything the attach client writes goes straight to the descriptor,
// after whatever stdio still holds.
void writeOut(std::string_view s) {
  fflush(stdout);
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = ::write(STDOUT_FILENO, s.data() + off, s.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

std::pair<int, int> windowSize() {
  winsize ws{};
  if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) return {0, 0};
  return {ws.ws_col, ws.ws_row};
}

// --- SIGWINCH -----------------------------------------------------------

// SIGWINCH and SIGCONT only wake a pipe, with a byte that says which.
std::atomic<int> gWinchFd{-1};
constexpr char kResized = 'w', kContinued = 'c';

void onSignal(int sig) {
  int saved = errno;
  int fd = gWinchFd.load();
  if (fd >= 0) {
    char c = sig == SIGCONT ? kContinued : kResized;
    (void)!::write(fd, &c, 1);
  }
  errno = saved;
}

// Every mode a pane's program or its repaint may have switched on goes off:
// the screen, pastes, the mouse, cursor and keypad keys, focus reports,
// and the cursor's shape goes back to the terminal's own. The alternate
// screen is entered before it is left: leaving it restores the cursor saved
// on entering, and a terminal not on it (the pane's program never was)
// would restore one saved long before, by whatever ran there last, and put
// the next lines among the pane's. Entering saves the cursor where it is;
// a terminal already on it keeps the one saved when it went there.
constexpr const char* kRestore =
    "\x1b[?1049h\x1b[?1049l\x1b[?2004l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?25h\x1b[0m"
    "\x1b[?9l\x1b[?1005l\x1b[?1015l\x1b[?1l\x1b>\x1b[?1004l\x1b[0 q\r\n";

// A pipe closed when it goes.
struct Pipe {
  int r = -1, w = -1;
  ~Pipe() {
    if (r >= 0) ::close(r);
    if (w >= 0) ::close(w);
  }
  Status open() {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return sysError("pipe", errno);
    r = fds[0];
    w = fds[1];
    return {};
  }
};

// Reads the answer line; bytes past it are frames and are kept.
Result<std::string> readAnswerLine(int fd, std::string& rest) {
  std::string got;
  char buf[4096];
  for (;;) {
    size_t nl = got.find('\n');
    if (nl != std::string::npos) {
      rest = got.substr(nl + 1);
      got.resize(nl);
      return got;
    }
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read", errno);
    if (n == 0) return errorf("read: EOF");
    got.append(buf, static_cast<size_t>(n));
  }
}

// While the daemon has the terminal, it reads the keys: the client only
// notices a daemon that leaves them unread (stopped, or stuck), asks for its
// terminal back, and takes it back itself a moment later if no answer
// comes, so that a detach is never out of reach. It looks only after a key,
// and not again for a while, so typing does not wake it at every key.
class UnreadKeys {
 public:
  enum class Step { none, ask, takeBack };
  void watch() { state_ = State::watching; }
  bool wantsInput() const { return state_ == State::watching; }
  int timeoutMs() const {
    if (state_ == State::off || state_ == State::watching) return -1;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(at_ - Clock::now()).count();
    return static_cast<int>(std::max<int64_t>(left, 0));
  }
  void sawInput() {
    if (state_ != State::watching) return;
    state_ = State::checking;
    strikes_ = 0;
    at_ = Clock::now() + kFirstLook;
  }
  Step tick(int inFd) {
    if (Clock::now() < at_) return Step::none;
    if (state_ == State::checking) {
      int unread = 0;
      if (ioctl(inFd, FIONREAD, &unread) != 0 || unread <= 0) {
        state_ = State::watching;
        return Step::none;
      }
      if (++strikes_ < kStrikes) {
        at_ = Clock::now() + kLookAgain;
        return Step::none;
      }
      state_ = State::asked;
      at_ = Clock::now() + kAnswerWait;
      return Step::ask;
    }
    if (state_ == State::asked) {
      state_ = State::off;
      return Step::takeBack;
    }
    return Step::none;
  }

 private:
  using Clock = std::chrono::steady_clock;
  static constexpr auto kFirstLook = std::chrono::milliseconds(200);
  static constexpr auto kLookAgain = std::chrono::milliseconds(100);
  static constexpr int kStrikes = 3;
  static constexpr auto kAnswerWait = std::chrono::milliseconds(300);
  enum class State { off, watching, checking, asked };
  State state_ = State::off;
  int strikes_ = 0;
  Clock::time_point at_;
};

// The attachment itself, in one loop over the terminal's input, the
// connection and the window-size wake-up: a keystroke and its echo are
// handled by the same thread, with no hand-over between threads. With the
// terminal handed to the daemon, the loop writes the repaint, lets the
// daemon have the terminal ('H') and then only waits for the end or for
// the terminal to come back ('b').
attachResult runAttachment(int fd, std::string buffered, int winchFd, bool handed, const termios& raw) {
  InputSource& in = stdinSource();
  FrameDecoder frames(std::move(buffered));
  bool pending = false;  // the prefix key, while this client reads the keys
  bool own = !handed;    // this client reads the keys
  bool letGo = false;    // 'H' sent
  UnreadKeys unread;
  std::vector<char> buf(64 * 1024);

  // What one chunk of input does; a result when it ends the attachment.
  auto typed = [&](const std::string& chunk) -> std::optional<attachResult> {
    inputScan s = scanInput(chunk, pending);
    if (s.action) {
      if (!s.send.empty()) (void)WriteFrame(fd, 'i', s.send);
      if (*s.action == attachResult::detached) (void)WriteFrame(fd, 'd', "");
      if (s.rest < chunk.size()) pushback(chunk.substr(s.rest));
      return s.action;
    }
    if (!s.send.empty() && !WriteFrame(fd, 'i', s.send)) return attachResult::daemonGone;
    return std::nullopt;
  };
  // The frames read so far.
  auto drainFrames = [&]() -> std::optional<attachResult> {
    for (;;) {
      auto f = frames.next();
      if (!f) return attachResult::daemonGone;
      if (!f.value()) return std::nullopt;
      const Frame& fr = *f.value();
      if (fr.type == 'o') {
        writeOut(fr.payload);
        // The repaint is out: what the daemon writes from now on follows it.
        if (!own && !letGo) {
          if (!WriteFrame(fd, 'H', encodeHandOver(pending))) return attachResult::daemonGone;
          letGo = true;
          unread.watch();
        }
      } else if (fr.type == 'x') {
        return attachResult::ended;
      } else if (fr.type == 'b') {
        givenBack g = decodeGivenBack(fr.payload);
        if (g.result) {
          if (!g.rest.empty()) pushback(std::move(g.rest));
          return g.result;
        }
        if (!own) {
          own = true;
          pending = g.prefixPending;
        }
      }
    }
  };

  // Typed ahead (pushed back by the last attachment or the list prompt):
  // through this client's own scan, before the daemon reads anything.
  if (handed) {
    std::string chunk;
    while (in.takePushed(chunk))
      if (auto r = typed(chunk)) return *r;
  }
  if (auto r = drainFrames()) return *r;
  for (;;) {
    std::string chunk;
    if (own) {
      while (in.takePushed(chunk))
        if (auto r = typed(chunk)) return *r;
    }
    // Standard input ended: leave, without a detach frame.
    if (in.ended()) return attachResult::detached;

    const bool keys = own || unread.wantsInput();
    pollfd p[3] = {{fd, POLLIN, 0}, {keys ? in.fd() : -1, POLLIN, 0}, {winchFd, POLLIN, 0}};
    int ready = ::poll(p, 3, own ? -1 : unread.timeoutMs());
    if (ready < 0) {
      if (errno == EINTR) continue;
      return attachResult::daemonGone;
    }
    if (ready == 0 && !own) {
      switch (unread.tick(in.fd())) {
        case UnreadKeys::Step::ask:
          if (!WriteFrame(fd, 'T', "")) return attachResult::daemonGone;
          break;
        case UnreadKeys::Step::takeBack:
          own = true;
          break;
        case UnreadKeys::Step::none:
          break;
      }
      continue;
    }
    if (p[0].revents) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) return attachResult::daemonGone;
      frames.append(buf.data(), static_cast<size_t>(n));
      if (auto r = drainFrames()) return *r;
    }
    if (p[2].revents) {
      char drain[64];
      bool continued = false;
      for (ssize_t n; (n = ::read(winchFd, drain, sizeof drain)) > 0;)
        continued = continued || std::string_view(drain, static_cast<size_t>(n)).find(kContinued) != std::string_view::npos;
      // A shell that had the terminal while this client was stopped has put
      // its own settings back: raw again, and the size may have changed.
      if (continued) tcsetattr(STDIN_FILENO, TCSANOW, &raw);
      winsize ws{};
      if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
        char payload[4] = {static_cast<char>(ws.ws_col >> 8), static_cast<char>(ws.ws_col & 0xff),
                           static_cast<char>(ws.ws_row >> 8), static_cast<char>(ws.ws_row & 0xff)};
        (void)WriteFrame(fd, 'r', std::string_view(payload, 4));
      }
    }
    if (p[1].revents) {
      if (!own) {
        unread.sawInput();
        continue;
      }
      switch (in.readOnce(chunk)) {
        case InputSource::Got::chunk:
          if (auto r = typed(chunk)) return *r;
          break;
        case InputSource::Got::ended: return attachResult::detached;
        case InputSource::Got::stopped: break;
      }
    }
  }
}

// Standard input and output are one terminal, which the daemon can then be
// handed for the attachment.
bool oneTerminal() {
  struct stat in {}, out {};
  return ::fstat(STDIN_FILENO, &in) == 0 && ::fstat(STDOUT_FILENO, &out) == 0 && S_ISCHR(in.st_mode) &&
         S_ISCHR(out.st_mode) && in.st_rdev == out.st_rdev;
}

}  // namespace

bool InputSource::takePushed(std::string& out) {
  if (back_.empty()) return false;
  out = std::move(back_.front());
  back_.pop_front();
  return true;
}

InputSource::Got InputSource::readOnce(std::string& out) {
  if (ended_) return Got::ended;
  char buf[kChunk];
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // A read that would wait is no end: the caller polls again.
    if (n < 0 && errno == EAGAIN) return Got::stopped;
    if (n <= 0) break;
    out.assign(buf, static_cast<size_t>(n));
    return Got::chunk;
  }
  ended_ = true;
  return Got::ended;
}

InputSource::Got InputSource::next(std::string& out, int stopFd) {
  if (takePushed(out)) return Got::chunk;
  if (ended_) return Got::ended;
  pollfd p[2] = {{fd_, POLLIN, 0}, {stopFd, POLLIN, 0}};
  for (;;) {
    int r = ::poll(p, stopFd >= 0 ? 2 : 1, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) {
      ended_ = true;
      return Got::ended;
    }
    if (stopFd >= 0 && p[1].revents) return Got::stopped;
    if (!p[0].revents) continue;
    Got g = readOnce(out);
    if (g != Got::stopped) return g;
  }
}

void InputSource::pushback(std::string bytes) { back_.push_back(std::move(bytes)); }

InputSource& stdinSource() {
  static InputSource s(STDIN_FILENO);
  return s;
}

void pushback(std::string bytes) { stdinSource().pushback(std::move(bytes)); }

std::string readLine() {
  std::string got;
  for (;;) {
    std::string chunk;
    if (stdinSource().next(chunk) != InputSource::Got::chunk) return got;
    got += chunk;
    size_t nl = got.find('\n');
    if (nl != std::string::npos) {
      // Whatever was typed past the line is the next input.
      if (nl + 1 < got.size()) pushback(got.substr(nl + 1));
      got.resize(nl);
      return got;
    }
  }
}

bool isTerminal() { return isatty(STDIN_FILENO) && isatty(STDOUT_FILENO); }

std::string titleSequence(const std::string& text) { return "\x1b]2;" + terminalLine(text, 200) + "\x07"; }

void setTitle(const std::string& text) { writeOut(titleSequence(text)); }

int64_t neighbourIn(const std::vector<int64_t>& ids, int64_t pane, int step) {
  if (ids.empty()) return 0;
  const int64_t n = static_cast<int64_t>(ids.size());
  for (int64_t j = 0; j < n; j++) {
    if (ids[static_cast<size_t>(j)] != pane) continue;
    int64_t k = ((j + step) % n + n) % n;
    return ids[static_cast<size_t>(k)];
  }
  return ids.front();
}

int64_t neighbour(int64_t pane, int step) {
  auto tree = getTree();
  if (!tree) return 0;
  std::vector<int64_t> ids;
  for (const auto& s : tree.value())
    for (const auto& t : s.Tabs)
      for (const auto& p : t.Panes) ids.push_back(p.ID);
  return neighbourIn(ids, pane, step);
}

Result<attachOutcome> attachOnce(int64_t pane) {
  auto conn = dial();
  if (!conn) return Error{conn.error()};
  const int fd = conn->get();

  auto [cols, rows] = windowSize();
  nlohmann::ordered_json req{{"v", 1}, {"cmd", "attach"}, {"pane", pane}, {"cols", cols}, {"rows", rows}};
  // The terminal goes along with the request: a daemon that does not take
  // it (an older one, or one that finds it is not ours to give) says so in
  // its answer, or says nothing of it, and the frames carry everything.
  const bool offer = oneTerminal();
  if (offer) req["tty"] = true;
  req["build"] = true;
  const std::string line = writeJSON(req) + "\n";
  if (Status s = offer ? sendWithDescriptor(fd, line, STDIN_FILENO) : sendAll(fd, line); !s) return Error{s.error()};
  std::string buffered;
  auto answerLine = readAnswerLine(fd, buffered);
  if (!answerLine) return Error{answerLine.error()};
  json answer = parseOutsideJSON(answerLine.value()).value_or(json::object());
  if (!answer.is_object()) answer = json::object();
  if (auto e = answer.find("error"); e != answer.end() && e->is_string()) return errorf(e->get<std::string>());
  noteDaemonBuild(answer);
  auto text = [&](const char* k) {
    auto it = answer.find(k);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto said = answer.find("tty");
  const bool handed = offer && said != answer.end() && *said == true;
  const std::string title = text("title");
  const std::string stream = text("stream");

  Pipe winch;
  if (Status st = winch.open(); !st) return Error{st.error()};

  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return sysError("tcgetattr", errno);
  termios raw = saved;
  cfmakeraw(&raw);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return sysError("tcsetattr", errno);
  // From here on every way out restores the terminal.

  setTitle(title + " \u2014 " + stream);
  struct sigaction oldWinch {}, oldCont {};
  struct sigaction sa {};
  sa.sa_handler = onSignal;
  sa.sa_flags = SA_RESTART;
  sigemptyset(&sa.sa_mask);
  gWinchFd = winch.w;
  sigaction(SIGWINCH, &sa, &oldWinch);
  sigaction(SIGCONT, &sa, &oldCont);

  attachResult result = runAttachment(fd, std::move(buffered), winch.r, handed, raw);

  sigaction(SIGWINCH, &oldWinch, nullptr);
  sigaction(SIGCONT, &oldCont, nullptr);
  gWinchFd = -1;
  // Nothing the pane prints from now on reaches the terminal.
  ::shutdown(fd, SHUT_RDWR);
  writeOut(kRestore);
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return attachOutcome{result, title};
}

bool refuseNesting() {
  const char* p = getenv("LUMVANE_PANE_ID");
  if (!p || !*p) return false;
  fputs("lumvane: you're in a Lumvane terminal already: attaching here would nest it\n", stderr);
  return true;
}

int attach(int64_t pane) {
  if (!isTerminal()) {
    fputs("lumvane attach needs a terminal\n", stderr);
    return 2;
  }
  if (refuseNesting()) return 1;
  if (Status s = ensureDaemon(); !s) {
    fprintf(stderr, "lumvane: %s\n", s.error().c_str());
    return 1;
  }
  for (;;) {
    auto got = attachOnce(pane);
    if (!got) {
      fprintf(stderr, "lumvane: %s\n", got.error().c_str());
      return 1;
    }
    attachResult r = got->result;
    // A stopping daemon hangs up every pane, so its attached clients see
    // their pane end first: when nothing answers any more, the daemon went
    // away, and asking for the next pane would start a new one.
    if (r == attachResult::ended && !dial()) r = attachResult::daemonGone;
    switch (r) {
      case attachResult::detached:
        writeOut("[detached from " + std::to_string(pane) + ": " + terminalLine(got->title, 200) + " \u2014 lumvane attach " +
                 std::to_string(pane) + "]\n");
        return 0;
      case attachResult::ended: {
        writeOut("[" + std::to_string(pane) + " ended]\n");
        int64_t next = neighbour(pane, +1);
        if (next == 0 || next == pane) return 0;
        pane = next;
        break;
      }
      case attachResult::next:
      case attachResult::previous: {
        int64_t n = neighbour(pane, r == attachResult::next ? +1 : -1);
        if (n != 0) pane = n;
        break;
      }
      case attachResult::newTab: {
        json req{{"cmd", "layout"}, {"op", "new-tab"}, {"here", pane}};
        json answer = call(req);
        if (failed(answer)) break;
        pane = answer.contains("pane") ? wholeNumber(answer["pane"]).value_or(0) : 0;
        break;
      }
      case attachResult::list: {
        (void)list();
        writeOut("Attach to which (Enter: back)? ");
        std::string line = readLine();
        size_t b = line.find_first_not_of(" \t\r\n\v\f");
        line = b == std::string::npos ? "" : line.substr(b);
        size_t e = 0;
        if (e < line.size() && (line[e] == '+' || line[e] == '-')) e++;
        while (e < line.size() && line[e] >= '0' && line[e] <= '9') e++;
        if (auto n = parseDecimal(std::string_view(line).substr(0, e)); n && *n > 0) pane = *n;
        break;
      }
      case attachResult::daemonGone:
        writeOut("[the Lumvane daemon went away]\n");
        return 1;
    }
  }
}

}  // namespace lumvane::cli
