// remote_term_peer SOCKET [PROGRAM ARGS...]
//
// Stands in for the Mac app's side of the remote-terminal bridge: listens on
// SOCKET, takes one connection, prints the bridge's attach line on standard
// output, runs PROGRAM (default: bash without start-up files) on a real
// pseudo-terminal with the emulator of term/, and sends its screen as screen
// frames whenever it changes. Input frames are typed into the program, size
// frames resize its terminal; when the program exits the peer sends a done
// frame and ends. See README.md.
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "base/fd_io.h"
#include "base/sync.h"
#include "native/remote-term/frame.h"
#include "term/term.h"

extern char** environ;

namespace {

using namespace lumvane;
using namespace lumvane::remote;

struct ChangeViewer : term::Viewer {
  ChangeSignal* changed;
  explicit ChangeViewer(ChangeSignal* c) : changed(c) {}
  void Output(std::string_view) override { changed->notify(); }
};

bool readFull(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t k = read(fd, p, n);
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

int listenOn(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (fd < 0 || path.size() >= sizeof addr.sun_path) return -1;
  memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  unlink(path.c_str());
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || listen(fd, 1) != 0) return -1;
  return fd;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    fputs("usage: remote_term_peer SOCKET [PROGRAM ARGS...]\n", stderr);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN);
  int lfd = listenOn(argv[1]);
  if (lfd < 0) {
    perror("remote_term_peer: listen");
    return 1;
  }
  int conn = accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
  close(lfd);
  unlink(argv[1]);
  if (conn < 0) return 1;

  std::string line;
  for (char c; line.size() < 4096 && readFull(conn, &c, 1) && c != '\n';) line += c;
  printf("%s\n", line.c_str());
  fflush(stdout);

  std::vector<std::string> prog(argv + 2, argv + argc);
  if (prog.empty()) prog = {"/bin/bash", "--norc", "--noprofile"};
  std::vector<std::string> env;
  for (char** e = environ; *e; e++) env.emplace_back(*e);
  env.insert(env.end(), {"TERM=xterm-256color", "PS1=$ "});
  auto t = term::Start(prog, "", env, 80, 24);
  if (!t.ok()) {
    fprintf(stderr, "remote_term_peer: %s\n", t.error().c_str());
    return 1;
  }
  term::TermPtr pane = t.value();
  ChangeSignal changed;
  pane->Attach(std::make_shared<ChangeViewer>(&changed));

  std::atomic<bool> gone{false};
  std::thread reader([&] {
    char h[kHeaderSize];
    while (readFull(conn, h, sizeof h)) {
      uint32_t len = readLength(reinterpret_cast<unsigned char*>(h));
      if (len > kMaxPayload) break;
      std::string payload(len, '\0');
      if (!readFull(conn, payload.data(), len)) break;
      if (h[0] == kInputFrame) {
        (void)pane->Write(payload);
      } else if (h[0] == kSizeFrame && len == 4) {
        auto* p = reinterpret_cast<unsigned char*>(payload.data());
        pane->Resize((p[0] << 8) | p[1], (p[2] << 8) | p[3]);
        changed.notify();
      }
    }
    gone = true;
    changed.notify();
  });

  while (!gone && !pane->Exited().fired()) {
    if (!changed.waitUntil(std::chrono::steady_clock::now() + std::chrono::milliseconds(200))) continue;
    // A burst of output becomes one screen.
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    changed.tryTake();
    if (!sendAll(conn, encodeFrame(kScreenFrame, pane->Render()))) break;
  }
  if (pane->Exited().fired()) {
    (void)sendAll(conn, encodeFrame(kScreenFrame, pane->Render()));
    (void)sendAll(conn, encodeFrame(kDoneFrame, ""));
  }
  pane->Kill();
  shutdown(conn, SHUT_RDWR);
  reader.join();
  close(conn);
  return 0;
}
