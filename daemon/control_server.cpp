#include "daemon/control_server.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include "base/json_out.h"
#include "base/log.h"
#include "daemon/paths.h"
#include "daemon/peer.h"
#include "daemon/requests.h"

namespace lumvane {

using nlohmann::json;
using clock = std::chrono::steady_clock;

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// The longest request line taken. Agents' events carry a tool's whole input
// (a file written, a patch), so the bound is generous; past it the client
// is told so and the connection closed, before the line is ever decoded.
constexpr size_t kMaxRequestLine = 64u << 20;
// How long a client may take to send its line.
constexpr auto kLineWait = std::chrono::seconds(30);

// kLineWait, or LUMVANE_LINE_WAIT_MS when set (tests that stream lines of
// tens of MiB on a loaded machine give them longer).
std::chrono::milliseconds lineWait() {
  auto ms = envNumber("LUMVANE_LINE_WAIT_MS");
  return ms && *ms > 0 ? std::chrono::milliseconds(*ms) : std::chrono::milliseconds(kLineWait);
}
// Threads serving read request lines. Quick requests are quick; the others
// go on tasks of their own.
constexpr size_t kRequestWorkers = 4;
// Tasks serving requests that may wait at once. Typing takes one lock for
// the whole process, so more would only wait there; past this many the
// requests wait their turn, in order.
constexpr size_t kWaitingTasks = 16;
// Connections held open at once by requests that last (attach, wait,
// agents' events): each has a thread, so an outside flood is refused past
// this many.
constexpr size_t kMaxHeldConns = 256;
// Threads kept waiting for the next task.
constexpr size_t kSpareConnThreads = 8;
// How long a client may go without taking any of its answer: past this the
// rest is dropped. A task that may wait writes it, never a worker.
constexpr auto kAnswerStall = std::chrono::seconds(30);
// Reads of one connection in one turn of the loop.
constexpr int kReadsPerTurn = 16;
// Out of descriptors, accepting waits this long at most for one to be
// closed.
constexpr auto kAcceptPause = std::chrono::milliseconds(100);
// After a request this large the heap is trimmed (at most once a second):
// a flood of long requests must not leave the daemon big. Long lines being
// read are mapped memory of their own, given back when freed (Run fixes
// malloc's mapping threshold).
constexpr size_t kTrimAfter = 1u << 20;

void giveBack(size_t bytes) {
  static std::atomic<int64_t> last{0};
  if (bytes < kTrimAfter) return;
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch()).count();
  int64_t was = last.load();
  if (now - was < 1000 || !last.compare_exchange_strong(was, now)) return;
  malloc_trim(0);
}

void setBlocking(int fd, bool on) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, on ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK));
}

void watch(int ep, int fd, uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.fd = fd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
}

// A connection whose request line is being read.
struct Reading {
  std::string buf;
  Fd passed;  // a descriptor sent along with the line (an attach's terminal)
  size_t scanned = 0;  // bytes already searched for the line feed
  uint64_t serial = 0;
};

}  // namespace

std::string answerLine(const Answer& v) {
  struct Line {
    std::string operator()(const json& a) const { return writeJSON(a) + "\n"; }
    std::string operator()(const nlohmann::ordered_json& a) const { return writeJSON(a) + "\n"; }
    std::string operator()(Answered) const { return ""; }
  };
  return std::visit(Line{}, v);
}

void writeAnswer(int fd, const json& v) { (void)sendAll(fd, writeJSON(v) + "\n"); }
void writeAnswer(int fd, const nlohmann::ordered_json& v) { (void)sendAll(fd, writeJSON(v) + "\n"); }
void writeAnswer(int fd, const Answer& v) {
  if (std::string line = answerLine(v); !line.empty()) (void)sendAll(fd, line);
}

// Accepts on one listening socket and reads every connection's request
// line, all on one thread; complete lines go to the workers. A socket
// listening anew in its place ends it once the lines it was reading are
// handed on.
class ControlServer::AcceptLoop {
 public:
  AcceptLoop(ControlServer& s, int lfd, std::stop_token st)
      : s_(s), lfd_(lfd), st_(std::move(st)), me_(geteuid()), waitForLine_(lineWait()) {}
  ~AcceptLoop() {
    // Stopping: the connections still being read go unanswered. Shutdown
    // closes the listening socket once every task is joined.
    for (auto& [fd, rd] : reading_) ::close(fd);
    if (wake_ >= 0) ::close(wake_);
    if (ep_ >= 0) ::close(ep_);
  }
  AcceptLoop(const AcceptLoop&) = delete;
  AcceptLoop& operator=(const AcceptLoop&) = delete;

  void run();

 private:
  bool stopped() const { return st_.stop_requested() || s_.d_.stop.fired(); }
  // Shutdown sets listenFd to -1 and closes the socket itself; a socket
  // listening anew takes its place there.
  bool replaced() const {
    int now = s_.listenFd_.load();
    return now != lfd_ && now >= 0;
  }
  void drop(int fd);
  void handOver(int fd, size_t lineEnd);
  void tooLong(int fd);
  bool acceptAll();
  void readSome(int fd);
  void handOverOverdue(clock::time_point now);
  void pauseAccepting();
  void resumeAccepting();
  void stopListening();
  int timeout(clock::time_point now) const;

  ControlServer& s_;
  const int lfd_;
  const std::stop_token st_;
  const uid_t me_;
  const std::chrono::milliseconds waitForLine_;
  int ep_ = -1;
  int wake_ = -1;  // written when stopping, to end the wait at once
  bool listening_ = true;
  // Accepting fails (out of descriptors, say): told once until the backlog
  // has been emptied.
  bool acceptFailing_ = false;
  std::optional<clock::time_point> pausedUntil_;
  std::map<int, Reading> reading_;
  // Every line gets the same time, so the deadlines fall in accept order.
  struct Due {
    clock::time_point at;
    int fd;
    uint64_t serial;
  };
  std::deque<Due> due_;
  uint64_t serials_ = 0;
  // Read into one scratch buffer: a connection holds only what it sent.
  std::unique_ptr<char[]> scratch_{new char[kReadChunk]};
};

void ControlServer::AcceptLoop::drop(int fd) {
  auto it = reading_.find(fd);
  if (it == reading_.end()) return;
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  ::close(fd);
  reading_.erase(it);
  if (pausedUntil_) resumeAccepting();
}

// The line (or what came before the end or the deadline) to a worker.
void ControlServer::AcceptLoop::handOver(int fd, size_t lineEnd) {
  auto it = reading_.find(fd);
  std::string buf = std::move(it->second.buf);
  std::shared_ptr<Fd> passed;
  if (it->second.passed) passed = std::make_shared<Fd>(std::move(it->second.passed));
  reading_.erase(it);
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, fd, nullptr);
  setBlocking(fd, true);
  ReadLine r;
  r.conn.fd = fd;
  r.conn.passed = std::move(passed);
  if (lineEnd < buf.size()) r.conn.buffered = buf.substr(lineEnd);
  buf.resize(lineEnd);
  r.line = std::move(buf);
  if (s_.trackConn(fd)) s_.queueLine(std::move(r));
}

void ControlServer::AcceptLoop::tooLong(int fd) {
  static const std::string answer =
      writeJSON(json{{"error", "request line too long (the limit is " + std::to_string(kMaxRequestLine >> 20) +
                                   " MiB)"}}) +
      "\n";
  (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  drop(fd);
}

// False when the loop is to end.
bool ControlServer::AcceptLoop::acceptAll() {
  for (;;) {
    int c = ::accept4(lfd_, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (c < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        acceptFailing_ = false;
        return true;
      }
      if (stopped() || s_.listenFd_.load() != lfd_) return false;
      // Out of descriptors, say: the backlog waits while the clients being
      // read get their turn, until one of them is closed.
      if (!acceptFailing_) logLine(std::string("control: ") + strerror(errno));
      acceptFailing_ = true;
      pauseAccepting();
      return true;
    }
    // The socket may stand in a shared folder: only our own user is served.
    if (peerUid(c) != static_cast<long>(me_)) {
      ::close(c);
      continue;
    }
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP;
    ev.data.fd = c;
    if (::epoll_ctl(ep_, EPOLL_CTL_ADD, c, &ev) != 0) {
      ::close(c);
      continue;
    }
    Reading& rd = reading_[c];
    rd.serial = ++serials_;
    due_.push_back({clock::now() + waitForLine_, c, rd.serial});
  }
}

// Reads what is there, a bounded amount at a time so that one client
// pouring bytes in never keeps the others waiting (the wait is level
// triggered: the rest is read on the next round). The line feed is
// searched for in the new bytes only.
void ControlServer::AcceptLoop::readSome(int fd) {
  Reading& rd = reading_[fd];
  for (int round = 0; round < kReadsPerTurn; round++) {
    ssize_t n = readKeepingDescriptor(fd, scratch_.get(), kReadChunk, &rd.passed);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    if (n > 0) rd.buf.append(scratch_.get(), static_cast<size_t>(n));
    if (n <= 0) {
      // The client half-closed (or failed): what came is the request.
      if (rd.buf.empty()) {
        drop(fd);
      } else {
        handOver(fd, rd.buf.size());
      }
      return;
    }
    size_t nl = rd.buf.find('\n', rd.scanned);
    if (nl != std::string::npos) {
      if (nl >= kMaxRequestLine) {
        tooLong(fd);
      } else {
        handOver(fd, nl + 1);
      }
      return;
    }
    rd.scanned = rd.buf.size();
    if (rd.buf.size() > kMaxRequestLine) {
      tooLong(fd);
      return;
    }
  }
}

void ControlServer::AcceptLoop::handOverOverdue(clock::time_point now) {
  while (!due_.empty()) {
    Due& d = due_.front();
    auto it = reading_.find(d.fd);
    if (it == reading_.end() || it->second.serial != d.serial) {
      due_.pop_front();
      continue;
    }
    if (d.at > now) break;
    int fd = d.fd;
    due_.pop_front();
    // No line feed in time: what came is the request, if anything did.
    if (it->second.buf.empty()) {
      drop(fd);
    } else {
      handOver(fd, it->second.buf.size());
    }
  }
}

void ControlServer::AcceptLoop::pauseAccepting() {
  ::epoll_ctl(ep_, EPOLL_CTL_DEL, lfd_, nullptr);
  pausedUntil_ = clock::now() + kAcceptPause;
  s_.acceptPaused_ = true;
}

void ControlServer::AcceptLoop::resumeAccepting() {
  pausedUntil_.reset();
  s_.acceptPaused_ = false;
  if (listening_) watch(ep_, lfd_, EPOLLIN);
}

void ControlServer::AcceptLoop::stopListening() {
  // Replaced by a socket listening anew: the lines being read here are
  // still served; this loop ends with the last of them.
  if (pausedUntil_) {
    pausedUntil_.reset();
    s_.acceptPaused_ = false;
  } else {
    ::epoll_ctl(ep_, EPOLL_CTL_DEL, lfd_, nullptr);
  }
  ::close(lfd_);
  listening_ = false;
}

// With nothing due the wait has no end: stopping writes to wake, and a
// shutdown or a replacement of the socket makes the socket readable.
int ControlServer::AcceptLoop::timeout(clock::time_point now) const {
  std::optional<clock::time_point> at;
  if (!due_.empty()) at = due_.front().at;
  if (pausedUntil_) at = std::min(at.value_or(*pausedUntil_), *pausedUntil_);
  if (!at) return -1;
  return static_cast<int>(
      std::chrono::ceil<std::chrono::milliseconds>(std::max(*at - now, clock::duration::zero())).count());
}

void ControlServer::AcceptLoop::run() {
  ep_ = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep_ < 0) {
    logLine(std::string("control: epoll: ") + strerror(errno));
    return;
  }
  setBlocking(lfd_, false);
  watch(ep_, lfd_, EPOLLIN);
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_ >= 0) watch(ep_, wake_, EPOLLIN);
  if (s_.freed_) watch(ep_, s_.freed_.get(), EPOLLIN);
  std::stop_callback onStop(st_, [wake = wake_] {
    uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
  });

  epoll_event events[64];
  for (;;) {
    if (stopped() || s_.listenFd_.load() < 0) return;
    if (listening_ && replaced()) stopListening();
    auto now = clock::now();
    handOverOverdue(now);
    if (pausedUntil_ && *pausedUntil_ <= now) resumeAccepting();
    if (!listening_ && reading_.empty()) return;
    int n = ::epoll_wait(ep_, events, 64, timeout(now));
    if (n < 0 && errno != EINTR) {
      logLine(std::string("control: epoll: ") + strerror(errno));
      return;
    }
    for (int i = 0; i < n; i++) {
      int fd = events[i].data.fd;
      if (fd == wake_) continue;
      if (fd == s_.freed_.get()) {
        uint64_t count;
        (void)!::read(fd, &count, sizeof count);
        if (pausedUntil_) resumeAccepting();
        continue;
      }
      if (fd == lfd_) {
        if (!listening_) continue;
        if (!acceptAll()) {
          if (!replaced()) return;
          stopListening();
        }
        continue;
      }
      if (reading_.count(fd)) readSome(fd);
    }
  }
}

ControlServer::ControlServer(Daemon& d) : d_(d) {}

ControlServer::~ControlServer() {
  if (shutFd_ >= 0) ::close(shutFd_);
}

Status ControlServer::serve() {
  const std::string& socket = d_.socket;
  // A descriptor closed while accepting waits for one says so here.
  freed_ = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  d_.tasks.keepSpare(kSpareConnThreads);
  for (size_t i = 0; i < kRequestWorkers; i++)
    if (!d_.tasks.spawn([this](std::stop_token st) { worker(st); }))
      return errorf("listen unix " + socket + ": the daemon is stopping");
  return listen();
}

Status ControlServer::listen() {
  const std::string& socket = d_.socket;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket.size() >= sizeof addr.sun_path) return errorf("listen unix " + socket + ": path too long");
  // The socket is bound and listening under a name of its own, then renamed
  // over the path in one step: a client finds there either the old file or
  // one that takes connections, never one that refuses them. A path too long
  // for the extra suffix is bound where it is.
  std::string staged = socket + ".new";
  if (staged.size() >= sizeof addr.sun_path) staged = socket;
  memcpy(addr.sun_path, staged.c_str(), staged.size() + 1);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return sysError("socket", errno);
  // One left by a daemon that died half-way, or the old socket itself.
  ::unlink(staged.c_str());
  mode_t old = ::umask(077);
  int rc = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  int err = errno;
  ::umask(old);
  if (rc != 0 || ::listen(fd, 128) != 0) {
    if (rc == 0) err = errno;
    ::close(fd);
    if (rc == 0) ::unlink(staged.c_str());
    return sysError("listen unix " + socket, err);
  }
  struct stat st {};
  if (::stat(staged.c_str(), &st) == 0) {
    socketDev_ = st.st_dev;
    socketIno_ = st.st_ino;
  }
  if (staged != socket && ::rename(staged.c_str(), socket.c_str()) != 0) {
    err = errno;
    ::close(fd);
    ::unlink(staged.c_str());
    return sysError("listen unix " + socket, err);
  }
  int replaced = listenFd_.exchange(fd);
  // The loop on a replaced socket ends once its accept fails.
  if (replaced >= 0) ::shutdown(replaced, SHUT_RDWR);
  if (!d_.tasks.spawn([this, fd](std::stop_token st) { AcceptLoop(*this, fd, std::move(st)).run(); })) {
    int expected = fd;
    listenFd_.compare_exchange_strong(expected, -1);
    ::close(fd);
    return errorf("listen unix " + socket + ": the daemon is stopping");
  }
  return {};
}

void ControlServer::checkSocket() {
  const std::string& socket = d_.socket;
  if (socket.empty() || listenFd_.load() < 0) return;
  struct stat st {};
  if (::lstat(socket.c_str(), &st) == 0) {
    bool ours = st.st_dev == socketDev_ && st.st_ino == socketIno_;
    if (!ours && (st.st_dev != foreignDev_ || st.st_ino != foreignIno_))
      logLine("control: " + socket + " is no longer this daemon's socket; leaving it alone");
    foreignDev_ = ours ? 0 : st.st_dev;
    foreignIno_ = ours ? 0 : st.st_ino;
    return;
  }
  if (errno != ENOENT) return;
  // Removed under us (a temp cleaner, a mistaken rm): clients would take
  // the daemon for gone and start another.
  if (Status s = listen(); !s) {
    logLine("control: re-creating the socket: " + s.error());
    return;
  }
  logLine("control: " + socket + " was removed; listening there again");
}

void ControlServer::shutDown() {
  shutFd_ = listenFd_.exchange(-1);
  if (shutFd_ >= 0) ::shutdown(shutFd_, SHUT_RDWR);
  if (!d_.socket.empty()) ::unlink(d_.socket.c_str());
  std::lock_guard lk(connMu_);
  for (int fd : conns_) ::shutdown(fd, SHUT_RDWR);
}

bool ControlServer::trackConn(int fd) {
  std::lock_guard lk(connMu_);
  // Shutdown shuts the connections it finds under connMu: one accepted
  // after that is not served.
  if (d_.tasks.stopping()) {
    ::close(fd);
    return false;
  }
  conns_.insert(fd);
  return true;
}

void ControlServer::closeConn(int fd) {
  {
    std::lock_guard lk(connMu_);
    conns_.erase(fd);
    ::close(fd);
  }
  descriptorFreed();
}

void ControlServer::descriptorFreed() {
  if (!acceptPaused_.load() || !freed_) return;
  uint64_t one = 1;
  (void)!::write(freed_.get(), &one, sizeof one);
}

void ControlServer::queueLine(ReadLine r) {
  {
    std::lock_guard lk(requestMu_);
    lines_.push_back(std::move(r));
  }
  requestReady_.notify_one();
}

void ControlServer::worker(std::stop_token st) {
  for (;;) {
    ReadLine r;
    {
      std::unique_lock lk(requestMu_);
      if (!requestReady_.wait(lk, st, [this] { return !lines_.empty(); })) break;
      r = std::move(lines_.front());
      lines_.pop_front();
    }
    size_t size = r.line.capacity();
    onLine(std::move(r.conn), r.line);
    std::string().swap(r.line);
    giveBack(size);
    d_.served = true;
  }
  // Stopping: lines still waiting go unanswered.
  std::deque<ReadLine> left;
  {
    std::lock_guard lk(requestMu_);
    left.swap(lines_);
  }
  for (auto& r : left) closeConn(r.conn.fd);
}

void ControlServer::onLine(Conn c, const std::string& line) {
  auto parsed = parseRequest(line);
  if (!parsed) {
    writeAnswer(c.fd, json{{"error", "malformed request"}});
    closeConn(c.fd);
    return;
  }
  switch (servingOf(parsed.value())) {
    case Serving::Quick:
      serveRequest(c, parsed.value(), false);
      return;
    case Serving::Blocks: {
      int fd = c.fd;
      queueWaiting({fd, [this, c = std::move(c), r = std::move(parsed.value())]() mutable {
                      serveRequest(c, r, true);
                    }});
      return;
    }
    case Serving::Holds:
      holdOpen(std::move(c), std::move(parsed.value()));
      return;
  }
}

void ControlServer::serveRequest(Conn& c, const Req& r, bool mayWait) {
  // An attach is one whatever else its line holds; another line with an
  // event is an agent's.
  std::string event = r.str("cmd") == "attach" ? "" : r.str("event");
  if (!event.empty()) return answer(c.fd, answerLine(d_.hook(c, r, event)), mayWait);
  Answer a = d_.command(c, r);
  // A client that asks is told which build answers it.
  if (r.flag("build", false))
    std::visit([this](auto& v) {
      if constexpr (!std::is_same_v<std::decay_t<decltype(v)>, Answered>)
        if (v.is_object()) v["build"] = d_.build;
    }, a);
  answer(c.fd, answerLine(a), mayWait);
}

void ControlServer::answer(int fd, std::string line, bool mayWait) {
  WriteLimits limits;
  limits.stall = mayWait ? std::chrono::milliseconds(kAnswerStall) : std::chrono::milliseconds(0);
  WriteOutcome w = writeAll(fd, line, limits);
  // A client slow to take its answer must not hold up a worker.
  if (w.timedOut && !mayWait) {
    line.erase(0, w.written);
    queueWaiting({fd, [this, fd, rest = std::move(line)] { answer(fd, rest, true); }});
    return;
  }
  closeConn(fd);
}

void ControlServer::queueWaiting(Waiting w) {
  bool start = false;
  {
    std::lock_guard lk(requestMu_);
    waiting_.push_back(std::move(w));
    if (waitingTasks_ < kWaitingTasks) {
      waitingTasks_++;
      start = true;
    }
  }
  if (start && !d_.tasks.run([this](std::stop_token st) { serveWaiting(st); })) endWaitingTask(true);
}

void ControlServer::serveWaiting(std::stop_token st) {
  for (;;) {
    Waiting next;
    {
      std::lock_guard lk(requestMu_);
      if (waiting_.empty() || st.stop_requested()) break;
      next = std::move(waiting_.front());
      waiting_.pop_front();
    }
    next.run();
  }
  endWaitingTask(false);
}

void ControlServer::endWaitingTask(bool failed) {
  std::deque<Waiting> left;
  {
    std::lock_guard lk(requestMu_);
    waitingTasks_--;
    // Stopping, or no task left to serve them: the requests still waiting
    // go unanswered.
    if (d_.tasks.stopping() || (failed && waitingTasks_ == 0)) left.swap(waiting_);
  }
  for (auto& w : left) closeConn(w.fd);
}

void ControlServer::holdOpen(Conn c, Req r) {
  bool full;
  {
    std::lock_guard lk(requestMu_);
    full = heldConns_ >= kMaxHeldConns;
    if (!full) heldConns_++;
  }
  if (full) {
    writeAnswer(c.fd, json{{"error", "too many connections held open (the limit is " +
                                         std::to_string(kMaxHeldConns) + ")"}});
    closeConn(c.fd);
    return;
  }
  int fd = c.fd;
  auto job = [this, c = std::move(c), r = std::move(r)](std::stop_token) mutable {
    serveRequest(c, r, true);
    std::lock_guard lk(requestMu_);
    heldConns_--;
  };
  if (!d_.tasks.run(std::move(job))) {
    closeConn(fd);
    std::lock_guard lk(requestMu_);
    heldConns_--;
  }
}

}  // namespace lumvane
