// Messages from paired phones: one entry for every record the relay link
// has opened and verified.
#include "daemon/remote.h"

namespace lumvane {

void Remote::onMessage(int64_t, const PairedClient&, const std::string&) {
  // Typing, keys, decisions, subscriptions and layout changes are served
  // here; until then a message is dropped.
}

}  // namespace lumvane
