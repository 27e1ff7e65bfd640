// lumvane-remote-term HOST PANE
//
// Runs in one of the Mac app's terminals and shows pane PANE of host HOST
// there. It connects to the app's socket (LUMVANE_SOCKET), sends one attach
// line, puts the terminal in raw mode and then relays: each read of standard
// input and each change of the window size goes to the app as a frame, and
// the screens and status lines the app sends back are drawn here. The app
// ends the session with a done frame or by closing the socket.
//
// One thread. SIGWINCH is blocked except while the loop waits in ppoll, so
// its handler (which only sets a flag) runs exactly there and a resize that
// arrives at any other moment interrupts the next wait instead of being lost.
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "native/remote-term/frame.h"

namespace {

using namespace lumvane::remote;

constexpr size_t kMaxSocketPath = 103;
constexpr size_t kReadRoom = 65536;

constexpr char kScreenBegin[] = "\033c\033[?2026h";
constexpr char kScreenEnd[] = "\033[?2026l";
constexpr char kStatusBegin[] = "\033c\033[2m";
constexpr char kStatusEnd[] = "\033[0m";
constexpr char kClosed[] = "\r\nLumvane closed this connection.\r\n";

volatile sig_atomic_t resized = 1;  // set: the first pass sends the size
termios saved;
volatile sig_atomic_t have_saved = 0;

void onWinch(int) { resized = 1; }

void restoreTerminal() {
  if (have_saved) tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
}

// A signal that ends the process puts the terminal back first, then ends
// it as the signal would have (the handler is reset to the default, and the
// raised signal is delivered once the handler returns).
void onFatal(int sig) {
  int e = errno;
  restoreTerminal();
  raise(sig);
  errno = e;
}

// Writes all of data: again after a partial write or an interruption;
// false on any other error or on a write that takes nothing. Sockets are
// written without SIGPIPE.
bool writeWhole(int fd, const void* data, size_t n, bool socket) {
  const char* p = static_cast<const char*>(data);
  while (n > 0) {
    ssize_t w = socket ? send(fd, p, n, MSG_NOSIGNAL) : write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

bool sendFrame(int sock, uint8_t type, const void* payload, size_t len) {
  unsigned char h[kHeaderSize];
  putHeader(h, type, static_cast<uint32_t>(len));
  return writeWhole(sock, h, sizeof h, true) && writeWhole(sock, payload, len, true);
}

ssize_t readSome(int fd, void* buf, size_t n) {
  ssize_t k;
  do k = read(fd, buf, n);
  while (k < 0 && errno == EINTR);
  return k;
}

bool hostAllowed(const char* host) {
  for (const char* c = host; *c; c++) {
    bool ok = (*c >= 'a' && *c <= 'z') || (*c >= 'A' && *c <= 'Z') || (*c >= '0' && *c <= '9') || *c == '-' ||
              *c == '_';
    if (!ok) return false;
  }
  return true;
}

void enterRawMode() {
  if (!isatty(STDIN_FILENO) || tcgetattr(STDIN_FILENO, &saved) != 0) return;
  have_saved = 1;
  atexit(restoreTerminal);
  struct sigaction sa {};
  sa.sa_handler = onFatal;
  sa.sa_flags = SA_RESETHAND;
  sigemptyset(&sa.sa_mask);
  for (int sig : {SIGHUP, SIGINT, SIGQUIT, SIGTERM}) sigaction(sig, &sa, nullptr);
  termios raw = saved;
  cfmakeraw(&raw);
  tcsetattr(STDIN_FILENO, TCSAFLUSH, &raw);
}

// Draws one frame from the app; returns -1 to go on, else the exit status.
int actOn(uint8_t type, const unsigned char* payload, size_t len) {
  switch (type) {
    case kScreenFrame: {
      // One block in one write, so the terminal gets the update uninterrupted.
      size_t pre = sizeof kScreenBegin - 1, post = sizeof kScreenEnd - 1;
      char* block = static_cast<char*>(malloc(len + pre + post));
      if (!block) return 1;
      memcpy(block, kScreenBegin, pre);
      if (len) memcpy(block + pre, payload, len);
      memcpy(block + pre + len, kScreenEnd, post);
      writeWhole(STDOUT_FILENO, block, len + pre + post, false);
      free(block);
      return -1;
    }
    case kStatusFrame:
      writeWhole(STDOUT_FILENO, kStatusBegin, sizeof kStatusBegin - 1, false);
      if (len) writeWhole(STDOUT_FILENO, payload, len, false);
      writeWhole(STDOUT_FILENO, kStatusEnd, sizeof kStatusEnd - 1, false);
      return -1;
    case kDoneFrame:
      return 0;
    default:
      return -1;  // a type this side does not know is skipped
  }
}

// The receive buffer: it only grows, and lives until the process exits.
struct Buffer {
  unsigned char* data = nullptr;
  size_t cap = 0, held = 0;
};

// Reads what the socket has and acts on every whole frame in it; returns -1
// to go on, else the exit status.
int readSocket(int sock, Buffer& b) {
  if (b.cap - b.held < kReadRoom) {
    size_t cap = 2 * (b.held + kReadRoom);
    auto* d = static_cast<unsigned char*>(realloc(b.data, cap));
    if (!d) return 1;
    b.data = d;
    b.cap = cap;
  }
  ssize_t k = readSome(sock, b.data + b.held, b.cap - b.held);
  if (k <= 0) {
    writeWhole(STDOUT_FILENO, kClosed, sizeof kClosed - 1, false);
    return 0;
  }
  b.held += static_cast<size_t>(k);
  int rc;
  size_t off = walkFrames(b.data, b.held, rc, actOn);
  if (rc >= 0) return rc;
  if (off > 0) {
    memmove(b.data, b.data + off, b.held - off);
    b.held -= off;
  }
  return -1;
}

int run(int argc, char** argv) {
  if (argc != 3) {
    fputs("usage: lumvane-remote-term HOST PANE\n", stderr);
    return 2;
  }
  const char* path = getenv("LUMVANE_SOCKET");
  if (!path || !*path) {
    fputs("lumvane-remote-term: runs in a Lumvane terminal (LUMVANE_SOCKET is not set)\n", stderr);
    return 2;
  }
  int sock = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sock < 0) return 1;
  size_t plen = strlen(path);
  if (plen > kMaxSocketPath) return 1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  memcpy(addr.sun_path, path, plen + 1);
  if (connect(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fprintf(stderr, "lumvane-remote-term: can't reach Lumvane (%s)\n", strerror(errno));
    return 1;
  }
  const char* host = argv[1];
  if (!hostAllowed(host)) return 2;  // HOST is put into JSON unescaped
  long pane = strtol(argv[2], nullptr, 10);
  char line[512];
  int n = snprintf(line, sizeof line, "{\"v\":1,\"cmd\":\"attach\",\"host\":\"%s\",\"pane\":%ld}\n", host, pane);
  if (n < 1 || n > 511) return 1;
  if (!writeWhole(sock, line, static_cast<size_t>(n), true)) return 1;

  enterRawMode();

  sigset_t winch, waitMask;
  sigemptyset(&winch);
  sigaddset(&winch, SIGWINCH);
  sigprocmask(SIG_BLOCK, &winch, &waitMask);
  sigdelset(&waitMask, SIGWINCH);
  struct sigaction sa {};
  sa.sa_handler = onWinch;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGWINCH, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  static Buffer buf;  // kept until exit
  for (;;) {
    if (resized) {
      resized = 0;
      winsize ws{};
      if (ioctl(STDOUT_FILENO, TIOCGWINSZ, &ws) == 0) {
        unsigned char p[4];
        putSize(p, ws.ws_col, ws.ws_row);
        sendFrame(sock, kSizeFrame, p, sizeof p);
      }
    }
    pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {sock, POLLIN, 0}};
    if (ppoll(fds, 2, nullptr, &waitMask) < 0) {
      if (errno == EINTR) continue;
      return 1;
    }
    if (fds[0].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      unsigned char in[kMaxInput];
      ssize_t k = readSome(STDIN_FILENO, in, sizeof in);
      if (k <= 0) return 0;
      if (!sendFrame(sock, kInputFrame, in, static_cast<size_t>(k))) return 1;
    }
    if (fds[1].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL)) {
      if (int rc = readSocket(sock, buf); rc >= 0) return rc;
    }
  }
}

}  // namespace

// Every way out goes through exit, so the terminal is restored by atexit.
int main(int argc, char** argv) { exit(run(argc, argv)); }
