// The control socket: one JSON request line in, one JSON answer line out.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "base/fd_io.h"
#include "base/json_out.h"
#include "base/log.h"
#include "daemon/daemon.h"

namespace lumvane {

using nlohmann::json;

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Threads kept waiting for the next connection: enough for a handful of
// clients at once (an MCP server's tools, a script's loop), few enough to
// cost little while idle.
constexpr size_t kSpareConnThreads = 8;

// Reads up to and including the first line feed within the deadline. Bytes
// past the line stay in `rest`. Returns false when nothing at all was read.
bool readRequestLine(int fd, std::string& line, std::string& rest, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::string buf;
  char chunk[kReadChunk];
  for (;;) {
    size_t nl = buf.find('\n');
    if (nl != std::string::npos) {
      line = buf.substr(0, nl + 1);
      rest = buf.substr(nl + 1);
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buf.append(chunk, static_cast<size_t>(n));
  }
  if (buf.empty()) return false;
  line = std::move(buf);
  return true;
}

}  // namespace

void writeAnswer(int fd, const json& v) { (void)sendAll(fd, writeJSON(v) + "\n"); }
void writeAnswer(int fd, const nlohmann::ordered_json& v) { (void)sendAll(fd, writeJSON(v) + "\n"); }
void writeAnswer(int fd, const Answer& v) {
  std::visit([fd](const auto& a) { writeAnswer(fd, a); }, v);
}

Status Daemon::serveControl() {
  // A connection is served on a thread that an earlier one left waiting,
  // or on a new one when every such thread is busy (an attach, a wait, a
  // permission request held open): short requests create no thread, and
  // a long one never holds up another.
  tasks.keepSpare(kSpareConnThreads);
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
    if (st.st_dev != socketDev || st.st_ino != socketIno)
      logLine("control: " + socket + " is no longer this daemon's socket; leaving it alone");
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
  uid_t me = geteuid();
  for (;;) {
    int c = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      // Stopping: shutdown closes the socket once every task is joined.
      if (st.stop_requested() || stop.fired()) return;
      if (listenFd.load() != lfd) {
        ::close(lfd);
        return;
      }
      if (errno == EINTR) continue;
      logLine(std::string("control: ") + strerror(errno));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    // The socket may stand in a shared folder: only our own user is served.
    if (peerUid(c) != static_cast<long>(me)) {
      ::close(c);
      continue;
    }
    // A client checking that the daemon answers connects and closes at
    // once: seen here, such a connection costs no other thread's time.
    char peek;
    if (::recv(c, &peek, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
      ::close(c);
      continue;
    }
    if (!trackConn(c)) continue;
    if (!tasks.run([this, c](std::stop_token) { onConnection(Conn{c, {}}); })) closeConn(c);
  }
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

void Daemon::onConnection(Conn c) {
  std::string line;
  if (!readRequestLine(c.fd, line, c.buffered, std::chrono::seconds(30))) {
    closeConn(c.fd);
    return;
  }
  auto parsed = parseRequest(line);
  if (!parsed) {
    writeAnswer(c.fd, json{{"error", "malformed request"}});
    closeConn(c.fd);
    return;
  }
  Req& r = parsed.value();
  if (r.str("cmd") == "attach") {
    attach(c, r);
    closeConn(c.fd);
    return;
  }
  std::string event = r.str("event");
  writeAnswer(c.fd, event.empty() ? command(c, r) : hook(c, r, event));
  closeConn(c.fd);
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
