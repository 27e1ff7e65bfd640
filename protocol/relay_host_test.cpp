// The relay link against a test relay and a phone written in JavaScript
// (testing/phone-link), on loopback, over ws and wss.
#include "protocol/relay_host.h"

#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <fstream>
#include <thread>

#include "base/sync.h"
#include "protocol/ids.h"
#include "testing/daemon_fixture.h"
#include "testing/json_peer.h"
#include "testing/line_peer.h"

namespace lumvane::protocol {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using lumvane::testing::LinePeer;

using lumvane::testing::JsonPeer;

// The "" default lets a line without an "ev" field simply not match, where a plain lookup on a
// const object has undefined behaviour.
std::function<bool(const json&)> ev(const std::string& name) {
  return [name](const json& v) { return v.value("ev", "") == name; };
}
// Matches the relay's report of a frame of type t that the host sent. A negative conn accepts any
// connection. A frame without a "conn" field reads as -2, so it does not match a caller that asked
// for a given connection. "ev" is tested first because other reports need not have a "frame" to
// look into.
std::function<bool(const json&)> fromHost(const std::string& t, int64_t conn = -1) {
  return [=](const json& v) {
    return v.value("ev", "") == "from-host" && v["frame"].value("t", "") == t &&
           (conn < 0 || v["frame"].value("conn", int64_t(-2)) == conn);
  };
}
std::function<bool(const json&)> phoneT(const std::string& t) {
  return [t](const json& v) { return v.value("t", "") == t; };
}

// Runs relay.mjs and waits for its "listening" report before the constructor returns, so a Host
// built from url afterwards has something to dial. A constructor cannot use ASSERT, so when the
// report is missing the test is marked failed and goes on with an empty url.
struct Relay : JsonPeer {
  std::string url;
  explicit Relay(std::vector<std::string> extra = {}, std::vector<std::string> env = {})
      : JsonPeer(args(extra), env) {
    auto l = next(ev("listening"));
    EXPECT_TRUE(l);
    if (l) url = (*l)["url"];
  }
  // Static because it runs while the JsonPeer base is still being built. The script name goes
  // first and extra follows as the script's own options.
  static std::vector<std::string> args(std::vector<std::string> extra) {
    extra.insert(extra.begin(), "relay.mjs");
    return extra;
  }
  // A phone connection with no phone behind it, for raw envelopes.
  int64_t open() {
    send({{"cmd", "open"}});
    auto o = next(ev("opened"));
    return o ? (*o)["conn"].get<int64_t>() : -1;
  }
  void msg(int64_t conn, const std::string& data) {
    send({{"cmd", "send"}, {"frame", {{"t", "msg"}, {"conn", conn}, {"data", data}}}});
  }
  // The kick code the host sent to conn, or "" when it sent none in time.
  std::string kickCode(int64_t conn, std::chrono::milliseconds t = 20s) {
    // The host is expected to send the error first and the kick after it, so they are awaited in
    // that order. Each wait gets the full t, so the call can last up to twice t. Any other outcome
    // comes back as a text that no expected code equals, and the failed comparison then prints
    // what went wrong.
    auto m = next(fromHost("msg", conn), t);
    if (!m) return "";
    // "data" is a string that itself holds JSON, so it needs a second parse.
    json data = json::parse((*m)["frame"]["data"].get<std::string>());
    if (data["t"] != "error") return "not an error: " + data.dump();
    if (!next(fromHost("kick", conn), t)) return "no kick";
    return data["code"];
  }
};

// The host's side: a RelayHost with a device list and every callback
// recorded.
struct Host {
  // Guards clients and events: the callbacks write them on the link's tasks while the test reads
  // and edits them on its own.
  std::mutex mu;
  std::condition_variable cv;
  std::vector<PairedClient> clients;
  std::vector<json> events;
  KeyPair key = GenerateKeyPair();
  // Declared last and so destroyed first, since its callbacks capture this and use the members
  // above.
  std::unique_ptr<RelayHost> relay;

  explicit Host(const std::string& url, std::function<void(HostOptions&)> tweak = {}) {
    HostOptions o;
    o.Relay = url;
    o.HostID = HostIDFor(key.Public);
    o.HostName = "devbox";
    o.Key = key;
    // The list is copied while mu is held, so later edits by the test do not touch what the link
    // was given.
    o.Clients = [this] {
      std::lock_guard lk(mu);
      return clients;
    };
    o.OnPaired = [this](const PairedClient& c, const std::string& code) {
      std::lock_guard lk(mu);
      // The device joins the list before its event is pushed, under the same lock, so a test that
      // has seen "paired" can rely on the link finding the device in Clients.
      clients.push_back(c);
      push({{"ev", "paired"}, {"cid", c.CID}, {"pending", c.Pending}, {"psk", c.PSK}, {"name", c.Name}, {"code", code}});
    };
    o.OnMessage = [this](int64_t conn, const PairedClient& c, const std::string& plain) {
      std::lock_guard lk(mu);
      push({{"ev", "message"}, {"conn", conn}, {"cid", c.CID}, {"msg", json::parse(plain)}});
    };
    o.OnSession = [this](int64_t conn, const PairedClient* c) {
      std::lock_guard lk(mu);
      // A null cid marks the end of a session, which is what session(false) looks for. Both
      // branches are wrapped in json because the conditional needs a common type.
      push({{"ev", "session"}, {"conn", conn}, {"cid", c ? json(c->CID) : json(nullptr)}});
    };
    o.OnStatus = [this](const std::string& s, const std::string& d) {
      std::lock_guard lk(mu);
      push({{"ev", "status"}, {"status", s}, {"detail", d}});
    };
    // Runs after the defaults are set, so a test can replace any option or callback, including the
    // recording ones.
    if (tweak) tweak(o);
    relay = std::make_unique<RelayHost>(std::move(o));
  }
  ~Host() {
    // Joins the link's tasks before the members they use go away. relay is null when a test has
    // reset it or moved it out.
    if (relay) relay->Stop();
  }
  // The caller must hold mu; taking it here would deadlock with the callbacks, which already hold
  // it.
  void push(json v) {
    events.push_back(std::move(v));
    cv.notify_all();
  }
  // Waits for an event that matches and takes it (with the ones before it).
  std::optional<json> next(const std::function<bool(const json&)>& pred, std::chrono::milliseconds t = 20s) {
    std::unique_lock lk(mu);
    std::optional<json> found;
    cv.wait_for(lk, t, [&] {
      for (size_t i = 0; i < events.size(); i++) {
        // pred runs with mu held, so it must not call back into this Host.
        if (pred(events[i])) {
          found = events[i];
          // Events have to be awaited in the order they happen. With status, session and message
          // queued, a wait for the message (i = 2) erases all three, and a later wait for a
          // session needs a new one. A wait that finds no match erases nothing.
          events.erase(events.begin(), events.begin() + static_cast<long>(i) + 1);
          return true;
        }
      }
      return false;
    });
    return found;
  }
  bool online() {
    // Start does nothing while a run goes on, so calling this on a running link just waits for its
    // next "online", for example after a reconnect.
    relay->Start();
    return next([](const json& v) { return v["ev"] == "status" && v["status"] == "online"; }).has_value();
  }
  void setPending(const std::string& cid, bool pending) {
    std::lock_guard lk(mu);
    for (auto& c : clients)
      if (c.CID == cid) c.Pending = pending;
  }
  void remove(const std::string& cid) {
    std::lock_guard lk(mu);
    // Changes the list alone; the link is not told and sees the change when it next calls Clients.
    std::erase_if(clients, [&](const PairedClient& c) { return c.CID == cid; });
  }
};

std::function<bool(const json&)> session(bool started) {
  // For started = true a cid that is not null gives false != true, a match; for started = false a
  // null cid gives true != false, also a match. "ev" is checked first because status events have
  // no cid.
  return [=](const json& v) { return v["ev"] == "session" && v["cid"].is_null() != started; };
}

struct Phone : JsonPeer {
  using JsonPeer::JsonPeer;
};

// Pairs a phone with a fresh code; the state file names the device.
std::string pairPhone(Host& h, const std::string& state, bool approval = false, bool psk = false,
                      std::vector<std::string> env = {}) {
  // The code stays open for five minutes, well beyond the time a phone needs here. The phone
  // object ends with this function; what lasts is the state file, from which openSession later
  // speaks as the same device. The host's "paired" event is left queued for the caller.
  std::string link = Link(h.relay->NewPairing(5min, approval));
  std::vector<std::string> args = {"phone.mjs", "pair", link, "--state", state, "--name", "Test phone"};
  if (psk) args.push_back("--psk");
  Phone p(args, env);
  auto ok = p.next(phoneT("pair-ok"));
  EXPECT_TRUE(ok);
  return ok ? (*ok)["cid"].get<std::string>() : "";
}

struct Session {
  std::unique_ptr<Phone> phone;
  // Stays -1 when no session came. Tests that send to a session check this first, because Send
  // takes a negative conn to mean every verified session.
  int64_t conn = -1;
};
// A phone that says hello and sends its first record, and the host's
// session for it.
Session openSession(Host& h, const std::string& state, std::vector<std::string> env = {}) {
  Session s;
  s.phone = std::make_unique<Phone>(std::vector<std::string>{"phone.mjs", "hello", "--state", state}, env);
  auto ok = s.phone->next(phoneT("hello-ok"));
  EXPECT_TRUE(ok);
  if (ok) {
    EXPECT_EQ((*ok)["payload"], json({{"host", "devbox"}, {"v", 1}}));
  }
  // "hello-ok" alone does not make a session: the host reports one once the first record has
  // verified the phone. So this record must go out before the wait for the session event, and its
  // "message" event is left in the queue.
  s.phone->send({{"t", "hi"}});
  auto sess = h.next(session(true));
  EXPECT_TRUE(sess);
  if (sess) s.conn = (*sess)["conn"];
  return s;
}

class RelayLink : public ::testing::Test {
 protected:
  lumvane::testing::TempDir dir;
  // The name stands for a device: phones given the same name share a state file and are the same
  // device to the host. The fixture owns the directory, so it outlasts the phones and hosts local
  // to a test.
  std::string state(const std::string& name) { return dir.path() + "/" + name + ".json"; }
};

TEST(RelayAddress, SchemesAndSlashes) {
  // With two slashes at the end one is removed and "/v1/host" is appended to the other, which
  // gives "//v1/host" in the third case. Addresses that already start with ws or wss keep their
  // scheme.
  struct Case {
    const char* relay;
    const char* ws;
  } cases[] = {
      {"https://relay.example", "wss://relay.example/v1/host?id=k1x"},
      {"http://127.0.0.1:8080/", "ws://127.0.0.1:8080/v1/host?id=k1x"},
      {"ws://r.example//", "ws://r.example//v1/host?id=k1x"},
      {"wss://r.example", "wss://r.example/v1/host?id=k1x"},
  };
  for (const auto& c : cases) EXPECT_EQ(wsURL(c.relay, "k1x"), c.ws);
  // The id is escaped as a query value, so an "&" in it cannot start another parameter.
  EXPECT_EQ(wsURL("http://r", "a b&c"), "ws://r/v1/host?id=a+b%26c");
  PairingInfo info{"https://r.example/", "k1h", "pub", "code", "box"};
  std::string link = Link(info);
  EXPECT_EQ(link.substr(0, 24), "https://r.example/#pair=");
  EXPECT_EQ(UnB64u(link.substr(24)).value(), R"({"relay":"https://r.example/","host":"k1h","hostPub":"pub","code":"code","name":"box"})");
  EXPECT_EQ(Link({"https://r.example", "k1h", "pub", "code", "box"}).substr(0, 24), "https://r.example/#pair=");
}

TEST(RelayAddress, BackoffWaits) {
  // The values follow 1000 ms doubled n times, capped at 30000, then multiplied by 0.75 + u/2 with
  // the fraction dropped. For n = 5 and u = 0, 32000 is capped to 30000 and gives 22500; for n = 0
  // and u = 0.999999, 1249.9995 becomes 1249. The case n = 40 checks that a long outage stays at
  // the cap.
  struct Case {
    int n;
    double u;
    int64_t ms;
  } cases[] = {{0, 0, 750}, {0, 0.5, 1000}, {0, 0.999999, 1249}, {1, 0, 1500}, {4, 0.5, 16000},
               {5, 0, 22500}, {6, 0.999999, 37499}, {40, 0.5, 30000}};
  for (const auto& c : cases) EXPECT_EQ(backoffWait(c.n, c.u).count(), c.ms) << c.n << " " << c.u;
}

TEST_F(RelayLink, PairsOpensSessionsAndExchangesRecords) {
  Relay relay;
  Host h(relay.url);
  ASSERT_TRUE(h.online());
  EXPECT_TRUE(h.relay->Online());
  std::string cid = pairPhone(h, state("a"), false, true);
  auto paired = h.next([](const json& v) { return v["ev"] == "paired"; });
  ASSERT_TRUE(paired);
  EXPECT_EQ((*paired)["cid"], cid);
  EXPECT_EQ((*paired)["name"], "Test phone");
  EXPECT_EQ((*paired)["pending"], false);
  // 43 characters is the length of 32 bytes in base64 without padding.
  EXPECT_EQ((*paired)["psk"].get<std::string>().size(), 43u);

  Session s = openSession(h, state("a"));
  ASSERT_GE(s.conn, 0);
  EXPECT_TRUE(relay.next(fromHost("verified", s.conn)));
  // The first record is both the verifying record and the first message.
  auto first = h.next([](const json& v) { return v["ev"] == "message"; });
  ASSERT_TRUE(first);
  EXPECT_EQ((*first)["msg"], json({{"t", "hi"}}));
  EXPECT_EQ((*first)["conn"], s.conn);
  for (int i = 0; i < 3; i++) {
    s.phone->send({{"t", "n"}, {"i", i}});
    auto m = h.next([](const json& v) { return v["ev"] == "message"; });
    ASSERT_TRUE(m);
    EXPECT_EQ((*m)["msg"]["i"], i);
  }
  h.relay->Send(s.conn, json{{"t", "state"}, {"x", "<&>"}});
  auto rec = s.phone->next(phoneT("rec"));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["msg"], json({{"t", "state"}, {"x", "<&>"}}));

  // A replayed record ends the session with "crypto".
  s.phone->send({{"replay", true}});
  auto err = s.phone->next(phoneT("error"));
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["code"], "crypto");
  EXPECT_TRUE(h.next(session(false)));
}

TEST_F(RelayLink, RecordsToOneSessionLeaveInCounterOrder) {
  Relay relay;
  Host h(relay.url);
  ASSERT_TRUE(h.online());
  pairPhone(h, state("a"));
  Session s = openSession(h, state("a"));
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; t++)
    senders.emplace_back([&, t] {
      // Four threads compete for one session. Were a record to leave before one sealed with a
      // lower counter, the phone would reject it.
      for (int i = 0; i < 50; i++) h.relay->Send(s.conn, json{{"t", "x"}, {"from", t}, {"i", i}});
    });
  for (auto& t : senders) t.join();
  for (int i = 0; i < 200; i++) {
    // Accepting "phone-error" as well makes a rejected record fail the next assertion at once,
    // with its text, and not after a silent time-out.
    auto m = s.phone->next([](const json& v) { return v["t"] == "rec" || v["t"] == "phone-error"; });
    ASSERT_TRUE(m) << i;
    ASSERT_EQ((*m)["t"], "rec") << m->dump();
  }
}

TEST_F(RelayLink, OverTLSWithATestCA) {
  // A CA and a certificate for localhost, made now.
  std::string d = dir.path();
  // Makes a test CA, a server certificate for localhost signed by it, and an unrelated certificate
  // for the failing case. The name goes into subjectAltName, where TLS clients look for it. The
  // commands are chained with &&, so a failure in any of them reaches the assertion below.
  std::string cmd =
      "cd '" + d + "' && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=TestCA "
      "-keyout ca.key -out ca.pem 2>/dev/null && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout srv.key -out srv.csr "
      "2>/dev/null && printf 'subjectAltName=DNS:localhost\\n' > ext && "
      "openssl x509 -req -in srv.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 1 -extfile ext -out srv.pem "
      "2>/dev/null && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 -subj /CN=Other "
      "-keyout other.key -out other.pem 2>/dev/null";
  ASSERT_EQ(system(cmd.c_str()), 0);
  // Node reads this variable at start-up, so it has to be in the environment each phone process is
  // launched with.
  std::vector<std::string> nodeEnv = {"NODE_EXTRA_CA_CERTS=" + d + "/ca.pem"};
  Relay relay({"--tls-cert", d + "/srv.pem", "--tls-key", d + "/srv.key"});
  ASSERT_EQ(relay.url.substr(0, 8), "https://");
  {
    // Trusting another CA only, the dial fails like any other.
    setenv("SSL_CERT_FILE", (d + "/other.pem").c_str(), 1);
    // A wait that returns false ends the run, so the host makes one dial and stops.
    Host h(relay.url, [](HostOptions& o) { o.Wait = [](auto, auto) { return false; }; });
    h.relay->Start();
    auto off = h.next([](const json& v) { return v["ev"] == "status" && v["status"] == "offline"; });
    ASSERT_TRUE(off);
    EXPECT_NE((*off)["detail"].get<std::string>().find("certificate verify failed"), std::string::npos) << *off;
  }
  // The first host was stopped and joined at the end of its block, so no link task is reading the
  // environment while it changes.
  setenv("SSL_CERT_FILE", (d + "/ca.pem").c_str(), 1);
  Host h(relay.url);
  ASSERT_TRUE(h.online());
  pairPhone(h, state("a"), false, false, nodeEnv);
  Session s = openSession(h, state("a"), nodeEnv);
  h.relay->Send(-1, json{{"t", "over-tls"}});
  auto rec = s.phone->next(phoneT("rec"));
  ASSERT_TRUE(rec);
  EXPECT_EQ((*rec)["msg"]["t"], "over-tls");
  unsetenv("SSL_CERT_FILE");
}

TEST_F(RelayLink, KickCodesForEnvelopesOutOfPlace) {
  Relay relay;
  Host h(relay.url);
  ASSERT_TRUE(h.online());
  // Gives the pair case a well-formed key, so that the missing pairing code is what it fails on:
  // this host has none open.
  KeyPair e = GenerateKeyPair();
  struct Case {
    std::vector<std::string> msgs;  // the last one is kicked
    std::string code;
  } cases[] = {
      {{"not json"}, "malformed"},
      {{R"({"t":5})"}, "malformed"},
      {{R"({"t":"hello","ce":7})"}, "malformed"},
      {{R"({"t":"rec","r":"abc"})"}, "unexpected"},
      {{R"({"t":"dance"})"}, "unexpected"},
      {{R"({"t":"pair","ce":")" + B64u(e.Public) + R"(","box":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"})"}, "bad-code"},
      {{R"({"t":"hello","ce":"x","cidBox":"y","pqe":""})"}, "crypto"},
  };
  for (const auto& c : cases) {
    // Each case needs a connection of its own, since the previous one was kicked.
    int64_t conn = relay.open();
    for (const auto& m : c.msgs) relay.msg(conn, m);
    EXPECT_EQ(relay.kickCode(conn), c.code) << c.msgs.back();
  }
  // A message for an id the host does not know is ignored.
  relay.msg(999, "not json");
  EXPECT_FALSE(relay.next(fromHost("kick", 999), 500ms));
}

TEST_F(RelayLink, PairingCodesAndApproval) {
  Relay relay;
  Host h(relay.url);
  ASSERT_TRUE(h.online());
  // An expired code is refused even while it is still listed.
  std::string link = Link(h.relay->NewPairing(1ms, false));
  // Lets the 1 ms lifetime pass before the phone even starts.
  std::this_thread::sleep_for(20ms);
  {
    Phone p({"phone.mjs", "pair", link, "--state", state("x")});
    auto err = p.next(phoneT("error"));
    ASSERT_TRUE(err);
    EXPECT_EQ((*err)["code"], "bad-code");
  }
  // A code pairs one phone only; the second gets "bad-code". With two codes
  // open, the device is reported with the one it used.
  auto other = h.relay->NewPairing(5min, true);
  // The phone uses the code opened second, so a host that reported just any open code, such as the
  // first, would fail the comparison below.
  auto info = h.relay->NewPairing(5min, true);
  link = Link(info);
  {
    Phone p({"phone.mjs", "pair", link, "--state", state("a")});
    ASSERT_TRUE(p.next(phoneT("pair-ok")));
  }
  {
    Phone p({"phone.mjs", "pair", link, "--state", state("b")});
    auto err = p.next(phoneT("error"));
    ASSERT_TRUE(err);
    EXPECT_EQ((*err)["code"], "bad-code");
  }
  auto paired = h.next([](const json& v) { return v["ev"] == "paired"; });
  ASSERT_TRUE(paired);
  EXPECT_EQ((*paired)["pending"], true);
  EXPECT_EQ((*paired)["name"], "Device");
  EXPECT_EQ((*paired)["code"], info.Code);
  EXPECT_NE(info.Code, other.Code);
  std::string cid = (*paired)["cid"];
  {
    // A pending device gets its hello; its first record is refused.
    Phone p({"phone.mjs", "hello", "--state", state("a")});
    ASSERT_TRUE(p.next(phoneT("hello-ok")));
    p.send({{"t", "hi"}});
    auto err = p.next(phoneT("error"));
    ASSERT_TRUE(err);
    EXPECT_EQ((*err)["code"], "pending-approval");
  }
  // Approved, its next connection verifies; removed, its next record is
  // refused with "revoked".
  h.setPending(cid, false);
  Session s = openSession(h, state("a"));
  ASSERT_GE(s.conn, 0);
  // The session stays up after this; the refusal comes when the next record arrives, so the
  // removal has to precede the send.
  h.remove(cid);
  s.phone->send({{"t", "again"}});
  auto err = s.phone->next(phoneT("error"));
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["code"], "revoked");
  EXPECT_TRUE(h.next(session(false)));
}

TEST_F(RelayLink, DecoyAnswerHasTheShapeOfARealOne) {
  Relay relay;
  Host h(relay.url);
  ASSERT_TRUE(h.online());
  pairPhone(h, state("a"));
  // This phone gets its answer but sends no record, so its connection stays unverified until the
  // end of the test. The steps in between must take less than kVerifyTimeout, or the last check
  // would see "timeout" and not "unexpected".
  Phone real({"phone.mjs", "hello", "--state", state("a")});
  ASSERT_TRUE(real.next(phoneT("hello-ok")));
  // Taken before the second phone says hello, so this can only be the answer to the real device.
  auto realFrame = relay.next([](const json& v) {
    return v.value("ev", "") == "from-host" && v["frame"]["t"] == "msg" &&
           v["frame"]["data"].get<std::string>().find("hello-ok") != std::string::npos;
  });
  ASSERT_TRUE(realFrame);
  // Same state file, but a client id the host has not paired. The phone cannot open the answer and
  // reports it under "got", which lets the test inspect it.
  Phone decoy({"phone.mjs", "hello", "--state", state("a"), "--cid", "AAAAAAAAAAAAAAAA"});
  auto got = decoy.next(phoneT("phone-error"));
  ASSERT_TRUE(got);
  json d = (*got)["got"];
  json r = json::parse((*realFrame)["frame"]["data"].get<std::string>());
  ASSERT_EQ(d["t"], "hello-ok");
  // The contents differ from one handshake to the next, so the lengths are compared.
  for (const char* k : {"he", "pqct", "box"}) EXPECT_EQ(d[k].get<std::string>().size(), r[k].get<std::string>().size()) << k;
  std::vector<std::string> dk, rk;
  // json keeps its keys sorted, so this compares which fields there are, not the order in which
  // they were sent.
  for (auto& [k, _] : d.items()) dk.push_back(k);
  for (auto& [k, _] : r.items()) rk.push_back(k);
  EXPECT_EQ(dk, rk);
  decoy.send({{"raw", {{"t", "rec"}, {"r", r["box"]}}}});
  auto err = decoy.next(phoneT("error"));
  ASSERT_TRUE(err);
  EXPECT_EQ((*err)["code"], "crypto");
  EXPECT_FALSE(relay.next(fromHost("verified"), 300ms));
  // A pairing connection takes nothing more; a hello after hello neither.
  real.send({{"raw", {{"t", "hello"}}}});
  auto again = real.next(phoneT("error"));
  ASSERT_TRUE(again);
  EXPECT_EQ((*again)["code"], "unexpected");
}

TEST_F(RelayLink, SendsGoOnlyToVerifiedSessionsAndDisconnectEndsThemAll) {
  Relay relay;
  Host h(relay.url);
  ASSERT_TRUE(h.online());
  std::string cid = pairPhone(h, state("a"));
  Session s1 = openSession(h, state("a"));
  Session s2 = openSession(h, state("a"));
  int64_t bare = relay.open();
  // Goes out before the broadcast: a connection without a verified session must get neither of the
  // two.
  h.relay->Send(bare, json{{"t", "nobody"}});
  h.relay->Send(-1, json{{"t", "all"}});
  for (Session* s : {&s1, &s2}) {
    auto rec = s->phone->next(phoneT("rec"));
    ASSERT_TRUE(rec);
    EXPECT_EQ((*rec)["msg"]["t"], "all");
  }
  // The wait is kept short because the host does send this connection a message once its
  // verification time runs out.
  EXPECT_FALSE(relay.next(fromHost("msg", bare), 300ms));
  // An "open" that reuses a verified id ends that session first.
  relay.send({{"cmd", "send"}, {"frame", {{"t", "open"}, {"conn", s2.conn}}}});
  auto ended = h.next(session(false));
  ASSERT_TRUE(ended);
  EXPECT_EQ((*ended)["conn"], s2.conn);
  Session s3 = openSession(h, state("a"));
  // Calls OnSession on this task, and that callback locks h.mu, so the lock must not be held here.
  h.relay->DisconnectClient(cid);
  // s2 is left out because the reused id has already ended its session.
  for (Session* s : {&s1, &s3}) {
    auto err = s->phone->next(phoneT("error"));
    ASSERT_TRUE(err);
    EXPECT_EQ((*err)["code"], "revoked");
  }
  EXPECT_TRUE(h.next(session(false)));
  EXPECT_TRUE(h.next(session(false)));
}

TEST_F(RelayLink, UnverifiedConnectionTimesOut) {
  Relay relay;
  Host h(relay.url);
  ASSERT_TRUE(h.online());
  int64_t conn = relay.open();
  auto start = std::chrono::steady_clock::now();
  // The wait must exceed the ten seconds of kVerifyTimeout.
  EXPECT_EQ(relay.kickCode(conn, 30s), "timeout");
  // One second of slack: the host starts counting when it sees the connection, which can be before
  // the test reads "opened" and takes its start time.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 9s);
}

TEST_F(RelayLink, ChallengesAndTheRelayProof) {
  Relay relay({"--manual"});
  Host h(relay.url);
  // Start and not online(), because in this mode the test plays the relay's part and sends no
  // "ready".
  h.relay->Start();
  ASSERT_TRUE(relay.next(ev("host-connect")));
  KeyPair e = GenerateKeyPair();
  relay.send({{"cmd", "send"}, {"frame", {{"t", "challenge"}, {"e", B64u(e.Public)}, {"n", ""}}}});
  relay.send({{"cmd", "send"}, {"frame", {{"t", "challenge"}, {"e", B64u(Bytes(32, '\0'))}, {"n", "AAAA"}}}});
  // Neither challenge is answered, and neither uses up the connection's one proof, as the next one
  // still gets it.
  EXPECT_FALSE(relay.next(fromHost("auth"), 500ms));
  relay.send({{"cmd", "send"}, {"frame", {{"t", "challenge"}, {"e", B64u(e.Public)}, {"n", "bm9uY2U"}}}});
  auto auth = relay.next(fromHost("auth"));
  ASSERT_TRUE(auth);
  EXPECT_EQ((*auth)["frame"]["pub"], B64u(h.key.Public));
  // The agreement is symmetric: the test's private half with the host's public key gives the
  // secret the host gets from its own private half and e. That lets the test compute the expected
  // proof independently.
  Bytes shared = dh(e, h.key.Public).value();
  EXPECT_EQ((*auth)["frame"]["proof"], B64u(hmacSHA256(shared, concat({"lumvane-relay-auth-v1", HostIDFor(h.key.Public), "nonce"}))));
  // One proof per connection: a second challenge gets no answer.
  relay.send({{"cmd", "send"}, {"frame", {{"t", "challenge"}, {"e", B64u(e.Public)}, {"n", "b3RoZXI"}}}});
  EXPECT_FALSE(relay.next(fromHost("auth"), 500ms));
}

// Reconnect waits with an injected random source and wait.
struct RecordedWaits {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> ms;
  // Counts waits, not attempts that may follow: with 7, the seventh wait returns false and ends
  // the run. The default is high enough to leave the other tests' links reconnecting.
  size_t stopAfter = 1000;
  // The hooks keep a pointer to this object, so it must be declared before the Host that uses it
  // and so outlive it.
  void hook(HostOptions& o, double u) {
    o.Random = [u] { return u; };
    // Returns at once instead of sleeping, so it has no need of the stop token and a test passes
    // through minutes of nominal waits quickly.
    o.Wait = [this](std::chrono::milliseconds d, std::stop_token) {
      std::lock_guard lk(mu);
      ms.push_back(d.count());
      cv.notify_all();
      return ms.size() < stopAfter;
    };
  }
  // n is the total since the start, not the number of waits since the last call.
  bool waitFor(size_t n) {
    std::unique_lock lk(mu);
    return cv.wait_for(lk, 20s, [&] { return ms.size() >= n; });
  }
  std::vector<int64_t> get() {
    std::lock_guard lk(mu);
    return ms;
  }
};

TEST_F(RelayLink, BackoffAfterFailedDials) {
  // Port 0 in the bind lets the system pick a free port. Closing the socket then leaves an address
  // where a dial is refused.
  int port;
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    close(fd);  // nobody listens there now
  }
  for (double u : {0.0, 0.999999}) {
    RecordedWaits w;
    w.stopAfter = 7;
    Host h("http://127.0.0.1:" + std::to_string(port), [&](HostOptions& o) { w.hook(o, u); });
    h.relay->Start();
    ASSERT_TRUE(w.waitFor(7));
    // The nominal waits are 1, 2, 4, 8 and 16 seconds, then 30 twice. At u = 0 each is multiplied
    // by 0.75, so 16000 gives 12000 and 30000 gives 22500.
    std::vector<int64_t> want = u == 0 ? std::vector<int64_t>{750, 1500, 3000, 6000, 12000, 22500, 22500}
                                       : std::vector<int64_t>{1249, 2499, 4999, 9999, 19999, 37499, 37499};
    EXPECT_EQ(w.get(), want);
    auto off = h.next([](const json& v) { return v["ev"] == "status" && v["status"] == "offline"; });
    ASSERT_TRUE(off);
    EXPECT_FALSE((*off)["detail"].get<std::string>().empty());
  }
}

TEST_F(RelayLink, GoodSessionResetsBackoffAnd4403EndsIt) {
  Relay relay({"--manual"});
  RecordedWaits w;
  Host h(relay.url, [&](HostOptions& o) { w.hook(o, 0.5); });
  h.relay->Start();
  // Two connections dropped before "ready", then one that reaches it.
  for (int i = 0; i < 2; i++) {
    ASSERT_TRUE(relay.next(ev("host-connect")));
    relay.send({{"cmd", "drop"}});
    // Makes sure the failed attempt has been counted before the next connection is awaited.
    ASSERT_TRUE(w.waitFor(static_cast<size_t>(i + 1)));
  }
  ASSERT_TRUE(relay.next(ev("host-connect")));
  relay.send({{"cmd", "send"}, {"frame", {{"t", "ready"}}}});
  // "ready" must have been handled before the close is sent, since reaching it is what resets the
  // backoff.
  ASSERT_TRUE(h.next([](const json& v) { return v["ev"] == "status" && v["status"] == "online"; }));
  relay.send({{"cmd", "close"}, {"code", 1001}});
  ASSERT_TRUE(w.waitFor(3));
  // u = 0.5 leaves the nominal waits unchanged: 1000 and 2000 after the two early drops, then 1000
  // again because the third connection became ready.
  EXPECT_EQ(w.get(), (std::vector<int64_t>{1000, 2000, 1000}));

  // 4403: "offline" with the fixed detail and no further attempt.
  ASSERT_TRUE(relay.next(ev("host-connect")));
  relay.send({{"cmd", "close"}, {"code", 4403}});
  auto off = h.next([](const json& v) { return v["ev"] == "status" && v["detail"] == "host id claimed by another key"; });
  ASSERT_TRUE(off);
  EXPECT_EQ((*off)["status"], "offline");
  EXPECT_TRUE(h.relay->Claimed());
  EXPECT_FALSE(h.relay->Online());
  // The recorded waits take no time, so a further attempt would show up well within this period.
  EXPECT_FALSE(relay.next(ev("host-connect"), 1500ms));
  EXPECT_EQ(w.get().size(), 3u);
}

TEST_F(RelayLink, OversizedMessagesEndTheConnectionAndStopJoins) {
  Relay relay;
  RecordedWaits w;
  Host h(relay.url, [&](HostOptions& o) { w.hook(o, 0.5); });
  ASSERT_TRUE(h.online());
  // 5 MiB, above the 4 MiB of kRelayReadLimit.
  relay.send({{"cmd", "text"}, {"text", std::string(5u << 20, 'x')}});
  ASSERT_TRUE(w.waitFor(1));
  ASSERT_TRUE(relay.next(ev("host-close")));
  auto off = h.next([](const json& v) { return v["ev"] == "status" && v["status"] == "offline"; });
  ASSERT_TRUE(off);
  EXPECT_NE((*off)["detail"].get<std::string>().find("exceeded the locally configured limit"), std::string::npos) << *off;
  // The run is still going, so this waits for the link's own reconnect and does not start a second
  // run.
  ASSERT_TRUE(h.online());
  // Stop from a caller: the loop and the timer end and are joined, and the
  // relay sees a normal closure.
  h.relay->Stop();
  // The closure caused by the oversized message was taken above, so this one belongs to Stop.
  auto closed = relay.next(ev("host-close"));
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1000);
  h.relay.reset();
}

// Set when it goes: held by the link's options, it marks the end of the
// link's state.
struct Gone {
  explicit Gone(Event* e) : ev(e) {}
  ~Gone() { ev->fire(); }
  Event* ev;
};

TEST_F(RelayLink, LastReferenceDroppedOnItsOwnTaskEndsTheLink) {
  Relay relay;
  Event gone;
  std::mutex mu;
  std::shared_ptr<RelayHost> link;
  auto mark = std::make_shared<Gone>(&gone);
  Host h(relay.url, [&](HostOptions& o) {
    // Replaces the recording callback, so h sees no status events here and the test waits on gone
    // instead. The captured copy of mark lives as long as the link's options do.
    o.OnStatus = [&, mark](const std::string& s, const std::string&) {
      if (s != "online") return;
      std::shared_ptr<RelayHost> last;
      {
        std::lock_guard lk(mu);
        last = std::move(link);
      }
      // The destructor runs here, after mu has been released.
      last.reset();  // on the link's own task
    };
  });
  // Drops the test's own reference, so that the copies held by the link decide when gone fires.
  mark.reset();
  {
    // Held across Start, so that a callback arriving at once waits here and cannot destroy the
    // link while Start is still running on it.
    std::lock_guard lk(mu);
    link = std::move(h.relay);
    link->Start();
  }
  // The link stopped and its state went, and the process is still here.
  gone.wait();
  auto closed = relay.next(ev("host-close"));
  ASSERT_TRUE(closed);
  EXPECT_EQ((*closed)["code"], 1000);
}

TEST_F(RelayLink, StartAfterStopIsANewRun) {
  Relay relay;
  Host h(relay.url);
  for (int run = 0; run < 2; run++) {
    ASSERT_TRUE(h.online()) << "run " << run;
    h.relay->Stop();
    // Takes this run's closure, so the second pass cannot mistake it for its own.
    ASSERT_TRUE(relay.next(ev("host-close"))) << "run " << run;
    EXPECT_FALSE(h.relay->Online());
  }
}

}  // namespace
}  // namespace lumvane::protocol
