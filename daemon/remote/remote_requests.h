// The control requests the phone link answers: pairing, the devices and the
// relay status. Each runs on its connection's task with no lock held.
#pragma once

#include "base/result.h"
#include "daemon/daemon.h"
#include "daemon/request.h"

namespace lumvane {

Result<Answer> pairRequest(Daemon& d, Conn& c, const Req& r);
Result<Answer> pairStatusRequest(Daemon& d, Conn& c, const Req& r);
Result<Answer> devicesRequest(Daemon& d, Conn& c, const Req& r);
Result<Answer> deviceRequest(Daemon& d, Conn& c, const Req& r);
Result<Answer> statusRequest(Daemon& d, Conn& c, const Req& r);

}  // namespace lumvane
