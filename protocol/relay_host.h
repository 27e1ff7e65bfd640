// The relay link: the host's one WebSocket connection to the relay service,
// which forwards between this host and its paired phones. The host registers
// under its key-bound host id, proves it holds the key, and then sees each
// phone as a numbered connection that the relay opens, feeds and closes.
// Inside a connection a phone either pairs with a one-time code or opens a
// session of a paired device that carries sealed records both ways.
//
// Tasks: the reconnect loop (dialling, reading every frame and running every
// phone connection's handshakes and callbacks, one message at a time), one
// timer task for the verification time-outs, and the callers' tasks for the
// public operations. `mu` is never held while dialling, reading, writing,
// sealing, calling a callback or trying pairing codes, so a caller may hold
// a lock of its own around Start, Online, NewPairing or Send;
// DisconnectClient calls OnSession on the caller's task.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "protocol/crypto.h"

namespace lumvane::protocol {

class WsClient;

// A paired device, as the identity file stores it.
struct PairedClient {
  std::string CID;
  std::string Pub;
  std::string Name;
  int64_t PairedAt = 0;
  bool Pending = false;
  std::string Role;
  std::string PSK;

  nlohmann::ordered_json toJSON() const;
  static std::optional<PairedClient> fromJSON(const nlohmann::json& v);
  bool operator==(const PairedClient&) const = default;
};

// The content of a pairing link.
struct PairingInfo {
  std::string Relay, Host, HostPub, Code, Name;
  nlohmann::ordered_json toJSON() const;
};

struct HostOptions {
  std::string Relay;
  std::string HostID;
  std::string HostName;
  KeyPair Key;
  std::function<std::vector<PairedClient>()> Clients;                                       // required
  // The new device and the pairing code it used (as in PairingInfo).
  std::function<void(const PairedClient&, const std::string& code)> OnPaired;               // required
  std::function<void(int64_t conn, const PairedClient&, const std::string& plain)> OnMessage;  // optional
  // The device when the connection became a verified session; nullptr when
  // a verified session ended.
  std::function<void(int64_t conn, const PairedClient*)> OnSession;                 // optional
  std::function<void(const std::string& status, const std::string& detail)> OnStatus;  // optional

  // For tests: the scatter of the reconnect waits (u in [0, 1)) and the wait
  // itself, which returns false when the run was stopped first. Unset: the
  // system's random source and a real wait.
  std::function<double()> Random;
  std::function<bool(std::chrono::milliseconds, std::stop_token)> Wait;
};

inline constexpr std::string_view kClaimedDetail = "host id claimed by another key";
inline constexpr size_t kRelayReadLimit = 4u << 20;
inline constexpr auto kVerifyTimeout = std::chrono::seconds(10);

// The relay's WebSocket address for a host id: one trailing "/" removed,
// http(s) turned into ws(s), then "/v1/host?id=".
std::string wsURL(const std::string& relay, const std::string& hostID);
// The nominal reconnect wait after n failed attempts, scattered by u.
std::chrono::milliseconds backoffWait(int n, double u);
std::string Link(const PairingInfo& info);

class RelayHost {
 public:
  explicit RelayHost(HostOptions opts);
  // Stops the run. When this is the run's own task (a callback dropped the
  // last reference), the task ends on its own after the callback returns.
  ~RelayHost();
  RelayHost(const RelayHost&) = delete;
  RelayHost& operator=(const RelayHost&) = delete;

  // Starts a run: the reconnect loop and the timer task, under a fresh stop
  // handle. Nothing while a run goes on; after Stop, a new run.
  void Start();
  // Ends the run: the reconnect loop, a dial or read in progress and the
  // timer task. The current connection is closed with 1000. The tasks are
  // joined unless Stop is called on one of them.
  void Stop();
  bool Online();
  // True once the relay closed with 4403: this run makes no more attempts.
  bool Claimed();
  PairingInfo NewPairing(std::chrono::milliseconds lifetime, bool approval);
  // Seals msg for one verified session, or for every one when conn < 0.
  template <class Msg>
  void Send(int64_t conn, const Msg& msg) {
    sendText(conn, marshal(msg));
  }
  void DisconnectClient(const std::string& cid);

  struct ConnState;
  // The link's state and tasks; its tasks hold it, so a task never outlives
  // what it works on.
  class Core;

 private:
  void sendText(int64_t conn, const std::string& json);

  std::shared_ptr<Core> core_;
};

}  // namespace lumvane::protocol
