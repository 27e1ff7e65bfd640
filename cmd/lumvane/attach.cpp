#include "cmd/lumvane/attach.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/json_out.h"
#include "cmd/lumvane/client.h"
#include "cmd/lumvane/layout_cmds.h"
#include "daemon/frames.h"

namespace lumvane::cli {

using nlohmann::json;

namespace {

constexpr size_t kChunk = 4096;
constexpr size_t kQueued = 16;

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

// --- The process-wide standard-input reader ----------------------------

std::mutex gStdinMu;                  // guards gPushback
std::deque<std::string>* gPushback;   // never freed: the reader outlives main
ChunkQueue* gShared;                  // likewise
std::once_flag gReaderOnce;

void startReader() {
  std::call_once(gReaderOnce, [] {
    gShared = new ChunkQueue(kQueued);
    std::thread([q = gShared] {
      char buf[kChunk];
      for (;;) {
        ssize_t n = ::read(STDIN_FILENO, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (!q->push(std::string(buf, static_cast<size_t>(n)))) break;
      }
      q->close();
    }).detach();
  });
}

// --- SIGWINCH -----------------------------------------------------------

std::atomic<int> gWinchFd{-1};

void onWinch(int) {
  int saved = errno;
  int fd = gWinchFd.load();
  if (fd >= 0) {
    char c = 0;
    (void)!::write(fd, &c, 1);
  }
  errno = saved;
}

// The first result posted wins; later ones are dropped.
class Results {
 public:
  void post(attachResult r) {
    {
      std::lock_guard lk(mu_);
      if (!first_) first_ = r;
    }
    cv_.notify_all();
  }
  attachResult wait() {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return first_.has_value(); });
    return *first_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<attachResult> first_;
};

constexpr const char* kRestore =
    "\x1b[?1049l\x1b[?2004l\x1b[?1000l\x1b[?1002l\x1b[?1003l\x1b[?1006l\x1b[?25h\x1b[0m\r\n";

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

}  // namespace

bool ChunkQueue::push(std::string chunk) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] { return closed_ || q_.size() < cap_; });
  if (closed_) return false;
  q_.push_back(std::move(chunk));
  cv_.notify_all();
  return true;
}

void ChunkQueue::close() {
  {
    std::lock_guard lk(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

ChunkQueue::Got ChunkQueue::pop(std::string& out, std::stop_token stop) {
  std::unique_lock lk(mu_);
  cv_.wait(lk, stop, [&] { return !q_.empty() || closed_; });
  if (!q_.empty()) {
    out = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return Got::chunk;
  }
  return closed_ ? Got::closed : Got::stopped;
}

std::shared_ptr<ChunkQueue> stdinChan() {
  startReader();
  std::lock_guard lk(gStdinMu);
  if (gPushback && !gPushback->empty()) {
    auto one = std::make_shared<ChunkQueue>(1);
    one->push(std::move(gPushback->front()));
    gPushback->pop_front();
    return one;
  }
  // Not owned: the shared queue lives as long as the process.
  return std::shared_ptr<ChunkQueue>(gShared, [](ChunkQueue*) {});
}

void pushback(std::string bytes) {
  std::lock_guard lk(gStdinMu);
  if (!gPushback) gPushback = new std::deque<std::string>;
  gPushback->push_back(std::move(bytes));
}

std::string readLine() {
  std::string got;
  for (;;) {
    std::string chunk;
    if (stdinChan()->pop(chunk, std::stop_token{}) != ChunkQueue::Got::chunk) return got;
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

std::string titleSequence(const std::string& text) {
  std::string clean;
  for (char c : text) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) continue;
    clean += c;
  }
  return "\x1b]2;" + clean + "\x07";
}

void setTitle(const std::string& text) { writeOut(titleSequence(text)); }

inputScan scanInput(std::string_view chunk, bool& pending) {
  inputScan s;
  for (size_t i = 0; i < chunk.size(); i++) {
    char b = chunk[i];
    if (!pending) {
      if (b == kPrefixKey)
        pending = true;
      else
        s.send += b;
      continue;
    }
    pending = false;
    std::optional<attachResult> act;
    switch (b) {
      case 0x04: case 'd': case 'D': act = attachResult::detached; break;
      case 'n': case 'N': act = attachResult::next; break;
      case 'p': case 'P': act = attachResult::previous; break;
      case 'c': case 'C': act = attachResult::newTab; break;
      case 'l': case 'L': case 'w': act = attachResult::list; break;
      case kPrefixKey: s.send += kPrefixKey; break;
      default: break;  // an unknown key after the prefix is dropped
    }
    if (act) {
      s.action = act;
      s.rest = i + 1;
      return s;
    }
  }
  s.rest = chunk.size();
  return s;
}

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
  const std::string line = writeJSON(req) + "\n";
  for (size_t off = 0; off < line.size();) {
    ssize_t w = ::send(fd, line.data() + off, line.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return sysError("write", errno);
    off += static_cast<size_t>(w);
  }
  std::string buffered;
  auto answerLine = readAnswerLine(fd, buffered);
  if (!answerLine) return Error{answerLine.error()};
  json answer = json::parse(answerLine.value(), nullptr, false);
  if (!answer.is_object()) answer = json::object();
  if (auto e = answer.find("error"); e != answer.end() && e->is_string()) return errorf(e->get<std::string>());
  auto text = [&](const char* k) {
    auto it = answer.find(k);
    return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string title = text("title");
  const std::string stream = text("stream");

  termios saved{};
  if (tcgetattr(STDIN_FILENO, &saved) != 0) return sysError("tcgetattr", errno);
  termios raw = saved;
  cfmakeraw(&raw);
  if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0) return sysError("tcsetattr", errno);
  // From here on every way out restores the terminal.

  setTitle(title + " \u2014 " + stream);

  std::mutex frameMu;  // one frame, one uninterrupted write
  auto sendFrame = [&](char type, std::string_view payload) {
    std::lock_guard lk(frameMu);
    return WriteFrame(fd, type, payload);
  };
  Results results;

  // Resize: SIGWINCH wakes a pipe that this task watches.
  int winch[2] = {-1, -1}, quit[2] = {-1, -1};
  bool haveWinch = pipe2(winch, O_CLOEXEC | O_NONBLOCK) == 0;
  if (haveWinch && pipe2(quit, O_CLOEXEC | O_NONBLOCK) != 0) {
    ::close(winch[0]);
    ::close(winch[1]);
    haveWinch = false;
  }
  struct sigaction oldWinch {};
  std::thread resizer;
  if (haveWinch) {
    gWinchFd = winch[1];
    struct sigaction sa {};
    sa.sa_handler = onWinch;
    sa.sa_flags = SA_RESTART;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGWINCH, &sa, &oldWinch);
    resizer = std::thread([&, wr = winch[0], qr = quit[0]] {
      pollfd p[2] = {{wr, POLLIN, 0}, {qr, POLLIN, 0}};
      for (;;) {
        if (::poll(p, 2, -1) < 0) {
          if (errno == EINTR) continue;
          return;
        }
        if (p[1].revents) return;
        char drain[64];
        while (::read(wr, drain, sizeof drain) > 0) {
        }
        winsize ws{};
        if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) != 0) continue;
        char payload[4] = {static_cast<char>(ws.ws_col >> 8), static_cast<char>(ws.ws_col & 0xff),
                           static_cast<char>(ws.ws_row >> 8), static_cast<char>(ws.ws_row & 0xff)};
        (void)sendFrame('r', std::string_view(payload, 4));
      }
    });
  }

  std::thread output([&, buffered = std::move(buffered)]() mutable {
    FrameReader reader(fd, std::move(buffered));
    for (;;) {
      auto f = reader.ReadFrame();
      if (!f) {
        results.post(attachResult::daemonGone);
        return;
      }
      if (f->type == 'o') {
        writeOut(f->payload);
      } else if (f->type == 'x') {
        results.post(attachResult::ended);
        return;
      }
    }
  });

  std::stop_source inputStop;
  std::thread input([&, stop = inputStop.get_token()] {
    bool pending = false;
    for (;;) {
      std::string chunk;
      switch (stdinChan()->pop(chunk, stop)) {
        case ChunkQueue::Got::stopped: return;
        case ChunkQueue::Got::closed:
          // Standard input ended: leave, without a detach frame.
          results.post(attachResult::detached);
          return;
        case ChunkQueue::Got::chunk: break;
      }
      inputScan s = scanInput(chunk, pending);
      if (s.action) {
        if (!s.send.empty()) (void)sendFrame('i', s.send);
        if (*s.action == attachResult::detached) (void)sendFrame('d', "");
        if (s.rest < chunk.size()) pushback(chunk.substr(s.rest));
        results.post(*s.action);
        return;
      }
      if (!s.send.empty() && !sendFrame('i', s.send)) {
        results.post(attachResult::daemonGone);
        return;
      }
    }
  });

  attachResult result = results.wait();

  inputStop.request_stop();
  input.join();
  // Ending the connection ends the output task; nothing the pane prints
  // after this reaches the terminal.
  ::shutdown(fd, SHUT_RDWR);
  output.join();
  if (haveWinch) {
    sigaction(SIGWINCH, &oldWinch, nullptr);
    gWinchFd = -1;
    (void)!::write(quit[1], "q", 1);
    resizer.join();
    for (int f : {winch[0], winch[1], quit[0], quit[1]}) ::close(f);
  }

  writeOut(kRestore);
  tcsetattr(STDIN_FILENO, TCSANOW, &saved);
  return attachOutcome{result, title};
}

int attach(int64_t pane) {
  if (!isTerminal()) {
    fputs("lumvane attach needs a terminal\n", stderr);
    return 2;
  }
  if (const char* p = getenv("LUMVANE_PANE_ID"); p && *p) {
    fputs("lumvane: you're in a Lumvane terminal already: attaching here would nest it\n", stderr);
    return 1;
  }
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
        writeOut("[detached from " + std::to_string(pane) + ": " + got->title + " \u2014 lumvane attach " +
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
