// The host's side of the phone link's key agreements: pairing with a
// one-time code, the hello in which a phone names itself under encryption,
// the session key agreement (three X25519 products, an ML-KEM-768
// encapsulation and, when one was agreed, a pre-shared key), and sealed push
// payloads. The phone performs the mirror image of each step; the order of
// every input below is part of the wire format.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "protocol/crypto.h"

namespace lumvane::protocol {

inline constexpr size_t kMaxNameRunes = 80;

struct PairAccepted {
  Bytes ClientPub;        // the phone's static X25519 key, 32 bytes
  std::string Name;       // at most 80 code points, maybe empty
  Bytes PSK;              // 32 bytes, or empty when none was asked for
  nlohmann::json Reply;   // {"t": "pair-ok", "box": record}
};

struct SessionAccepted {
  std::unique_ptr<Channel> channel;  // the host's end of the session
  nlohmann::json Reply;              // {"t": "hello-ok", "he", "pqct", "box"}
};

// The plaintext of a sealed push payload.
struct PushAlert {
  std::string Title;
  std::string Body;
  std::optional<int64_t> Pane;
  std::string Host;
  nlohmann::ordered_json toJSON() const;
};

// The pairing channel: okm = HKDF(shared, code || ce, pairing label, 64); the
// host sends with okm[32:64] and receives with okm[0:32], the phone the
// reverse.
std::unique_ptr<Channel> pairingChannel(bool hostSide, std::string_view shared, std::string_view code,
                                        std::string_view ce);
Bytes DerivePairingPSK(std::string_view shared, std::string_view code, std::string_view ce, std::string_view cs,
                       std::string_view hostPub);
// Tries one pairing code against a phone's "pair" message.
Result<PairAccepted> PairHostAccept(const KeyPair& host, std::string_view code, std::string_view ce,
                                    std::string_view box, std::string_view hostName);

// The AES-256-GCM key of the hello's client-id box.
std::unique_ptr<Gcm> helloKey(std::string_view shared, std::string_view hostPub, std::string_view ce);
// The device id the phone claims in its hello.
Result<std::string> HelloClientID(const KeyPair& host, std::string_view ce, std::string_view cidBox,
                                  std::string_view pqe);

struct SessionKeys {
  Bytes first;   // okm[0:32]: the phone sends with it
  Bytes second;  // okm[32:64]: the host sends with it
  SessionKeys() = default;
  SessionKeys(SessionKeys&&) = default;
  SessionKeys& operator=(SessionKeys&&) = default;
  ~SessionKeys() {
    wipe(first);
    wipe(second);
  }
};
// ce, he, pqe and pqct are raw bytes; cid is the 16-character device id.
Result<SessionKeys> SessionKeysV3(std::string_view es, std::string_view ee, std::string_view se,
                                 std::string_view ss, std::string_view cid, std::string_view ce,
                                 std::string_view he, std::string_view hostPub, std::string_view pqe,
                                 std::string_view pqct, std::string_view psk);
// Accepts the hello of a paired device (its stored static key and
// pre-shared key) and seals payload as the host's first record.
Result<SessionAccepted> SessionHostAccept(const KeyPair& host, std::string_view clientPub,
                                          const nlohmann::json& payload, std::string_view psk,
                                          std::string_view ce, std::string_view pqe);

// nonce || AES-256-GCM(padded alert, aad = push label), base64url.
Result<std::string> SealPush(std::string_view pushKey, const PushAlert& alert);

}  // namespace lumvane::protocol
