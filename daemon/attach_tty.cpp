#include "daemon/attach_tty.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>

#include "daemon/peer.h"

namespace lumvane {

namespace {

// A device number as /proc/PID/stat writes a controlling terminal's.
long ttyNumber(dev_t dev) {
  unsigned long ma = major(dev), mi = minor(dev);
  return static_cast<long>((mi & 0xff) | (ma << 8) | ((mi & ~0xfful) << 12));
}

std::optional<ProcTerminal> readProcTerminal(int statFd) {
  char buf[1024];
  ssize_t n;
  do {
    n = ::pread(statFd, buf, sizeof buf, 0);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return std::nullopt;  // the process has gone
  return parseProcTerminal(std::string_view(buf, static_cast<size_t>(n)));
}

bool hasIt(const ProcTerminal& p, long ttyNr) {
  bool stopped = p.state == 'T' || p.state == 't' || p.state == 'Z' || p.state == 'X';
  return !stopped && p.ttyNr == ttyNr && p.pgrp > 0 && p.tpgid == p.pgrp;
}

}  // namespace

std::optional<ProcTerminal> parseProcTerminal(std::string_view stat) {
  size_t close = stat.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  ProcTerminal p;
  size_t i = stat.find_first_not_of(' ', close + 1);
  if (i == std::string_view::npos) return std::nullopt;
  p.state = stat[i];
  // After the state: parent, group, session, terminal, its foreground group.
  p.pgrp = statField(stat, 2);
  p.ttyNr = statField(stat, 4);
  p.tpgid = statField(stat, 5);  // -1: no terminal, or none in front
  return p;
}

std::unique_ptr<HandedTerminal> HandedTerminal::take(int passed, pid_t client) {
  struct stat ps {};
  if (client <= 0 || ::fstat(passed, &ps) != 0 || !S_ISCHR(ps.st_mode) || !::isatty(passed)) return nullptr;
  char path[64];
  std::snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(client));
  Fd stat(::open(path, O_RDONLY | O_CLOEXEC));
  if (!stat) return nullptr;
  // Only the client's own terminal, while it is the client's to give.
  const long ttyNr = ttyNumber(ps.st_rdev);
  auto who = readProcTerminal(stat.get());
  if (!who || !hasIt(*who, ttyNr)) return nullptr;
  // A description of our own: making the passed one non-blocking would
  // make it so for the shell that shares it.
  std::snprintf(path, sizeof path, "/proc/self/fd/%d", passed);
  Fd own(::open(path, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  struct stat os {};
  if (!own || ::fstat(own.get(), &os) != 0 || !S_ISCHR(os.st_mode) || os.st_rdev != ps.st_rdev) return nullptr;
  return std::unique_ptr<HandedTerminal>(new HandedTerminal(std::move(own), std::move(stat), ttyNr));
}

bool HandedTerminal::clientHasIt() const {
  auto who = readProcTerminal(stat_.get());
  return who && hasIt(*who, ttyNr_);
}

WriteOutcome HandedTerminal::writeNow(std::string_view bytes) const {
  WriteLimits limits;
  limits.stall = std::chrono::milliseconds(0);
  limits.notSocket = true;
  return writeAll(fd_.get(), bytes, limits);
}

}  // namespace lumvane
