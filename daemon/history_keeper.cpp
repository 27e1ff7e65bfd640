#include "daemon/history_keeper.h"

namespace lumvane {

// The history store is not part of this build: the daemon runs as with
// history turned off.
std::unique_ptr<HistoryKeeper> newHistoryKeeper(const std::string&) { return nullptr; }

}  // namespace lumvane
