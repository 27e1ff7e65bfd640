// The phone link's requests: pairing, devices and status are the phone
// link's own (daemon/remote/remote_requests.cpp); show puts a file into the
// caller's chat on the phone.
#include "daemon/remote/remote.h"
#include "daemon/requests.h"
#include "daemon/remote/remote_requests.h"

namespace lumvane {

using nlohmann::json;

namespace {

Result<Answer> show(Daemon& d, Conn& c, const Req& r) {
  PeerPane peer = d.fromInside(c.fd);
  if (!peer.inside) return Answer{json{{"ok", false}, {"out", "lumvane show only works in a Lumvane terminal"}}};
  int64_t pane = peer.pane >= 0 ? peer.pane : r.num("here").first;
  return Answer{d.remote->show(pane, r.str("path"), r.str("title"))};
}

const Request kPhoneRequests[] = {
    // Pairing waits for the relay; a device removed is told through it.
    {"pair", pairRequest, Serving::Blocks},
    {"pair-status", pairStatusRequest},
    {"devices", devicesRequest},
    {"device", deviceRequest, Serving::Blocks},
    {"status", statusRequest},
    {"show", show, Serving::Holds},
};

}  // namespace

RequestTable phoneRequests() { return kPhoneRequests; }

}  // namespace lumvane
