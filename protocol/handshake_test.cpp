/*
 * Plays the phone against the host's side of pairing, hello, session agreement and push sealing.
 * The first tests build the phone's messages with pairMsg and helloMsg from the same primitives
 * the host uses, then run tables of malformed input and compare the exact error of each refusal.
 * The PhoneWrittenApart tests drive a JavaScript process instead, so a mistake made alike in both
 * C++ halves still shows. Within one exchange the order matters: records are counted per
 * direction, and the phone's private halves must outlive the hello, since the answer opens only
 * with keys derived from them.
 */
#include "protocol/handshake.h"

#include <gtest/gtest.h>

#include "base/strings.h"
#include "protocol/ids.h"
#include "protocol/mlkem.h"
#include "protocol/wire_json.h"
#include "testing/line_peer.h"

namespace lumvane::protocol {
namespace {

using nlohmann::json;

// Unwraps a result without ending the test: a failure is recorded and a default T comes back, so
// the caller runs on with, say, empty bytes or a null channel. T must therefore be
// default-constructible, and a pointer inside it needs its own ASSERT before use.
template <class T>
T must(Result<T> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : T{};
}

struct Host {
  KeyPair key = GenerateKeyPair();
  Bytes code = RandomBytes(32);
};

// The phone's side of a pairing, written with the host's own primitives
// (the JavaScript phone below is the independent one).
struct PairMsg {
  std::string ce, box;
};
// Seals body as the phone's first pairing record. Each call draws a new ephemeral key, so cases
// don't share a channel. With skip = 1 one record is sealed and thrown away, and the box returned
// carries counter 1, which the host must refuse because it expects counter 0.
PairMsg pairMsg(const Host& h, const Bytes& code, const json& body, int skip = 0) {
  KeyPair e = GenerateKeyPair();
  Bytes shared = must(dh(e, h.key.Public));
  auto ch = pairingChannel(false, shared, code, e.Public);
  for (int i = 0; i < skip; i++) (void)ch->Seal(body);
  return {B64u(e.Public), must(ch->Seal(body))};
}

// Keys in extra replace the defaults or add to them: {"name", 5} overwrites "Pixel", {"psk", true}
// is added. A null extra has no items and leaves the valid body as it is.
json bodyWith(json extra) {
  json b = {{"cs", B64u(GenerateKeyPair().Public)}, {"name", "Pixel"}};
  for (auto& [k, v] : extra.items()) b[k] = v;
  return b;
}

TEST(Pairing, HostAcceptCases) {
  Host h;
  struct Case {
    const char* what;
    PairMsg msg;
    std::string err;     // empty: accepted
    std::string name;
    bool psk = false;
  };
  std::string longName;
  // "é" is one code point but two bytes in UTF-8, so this name has 100 code points in 200 bytes.
  // The cut at 80 code points leaves 160 bytes, hence substr(0, 160) below; a limit counted in
  // bytes would fail that case.
  for (int i = 0; i < 100; i++) longName += "é";
  std::vector<Case> cases = {
      {"plain", pairMsg(h, h.code, bodyWith({})), "", "Pixel"},
      {"psk asked", pairMsg(h, h.code, bodyWith({{"psk", true}})), "", "Pixel", true},
      {"psk false", pairMsg(h, h.code, bodyWith({{"psk", false}})), "", "Pixel"},
      {"name a number", pairMsg(h, h.code, bodyWith({{"name", 5}})), "", ""},
      {"name cut", pairMsg(h, h.code, bodyWith({{"name", longName}})), "", longName.substr(0, 160)},
      {"counter 1", pairMsg(h, h.code, bodyWith({}), 1), std::string(kErrMissingRecord), ""},
      {"wrong code", pairMsg(h, RandomBytes(32), bodyWith({})), std::string(kErrDecrypt), ""},
      {"psk a string", pairMsg(h, h.code, bodyWith({{"psk", "yes"}})), std::string(kErrBadPairBody), ""},
      {"cs a number", pairMsg(h, h.code, bodyWith({{"cs", 7}})), std::string(kErrBadPairBody), ""},
      {"not an object", pairMsg(h, h.code, json::array({1})), std::string(kErrBadPairBody), ""},
      {"cs 31 bytes", pairMsg(h, h.code, bodyWith({{"cs", B64u(Bytes(31, 'a'))}})), std::string(kErrBadClientKey), ""},
      {"cs missing", pairMsg(h, h.code, json{{"name", "x"}}), std::string(kErrBadClientKey), ""},
      {"ce not base64url", {"***", pairMsg(h, h.code, bodyWith({})).box}, std::string(kErrBadPair), ""},
      {"ce low order", {B64u(Bytes(32, '\0')), pairMsg(h, h.code, bodyWith({})).box}, std::string(kErrLowOrder), ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = PairHostAccept(h.key, h.code, c.msg.ce, c.msg.box, "devbox");
    if (!c.err.empty()) {
      ASSERT_FALSE(r);
      // The exact text is compared, so a message refused at an earlier or later check than
      // intended fails the case too.
      EXPECT_EQ(r.error(), c.err);
      continue;
    }
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->Name, c.name);
    EXPECT_EQ(r->ClientPub.size(), 32u);
    EXPECT_EQ(r->PSK.size(), c.psk ? 32u : 0u);
    EXPECT_EQ(r->Reply["t"], "pair-ok");
    // The reply opens on the phone's pairing channel with counter 0.
    Bytes shared = must(dh(h.key, must(UnB64u(c.msg.ce))));
    // pairMsg has dropped the phone's channel, so an equal one is built here. X25519 gives the
    // same product from the host's private key and ce as from the phone's private key and the
    // host's public key.
    auto phone = pairingChannel(false, shared, h.code, must(UnB64u(c.msg.ce)));
    (void)phone->Seal(json::object());
    auto plain = must(phone->Open(r->Reply["box"].get<std::string>()));
    json want = {{"hostName", "devbox"}};
    if (c.psk) want["psk"] = true;
    // The whole object is compared: "psk" must be present when it was asked for and absent
    // otherwise, even when the phone sent an explicit false.
    EXPECT_EQ(*parseWireJSON(plain), want);
  }
}

// The three wire fields together with the private halves behind ce and pqe. The session test needs
// e and kem again to compute the phone's products and to decapsulate.
struct HelloMsg {
  std::string ce, cidBox, pqe;
  KeyPair e;
  MLKEMKeys kem;
};
HelloMsg helloMsg(const Host& h, const std::string& cid) {
  HelloMsg m{"", "", "", GenerateKeyPair(), MLKEMKeyGen()};
  Bytes shared = must(dh(m.e, h.key.Public));
  auto key = helloKey(shared, h.key.Public, m.e.Public);
  Bytes iv = RandomBytes(12);
  // The box starts as a copy of the nonce and seal appends to it, giving nonce || ciphertext ||
  // tag. For a 16-character id that is 12 + 16 + 16 = 44 bytes.
  Bytes box = iv;
  key->seal(iv, cid, {}, box);
  m.ce = B64u(m.e.Public);
  m.cidBox = B64u(box);
  m.pqe = B64u(m.kem.ek);
  return m;
}

TEST(Hello, ClientIDCases) {
  Host h;
  std::string cid = KeyID(GenerateKeyPair().Public);
  HelloMsg m = helloMsg(h, cid);
  EXPECT_EQ(must(HelloClientID(h.key, m.ce, m.cidBox, m.pqe)), cid);

  Bytes badKem = m.kem.ek;
  // Two 0xff bytes set all 12 bits of the first coefficient, making it 4095. That is not below q =
  // 3329, so the key has the right length and still fails the check.
  badKem[0] = '\xff';
  badKem[1] = '\xff';
  Bytes forged = must(UnB64u(m.cidBox));
  // Byte 20 lies behind the 12-byte nonce, inside the encrypted id, so the flipped bit must be
  // caught by the GCM tag.
  forged[20] ^= 1;
  // The errors tell the stages apart. A ce that isn't base64url counts as a hello that can't be
  // opened, while one that decodes to 31 bytes is a bad public key. The 27-byte box is one short
  // of the 28 that a nonce and a tag alone take up.
  struct Case {
    std::string ce, box, pqe;
    std::string_view err;
  } cases[] = {
      {m.ce, m.cidBox, "", kErrHelloFields},
      {"", m.cidBox, m.pqe, kErrHelloFields},
      {m.ce, "", m.pqe, kErrHelloFields},
      {m.ce, m.cidBox, B64u(badKem), kErrBadMLKEMKey},
      {m.ce, m.cidBox, B64u(m.kem.ek.substr(1)), kErrBadMLKEMKey},
      {m.ce, m.cidBox, "@@", kErrBadMLKEMKey},
      {m.ce, B64u(Bytes(27, 'x')), m.pqe, kErrHelloOpen},
      {m.ce, B64u(forged), m.pqe, kErrHelloOpen},
      {"@@", m.cidBox, m.pqe, kErrHelloOpen},
      {B64u(Bytes(31, 'x')), m.cidBox, m.pqe, kErrBadPublicKey},
  };
  for (const auto& c : cases) {
    auto r = HelloClientID(h.key, c.ce, c.box, c.pqe);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error(), c.err);
  }
}

TEST(Session, HostAcceptAndKeys) {
  Host h;
  KeyPair client = GenerateKeyPair();
  Bytes psk = RandomBytes(32);
  json payload = {{"host", "devbox"}, {"v", 1}};
  HelloMsg m = helloMsg(h, KeyID(client.Public));

  // The phone's side, by the same derivation, for both a session with a
  // pre-shared key and one without.
  for (bool withPSK : {false, true}) {
    SCOPED_TRACE(withPSK);
    // Empty bytes mean that no pre-shared key was agreed; it is not a key of length zero.
    Bytes p = withPSK ? psk : Bytes();
    auto acc = must(SessionHostAccept(h.key, client.Public, payload, p, m.ce, m.pqe));
    ASSERT_TRUE(acc.channel);
    EXPECT_EQ(acc.Reply["t"], "hello-ok");
    Bytes he = must(UnB64u(acc.Reply["he"].get<std::string>()));
    Bytes pqct = must(UnB64u(acc.Reply["pqct"].get<std::string>()));
    EXPECT_EQ(pqct.size(), kMLKEMCiphertextSize);
    Bytes ss = must(MLKEMDecapsulate(m.kem.dk, pqct));
    // The products go in as es, ee, se: ephemeral with host static, ephemeral with host ephemeral,
    // phone static with host ephemeral. The host reaches the same three values from its own
    // private keys. Swapping two arguments would still compile and give keys that open nothing.
    auto keys = must(SessionKeysV3(must(dh(m.e, h.key.Public)), must(dh(m.e, he)), must(dh(client, he)), ss,
                                   KeyID(client.Public), m.e.Public, he, h.key.Public, m.kem.ek, pqct, p));
    // The phone sends with the first key and receives with the second; the host's channel has them
    // the other way round.
    Channel phone(keys.first, keys.second);
    EXPECT_EQ(*parseWireJSON(must(phone.Open(acc.Reply["box"].get<std::string>()))), payload);
    // Records both ways: the host's next record carries counter 1.
    EXPECT_EQ(acc.channel->sendCounter(), 1u);
    EXPECT_EQ(*parseWireJSON(must(acc.channel->Open(must(phone.Seal(json{{"t", "ping"}}))))), json({{"t", "ping"}}));
    EXPECT_TRUE(phone.Open(must(acc.channel->Seal(json{{"t", "pong"}}))));

    // A second hello with the same phone keys agrees other keys.
    auto again = must(SessionHostAccept(h.key, client.Public, payload, p, m.ce, m.pqe));
    // The phone's ce and pqe are unchanged here, so the difference comes from the host alone,
    // through a new ephemeral key and a new encapsulation.
    EXPECT_NE(again.Reply["he"], acc.Reply["he"]);
    EXPECT_NE(again.Reply["pqct"], acc.Reply["pqct"]);
    // A new channel is used because phone has already received two records. Its counter matches
    // that of the first record in the second answer, which leaves the differing keys as the reason
    // for the refusal.
    Channel stale(keys.first, keys.second);
    EXPECT_FALSE(stale.Open(again.Reply["box"].get<std::string>()));
  }

  // A pre-shared key of 16 bytes is refused rather than stretched or ignored. The run of 0xff has
  // the right 1184 bytes, so it gets past the length check and fails on its coefficients.
  struct Case {
    Bytes psk;
    std::string ce, pqe;
    std::string_view err;
  } cases[] = {
      {Bytes(), m.ce, "", kErrMissingMLKEM},
      {Bytes(), "@@", m.pqe, kErrBadHello},
      {Bytes(), m.ce, "@@", kErrBadMLKEMKey},
      {Bytes(), m.ce, B64u(Bytes(1184, '\xff')), kErrBadMLKEMKey},
      {Bytes(16, 'p'), m.ce, m.pqe, kErrBadPSK},
      {Bytes(), B64u(Bytes(32, '\0')), m.pqe, kErrLowOrder},
  };
  for (const auto& c : cases) {
    auto r = SessionHostAccept(h.key, client.Public, payload, c.psk, c.ce, c.pqe);
    ASSERT_FALSE(r) << c.err;
    EXPECT_EQ(r.error(), c.err);
  }
  Bytes k32(32, 'k');
  // The X25519 inputs have their proper 32 bytes, so the 31-byte ML-KEM secret is what gets
  // refused.
  auto shortSS = SessionKeysV3(k32, k32, k32, Bytes(31, 's'), "cid", k32, k32, k32, "", "", "");
  ASSERT_FALSE(shortSS);
  EXPECT_EQ(shortSS.error(), kErrBadMLKEMSecret);
}

TEST(SealPush, PayloadShape) {
  Bytes key = RandomBytes(32);
  EXPECT_EQ(SealPush(Bytes(16, 'k'), {"t", "b", {}, ""}).error(), "a push key is 32 bytes");
  std::string body;
  // "ü" takes two bytes, so the body is 1000 bytes long. The 800 bytes expected below are 400
  // whole code points.
  for (int i = 0; i < 500; i++) body += "ü";
  PushAlert alert{"Approval needed", body, 7, "k1host"};
  std::string p1 = must(SealPush(key, alert)), p2 = must(SealPush(key, alert));
  // The same alert under the same key must not seal to the same text twice, which would mean a
  // repeated nonce.
  EXPECT_NE(p1, p2);
  Bytes raw = must(UnB64u(p1));
  // Nonce and tag add 12 + 16 = 28 bytes to a plaintext padded to a multiple of 256. A padded text
  // of 1024 bytes gives 1052, and 1052 % 256 = 28.
  EXPECT_EQ(raw.size() % 256, 28u);
  Gcm g(key);
  // The label is spelled out instead of taken from labels.h, so that a change to the constant
  // fails here.
  auto plain = g.open(raw.substr(0, 12), raw.substr(12), "lumvane-push-v1");
  ASSERT_TRUE(plain);
  // ordered_json keeps the keys as they were written, which the order check below depends on;
  // plain json would sort them. The parser skips the blank padding behind the object.
  nlohmann::ordered_json v = nlohmann::ordered_json::parse(*plain);
  EXPECT_EQ(v["body"].get<std::string>(), body.substr(0, 800));
  std::vector<std::string> keys;
  for (auto& [k, _] : v.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"title", "body", "pane", "host"}));
  // Without a pane or host those keys are left out.
  Bytes raw2 = must(UnB64u(must(SealPush(key, {"a", "b", {}, ""}))));
  EXPECT_EQ(trimSpace(*g.open(raw2.substr(0, 12), raw2.substr(12), "lumvane-push-v1")), R"({"title":"a","body":"b"})");
}


// The whole exchange against a phone written apart from us: JavaScript on
// @noble/curves, @noble/post-quantum and Node's crypto.
class JSPhone {
 public:
  // An ASSERT can't return from a constructor, so a missing node only records a failure and leaves
  // peer_ null. Tests must check ok() before call(), which uses peer_ unchecked.
  JSPhone() {
    std::string node = lumvane::testing::nodeForPeers();
    EXPECT_FALSE(node.empty()) << "node or testing/phone-link/node_modules missing: run scripts/setup.sh";
    if (!node.empty())
      peer_ = std::make_unique<lumvane::testing::LinePeer>(
          std::vector<std::string>{node, lumvane::testing::phoneLinkDir() + "/handshake_peer.mjs"});
  }
  bool ok() const { return peer_ != nullptr; }
  // One command line out, one answer line back. A dead or silent peer is turned into an answer
  // with "ok" false, so the caller's next check fails with that text instead of crashing.
  json call(const json& cmd) {
    if (!peer_->send(cmd.dump())) return json{{"ok", false}, {"error", "peer gone"}};
    auto line = peer_->readLine();
    if (!line) return json{{"ok", false}, {"error", "no answer"}};
    return json::parse(*line);
  }

 private:
  std::unique_ptr<lumvane::testing::LinePeer> peer_;
};

TEST(PhoneWrittenApart, PairsSaysHelloAndExchangesRecords) {
  for (bool withPSK : {false, true}) {
    SCOPED_TRACE(withPSK);
    // The peer remembers its keys and channel from one command to the next, so each round starts
    // its own process.
    JSPhone phone;
    ASSERT_TRUE(phone.ok());
    Host h;
    json info = {{"relay", "http://127.0.0.1:1"}, {"host", HostIDFor(h.key.Public)}, {"hostPub", B64u(h.key.Public)},
                 {"code", B64u(h.code)}, {"name", "devbox"}};
    json pair = phone.call({{"cmd", "pair"}, {"info", info}, {"name", "Phone <1>"}, {"psk", withPSK}});
    ASSERT_EQ(pair["t"], "pair") << pair.dump();
    auto acc = PairHostAccept(h.key, h.code, pair["ce"].get<std::string>(), pair["box"].get<std::string>(), "devbox");
    ASSERT_TRUE(acc) << acc.error();
    EXPECT_EQ(acc->Name, "Phone <1>");
    json paired = phone.call({{"cmd", "pair-ok"}, {"msg", acc->Reply}});
    ASSERT_EQ(paired["ok"], true) << paired.dump();
    EXPECT_EQ(paired["hostName"], "devbox");
    EXPECT_EQ(paired["cs"], B64u(acc->ClientPub));
    EXPECT_EQ(paired["cid"], KeyID(acc->ClientPub));
    EXPECT_EQ(paired["psk"], withPSK ? B64u(acc->PSK) : "");

    json hello = phone.call({{"cmd", "hello"}});
    ASSERT_EQ(hello["t"], "hello") << hello.dump();
    auto cid = HelloClientID(h.key, hello["ce"].get<std::string>(), hello["cidBox"].get<std::string>(),
                             hello["pqe"].get<std::string>());
    ASSERT_TRUE(cid) << cid.error();
    EXPECT_EQ(*cid, KeyID(acc->ClientPub));
    json payload = {{"host", "devbox"}, {"v", 1}};
    auto sess = SessionHostAccept(h.key, acc->ClientPub, payload, acc->PSK, hello["ce"].get<std::string>(),
                                  hello["pqe"].get<std::string>());
    ASSERT_TRUE(sess) << sess.error();
    json opened = phone.call({{"cmd", "hello-ok"}, {"msg", sess->Reply}});
    ASSERT_EQ(opened["ok"], true) << opened.dump();
    EXPECT_EQ(opened["payload"], payload);

    // The payload in "hello-ok" was the host's record 0, so these acks carry counters 1 to 3.
    // Several rounds show that both ends advance in step.
    for (int i = 0; i < 3; i++) {
      json rec = phone.call({{"cmd", "seal"}, {"text", json{{"t", "text"}, {"i", i}}.dump()}});
      auto plain = sess->channel->Open(rec["r"].get<std::string>());
      ASSERT_TRUE(plain) << plain.error();
      EXPECT_EQ((*parseWireJSON(*plain))["i"], i);
      json back = phone.call({{"cmd", "open"}, {"r", must(sess->channel->Seal(json{{"t", "ack"}, {"i", i}}))}});
      ASSERT_EQ(back["ok"], true) << back.dump();
      EXPECT_EQ(json::parse(back["plain"].get<std::string>())["i"], i);
    }
    // A replayed host record is refused by the phone as well.
    std::string rec = must(sess->channel->Seal(json{{"t", "x"}}));
    EXPECT_EQ(phone.call({{"cmd", "open"}, {"r", rec}})["ok"], true);
    EXPECT_EQ(phone.call({{"cmd", "open"}, {"r", rec}})["ok"], false);

    if (withPSK) {
      // A phone that lost its pre-shared key cannot open "hello-ok".
      phone.call({{"cmd", "forget-psk"}});
      json h2 = phone.call({{"cmd", "hello"}});
      auto s2 = SessionHostAccept(h.key, acc->ClientPub, payload, acc->PSK, h2["ce"].get<std::string>(),
                                  h2["pqe"].get<std::string>());
      // The host can't notice the loss, because nothing in a hello shows whether the phone still
      // has the key. It shows only at the phone, whose derived keys differ.
      ASSERT_TRUE(s2);
      EXPECT_EQ(phone.call({{"cmd", "hello-ok"}, {"msg", s2->Reply}})["ok"], false);
    }
  }
}

// Needs no pairing first: the push key is passed along with the command.
TEST(PhoneWrittenApart, OpensSealedPush) {
  JSPhone phone;
  ASSERT_TRUE(phone.ok());
  Bytes key = RandomBytes(32);
  std::string payload = must(SealPush(key, {"Done", "Turn finished <ok>", 3, "k1abc"}));
  json r = phone.call({{"cmd", "open-push"}, {"key", B64u(key)}, {"payload", payload}});
  ASSERT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["alert"], json({{"title", "Done"}, {"body", "Turn finished <ok>"}, {"pane", 3}, {"host", "k1abc"}}));
}

}  // namespace
}  // namespace lumvane::protocol
