/*
 * Checks the ML-KEM functions from several sides: the reduction helper over its whole range, a
 * round trip with damaged inputs, the bounds of the key check, and byte-for-byte agreement with
 * two JavaScript implementations run under Node. Most tests start from a fresh random key and
 * alter chosen bytes, so they need the fixed layout of the encoded keys. The comparison test
 * derives its values from listed seeds and messages, which lets each side reproduce the other's
 * output.
 */
#include "protocol/mlkem.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/daemon_fixture.h"
#include "testing/line_peer.h"

namespace lumvane::protocol {
namespace {

using nlohmann::json;

// The loop variable is unsigned so that bytes from 0x80 up give an index of 0 to 15 after the
// shift, not a negative one.
std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

// The multiplier rounds 2^40 / 3329 up, so the quotient could only err by being too large. At the
// first step, 3328 gives a product just below 2^40 and so 0, while 3329 gives 2^40 + 3177 and so
// 1.
TEST(MLKEM, ReductionWithoutDivision) {
  for (uint32_t a = 0; a < (1u << 24); a++) {
    if (mlkem_detail::divq(a) != a / 3329) FAIL() << a;
  }
}

TEST(MLKEM, RoundTripAndImplicitRejection) {
  MLKEMKeys k = MLKEMKeyGen();
  ASSERT_EQ(k.ek.size(), kMLKEMPublicKeySize);
  ASSERT_EQ(k.dk.size(), kMLKEMSecretKeySize);
  EXPECT_TRUE(MLKEMCheckPublicKey(k.ek));
  auto enc = MLKEMEncapsulate(k.ek);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->ciphertext.size(), kMLKEMCiphertextSize);
  auto dec = MLKEMDecapsulate(k.dk, enc->ciphertext);
  ASSERT_TRUE(dec);
  EXPECT_EQ(*dec, enc->shared);
  // A damaged ciphertext gives another secret, the same one every time.
  Bytes bad = enc->ciphertext;
  // The length stays right, so this reaches implicit rejection and returns a secret instead of an
  // error.
  bad[100] ^= 4;
  auto r1 = MLKEMDecapsulate(k.dk, bad), r2 = MLKEMDecapsulate(k.dk, bad);
  ASSERT_TRUE(r1 && r2);
  EXPECT_NE(*r1, enc->shared);
  EXPECT_EQ(*r1, *r2);
  // Inputs of the wrong shape.
  EXPECT_FALSE(MLKEMDecapsulate(k.dk, bad.substr(1)));
  EXPECT_FALSE(MLKEMDecapsulate(k.dk.substr(1), bad));
  Bytes dk = k.dk;
  // The key holds 1152 bytes of secret coefficients, then the 1184-byte ek, so the hash starts at
  // byte 2336.
  dk[1152 + 1184] ^= 1;  // the embedded hash of ek
  EXPECT_FALSE(MLKEMDecapsulate(dk, enc->ciphertext));
}

TEST(MLKEM, EncapsulationKeyChecks) {
  MLKEMKeys k = MLKEMKeyGen();
  // Coefficient 0 set to 3329 (0xD01): the low 12 bits of bytes 0 and 1.
  Bytes atQ = k.ek;
  atQ[0] = '\x01';
  // Only the low nibble changes, because the high nibble belongs to coefficient 1. The result is
  // 0x01 + (0x0D << 8) = 3329.
  atQ[1] = static_cast<char>((atQ[1] & 0xF0) | 0x0D);
  Bytes maxCoeff = k.ek;  // coefficient 1 of the last polynomial set to 4095
  // These 12 bits are the high nibble of byte 1150 and all of byte 1151, the last byte before the
  // key's 32-byte seed.
  maxCoeff[1151 - 1] = static_cast<char>(maxCoeff[1150] | 0xF0);
  maxCoeff[1151] = '\xff';
  Bytes q1 = k.ek;  // 3328 is still allowed
  q1[0] = '\x00';
  q1[1] = static_cast<char>((q1[1] & 0xF0) | 0x0D);
  struct Case {
    Bytes ek;
    bool ok;
  } cases[] = {{k.ek, true}, {q1, true}, {atQ, false}, {maxCoeff, false}, {k.ek.substr(1), false}, {k.ek + "x", false}, {"", false}};
  // Encapsulation has to refuse exactly the keys that the check refuses, so each case goes through
  // both.
  for (const auto& c : cases) {
    EXPECT_EQ(MLKEMCheckPublicKey(c.ek), c.ok) << c.ek.size();
    auto r = MLKEMEncapsulate(c.ek);
    EXPECT_EQ(r.ok(), c.ok);
    if (!r.ok()) {
      EXPECT_EQ(r.error(), kErrBadMLKEMKey);
    }
  }
}

// Repeatable filler: with i = 2 and salt 1 the first byte is 263 & 0xff = 7 and the next is 14.
Bytes seeded(int i, size_t n, uint8_t salt) {
  Bytes b(n, '\0');
  for (size_t j = 0; j < n; j++) b[j] = static_cast<char>((i * 131 + j * 7 + salt) & 0xff);
  return b;
}

// Our key generation, encapsulation and decapsulation against
// @noble/post-quantum and mlkem from npm, on a table of seeds, both ways.
TEST(MLKEM, MatchesIndependentImplementations) {
  std::string node = lumvane::testing::nodeForPeers();
  ASSERT_FALSE(node.empty()) << "node or testing/phone-link/node_modules missing: run scripts/setup.sh";
  struct Ours {
    MLKEMKeys keys;
    MLKEMEncapsulation enc;
  };
  std::vector<Ours> ours;
  json cases = json::array();
  for (int i = 0; i < 8; i++) {
    Bytes seed = i == 0 ? Bytes(64, '\0') : i == 1 ? Bytes(64, '\xff') : seeded(i, 64, 1);
    Bytes m = i == 0 ? Bytes(32, '\0') : seeded(i, 32, 9);
    // Cases 6 and 7 replace the fixed pattern with fresh random values on each run.
    if (i >= 6) seed = RandomBytes(64), m = RandomBytes(32);
    Ours o{MLKEMKeyGenDerand(seed), {}};
    auto enc = MLKEMEncapsulateDerand(o.keys.ek, m);
    ASSERT_TRUE(enc);
    o.enc = *enc;
    ours.push_back(o);
    cases.push_back({{"seed", hex(seed)}, {"m", hex(m)}, {"ct", hex(o.enc.ciphertext)}});
  }
  Bytes badEk = ours[0].keys.ek;
  badEk[0] = '\xff';
  // Together with byte 0 this makes coefficient 0 equal to 4095, which both peers must refuse.
  badEk[1] = static_cast<char>(badEk[1] | 0x0F);
  json in = {{"cases", cases}, {"badEk", hex(badEk)}};
  auto r = lumvane::testing::runProgram({node, lumvane::testing::phoneLinkDir() + "/mlkem_check.mjs"}, {}, in.dump(),
                                        std::chrono::seconds(50));
  ASSERT_EQ(r.status, 0) << r.err;
  json out = json::parse(r.out);
  for (const char* impl : {"noble", "mlkem"}) {
    SCOPED_TRACE(impl);
    const json& theirs = out[impl];
    EXPECT_TRUE(theirs["badRefused"].get<bool>());
    ASSERT_EQ(theirs["cases"].size(), ours.size());
    for (size_t i = 0; i < ours.size(); i++) {
      SCOPED_TRACE(i);
      const json& t = theirs["cases"][i];
      const Ours& o = ours[i];
      EXPECT_EQ(t["ek"], hex(o.keys.ek));
      EXPECT_EQ(t["dk"], hex(o.keys.dk));
      EXPECT_EQ(t["ct"], hex(o.enc.ciphertext));
      EXPECT_EQ(t["ss"], hex(o.enc.shared));
      // Theirs decapsulating ours.
      EXPECT_EQ(t["dec"], hex(o.enc.shared));
      // Ours decapsulating theirs, and the implicit-rejection secret of a
      // damaged ciphertext agrees too.
      Bytes ct;
      std::string cth = t["ct"];
      for (size_t j = 0; j + 1 < cth.size(); j += 2) ct.push_back(static_cast<char>(std::stoi(cth.substr(j, 2), nullptr, 16)));
      auto dec = MLKEMDecapsulate(o.keys.dk, ct);
      ASSERT_TRUE(dec);
      EXPECT_EQ(hex(*dec), t["ss"]);
      ct[0] ^= 1;
      auto rej = MLKEMDecapsulate(o.keys.dk, ct);
      ASSERT_TRUE(rej);
      EXPECT_EQ(hex(*rej), t["decFlipped"]);
    }
  }
}

}  // namespace
}  // namespace lumvane::protocol
