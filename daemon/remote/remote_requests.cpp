#include "daemon/remote/remote.h"
#include "daemon/remote/remote_requests.h"

namespace lumvane {

Result<Answer> pairRequest(Daemon& d, Conn&, const Req&) {
  // Every device paired from a shell waits for the user's approval.
  auto a = d.remote->pair(true);
  if (!a) return std::move(a).takeError();
  return Answer{std::move(a.value())};
}

Result<Answer> pairStatusRequest(Daemon& d, Conn&, const Req& r) { return Answer{d.remote->pairStatus(r.str("code"))}; }

Result<Answer> devicesRequest(Daemon& d, Conn&, const Req&) { return Answer{d.remote->devices()}; }

Result<Answer> deviceRequest(Daemon& d, Conn& c, const Req& r) {
  std::string op = r.str("op");
  std::string role = r.str("role");
  // Full rights are given from outside the terminals an agent could type in.
  if ((op == "approve" || (op == "role" && role == "full")) && d.fromInside(c.fd).inside)
    return errorf(
        "approve devices from a shell outside Lumvane's terminals (e.g. your ssh login), not from inside one");
  auto a = d.remote->deviceOp(op, r.str("cid"), role);
  if (!a) return std::move(a).takeError();
  return Answer{std::move(a.value())};
}

Result<Answer> statusRequest(Daemon& d, Conn&, const Req&) { return Answer{d.remote->status()}; }

}  // namespace lumvane
