/*
 * Checks the crypto layer against published vectors and its own round trips, then the record
 * channel, the identifiers and the relay proof built on it. The helpers turn hex into bytes and
 * back and unwrap results, so most cases read as input and expected output. The channel test keeps
 * one receiver through a series of bad records, and its order matters: each case relies on the
 * receive counter the earlier ones left behind.
 */
#include "protocol/crypto.h"

#include <gtest/gtest.h>

#include <set>

#include "protocol/ids.h"

namespace lumvane::protocol {
namespace {

// Reads two digits at a time; an odd digit at the end is ignored. Zero bytes are kept, since the
// string is built by length.
Bytes unhex(std::string_view h) {
  Bytes out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}
// Both ends are included, and the int loop variable lets to be 0xff: range(0xb0, 0xff) is 80
// bytes.
Bytes range(int from, int to) {
  Bytes out;
  for (int i = from; i <= to; i++) out.push_back(static_cast<char>(i));
  return out;
}
// A failed result is recorded as a test failure, but the test goes on with a default-constructed
// T, so later checks may fail as well.
template <class T>
T must(Result<T> r) {
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error());
  return r.ok() ? std::move(r).value() : T{};
}
std::string hex(std::string_view b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (unsigned char c : b) s += {d[c >> 4], d[c & 15]};
  return s;
}

TEST(Base64URL, FormsAndFaults) {
  // The bits of fb ff split into 62, 63 and, with two zero bits added, 60: "-", "_" and "8".
  EXPECT_EQ(B64u("\xfb\xff"), "-_8");
  EXPECT_EQ(B64u(""), "");
  // The refused inputs are the standard alphabet's "+" and "/", a lone character, which holds 6
  // bits and cannot make a byte, an "=" that is not at the end, and a space.
  struct Case {
    const char* in;
    bool ok;
    const char* out;
  } cases[] = {
      {"-_8", true, "\xfb\xff"}, {"-_8=", true, "\xfb\xff"}, {"-_8===", true, "\xfb\xff"},
      {"", true, ""},            {"+/8", false, ""},         {"a", false, ""},
      {"ab=c", false, ""},       {"ab c", false, ""},
  };
  for (const auto& c : cases) {
    auto r = UnB64u(c.in);
    EXPECT_EQ(r.ok(), c.ok) << c.in;
    if (c.ok && r) {
      EXPECT_EQ(*r, c.out) << c.in;
    }
  }
}

TEST(X25519, RFC7748Vectors) {
  // Section 5.2: one scalar multiplication.
  auto k = KeyPairFromPrivate(unhex("a546e36bf0527c9d3b16154b82465edd62144c0ac1fc5a18506a2244ba449ac4"));
  ASSERT_TRUE(k);
  auto r = dh(*k, unhex("e6db6867583030db3594c1a424b15f7c726624ec26b3353b10a903a6d0ab1c4c"));
  ASSERT_TRUE(r);
  EXPECT_EQ(hex(*r), "c3da55379de9c6908e94ea4df28d084f32eccf03491c71f754b4075577a28552");
  // Section 6.1: Alice and Bob.
  auto alice = KeyPairFromPrivate(unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
  auto bob = KeyPairFromPrivate(unhex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb"));
  ASSERT_TRUE(alice && bob);
  EXPECT_EQ(hex(alice->Public), "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(hex(bob->Public), "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
  // Each side combines its own private key with the other's public key, and both must reach the
  // same secret.
  auto s1 = dh(*alice, bob->Public), s2 = dh(*bob, alice->Public);
  ASSERT_TRUE(s1 && s2);
  EXPECT_EQ(hex(*s1), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
  EXPECT_EQ(*s1, *s2);
  // The bytes come back as they were given. X25519's clamping, which would turn the first byte
  // 0x77 into 0x70, does not show in the stored form.
  EXPECT_EQ(alice->PrivateBytes(), unhex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a"));
}

TEST(X25519, Refusals) {
  KeyPair k = GenerateKeyPair();
  // A wrong length is refused before any arithmetic. The 32-byte peers are points of small order,
  // whose product with any X25519 private key is all zero, so a random key pair is enough here.
  struct Case {
    Bytes peer;
    std::string_view err;
  } cases[] = {
      {Bytes(31, 'a'), kErrBadPublicKey},
      {Bytes(33, 'a'), kErrBadPublicKey},
      {Bytes(32, '\0'), kErrLowOrder},
      {unhex("0100000000000000000000000000000000000000000000000000000000000000"), kErrLowOrder},
      // A point of order 8.
      {unhex("e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800"), kErrLowOrder},
  };
  for (const auto& c : cases) {
    auto r = dh(k, c.peer);
    ASSERT_FALSE(r) << hex(c.peer);
    EXPECT_EQ(r.error(), c.err) << hex(c.peer);
  }
  EXPECT_FALSE(KeyPairFromPrivate(Bytes(31, 'x')));
}

TEST(HKDF, RFC5869Cases) {
  // HKDF-SHA-256 makes 32 bytes per block, so 42 bytes need two blocks and 82 need three, each
  // with the last one cut short. The third case has an empty salt and info.
  struct Case {
    Bytes ikm, salt, info;
    size_t len;
    const char* okm;
  } cases[] = {
      {Bytes(22, '\x0b'), range(0, 12), range(0xf0, 0xf9), 42,
       "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865"},
      {range(0, 0x4f), range(0x60, 0xaf), range(0xb0, 0xff), 82,
       "b11e398dc80327a1c8e7f78c596a49344f012eda2d4efad8a050cc4c19afa97c59045a99cac7827271cb41c65e590e09da32756"
       "00c2f09b8367793a9aca3db71cc30c58179ec3e87c14c01d5c1f3434f1d87"},
      {Bytes(22, '\x0b'), "", "", 42,
       "8da4e775a563c18f715f802a063c5a31b8a11f5c5ee1879ec3454e5f3c738d2d9d201395faa4b61a96c8"},
  };
  for (const auto& c : cases) EXPECT_EQ(hex(hkdfBytes(c.ikm, c.salt, c.info, c.len)), c.okm);
}

TEST(AESGCM, PublishedCaseAndForgery) {
  // Test case 16 of the original GCM test vectors (AES-256, with additional data).
  Gcm g(unhex("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308"));
  Bytes iv = unhex("cafebabefacedbaddecaf888");
  Bytes pt = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de6"
      "57ba637b39");
  Bytes aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  Bytes out;
  // out starts empty, so it ends up holding just the 60 bytes of ciphertext and the 16-byte tag.
  g.seal(iv, pt, aad, out);
  EXPECT_EQ(hex(out),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393"
            "ba7a0abcc9f66276fc6ece0f4e1768cddf8853bb2d551b");
  auto back = g.open(iv, out, aad);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, pt);
  // One flipped ciphertext bit must make the tag check fail, although the nonce, tag and
  // additional data are still right.
  out[3] ^= 1;
  EXPECT_FALSE(g.open(iv, out, aad));
  // One byte less than a tag, refused by length alone.
  EXPECT_FALSE(g.open(iv, Bytes(15, 'x'), aad));
}

TEST(Padded, Lengths) {
  for (auto [in, out] : std::vector<std::pair<size_t, size_t>>{{0, 0}, {1, 256}, {255, 256}, {256, 256}, {257, 512}, {300, 512}}) {
    Bytes p = Padded(Bytes(in, 'x'));
    EXPECT_EQ(p.size(), out) << in;
    // The search starts right after the original text, so it covers just the padding. With none
    // added it starts at the end and finds nothing.
    EXPECT_EQ(p.find_first_not_of(' ', in), std::string::npos);
  }
}

TEST(Marshal, WireForm) {
  // json sorts its keys, so "a" comes out before "z", and the HTML characters stay as they are.
  // The ordered record below keeps the order of insertion.
  EXPECT_EQ(marshal(nlohmann::json{{"z", 1}, {"a", "<b>&"}}), R"({"a":"<b>&","z":1})");
  nlohmann::ordered_json rec;
  rec["z"] = 1;
  rec["a"] = 2;
  EXPECT_EQ(marshal(rec), R"({"z":1,"a":2})");
  EXPECT_EQ(marshal(RawJSON{"{ \"b\" : 1 ,\"a\":2 }"}), "{ \"b\" : 1 ,\"a\":2 }");
}

TEST(Channel, CountersAndFailures) {
  Bytes k1 = RandomBytes(32), k2 = RandomBytes(32);
  // The keys are crossed: what one end sends with, the other receives with.
  Channel host(k1, k2), phone(k2, k1);
  std::vector<std::string> recs;
  // Sealed up front with counters 0 to 3, so the records can be opened out of order below.
  for (int i = 0; i < 4; i++) recs.push_back(must(host.Seal(nlohmann::json{{"i", i}})));
  EXPECT_EQ(host.sendCounter(), 4u);

  // Counter 1 on a new channel skips ahead; the record with 0 still opens.
  auto r = phone.Open(recs[1]);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), kErrMissingRecord);
  EXPECT_EQ(phone.recvCounter(), -1);
  auto first = phone.Open(recs[0]);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->size(), 256u);
  EXPECT_EQ(first->substr(0, 7), R"({"i":0})");
  EXPECT_EQ(first->find_first_not_of(' ', 7), std::string::npos);

  struct Case {
    std::string rec;
    std::string_view err;
  };
  // Record 1 is altered because it is the next one due after record 0. Its counter passes both
  // comparisons, so the flipped bit in the tag is what gets it refused; a later record would stop
  // at the missing-record check.
  std::string forged = must(UnB64u(recs[1]));
  forged.back() ^= 1;
  std::string negative = must(UnB64u(recs[1]));
  // The first byte of the decoded record is the highest byte of the counter.
  negative[0] = '\x80';
  std::vector<Case> cases = {
      {recs[0], kErrReplayed},           // the same record twice
      {recs[2], kErrMissingRecord},      // 2 after 0
      {B64u(forged), kErrDecrypt},       // the tag does not verify
      {B64u(negative), kErrReplayed},    // the top bit set reads as negative
      {"not base64!", kErrRecordShort},
      {B64u(Bytes(23, 'x')), kErrRecordShort},
  };
  for (const auto& c : cases) {
    auto res = phone.Open(c.rec);
    ASSERT_FALSE(res) << c.err;
    EXPECT_EQ(res.error(), c.err);
    // No failure may move the counter, or the genuine record 1 would be refused afterwards.
    EXPECT_EQ(phone.recvCounter(), 0);
  }
  // None of those failures blocks the genuine records; a padded text opens too.
  ASSERT_TRUE(phone.Open(recs[1] + "=="));
  ASSERT_TRUE(phone.Open(recs[2]));
  EXPECT_EQ(phone.recvCounter(), 2);
  // The record is 24 bytes longer than a multiple of 256.
  EXPECT_EQ(must(UnB64u(recs[3])).size() % 256, 24u);
  // A 10-byte message opens as 256 bytes: the message and 246 spaces.
  Channel a(k1, k2), b(k2, k1);
  auto ten = b.Open(must(a.Seal(RawJSON{"\"12345678\""})));
  ASSERT_TRUE(ten);
  EXPECT_EQ(*ten, "\"12345678\"" + std::string(246, ' '));
}

TEST(Identifiers, Shapes) {
  std::set<std::string> fps;
  for (int i = 0; i < 32; i++) {
    KeyPair k = GenerateKeyPair();
    std::string id = HostIDFor(k.Public);
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.substr(0, 2), "k1");
    EXPECT_TRUE(IsKeyBoundHostID(id));
    std::string fp = HostFingerprint(k.Public);
    // Sixteen symbols in four groups of four, joined by three dashes.
    ASSERT_EQ(fp.size(), 19u);
    EXPECT_EQ(fp[4], '-');
    EXPECT_EQ(fp[9], '-');
    EXPECT_EQ(fp[14], '-');
    EXPECT_EQ(fp.find_first_of("ILOU"), std::string::npos) << fp;
    EXPECT_EQ(fp, HostFingerprint(k.Public));
    fps.insert(fp);
    std::string cid = KeyID(k.Public);
    EXPECT_EQ(cid.size(), 16u);
    EXPECT_EQ(cid.find('='), std::string::npos);
  }
  // 32 different keys must give 32 different fingerprints; the set would merge equal ones.
  EXPECT_EQ(fps.size(), 32u);
  std::string id = HostIDFor(GenerateKeyPair().Public);
  // One character short, one too many and a different prefix are each refused.
  EXPECT_FALSE(IsKeyBoundHostID(id.substr(0, 31)));
  EXPECT_FALSE(IsKeyBoundHostID(id + "x"));
  EXPECT_FALSE(IsKeyBoundHostID("k2" + id.substr(2)));
  // The fingerprint's bits: the all-zero digest would read 0000-..., so check
  // one key by hand against its digest.
  KeyPair k = GenerateKeyPair();
  Bytes d = sha({"lumvane-fingerprint-v1", k.Public});
  // The top five bits of the digest choose one of 32 symbols: 0x08 gives 1 and 0xff gives 31,
  // which is "Z".
  int first = static_cast<unsigned char>(d[0]) >> 3;
  EXPECT_EQ(HostFingerprint(k.Public)[0], "0123456789ABCDEFGHJKMNPQRSTVWXYZ"[first]);
}

TEST(RelayAuthProof, BindsEveryInput) {
  KeyPair host = GenerateKeyPair();
  KeyPair relay = GenerateKeyPair();
  std::string id = HostIDFor(host.Public);
  Bytes n = RandomBytes(24);
  auto proof = RelayAuthProof(host, id, B64u(relay.Public), B64u(n));
  ASSERT_TRUE(proof);
  // 32 bytes are 256 bits, which take 43 base64 characters of 6 bits without padding.
  EXPECT_EQ(proof->size(), 43u);
  // The relay's side: the same shared secret from its ephemeral key.
  Bytes shared = must(dh(relay, host.Public));
  EXPECT_EQ(*proof, B64u(hmacSHA256(shared, concat({"lumvane-relay-auth-v1", id, n}))));

  Bytes n2 = n;
  n2[0] ^= 1;
  Bytes e2 = relay.Public;
  e2[5] ^= 1;
  std::string id2 = id;
  // Picks a character that differs from the one already there, so id2 is never equal to id.
  // Position 5 lies behind the "k1" prefix.
  id2[5] = id2[5] == 'A' ? 'B' : 'A';
  EXPECT_NE(must(RelayAuthProof(host, id, B64u(relay.Public), B64u(n2))), *proof);
  auto withE2 = RelayAuthProof(host, id, B64u(e2), B64u(n));
  // The altered relay key may be refused or may give another proof; only the same proof would be
  // wrong.
  EXPECT_TRUE(!withE2 || *withE2 != *proof);
  EXPECT_NE(must(RelayAuthProof(host, id2, B64u(relay.Public), B64u(n))), *proof);

  auto low = RelayAuthProof(host, id, B64u(Bytes(32, '\0')), B64u(n));
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error(), kErrLowOrder);
  EXPECT_FALSE(RelayAuthProof(host, id, "!!", B64u(n)));
  EXPECT_FALSE(RelayAuthProof(host, id, B64u(relay.Public), "a"));
}

TEST(TruncRunes, CodePoints) {
  // "é" is two bytes long, so a cut by bytes would split it.
  EXPECT_EQ(truncRunes("héllo", 2), "hé");
  EXPECT_EQ(truncRunes("héllo", 5), "héllo");
  EXPECT_EQ(truncRunes("héllo", 9), "héllo");
  EXPECT_EQ(truncRunes("", 0), "");
  EXPECT_EQ(truncRunes("ab", 0), "");
}

}  // namespace
}  // namespace lumvane::protocol
