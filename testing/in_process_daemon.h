// For daemon tests that drive a daemon record in the test's own process
// (panes, typing, approvals) without its socket or main loop.
#pragma once

#include <string>
#include <vector>

#include "daemon/daemon.h"

namespace lumvane::testing {

// A daemon record for the data folder dir. It is never destroyed, as in the
// daemon itself: exit watchers of killed panes may still run after the test
// that started them has ended.
inline lumvane::Daemon& newTestDaemon(const std::string& dir) {
  static auto* kept = new std::vector<lumvane::Daemon*>();
  auto* d = new lumvane::Daemon();
  kept->push_back(d);
  d->dir = dir;
  d->socket = dir + "/control.sock";
  d->bin = LUMVANE_BIN;
  return *d;
}

// Hangs up every live terminal of the record and lets nothing save again.
inline void stopTestDaemon(lumvane::Daemon& d) { d.hangUpPanes(); }

}  // namespace lumvane::testing
