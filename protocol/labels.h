// The fixed byte strings of the phone link: the prefixes mixed into the
// identifiers and the relay proof, and the labels of the handshakes and of
// sealed push payloads. The relay service and the phone app compute the same
// values, so these bytes are part of the wire format: changing one breaks
// every paired phone. The test peers under testing/phone-link read this file
// rather than keeping copies of their own.
#pragma once

#include <string_view>

namespace lumvane::protocol {

inline constexpr std::string_view kHostIDPrefix = "lumvane-host-id-v1";
inline constexpr std::string_view kFingerprintPrefix = "lumvane-fingerprint-v1";
inline constexpr std::string_view kRelayProofPrefix = "lumvane-relay-auth-v1";

inline constexpr std::string_view kPairingLabel = "lumvane-pair-v1";
inline constexpr std::string_view kPSKLabel = "lumvane-psk-v1";
inline constexpr std::string_view kHelloLabel = "lumvane-hello-v1";
inline constexpr std::string_view kSessionLabel = "lumvane-session-v3";
inline constexpr std::string_view kSessionPSKLabel = "lumvane-session-psk-v3";
inline constexpr std::string_view kPushLabel = "lumvane-push-v1";

static_assert(kHostIDPrefix.size() == 18);
static_assert(kFingerprintPrefix.size() == 22);
static_assert(kRelayProofPrefix.size() == 21);
static_assert(kPairingLabel.size() == 15);
static_assert(kPSKLabel.size() == 14);
static_assert(kHelloLabel.size() == 16);
static_assert(kSessionLabel.size() == 18);
static_assert(kSessionPSKLabel.size() == 22);
static_assert(kPushLabel.size() == 15);

}  // namespace lumvane::protocol
