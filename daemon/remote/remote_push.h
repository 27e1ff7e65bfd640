// Push wake-ups: when something in a pane needs the user, the paired phones
// that are not connected are woken through the push service each of them
// registered. The alert is sealed with the phone's push key, so the service
// cannot read it.
//
// The phone link owns one Waker. It hands each wake-up a copy of what it
// knows (devices, push registrations, live sessions, host id), taken under
// its own lock; the Waker keeps the 30-second throttle and runs every push
// request on a task of its own, holding no lock while it waits for the
// service.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/tasks.h"
#include "protocol/handshake.h"
#include "protocol/relay_host.h"

namespace lumvane {

class Daemon;

// A device is woken at most once in this long.
inline constexpr int64_t kWakeEveryMillis = 30000;
inline constexpr auto kPushTimeout = std::chrono::seconds(10);

// A phone's push registration as the identity stores it.
struct PushRegistration {
  std::string ID;
  std::string Service;
  std::string Key;  // 32 bytes in unpadded base64url, or empty
};

// What the phone link knows at the moment of a wake-up.
struct WakeView {
  std::vector<protocol::PairedClient> clients;
  std::map<std::string, PushRegistration> push;  // by cid
  std::set<std::string> live;                     // cids with a live session
  std::string hostID;
};

struct WakeTarget {
  protocol::PairedClient client;
  PushRegistration push;
};

// The push service's answer: its status, or (status 0) why none came.
struct PushAnswer {
  long status = 0;
  std::string error;
};
using PushPoster = std::function<PushAnswer(const std::string& url, const std::string& body)>;

// Whether a push service URL may be stored: https to any host, or http to
// localhost, 127.0.0.1 or [::1]; never with user information, a query or a
// fragment.
bool safeRelay(const std::string& url);
// The service URL with "/v1/push" joined to its path; none when it does not
// parse.
std::optional<std::string> pushURL(const std::string& service);
// One POST of body as application/json with nothing else of the client's
// own; the whole exchange within timeout. The answer's body is not read: a
// service that sends one is cut off after its status. Ends early once
// *stop is set.
PushAnswer postPush(const std::string& url, const std::string& body, std::chrono::milliseconds timeout,
                    const std::atomic<bool>* stop = nullptr);

// Whether a wake-up for the pane (or tab) id may go out now: not for a
// background tab or one snoozed past nowMillis. A pane that is not found
// does not hold it back. Takes the daemon's lock.
bool wakeAllowed(Daemon& d, int64_t pane, int64_t nowMillis);
// The alert: "stream: pane title" ("Lumvane" for a pane not found), the
// text ("Needs your attention" when empty), the pane and host ids. Takes the
// daemon's lock.
protocol::PushAlert alertFor(Daemon& d, int64_t pane, const std::string& text, const std::string& hostID);

class Waker {
 public:
  struct Options {
    std::string dir;                  // the data folder, for remote-audit.log
    std::function<int64_t()> now;     // Unix ms; the real clock when unset
    PushPoster post;                  // postPush with timeout when unset
    std::chrono::milliseconds timeout = kPushTimeout;
    // A 410 answer: the device's registration with this id is gone. Runs on
    // the send task, with no lock of the Waker held.
    std::function<void(const std::string& cid, const std::string& registrationID)> gone;
  };

  explicit Waker(Options o);
  ~Waker();
  // Ends the sends in flight (their requests are cut off) and joins them;
  // no send starts after it.
  void stop();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;

  // The devices to wake now, each stamped as woken before anything is sent:
  // a stored registration whose device is stored, not pending, has no live
  // session and was not woken in the last 30 s. The role does not matter.
  std::vector<WakeTarget> choose(const WakeView& v);
  // The whole wake-up for a pane: returns at once, the pushes run on tasks
  // of their own. view is called once, after the tab check, and should take
  // the phone link's lock for the copy.
  void wake(Daemon& d, int64_t pane, const std::string& text, const std::function<WakeView()>& view);
  // Starts sendWake on a task of its own.
  void sendLater(WakeTarget t, protocol::PushAlert alert);
  // One push request and its audit line, on the caller's task.
  void sendWake(const WakeTarget& t, const protocol::PushAlert& alert);
  // Waits until no send task runs.
  void idle();

 private:
  int64_t now() const;

  Options o_;
  std::mutex mu_;  // a leaf: guards lastWake_ and running_
  std::condition_variable done_;
  std::map<std::string, int64_t> lastWake_;  // cid -> Unix ms of the last attempt
  int running_ = 0;
  std::atomic<bool> stop_{false};
  TaskSet tasks_;  // the sends; last, so it ends first
};

}  // namespace lumvane
