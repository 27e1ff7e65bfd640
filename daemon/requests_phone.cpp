// The phone link's requests. Until a phone can be paired they give the
// placeholder answers below; the phone link puts its own handlers in their
// lines of the table.
#include "daemon/requests.h"

namespace lumvane {

using nlohmann::json;

namespace {

Error notBuilt() {
  return errorf("the phone link isn't part of this build yet: no pairing, devices or relay status");
}

Result<Answer> notPaired(Daemon&, Conn&, const Req&) { return notBuilt(); }

Result<Answer> device(Daemon& d, Conn& c, const Req& r) {
  std::string op = r.str("op");
  // Full rights are given from outside the terminals an agent could type in.
  if ((op == "approve" || (op == "role" && r.str("role") == "full")) && d.fromInside(c.fd).inside)
    return errorf(
        "approve devices from a shell outside Lumvane's terminals (e.g. your ssh login), not from inside one");
  return notBuilt();
}

Result<Answer> show(Daemon& d, Conn& c, const Req&) {
  if (!d.fromInside(c.fd).inside) return Answer{json{{"ok", false}, {"out", "lumvane show only works in a Lumvane terminal"}}};
  return Answer{json{{"ok", false}, {"out", "lumvane show needs a paired phone, which this build can't do yet"}}};
}

const Request kPhoneRequests[] = {
    {"pair", notPaired},
    {"pair-status", notPaired},
    {"devices", notPaired},
    {"device", device},
    {"status", notPaired},
    {"show", show},
};

}  // namespace

RequestTable phoneRequests() { return kPhoneRequests; }

}  // namespace lumvane
