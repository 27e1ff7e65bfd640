/*
 * Hashes public keys under fixed prefixes into short printable identifiers, and answers a relay
 * challenge with an HMAC that only a holder of the matching private key can compute.
 */
#include "protocol/ids.h"

#include "protocol/labels.h"

namespace lumvane::protocol {

std::string HostIDFor(std::string_view hostPub) {
  // With "k1" this makes 32 characters, the length that IsKeyBoundHostID tests.
  return "k1" + B64u(sha({kHostIDPrefix, hostPub})).substr(0, 30);
}

bool IsKeyBoundHostID(std::string_view id) { return id.size() == 32 && id.substr(0, 2) == "k1"; }

std::string HostFingerprint(std::string_view hostPub) {
  static const char* kAlphabet = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
  Bytes d = sha({kFingerprintPrefix, hostPub});
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  int groups = 0;
  // Ten bytes are 80 bits, exactly 16 characters of 5 bits, so none are left over. Old bits
  // shifted out of acc have already been used.
  for (int i = 0; i < 10; i++) {
    acc = (acc << 8) | static_cast<unsigned char>(d[i]);
    bits += 8;
    while (bits >= 5) {
      if (groups > 0 && groups % 4 == 0) out.push_back('-');
      out.push_back(kAlphabet[(acc >> (bits - 5)) & 31]);
      bits -= 5;
      groups++;
    }
  }
  return out;
}

Result<std::string> RelayAuthProof(const KeyPair& key, std::string_view hostID, std::string_view e,
                                   std::string_view n) {
  auto eb = UnB64u(e);
  if (!eb) return std::move(eb).takeError();
  auto nb = UnB64u(n);
  if (!nb) return std::move(nb).takeError();
  auto shared = dh(key, *eb);
  if (!shared) return std::move(shared).takeError();
  // Wipes the shared secret on every return below.
  Wiped w(*shared);
  return B64u(hmacSHA256(*shared, concat({kRelayProofPrefix, hostID, *nb})));
}

std::string KeyID(std::string_view clientPub) { return B64u(sha({clientPub}).substr(0, 12)); }

}  // namespace lumvane::protocol
