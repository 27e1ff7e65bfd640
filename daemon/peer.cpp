/*
 * Ties a connected socket to a pane by asking the kernel for the peer's credentials and then
 * reading /proc. paneOfProcess takes a pid, tries its session first and then climbs its parents,
 * with procStat and statField supplying each number. Failed lookups return -1, and a process with
 * no match gets a default PeerPane.
 */
#include "daemon/peer.h"

#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/files.h"
#include "base/strings.h"

namespace lumvane {

pid_t peerPid(int fd) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return cred.pid;
}

long peerUid(int fd) {
  struct ucred cred{};
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return -1;
  return static_cast<long>(cred.uid);
}

long procStat(pid_t pid, int index) {
  char path[64];
  snprintf(path, sizeof path, "/proc/%d/stat", static_cast<int>(pid));
  auto text = readFile(path);
  if (!text) return -1;
  return statField(text.value(), index);
}

long statField(std::string_view s, int index) {
  // The command name may hold anything, spaces and parentheses too: the
  // fields start after its last ')'.
  size_t close = s.rfind(')');
  if (close == std::string_view::npos) return -1;
  size_t i = close + 1;
  // In "7 (a) b) S 1 5" the scan starts after the second ')', so field 0 is S and field 1 is 1.
  int field = 0;
  const char* ws = " \t\n\r\v\f";
  for (;;) {
    i = s.find_first_not_of(ws, i);
    if (i == std::string_view::npos) return -1;
    size_t j = s.find_first_of(ws, i);
    if (j == std::string_view::npos) j = s.size();
    if (field == index) {
      return decimal<long>(s.substr(i, j - i)).value_or(0);
    }
    field++;
    i = j;
  }
}

PeerPane paneOfProcess(pid_t pid, const std::map<pid_t, int64_t>& shells) {
  if (pid <= 0) return {};
  // A session outlasts a lost parent, so orphans are matched here; the climb below finds children
  // that called setsid.
  long sid = procStat(pid, 3);
  if (sid > 0) {
    auto it = shells.find(static_cast<pid_t>(sid));
    if (it != shells.end()) return {it->second, true};
  }
  long cur = pid;
  for (int step = 0; step < 64; step++) {
    // An unreadable parent gives -1 and a malformed one 0, so both end the climb.
    if (cur <= 1) break;
    auto it = shells.find(static_cast<pid_t>(cur));
    if (it != shells.end()) return {it->second, true};
    cur = procStat(static_cast<pid_t>(cur), 1);
  }
  return {};
}

}  // namespace lumvane
