/*
 * Runs a helper program as a child and exchanges lines with it over two pipes, and finds the
 * program and folder such helpers need. Writes go straight to the child's input, while its output
 * gathers in buf_ until a whole line can be cut off. Closing the input gives the child end of
 * file; the wait after it collects the status, or kills the child at the deadline.
 */
#include "testing/line_peer.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <thread>

#include "testing/daemon_fixture.h"

namespace lumvane::testing {

std::string findProgram(const std::string& name) {
  const char* path = getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  // The bound includes p.size() so that an empty last entry is tried too: "/bin:" gives "/bin",
  // then "" at offset 5, taken as the current folder.
  while (start <= p.size()) {
    size_t end = p.find(':', start);
    if (end == std::string::npos) end = p.size();
    std::string dir = p.substr(start, end - start);
    if (dir.empty()) dir = ".";
    std::string full = dir + "/" + name;
    if (access(full.c_str(), X_OK) == 0) return full;
    start = end + 1;
  }
  return "";
}

std::string phoneLinkDir() { return std::string(LUMVANE_SOURCE_DIR) + "/testing/phone-link"; }

std::string nodeForPeers() {
  struct stat st;
  if (stat((phoneLinkDir() + "/node_modules/@noble/post-quantum").c_str(), &st) != 0) return "";
  return findProgram("node");
}

LinePeer::LinePeer(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) {
  // A peer that has gone away shows up as a failed send, not a signal.
  signal(SIGPIPE, SIG_IGN);
  int inPipe[2], outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) || pipe2(outPipe, O_CLOEXEC)) throw std::runtime_error("pipe failed");
  pid_ = spawn(argv, mergedEnv(extraEnv), inPipe[0], outPipe[1], 2);
  // The child holds its own copies by now; were outPipe[1] left open here, reading out_ would
  // never reach end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  in_ = inPipe[1];
  out_ = outPipe[0];
  if (pid_ < 0) throw std::runtime_error("spawn failed");
}

LinePeer::~LinePeer() {
  closeInput();
  wait(std::chrono::seconds(2));
  if (out_ >= 0) close(out_);
}

bool LinePeer::send(const std::string& line) {
  if (in_ < 0) return false;
  std::string s = line + "\n";
  size_t off = 0;
  while (off < s.size()) {
    ssize_t w = write(in_, s.data() + off, s.size() - off);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

std::optional<std::string> LinePeer::readLine(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    size_t nl = buf_.find('\n');
    if (nl != std::string::npos) {
      std::string line = buf_.substr(0, nl);
      buf_.erase(0, nl + 1);
      return line;
    }
    if (out_ < 0) return std::nullopt;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{out_, POLLIN, 0};
    int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    char b[65536];
    ssize_t n = read(out_, b, sizeof b);
    if (n <= 0) {
      // With out_ at -1, this and later calls return nothing without waiting; text lacking its
      // newline stays in buf_.
      close(out_);
      out_ = -1;
      continue;
    }
    buf_.append(b, static_cast<size_t>(n));
  }
}

void LinePeer::closeInput() {
  if (in_ >= 0) close(in_);
  in_ = -1;
}

int LinePeer::wait(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return status_;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int st = 0;
  while (true) {
    pid_t r = waitpid(pid_, &st, WNOHANG);
    if (r == pid_) break;
    if (r < 0) return status_;
    if (std::chrono::steady_clock::now() >= deadline) {
      // The child leads a process group of its own, so the negative pid also reaches programs it
      // started there.
      kill(-pid_, SIGKILL);
      kill(pid_, SIGKILL);
      waitpid(pid_, &st, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Forgetting the reaped pid makes later calls return status_ and never signal a process that was
  // given the same number. An end by SIGKILL (9) is stored as 137.
  pid_ = -1;
  status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return status_;
}

}  // namespace lumvane::testing
