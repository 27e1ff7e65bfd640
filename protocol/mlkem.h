// ML-KEM-768 (FIPS 203): key generation, the encapsulation-key check,
// encapsulation and decapsulation. The host only checks keys and
// encapsulates; the test phone needs the other two, and keeping all four in
// one place means the phone's side of every test runs the same arithmetic.
//
// SHA3 and SHAKE come from OpenSSL. OpenSSL 3.0 finalises a SHAKE context
// once, so matrix sampling squeezes a generous block in one call and, in the
// rare case it runs short, squeezes again with twice the length (a longer
// SHAKE output starts with the shorter one).
//
// Secret-dependent values go through branch-free arithmetic: reductions
// modulo q use a multiply and shift rather than a division, and the
// implicit-rejection step of decapsulation compares and selects without
// branching on secrets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "protocol/crypto.h"

namespace lumvane::protocol {

inline constexpr size_t kMLKEMPublicKeySize = 1184;
inline constexpr size_t kMLKEMSecretKeySize = 2400;
inline constexpr size_t kMLKEMCiphertextSize = 1088;
inline constexpr size_t kMLKEMSharedSize = 32;

struct MLKEMKeys {
  Bytes ek;  // encapsulation key, 1184 bytes
  Bytes dk;  // decapsulation key, 2400 bytes (the caller wipes it)
};

struct MLKEMEncapsulation {
  Bytes ciphertext;  // 1088 bytes
  Bytes shared;      // 32 bytes
};

// The standard's checks of an encapsulation key: its length, and every
// 12-bit coefficient below q (the modulus check).
bool MLKEMCheckPublicKey(std::string_view ek);

// Fails with "bad ML-KEM public key" when the key fails the checks.
Result<MLKEMEncapsulation> MLKEMEncapsulate(std::string_view ek);
// The same with the 32-byte message given (for tests against other
// implementations).
Result<MLKEMEncapsulation> MLKEMEncapsulateDerand(std::string_view ek, std::string_view m);

MLKEMKeys MLKEMKeyGen();
// From the 64-byte seed d || z.
MLKEMKeys MLKEMKeyGenDerand(std::string_view seed);

// The shared secret; a ciphertext that does not decrypt to itself gives the
// implicit-rejection secret, as the standard says. Fails only on inputs of
// the wrong length or a decapsulation key whose embedded hash is wrong.
Result<Bytes> MLKEMDecapsulate(std::string_view dk, std::string_view ct);

namespace mlkem_detail {
// floor(a / 3329) without a division, exact for a < 2^24.
inline uint32_t divq(uint32_t a) { return static_cast<uint32_t>((static_cast<uint64_t>(a) * 330282857u) >> 40); }
}  // namespace mlkem_detail

}  // namespace lumvane::protocol
