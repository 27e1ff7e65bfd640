// The control socket: one JSON request line in, one JSON answer line out.
#include <fcntl.h>
#include <malloc.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <atomic>
#include <cstring>
#include <deque>
#include <memory>
#include <map>
#include <optional>
#include <thread>

#include "base/fd_io.h"
#include "base/json_out.h"
#include "base/log.h"
#include "daemon/daemon.h"
#include "daemon/paths.h"

namespace lumvane {

using nlohmann::json;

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
// Threads serving read request lines. Short requests are quick; the ones
// that hold their connection go on tasks of their own.
constexpr size_t kRequestWorkers = 4;
// Connections held open at once by requests that last (attach, wait,
// agents' events): each has a thread, so an outside flood is refused past
// this many.
constexpr size_t kMaxHeldConns = 256;
// Threads kept waiting for the next held connection.
constexpr size_t kSpareConnThreads = 8;
// Reads of one connection in one turn of the loop.
constexpr int kReadsPerTurn = 16;
// After a request this large the heap is trimmed (at most once a second):
// a flood of long requests must not leave the daemon big. Long lines being
// read are mapped memory of their own, given back when freed (Run fixes
// malloc's mapping threshold).
constexpr size_t kTrimAfter = 1u << 20;

void giveBack(size_t bytes) {
  using clock = std::chrono::steady_clock;
  static std::atomic<int64_t> last{0};
  if (bytes < kTrimAfter) return;
  int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(clock::now().time_since_epoch()).count();
  int64_t was = last.load();
  if (now - was < 1000 || !last.compare_exchange_strong(was, now)) return;
  malloc_trim(0);
}

// What a request needs: held connections for the ones that wait on
// something outside the request itself.
bool holdsConnection(const Req& r) {
  if (!r.str("event").empty()) return true;
  std::string cmd = r.str("cmd");
  return cmd == "attach" || cmd == "wait" || cmd == "secret" || cmd == "show";
}

void setBlocking(int fd, bool on) {
  int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, on ? (fl & ~O_NONBLOCK) : (fl | O_NONBLOCK));
}

// A connection whose request line is being read.
struct Reading {
  std::string buf;
  Fd passed;  // a descriptor sent along with the line (an attach's terminal)
  size_t scanned = 0;  // bytes already searched for the line feed
  uint64_t serial = 0;
};

}  // namespace

void writeAnswer(int fd, const json& v) { (void)sendAll(fd, writeJSON(v) + "\n"); }
void writeAnswer(int fd, const nlohmann::ordered_json& v) { (void)sendAll(fd, writeJSON(v) + "\n"); }
void writeAnswer(int fd, const Answer& v) {
  std::visit([fd](const auto& a) { writeAnswer(fd, a); }, v);
}

Status Daemon::serveControl() {
  // One thread reads every connection's line, however many clients wait;
  // a few workers serve them; a request held open (an attach, a wait, a
  // permission request) runs on a thread that an earlier one left waiting,
  // or a new one, so a long one never holds up another.
  tasks.keepSpare(kSpareConnThreads);
  for (size_t i = 0; i < kRequestWorkers; i++)
    if (!tasks.spawn([this](std::stop_token st) { requestWorker(st); }))
      return errorf("listen unix " + socket + ": the daemon is stopping");
  return listenControl();
}

Status Daemon::listenControl() {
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
    socketDev = st.st_dev;
    socketIno = st.st_ino;
  }
  if (staged != socket && ::rename(staged.c_str(), socket.c_str()) != 0) {
    err = errno;
    ::close(fd);
    ::unlink(staged.c_str());
    return sysError("listen unix " + socket, err);
  }
  int replaced = listenFd.exchange(fd);
  // The loop on a replaced socket ends once its accept fails.
  if (replaced >= 0) ::shutdown(replaced, SHUT_RDWR);
  if (!tasks.spawn([this, fd](std::stop_token st) { acceptLoop(fd, st); })) {
    int expected = fd;
    listenFd.compare_exchange_strong(expected, -1);
    ::close(fd);
    return errorf("listen unix " + socket + ": the daemon is stopping");
  }
  return {};
}

void Daemon::checkSocket() {
  if (socket.empty() || listenFd.load() < 0) return;
  struct stat st {};
  if (::lstat(socket.c_str(), &st) == 0) {
    bool ours = st.st_dev == socketDev && st.st_ino == socketIno;
    if (!ours && (st.st_dev != foreignDev || st.st_ino != foreignIno))
      logLine("control: " + socket + " is no longer this daemon's socket; leaving it alone");
    foreignDev = ours ? 0 : st.st_dev;
    foreignIno = ours ? 0 : st.st_ino;
    return;
  }
  if (errno != ENOENT) return;
  // Removed under us (a temp cleaner, a mistaken rm): clients would take
  // the daemon for gone and start another.
  if (Status s = listenControl(); !s) {
    logLine("control: re-creating the socket: " + s.error());
    return;
  }
  logLine("control: " + socket + " was removed; listening there again");
}

void Daemon::acceptLoop(int lfd, std::stop_token st) {
  using clock = std::chrono::steady_clock;
  uid_t me = geteuid();
  int ep = ::epoll_create1(EPOLL_CLOEXEC);
  if (ep < 0) {
    logLine(std::string("control: epoll: ") + strerror(errno));
    return;
  }
  setBlocking(lfd, false);
  epoll_event lev{};
  lev.events = EPOLLIN;
  lev.data.fd = lfd;
  ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);
  // Stopping wakes the wait at once.
  int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  epoll_event wev{};
  wev.events = EPOLLIN;
  wev.data.fd = wake;
  if (wake >= 0) ::epoll_ctl(ep, EPOLL_CTL_ADD, wake, &wev);
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } wakeCloser{wake}, epCloser{ep};
  std::stop_callback onStop(st, [wake] {
    uint64_t one = 1;
    if (wake >= 0) (void)!::write(wake, &one, sizeof one);
  });
  bool listening = true;
  bool acceptFailing = false;
  std::optional<clock::time_point> acceptPausedUntil;

  std::map<int, Reading> reading;
  // Every line gets the same time, so the deadlines fall in accept order.
  struct Due {
    clock::time_point at;
    int fd;
    uint64_t serial;
  };
  std::deque<Due> due;
  const auto waitForLine = lineWait();
  uint64_t serials = 0;

  auto drop = [&](int fd) {
    auto it = reading.find(fd);
    if (it == reading.end()) return;
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    reading.erase(it);
  };
  // The line (or what came before the end or the deadline) to a worker.
  auto handOver = [&](int fd, size_t lineEnd) {
    auto it = reading.find(fd);
    std::string buf = std::move(it->second.buf);
    std::shared_ptr<Fd> passed;
    if (it->second.passed) passed = std::make_shared<Fd>(std::move(it->second.passed));
    reading.erase(it);
    ::epoll_ctl(ep, EPOLL_CTL_DEL, fd, nullptr);
    setBlocking(fd, true);
    ReadRequest r;
    r.conn.fd = fd;
    r.conn.passed = std::move(passed);
    if (lineEnd < buf.size()) r.conn.buffered = buf.substr(lineEnd);
    buf.resize(lineEnd);
    r.line = std::move(buf);
    if (trackConn(fd)) queueRequest(std::move(r));
  };
  auto tooLong = [&](int fd) {
    static const std::string answer =
        writeJSON(json{{"error", "request line too long (the limit is " + std::to_string(kMaxRequestLine >> 20) +
                                     " MiB)"}}) +
        "\n";
    (void)::send(fd, answer.data(), answer.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    drop(fd);
  };
  auto accepted = [&]() {
    for (;;) {
      int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (c < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        if (st.stop_requested() || stop.fired() || listenFd.load() != lfd) return false;
        // Out of descriptors, say: the backlog waits while the clients
        // being read get their turn. Told once until an accept succeeds.
        if (!acceptFailing) logLine(std::string("control: ") + strerror(errno));
        acceptFailing = true;
        ::epoll_ctl(ep, EPOLL_CTL_DEL, lfd, nullptr);
        acceptPausedUntil = clock::now() + std::chrono::milliseconds(100);
        return true;
      }
      acceptFailing = false;
      // The socket may stand in a shared folder: only our own user is served.
      if (peerUid(c) != static_cast<long>(me)) {
        ::close(c);
        continue;
      }
      epoll_event ev{};
      ev.events = EPOLLIN | EPOLLRDHUP;
      ev.data.fd = c;
      if (::epoll_ctl(ep, EPOLL_CTL_ADD, c, &ev) != 0) {
        ::close(c);
        continue;
      }
      Reading& rd = reading[c];
      rd.serial = ++serials;
      due.push_back({clock::now() + waitForLine, c, rd.serial});
    }
  };
  // Reads what is there, a bounded amount at a time so that one client
  // pouring bytes in never keeps the others waiting (the wait is level
  // triggered: the rest is read on the next round). The line feed is
  // searched for in the new bytes only.
  // Read into one scratch buffer: a connection holds only what it sent.
  std::unique_ptr<char[]> scratch(new char[kReadChunk]);
  auto readSome = [&](int fd) {
    Reading& rd = reading[fd];
    for (int round = 0; round < kReadsPerTurn; round++) {
      ssize_t n = readKeepingDescriptor(fd, scratch.get(), kReadChunk, &rd.passed);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      if (n > 0) rd.buf.append(scratch.get(), static_cast<size_t>(n));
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
  };

  auto stopListening = [&] {
    // Replaced by a socket listening anew: the lines being read here are
    // still served; this loop ends with the last of them.
    ::epoll_ctl(ep, EPOLL_CTL_DEL, lfd, nullptr);
    ::close(lfd);
    listening = false;
  };
  // Shutdown sets listenFd to -1 and closes the socket itself; a socket
  // listening anew takes its place there.
  auto replaced = [&] {
    int now = listenFd.load();
    return now != lfd && now >= 0;
  };
  epoll_event events[64];
  bool quit = false;
  while (!quit) {
    if (st.stop_requested() || stop.fired() || listenFd.load() < 0) break;
    if (listening && replaced()) stopListening();
    auto now = clock::now();
    while (!due.empty()) {
      Due& d = due.front();
      auto it = reading.find(d.fd);
      if (it == reading.end() || it->second.serial != d.serial) {
        due.pop_front();
        continue;
      }
      if (d.at > now) break;
      int fd = d.fd;
      due.pop_front();
      // No line feed in time: what came is the request, if anything did.
      if (it->second.buf.empty()) {
        drop(fd);
      } else {
        handOver(fd, it->second.buf.size());
      }
    }
    if (acceptPausedUntil && *acceptPausedUntil <= now && listening) {
      acceptPausedUntil.reset();
      ::epoll_ctl(ep, EPOLL_CTL_ADD, lfd, &lev);
    }
    if (!listening && reading.empty()) break;
    // With nothing due the wait has no end: stopping writes to wake, and a
    // shutdown or a replacement of the socket makes lfd readable.
    std::optional<clock::time_point> wakeAt;
    if (!due.empty()) wakeAt = due.front().at;
    if (acceptPausedUntil) wakeAt = std::min(wakeAt.value_or(*acceptPausedUntil), *acceptPausedUntil);
    int timeout = wakeAt ? static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(
                                                std::max(*wakeAt - now, clock::duration::zero()))
                                                .count())
                         : -1;
    int n = ::epoll_wait(ep, events, 64, timeout);
    if (n < 0 && errno != EINTR) {
      logLine(std::string("control: epoll: ") + strerror(errno));
      break;
    }
    for (int i = 0; i < n; i++) {
      int fd = events[i].data.fd;
      if (fd == wake) continue;
      if (fd == lfd) {
        if (!listening) continue;
        if (!accepted()) {
          if (replaced()) {
            stopListening();
          } else {
            quit = true;
            break;
          }
        }
        continue;
      }
      if (reading.count(fd)) readSome(fd);
    }
  }
  // Stopping: the connections still being read go unanswered. Shutdown
  // closes the listening socket once every task is joined.
  for (auto& [fd, rd] : reading) ::close(fd);
  reading.clear();
}

void Daemon::queueRequest(ReadRequest r) {
  {
    std::lock_guard lk(requestMu);
    requestQ.push_back(std::move(r));
  }
  requestReady.notify_one();
}

void Daemon::requestWorker(std::stop_token st) {
  for (;;) {
    ReadRequest r;
    {
      std::unique_lock lk(requestMu);
      if (!requestReady.wait(lk, st, [this] { return !requestQ.empty(); })) break;
      r = std::move(requestQ.front());
      requestQ.pop_front();
    }
    size_t size = r.line.capacity();
    onConnection(std::move(r.conn), r.line);
    std::string().swap(r.line);
    giveBack(size);
    served = true;
  }
  // Stopping: lines still waiting go unanswered.
  std::deque<ReadRequest> left;
  {
    std::lock_guard lk(requestMu);
    left.swap(requestQ);
  }
  for (auto& r : left) closeConn(r.conn.fd);
}

bool Daemon::trackConn(int fd) {
  std::lock_guard lk(connMu);
  // Shutdown shuts the connections it finds under connMu: one accepted
  // after that is not served.
  if (tasks.stopping()) {
    ::close(fd);
    return false;
  }
  conns.insert(fd);
  return true;
}

void Daemon::closeConn(int fd) {
  std::lock_guard lk(connMu);
  conns.erase(fd);
  ::close(fd);
}

void Daemon::onConnection(Conn c, const std::string& line) {
  auto parsed = parseRequest(line);
  if (!parsed) {
    writeAnswer(c.fd, json{{"error", "malformed request"}});
    closeConn(c.fd);
    return;
  }
  auto serve = [this](Conn& c, const Req& r) {
    if (r.str("cmd") == "attach") {
      attach(c, r);
    } else {
      std::string event = r.str("event");
      writeAnswer(c.fd, event.empty() ? command(c, r) : hook(c, r, event));
    }
    closeConn(c.fd);
  };
  if (!holdsConnection(parsed.value())) {
    serve(c, parsed.value());
    return;
  }
  {
    std::lock_guard lk(requestMu);
    if (heldConns >= kMaxHeldConns) {
      writeAnswer(c.fd, json{{"error", "too many connections held open (the limit is " +
                                           std::to_string(kMaxHeldConns) + ")"}});
      closeConn(c.fd);
      return;
    }
    heldConns++;
  }
  auto job = [this, serve, c = std::move(c), r = std::move(parsed.value())](std::stop_token) mutable {
    serve(c, r);
    std::lock_guard lk(requestMu);
    heldConns--;
  };
  int fd = c.fd;
  if (!tasks.run(std::move(job))) {
    closeConn(fd);
    std::lock_guard lk(requestMu);
    heldConns--;
  }
}

PeerPane Daemon::fromInside(int fd) {
  pid_t pid = peerPid(fd);
  std::map<pid_t, int64_t> shells;
  {
    Lock lk(*this);
    for (const auto& [id, t] : terms) shells[t->Pid()] = id;
  }
  return paneOfProcess(pid, shells);
}

}  // namespace lumvane
