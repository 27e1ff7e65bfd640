// Identifiers derived from public keys, so that nobody can claim a name
// without the key behind it: the host id the host registers under at the
// relay, the fingerprint shown to the user, the proof that answers the
// relay's challenge, and a phone's device id.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "protocol/crypto.h"

namespace lumvane::protocol {

// "k1" and 30 base64url characters.
std::string HostIDFor(std::string_view hostPub);
bool IsKeyBoundHostID(std::string_view id);
// XXXX-XXXX-XXXX-XXXX in Crockford's base32.
std::string HostFingerprint(std::string_view hostPub);
// HMAC-SHA-256 over the prefix, the host id and the nonce, keyed with
// X25519(host, e); e and n are base64url.
Result<std::string> RelayAuthProof(const KeyPair& key, std::string_view hostID, std::string_view e,
                                   std::string_view n);
// 16 base64url characters: the first 12 bytes of SHA-256 of the key.
std::string KeyID(std::string_view clientPub);

}  // namespace lumvane::protocol
