// Pairing and device requests: a pairing code for `lumvane pair`, the
// device that used it, the device list and its operations, and the link's
// status.
#include <unistd.h>

#include <chrono>
#include <thread>

#include "base/log.h"
#include "base/terminal_text.h"
#include "base/time_util.h"
#include "daemon/daemon.h"
#include "daemon/remote/remote.h"

namespace lumvane {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// A device record as a control answer shows it: without its pre-shared
// key, and with a name that cannot forge terminal output.
ordered_json shownDevice(const PairedClient& c) {
  PairedClient copy = c;
  copy.PSK.clear();
  copy.Name = stripControls(c.Name);
  return copy.toJSON();
}

}  // namespace

std::vector<PairedClient> Remote::clients() {
  std::lock_guard lk(mu);
  return id.Clients ? *id.Clients : std::vector<PairedClient>{};
}

Result<json> Remote::pair(bool approval) {
  {
    std::lock_guard lk(mu);
    pairings.emplace(std::string(kPairingMarker), "");
  }
  start();
  std::shared_ptr<protocol::RelayHost> link;
  {
    std::lock_guard lk(mu);
    link = relay;
  }
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool claimed = false;
  while (link && !link->Online() && std::chrono::steady_clock::now() < deadline) {
    // A relay that gave our host id to another key will not take us again:
    // waiting out the 10 s would only hide that.
    if ((claimed = link->Claimed())) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  if (!link || !link->Online()) {
    std::lock_guard lk(mu);
    std::string why = claimed ? std::string(protocol::kClaimedDetail) : detail;
    return errorf("can't reach the relay " + id.Relay + ": " + why);
  }
  protocol::PairingInfo info = link->NewPairing(std::chrono::milliseconds(kPairingLifetimeMs), approval);
  {
    std::lock_guard lk(mu);
    pairings[info.Code] = "";
  }
  return json{{"link", protocol::Link(info)},
              {"code", info.Code},
              {"expires", nowMillis() + kPairingLifetimeMs},
              {"fingerprint", fingerprint()},
              {"host", hostName()}};
}

void Remote::onPaired(const PairedClient& c, const std::string& code) {
  {
    std::lock_guard lk(mu);
    if (!id.Clients) id.Clients.emplace();
    std::erase_if(*id.Clients, [&](const PairedClient& old) { return old.CID == c.CID; });
    id.Clients->push_back(c);
    // The device belongs to the code that opened its box, so that with two
    // `lumvane pair` open at once each reports only its own phone.
    if (auto it = pairings.find(code); it != pairings.end() && it->first != kPairingMarker && it->second.empty())
      it->second = c.CID;
    saveLocked();
  }
  logLine("paired " + stripControls(c.Name) + " (" + c.CID + ")" + (c.Pending ? ", pending approval" : ""));
}

ordered_json Remote::pairStatus(const std::string& code) {
  std::lock_guard lk(mu);
  auto it = pairings.find(code);
  if (it != pairings.end() && !it->second.empty() && id.Clients) {
    for (const auto& c : *id.Clients) {
      if (c.CID != it->second) continue;
      ordered_json a;
      a["device"] = shownDevice(c);
      a["paired"] = true;
      return a;
    }
  }
  return ordered_json{{"paired", false}};
}

ordered_json Remote::devices() {
  std::lock_guard lk(mu);
  std::set<std::string> live;
  for (const auto& [conn, c] : sessions) live.insert(c.CID);
  ordered_json list = ordered_json::array();
  if (id.Clients) {
    for (const auto& c : *id.Clients) {
      ordered_json v;
      v["cid"] = c.CID;
      v["name"] = stripControls(c.Name);
      v["pairedAt"] = c.PairedAt;
      v["pending"] = c.Pending;
      v["role"] = c.Role == "view" ? "view" : "full";
      v["connected"] = live.count(c.CID) > 0;
      auto seen = id.Seen.find(c.CID);
      v["lastSeen"] = seen == id.Seen.end() ? 0 : seen->second;
      auto push = id.Push.find(c.CID);
      v["push"] = push != id.Push.end() && !push->second.ID.empty();
      list.push_back(std::move(v));
    }
  }
  ordered_json a;
  a["devices"] = std::move(list);
  return a;
}

Result<json> Remote::deviceOp(const std::string& op, const std::string& query, const std::string& role) {
  std::shared_ptr<protocol::RelayHost> link;
  std::string cid;
  {
    std::lock_guard lk(mu);
    std::vector<size_t> matched;
    if (id.Clients)
      for (size_t i = 0; i < id.Clients->size(); i++) {
        const std::string& c = (*id.Clients)[i].CID;
        if (c == query || (query.size() >= 3 && c.starts_with(query))) matched.push_back(i);
      }
    if (matched.size() != 1) return errorf("no single device " + query + " (lumvane devices lists them)");
    auto& list = *id.Clients;
    PairedClient& dev = list[matched[0]];
    cid = dev.CID;
    if (op == "role") {
      if (role != "full" && role != "view") return errorf("role is full or view");
      dev.Role = role == "view" ? "view" : "";
      for (auto& [conn, c] : sessions)
        if (c.CID == cid) c.Role = dev.Role;
    } else if (op == "remove") {
      list.erase(list.begin() + static_cast<std::ptrdiff_t>(matched[0]));
      id.Push.erase(cid);
    } else if (op == "approve") {
      dev.Pending = false;
    } else {
      return errorf("unknown device op " + op);
    }
    saveLocked();
    link = relay;
  }
  // Outside mu: DisconnectClient reports the ended sessions on this task.
  if (op == "remove" && link) link->DisconnectClient(cid);
  if (op == "role") broadcastState();
  return json{{"ok", true}, {"cid", cid}};
}

json Remote::status() {
  std::string host = hostName();
  std::lock_guard lk(mu);
  return json{{"relay", id.Relay},
              {"status", relay ? status_ : "off (no paired devices)"},
              {"detail", detail},
              {"host", host},
              {"hostId", hostID()},
              {"fingerprint", fingerprint()},
              {"devices", id.Clients ? id.Clients->size() : 0},
              {"connected", sessions.size()},
              {"pid", static_cast<int64_t>(getpid())}};
}

}  // namespace lumvane
