// Which pane, if any, a connected process runs in: from the socket's peer
// credentials and the process table, never from what the client says.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string_view>

namespace lumvane {

// The peer's process id from SO_PEERCRED, -1 when unavailable.
pid_t peerPid(int fd);
// The peer's user id, or -1 when unavailable.
long peerUid(int fd);
// Field `index` of /proc/PID/stat counted after the command name (0 state,
// 1 parent, 2 process group, 3 session); -1 when unreadable or missing,
// 0 when not a number.
long procStat(pid_t pid, int index);
// The same field of the text of such a file.
long statField(std::string_view text, int index);

struct PeerPane {
  int64_t pane = -1;
  bool inside = false;
};

// Finds the pane of a process given the map from pane shell pid to pane id:
// its session leader is a pane shell, or it or one of its ancestors (64
// processes looked at, stopping at process 1) is one.
PeerPane paneOfProcess(pid_t pid, const std::map<pid_t, int64_t>& shells);

}  // namespace lumvane
