// Requests about the agents in the panes: their turns, waiting for them,
// and the approvals and secrets they ask for.
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <chrono>

#include "daemon/approvals.h"
#include "daemon/requests.h"

namespace lumvane {

using nlohmann::json;

namespace {

Result<Answer> read(Daemon& d, Conn&, const Req& r) {
  auto max = r.num("max");
  return Answer{d.readPane(r.num("pane").first, r.flag("screen", false), max.second ? max.first : 8000)};
}

Result<Answer> wait(Daemon& d, Conn& c, const Req& r) {
  auto timeout = r.num("timeout");
  int64_t secs = timeout.second ? timeout.first : 600;
  int fd = c.fd;
  // The caller is there while its connection is open: a read that times
  // out or finds a byte means alive; end of input or an error means gone.
  auto probe = [fd] {
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, 1);
    if (n == 0) return true;
    if (n < 0) return errno == EINTR;
    char b;
    return ::recv(fd, &b, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  };
  auto limit = secs > 0 && secs < INT64_MAX / 1000000000 ? std::chrono::nanoseconds(secs * 1000000000)
                                                          : std::chrono::nanoseconds(secs > 0 ? INT64_MAX : 0);
  return Answer{d.waitPane(r.num("pane").first, limit, probe)};
}

Result<Answer> secret(Daemon& d, Conn& c, const Req& r) {
  PeerPane peer = d.fromInside(c.fd);
  if (!peer.inside) return errorf("lumvane secret only works in a Lumvane terminal");
  return Answer{d.approvals->secret(c, peer.pane, r.str("name"), r.str("why"))};
}

Result<Answer> approve(Daemon& d, Conn&, const Req& r) {
  std::string id = r.str("id");
  if (!d.approvals->decide(id, r.flag("allow", false), std::nullopt, "lumvane approve"))
    return errorf("no approval " + id);
  return Answer{json{{"ok", true}}};
}

Result<Answer> approvals(Daemon& d, Conn&, const Req&) {
  nlohmann::ordered_json a;
  a["items"] = d.approvals->itemsJSON();
  return Answer{std::move(a)};
}

const Request kAgentRequests[] = {
    {"read", read},
    {"wait", wait, Serving::Holds},
    {"secret", secret, Serving::Holds},
    {"approve", approve},
    {"approvals", approvals},
};

}  // namespace

RequestTable agentRequests() { return kAgentRequests; }

}  // namespace lumvane
