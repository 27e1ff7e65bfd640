#include "daemon/remote.h"

namespace lumvane {

Result<std::unique_ptr<Remote>> newRemote(Daemon&) { return std::make_unique<Remote>(); }

// The history store is not part of this build: the daemon runs as with
// history turned off.
std::unique_ptr<HistoryKeeper> newHistoryKeeper(const std::string&) { return nullptr; }

}  // namespace lumvane
