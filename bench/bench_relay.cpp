// The relay link on loopback through the test relay (testing/phone-link):
// the time from a dial to "online", and records per second from the host to
// 1 and to 50 verified phone sessions (small records, sealed per session).
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "protocol/ids.h"
#include "protocol/relay_host.h"
#include "testing/daemon_fixture.h"
#include "testing/line_peer.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using lumvane::testing::LinePeer;
namespace p = lumvane::protocol;

// Reads lines from the peer until one parses to a JSON object holding key, and drops the others on
// the way. The limit t covers the whole search: each read gets only the time left, so a peer that
// keeps sending other lines cannot extend it. The result is empty when a read yields no line or
// the time runs out.
std::optional<json> readJSON(LinePeer& peer, const std::string& key, std::chrono::milliseconds t = 60s) {
  auto deadline = Clock::now() + t;
  while (Clock::now() < deadline) {
    auto line = peer.readLine(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (!line) return std::nullopt;
    // With exceptions turned off, a line that is not JSON parses to a discarded value, which
    // is_object() rejects, so plain text between the messages does no harm.
    json v = json::parse(*line, nullptr, false);
    if (v.is_object() && v.contains(key)) return v;
  }
  return std::nullopt;
}

}  // namespace

int main() {
  std::string node = lumvane::testing::nodeForPeers();
  // A missing node setup ends with status 0: the benchmark counts as skipped, not failed.
  if (node.empty()) {
    std::printf("bench_relay: node or testing/phone-link/node_modules missing (run scripts/setup.sh)\n");
    return 0;
  }
  std::string dir = lumvane::testing::phoneLinkDir();
  LinePeer relay({node, dir + "/relay.mjs", "--quiet"});
  auto l = readJSON(relay, "url");
  if (!l) return 1;
  std::string url = (*l)["url"];
  // The relay's event lines are not read while measuring; drain them.
  std::thread drain([&] {
    while (relay.readLine(600s)) {
    }
  });

  // Guards online and clients, which the host's callbacks share with the wait below.
  std::mutex mu;
  std::condition_variable cv;
  bool online = false;
  std::vector<p::PairedClient> clients;
  p::HostOptions o;
  o.Relay = url;
  o.Key = p::GenerateKeyPair();
  o.HostID = p::HostIDFor(o.Key.Public);
  o.HostName = "bench";
  // Returns a copy made under the lock, so a pairing that adds to the list cannot disturb a caller
  // still going through it.
  o.Clients = [&] {
    std::lock_guard lk(mu);
    return clients;
  };
  o.OnPaired = [&](const p::PairedClient& c, const std::string&) {
    std::lock_guard lk(mu);
    clients.push_back(c);
  };
  o.OnStatus = [&](const std::string& s, const std::string&) {
    std::lock_guard lk(mu);
    // Any status other than "online" clears the flag again.
    online = s == "online";
    cv.notify_all();
  };
  p::RelayHost host(o);
  auto t0 = Clock::now();
  host.Start();
  {
    std::unique_lock lk(mu);
    cv.wait_for(lk, 20s, [&] { return online; });
  }
  double dialMs = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  std::printf("dial to online: %.1f ms\n", dialMs);

  lumvane::testing::TempDir tmp;
  std::string state = tmp.path() + "/phone.json";
  {
    // Pairing writes the identity to the state file, which bench_phones.mjs then opens for all its
    // sessions.
    LinePeer pair({node, dir + "/phone.mjs", "pair", p::Link(host.NewPairing(5min, false)), "--state", state});
    if (!readJSON(pair, "cid")) {
      std::printf("bench_relay: pairing failed\n");
      return 1;
    }
  }
  for (int sessions : {1, 50}) {
    LinePeer phones({node, dir + "/bench_phones.mjs", "--state", state, "--sessions", std::to_string(sessions)});
    if (!readJSON(phones, "ready")) {
      std::printf("bench_relay: sessions did not open\n");
      return 1;
    }
    std::this_thread::sleep_for(300ms);  // the last verifications reach the host
    // Both rounds deliver 20000 records in total: 20000 x 1 and 400 x 50.
    const int perSession = sessions == 1 ? 20000 : 400;
    json msg = {{"t", "screen"}, {"pane", 3}, {"text", "a line of a terminal screen, small"}};
    auto start = Clock::now();
    // One call with -1 goes to every open session, so 400 calls count as 20000 deliveries with 50
    // sessions.
    for (int i = 0; i < perSession; i++) host.Send(-1, msg);
    // Taken when the last Send returns; secs below runs from the same start until the phones
    // report the full count, so it includes this time.
    double sendSecs = std::chrono::duration<double>(Clock::now() - start).count();
    phones.send(json{{"expect", perSession * sessions}}.dump());
    auto got = readJSON(phones, "got", 120s);
    double secs = std::chrono::duration<double>(Clock::now() - start).count();
    if (!got) {
      std::printf("bench_relay: records lost with %d sessions\n", sessions);
      return 1;
    }
    std::printf("host to %d session%s: %.0f records/s delivered to the phones, %.0f records/s sealed and "
                "written by the host\n",
                sessions, sessions == 1 ? "" : "s", perSession * sessions / secs, perSession * sessions / sendSecs);
  }
  host.Stop();
  relay.closeInput();
  relay.wait();
  // Joined last, since the thread leaves its loop only when a read from the relay yields nothing.
  drain.join();
  return 0;
}
