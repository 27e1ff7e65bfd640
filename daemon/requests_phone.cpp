// The phone link's requests: pairing, devices and status are the phone
// link's own (daemon/remote_requests.cpp); show gives its placeholder until
// visuals are built.
#include "daemon/requests.h"
#include "daemon/remote_requests.h"

namespace lumvane {

using nlohmann::json;

namespace {

Result<Answer> show(Daemon& d, Conn& c, const Req&) {
  if (!d.fromInside(c.fd).inside) return Answer{json{{"ok", false}, {"out", "lumvane show only works in a Lumvane terminal"}}};
  return Answer{json{{"ok", false}, {"out", "lumvane show needs a paired phone, which this build can't do yet"}}};
}

const Request kPhoneRequests[] = {
    {"pair", pairRequest},
    {"pair-status", pairStatusRequest},
    {"devices", devicesRequest},
    {"device", deviceRequest},
    {"status", statusRequest},
    {"show", show},
};

}  // namespace

RequestTable phoneRequests() { return kPhoneRequests; }

}  // namespace lumvane
