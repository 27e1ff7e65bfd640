// For daemon tests that drive a daemon record in the test's own process
// (panes, typing, approvals) without its socket or main loop.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/approvals.h"
#include "daemon/daemon.h"
#include "daemon/remote/remote.h"

namespace lumvane::testing {

// A daemon record for the data folder dir. It is never destroyed, as in the
// daemon itself: exit watchers of killed panes may still run after the test
// that started them has ended.
// The panes of a test's daemon run no start-up file of the user's (one that
// waits on a lock a killed shell left behind would hold every prompt up):
// HOME is the data folder, as for a daemon started by DaemonUnderTest.
inline void panesOfThisTest(const std::string& dir) {
  setenv("HOME", dir.c_str(), 1);
  setenv("LUMVANE_SKIP_SYSRC", "1", 1);
  setenv("HISTFILE", "/dev/null", 1);
}

inline lumvane::Daemon& newTestDaemon(const std::string& dir) {
  panesOfThisTest(dir);
  static auto* kept = new std::vector<lumvane::Daemon*>();
  auto* d = new lumvane::Daemon();
  kept->push_back(d);
  d->dir = dir;
  d->socket = dir + "/control.sock";
  d->bin = LUMVANE_BIN;
  return *d;
}

// A whole daemon record of the test's own, for the data folder dir, with its
// phone link (nothing paired) and approvals; the test serves its socket,
// shuts it down and destroys it.
inline std::unique_ptr<lumvane::Daemon> ownedTestDaemon(const std::string& dir) {
  panesOfThisTest(dir);
  auto d = std::make_unique<lumvane::Daemon>();
  d->dir = dir;
  d->socket = dir + "/control.sock";
  d->bin = LUMVANE_BIN;
  d->remote = std::move(lumvane::newRemote(*d).value());
  d->approvals = std::make_unique<lumvane::Approvals>(*d);
  return d;
}

// What a phone link sent, as its tap saw it: each message with its
// connection, in order. The tap shares it with the test: a record from
// newTestDaemon outlives the test, and its tasks may still send while the
// test ends.
struct SentLog {
  std::mutex mu;
  std::vector<std::pair<int64_t, nlohmann::json>> msgs;
};

inline std::shared_ptr<SentLog> tapSent(lumvane::Remote& r) {
  auto log = std::make_shared<SentLog>();
  r.setTap([log](int64_t conn, const std::string& text) {
    auto m = nlohmann::json::parse(text);
    std::lock_guard lk(log->mu);
    log->msgs.emplace_back(conn, std::move(m));
  });
  return log;
}

// Hangs up every live terminal of the record and lets nothing save again.
inline void stopTestDaemon(lumvane::Daemon& d) { d.hangUpPanes(); }

}  // namespace lumvane::testing
