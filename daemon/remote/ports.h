// Which TCP ports the programs of each pane listen on: the listening
// sockets of /proc/net/tcp and tcp6, matched by inode with the open
// descriptors of the processes whose ancestry reaches a pane's shell. The
// phone link rescans every 5 s while a phone is connected and shows each
// pane's ports in its state.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

namespace lumvane {

class Daemon;

// Pane id -> its listening ports, ascending, each once. Panes without one
// have no entry.
using PortMap = std::map<int64_t, std::vector<int>>;

inline constexpr auto kPortScanEvery = std::chrono::seconds(5);
// How many ids of a process's ancestry (itself included) are looked at.
inline constexpr int kPortAncestry = 64;

// The listening sockets of one /proc/net/tcp-style table (its first line
// is the heading): inode -> local port, added to inodes.
void parseTCPTable(std::string_view text, std::map<unsigned long, int>& inodes);
// The pane whose shell is pid or one of its ancestors within kPortAncestry
// ids (stopping at an id below 2); parent gives a process's parent, 0 or -1
// when unknown.
std::optional<int64_t> paneByAncestry(long pid, const std::map<long, long>& parents,
                                      const std::map<long, int64_t>& shells);
// The scan for the given pane shells (shell pid -> pane id).
PortMap listeningPorts(const std::map<long, int64_t>& shells);
// The scan for the daemon's panes: takes the daemon's lock only to copy the
// shells' process ids.
PortMap listeningPorts(Daemon& d);

// The port table of the phone link with its cadence: a scan is due when a
// phone session exists and the last one started at least 5 s ago.
class PortTable {
 public:
  // True when a scan is due; records now as its start.
  bool due(bool anySession, std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
  // Stores a scan's result; true when it differs from the one before.
  bool store(PortMap ports);
  PortMap ports() const;
  // The pane's ports, empty when it has none.
  std::vector<int> of(int64_t pane) const;

 private:
  mutable std::mutex mu_;  // a leaf
  PortMap ports_;
  std::optional<std::chrono::steady_clock::time_point> at_;
};

// What the phone link's tick does: a scan when due, and the daemon's change
// signal when the ports changed.
void scanPorts(Daemon& d, PortTable& table, bool anySession);

}  // namespace lumvane
