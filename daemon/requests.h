// The daemon's request tables, one per area, like the command line's.
//
// A control request names what it wants in "cmd" (a layout or schedule
// request its operation in "op" as well; an agent's hook names its event in
// "event"). Each name leads to one handler in one table. A handler reads its
// fields with Req's readers (str, num, flag) and returns its answer or an
// error; the error becomes the answer {"error": text} in one place
// (answerOf), so no handler builds an error answer itself.
//
// Adding a request: write a function of the Handler type where its area's
// code lives, declare it in that area's header, and add one line
// {"name", function} to the area's table, saying how it is served when it
// may wait or holds its connection. The phone link's table
// (phoneRequests, daemon/remote/requests_phone.cpp) is where pairing, devices,
// status and show go: replace the placeholder in its line with the phone
// link's own handler.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "daemon/daemon.h"
#include "daemon/request.h"

namespace lumvane {

// One request of a table. Handlers run on the connection's task with no
// lock held; they take the daemon's locks through its methods.
using Handler = Result<Answer> (*)(Daemon& d, Conn& c, const Req& r);

// How the control server runs a request, so that none that waits ever
// holds up one that does not.
enum class Serving {
  // Answered at once, by one of a few workers: it must not wait for
  // anything outside the daemon.
  Quick,
  // May wait on a pane (typing into a program that does not read), a phone
  // or the network: a task of a bounded set of its own.
  Blocks,
  // Holds its connection for as long as it lasts (an attach, a wait): a
  // task of its own, refused past a limit.
  Holds,
};

struct Request;
using RequestTable = std::span<const Request>;

struct Request {
  std::string_view name;
  Handler run;
  Serving serving = Serving::Quick;
  // A request that leads on to a table of its own by "op" (layout,
  // schedule): its operations say how each is served.
  RequestTable (*ops)() = nullptr;
};

// The areas. By "cmd": the daemon's own (ping, stop, attach, and the
// entries that lead on to the layout and schedule tables), agents and
// requests (read, wait, secret, approve, approvals) and the phone link
// (pair, pair-status, devices, device, status, show). By "op": layout and
// schedules.
RequestTable daemonRequests();
RequestTable agentRequests();
RequestTable phoneRequests();
RequestTable layoutRequests();
RequestTable scheduleRequests();

const Request* findRequest(RequestTable table, std::string_view name);

// How a control request is served: an agent's event holds its connection
// (a permission request waits for a decision); any other request as its
// row says, an unknown one at once.
Serving servingOf(const Req& r);

// The one place an error becomes {"error": text}.
Answer answerOf(Result<Answer> result);

// Runs the table's handler for name; when there is none, the error is
// unknown followed by the name.
Answer serveFrom(RequestTable table, std::string_view name, Daemon& d, Conn& c, const Req& r,
                 const std::string& unknown);

// An agent's hook event: the pane it came from (checked to be the sender's),
// the agent's name and its payload with the agent's keys mapped onto the
// common ones.
struct HookEvent {
  Conn& c;
  int64_t pane;
  std::string name;
  std::string agent;
  nlohmann::json payload;
};

// Hook handlers answer the hook itself: an empty object unless the agent
// waits for a decision.
using HookHandler = Answer (*)(Daemon& d, HookEvent& e);

struct HookRequest {
  std::string_view event;
  HookHandler run;
};

// The hook events (daemon/hook.cpp); an event not listed is answered {}.
std::span<const HookRequest> hookEvents();

}  // namespace lumvane
