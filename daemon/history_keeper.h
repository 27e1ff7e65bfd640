// The daemon's history keeper: records every agent session the hooks report
// into <data folder>/history and keeps its archive, index and vectors up to
// date on a task of its own, a minute after a session is recorded or a turn
// ends and every 15 minutes. Each sync runs as a `lumvane history sync` of
// its own, so that however large the history, a sync that fails, runs out
// of memory or is killed costs the daemon nothing; it takes the store's
// index lock, so it never overlaps with another sync, and what it leaves
// undone the next one completes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

namespace lumvane {

class HistoryKeeper {
 public:
  virtual ~HistoryKeeper() = default;
  virtual void record(int64_t at, const std::string& agent, const std::string& sessionID,
                      const std::string& transcript, const std::string& host, const std::string& stream,
                      const std::string& title, const std::string& cwd, int64_t pane) = 0;
  // Asks for a sync a minute from the first request that is still pending.
  virtual void soon() = 0;
};

struct KeeperTimes {
  std::chrono::milliseconds soon{60000};
  std::chrono::milliseconds tick{900000};
  // A sync still embedding after this is stopped; the rest waits for the next.
  std::chrono::minutes embedding{30};
  // The lumvane executable that syncs; empty: this program.
  std::string program{};
  // When not 0, the most address space a sync may take, in bytes.
  uint64_t memoryLimit = 0;
};

// None when LUMVANE_HISTORY_OFF is "1" (no folder is touched) or the store
// cannot be opened (logged); every later history call is then nothing. Its
// task stops and is joined when the keeper is destroyed (a sync running then
// is ended). Tests shorten the minute with LUMVANE_HISTORY_SOON_MS, and
// bound a sync's address space with LUMVANE_HISTORY_SYNC_AS (bytes).
std::unique_ptr<HistoryKeeper> newHistoryKeeper(const std::string& folder);
std::unique_ptr<HistoryKeeper> newHistoryKeeper(const std::string& folder, KeeperTimes times);

}  // namespace lumvane
