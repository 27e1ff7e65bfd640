// What subscribed phones watch: chat feeds, command blocks, screens and
// visuals, and the polling task that keeps them current.
#include "daemon/remote.h"

namespace lumvane {

void Remote::sendChat(int64_t, int64_t) {}
void Remote::sendBlocks(int64_t, int64_t) {}
void Remote::sendVisuals(int64_t, int64_t) {}
void Remote::updatePolling() {}
void Remote::pushScreens(bool) {}

}  // namespace lumvane
