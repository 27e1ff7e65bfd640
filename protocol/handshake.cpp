/*
 * Runs the host's side of pairing and of the session hello, and seals push alerts. Pairing derives
 * a channel from a Diffie-Hellman secret and the code, opens the client's box with it and answers
 * on the same channel. A session mixes three Diffie-Hellman secrets with an ML-KEM secret and an
 * optional psk, then seals its first record. Labels and transcript hashes tie each derived key to
 * its purpose and to the public values exchanged, so both sides must feed in the same values in
 * the same order. Most secrets held in locals are wiped by guards when their scope ends.
 */
#include "protocol/handshake.h"

#include "protocol/ids.h"
#include "protocol/labels.h"
#include "protocol/mlkem.h"
#include "protocol/wire_json.h"

namespace lumvane::protocol {

using nlohmann::json;

nlohmann::ordered_json PushAlert::toJSON() const {
  nlohmann::ordered_json v;
  v["title"] = Title;
  v["body"] = Body;
  // pane and host are left out when unset, not written as null or empty text.
  if (Pane) v["pane"] = *Pane;
  if (!Host.empty()) v["host"] = Host;
  return v;
}

std::unique_ptr<Channel> pairingChannel(bool hostSide, std::string_view shared, std::string_view code,
                                        std::string_view ce) {
  Bytes okm = hkdfBytes(shared, concat({code, ce}), kPairingLabel, 64);
  Wiped w(okm);
  std::string_view k = okm;
  // The client sends with the first 32 bytes and the host with the last 32, so the two ends get
  // the halves in opposite order.
  return hostSide ? NewChannel(k.substr(32), k.substr(0, 32)) : NewChannel(k.substr(0, 32), k.substr(32));
}

// The public keys go into the salt through a hash, while the shared secret and the code form the
// key material. The label is used both in that hash and as the HKDF info.
Bytes DerivePairingPSK(std::string_view shared, std::string_view code, std::string_view ce, std::string_view cs,
                       std::string_view hostPub) {
  Bytes th = sha({kPSKLabel, hostPub, cs, ce});
  Bytes secret = concat({shared, code});
  Wiped w(secret);
  return hkdfBytes(secret, th, kPSKLabel, 32);
}

Result<PairAccepted> PairHostAccept(const KeyPair& host, std::string_view code, std::string_view ceText,
                                    std::string_view box, std::string_view hostName) {
  auto ce = UnB64u(ceText);
  if (!ce) return cryptoErr(kErrBadPair);
  auto shared = dh(host, *ce);
  if (!shared) return std::move(shared).takeError();
  Wiped ws(*shared);
  auto ch = pairingChannel(true, *shared, code, *ce);
  // This is the channel's record 0, and it opens only if both sides used the same code, since the
  // code is part of the salt.
  auto plain = ch->Open(box);
  if (!plain) return std::move(plain).takeError();
  Wiped wp(*plain);

  auto body = parseWireJSON(*plain);
  if (!body || !body->is_object()) return cryptoErr(kErrBadPairBody);
  std::string csText, name;
  bool wantPSK = false;
  // A missing or null field counts as not given, while one of the wrong type is an error. Without
  // "cs" the text stays empty, decodes to no bytes and fails the length check below.
  if (auto it = body->find("cs"); it != body->end() && !it->is_null()) {
    if (!it->is_string()) return cryptoErr(kErrBadPairBody);
    csText = it->get<std::string>();
  }
  if (auto it = body->find("psk"); it != body->end() && !it->is_null()) {
    if (!it->is_boolean()) return cryptoErr(kErrBadPairBody);
    wantPSK = it->get<bool>();
  }
  // The name is optional: one that is not a string is ignored and leaves the name empty.
  if (auto it = body->find("name"); it != body->end() && it->is_string()) {
    name = truncRunes(it->get_ref<const std::string&>(), kMaxNameRunes);
  }
  auto cs = UnB64u(csText);
  if (!cs || cs->size() != 32) return cryptoErr(kErrBadClientKey);

  PairAccepted acc;
  acc.ClientPub = *cs;
  acc.Name = std::move(name);
  json reply = {{"hostName", std::string(hostName)}};
  if (wantPSK) {
    acc.PSK = DerivePairingPSK(*shared, code, *ce, *cs, host.Public);
    // Only the flag is sent. The key itself stays out of the reply, as the client can derive it
    // from the same inputs.
    reply["psk"] = true;
  }
  auto rec = ch->Seal(reply);
  if (!rec) return std::move(rec).takeError();
  acc.Reply = {{"t", "pair-ok"}, {"box", *rec}};
  return acc;
}

std::unique_ptr<Gcm> helloKey(std::string_view shared, std::string_view hostPub, std::string_view ce) {
  Bytes th = sha({kHelloLabel, hostPub, ce});
  Bytes key = hkdfBytes(shared, th, kHelloLabel, 32);
  Wiped w(key);
  return gcm(key);
}

Result<std::string> HelloClientID(const KeyPair& host, std::string_view ceText, std::string_view cidBoxText,
                                  std::string_view pqeText) {
  if (ceText.empty() || cidBoxText.empty() || pqeText.empty()) return cryptoErr(kErrHelloFields);
  auto pqe = UnB64u(pqeText);
  if (!pqe || !MLKEMCheckPublicKey(*pqe)) return cryptoErr(kErrBadMLKEMKey);
  auto box = UnB64u(cidBoxText);
  auto ce = UnB64u(ceText);
  // 28 bytes is the 12-byte nonce in front plus the 16-byte tag, the size of a box with an empty
  // plaintext.
  if (!box || box->size() < 28 || !ce) return cryptoErr(kErrHelloOpen);
  auto shared = dh(host, *ce);
  if (!shared) return std::move(shared).takeError();
  Wiped ws(*shared);
  auto key = helloKey(*shared, host.Public, *ce);
  std::string_view b = *box;
  auto cid = key->open(b.substr(0, 12), b.substr(12), {});
  if (!cid) return cryptoErr(kErrHelloOpen);
  return std::move(*cid);
}

// Returns two 32-byte keys; SessionHostAccept receives with the first and sends with the second.
// An empty psk adds nothing to the input but selects another label, which changes both the salt
// and the info, so sessions with and without a psk get unrelated keys.
Result<SessionKeys> SessionKeysV3(std::string_view es, std::string_view ee, std::string_view se,
                                  std::string_view ss, std::string_view cid, std::string_view ce,
                                  std::string_view he, std::string_view hostPub, std::string_view pqe,
                                  std::string_view pqct, std::string_view psk) {
  if (ss.size() != kMLKEMSharedSize) return cryptoErr(kErrBadMLKEMSecret);
  if (!psk.empty() && psk.size() != 32) return cryptoErr(kErrBadPSK);
  Bytes input = concat({es, ee, se, ss, psk});
  Wiped wi(input);
  std::string_view label = psk.empty() ? kSessionLabel : kSessionPSKLabel;
  Bytes th = sha({label, hostPub, cid, ce, he, pqe, pqct});
  Bytes okm = hkdfBytes(input, th, label, 64);
  Wiped wo(okm);
  SessionKeys keys;
  keys.first = okm.substr(0, 32);
  keys.second = okm.substr(32);
  return keys;
}

Result<SessionAccepted> SessionHostAccept(const KeyPair& host, std::string_view clientPub,
                                          const nlohmann::json& payload, std::string_view psk,
                                          std::string_view ceText, std::string_view pqeText) {
  if (pqeText.empty()) return cryptoErr(kErrMissingMLKEM);
  auto ce = UnB64u(ceText);
  if (!ce) return cryptoErr(kErrBadHello);
  auto pqe = UnB64u(pqeText);
  if (!pqe) return cryptoErr(kErrBadMLKEMKey);
  auto enc = MLKEMEncapsulate(*pqe);
  if (!enc) return std::move(enc).takeError();
  Wiped wss(enc->shared);
  // Computed from the client key the caller passed in, so the session keys depend on that key's
  // id.
  std::string cid = KeyID(clientPub);
  // A fresh pair for each call, so two sessions with the same client do not share keys.
  KeyPair he = GenerateKeyPair();

  auto es = dh(host, *ce);
  if (!es) return std::move(es).takeError();
  Wiped w1(*es);
  auto ee = dh(he, *ce);
  if (!ee) return std::move(ee).takeError();
  Wiped w2(*ee);
  auto se = dh(he, clientPub);
  if (!se) return std::move(se).takeError();
  Wiped w3(*se);

  auto keys = SessionKeysV3(*es, *ee, *se, enc->shared, cid, *ce, he.Public, host.Public, *pqe,
                            enc->ciphertext, psk);
  if (!keys) return std::move(keys).takeError();
  SessionAccepted acc;
  acc.channel = NewChannel(keys->second, keys->first);
  // The payload takes record 0 of the host's direction. The client needs he and pqct from the
  // reply to derive the keys before it can open the box.
  auto rec = acc.channel->Seal(payload);
  if (!rec) return std::move(rec).takeError();
  acc.Reply = {{"t", "hello-ok"}, {"he", B64u(he.Public)}, {"pqct", B64u(enc->ciphertext)}, {"box", *rec}};
  return acc;
}

Result<std::string> SealPush(std::string_view pushKey, const PushAlert& alert) {
  if (pushKey.size() != 32) return errorf("a push key is 32 bytes");
  Bytes n = RandomBytes(12);
  // The text is cut in a copy, counted in code points, and the caller's alert stays as it was.
  PushAlert cut = alert;
  cut.Title = truncRunes(alert.Title, 120);
  cut.Body = truncRunes(alert.Body, 400);
  Bytes plain = Padded(marshal(cut.toJSON()));
  Wiped wp(plain);
  // The nonce goes in front and seal appends the rest: 256 bytes of padded text make 12 + 256 + 16
  // = 284 bytes. n stays a separate string because seal resizes out.
  Bytes out = n;
  Gcm g(pushKey);
  g.seal(n, plain, kPushLabel, out);
  return B64u(out);
}

}  // namespace lumvane::protocol
