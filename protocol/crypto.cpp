/*
 * Wraps OpenSSL's X25519, HKDF, HMAC, SHA-256 and AES-256-GCM in functions over byte strings and
 * builds the record channel on top of them. A failing random source, HKDF or sealing step ends the
 * process, while a bad peer key or record comes back as an error. A record travels as the
 * base64url of an 8-byte counter, the ciphertext of the padded JSON and a 16-byte tag. The same
 * counter makes the nonce, so Channel takes a counter and seals with it under one lock.
 */
#include "protocol/crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/base64.h"
#include "base/json_out.h"
#include "base/utf8.h"

namespace lumvane::protocol {

namespace {

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }
unsigned char* u8(std::string& s) { return reinterpret_cast<unsigned char*>(s.data()); }

// Does not return, so a caller such as sha can go on to use its context straight after the check.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "lumvane: %s failed\n", what);
  std::abort();
}

}  // namespace

std::string B64u(std::string_view data) { return base64URL(data); }

// Padding is dropped only from the end: "-_8===" decodes like "-_8", while "ab=c" reaches the
// decoder with its "=" still inside.
Result<Bytes> UnB64u(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  return decodeBase64URL(text);
}

Bytes RandomBytes(size_t n) {
  Bytes out(n, '\0');
  if (n > 0 && RAND_bytes(u8(out), static_cast<int>(n)) != 1) fatal("the random source");
  return out;
}

// The parts are hashed in order with nothing between them, so {"ab", "c"} and {"a", "bc"} give the
// same digest. Two sides that must agree need the same parts in the same order.
Bytes sha(std::initializer_list<std::string_view> parts) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  if (!ctx || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) fatal("SHA-256");
  for (auto p : parts) EVP_DigestUpdate(ctx, p.data(), p.size());
  Bytes out(32, '\0');
  unsigned int n = 0;
  EVP_DigestFinal_ex(ctx, u8(out), &n);
  EVP_MD_CTX_free(ctx);
  return out;
}

Bytes concat(std::initializer_list<std::string_view> parts) {
  size_t n = 0;
  for (auto p : parts) n += p.size();
  Bytes out;
  out.reserve(n);
  for (auto p : parts) out.append(p);
  return out;
}

std::string truncRunes(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size()) {
    // Tested before the next code point is decoded, so i is always the end of a whole one. For
    // "héllo" and n = 2, "h" takes one byte and "é" two, and the first 3 bytes are returned.
    if (count == n) return std::string(s.substr(0, i));
    uint32_t cp;
    size_t len = decodeUTF8(s.substr(i), &cp);
    i += len == 0 ? 1 : len;
    count++;
  }
  return std::string(s);
}

bool ctEqual(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Empty when there is no key or OpenSSL does not give exactly 32 bytes; whatever was written by
// then is wiped first.
Bytes KeyPair::PrivateBytes() const {
  Bytes out(32, '\0');
  size_t n = out.size();
  if (!Private || EVP_PKEY_get_raw_private_key(Private.get(), u8(out), &n) != 1 || n != 32) {
    wipe(out);
    return {};
  }
  return out;
}

namespace {

// Takes ownership of pk. Copies of the resulting KeyPair share one OpenSSL key, which is freed
// with the last of them.
KeyPair fromPKey(EVP_PKEY* pk) {
  KeyPair kp;
  kp.Private.reset(pk, EVP_PKEY_free);
  kp.Public.assign(32, '\0');
  size_t n = 32;
  if (EVP_PKEY_get_raw_public_key(pk, u8(kp.Public), &n) != 1 || n != 32) fatal("X25519 public key");
  return kp;
}

}  // namespace

KeyPair GenerateKeyPair() {
  Bytes priv = RandomBytes(32);
  // Declared after priv, so it is destroyed first and wipes the bytes while the string still
  // exists. OpenSSL holds its own copy by then.
  Wiped w(priv);
  EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u8(priv), priv.size());
  if (!pk) fatal("X25519 key generation");
  return fromPKey(pk);
}

Result<KeyPair> KeyPairFromPrivate(std::string_view priv) {
  if (priv.size() != 32) return errorf("a private key is 32 bytes");
  EVP_PKEY* pk = EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, u8(priv), priv.size());
  if (!pk) return errorf("bad private key");
  return fromPKey(pk);
}

Result<Bytes> dh(const KeyPair& priv, std::string_view peer) {
  if (peer.size() != 32 || !priv.Private) return cryptoErr(kErrBadPublicKey);
  EVP_PKEY* pub = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, u8(peer), peer.size());
  if (!pub) return cryptoErr(kErrBadPublicKey);
  Bytes secret(32, '\0');
  size_t n = secret.size();
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(priv.Private.get(), nullptr);
  // Each step runs only if the one before it succeeded, and both objects are freed below whatever
  // the outcome, since OpenSSL's free functions accept null.
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, pub) == 1 &&
            EVP_PKEY_derive(ctx, u8(secret), &n) == 1 && n == 32;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(pub);
  // OpenSSL refuses an all-zero product itself; the check stays for any
  // build that does not.
  static const Bytes zero(32, '\0');
  // The product is secret, so it is compared in constant time and wiped before the error is
  // returned.
  if (!ok || ctEqual(secret, zero)) {
    wipe(secret);
    return cryptoErr(kErrLowOrder);
  }
  return secret;
}

Bytes hkdfBytes(std::string_view secret, std::string_view salt, std::string_view info, size_t len) {
  Bytes out(len, '\0');
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr);
  // The hash, salt, key and info must all be set before the derive call. That call takes len as
  // the size wanted and writes back the size produced, hence the comparison with out.size().
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_CTX_set_hkdf_md(ctx, EVP_sha256()) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_salt(ctx, u8(salt), static_cast<int>(salt.size())) == 1 &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx, u8(secret), static_cast<int>(secret.size())) == 1 &&
            EVP_PKEY_CTX_add1_hkdf_info(ctx, u8(info), static_cast<int>(info.size())) == 1 &&
            EVP_PKEY_derive(ctx, u8(out), &len) == 1 && len == out.size();
  EVP_PKEY_CTX_free(ctx);
  if (!ok) fatal("HKDF");
  return out;
}

Bytes hmacSHA256(std::string_view key, std::string_view data) {
  Bytes out(32, '\0');
  unsigned int n = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), u8(data), data.size(), u8(out), &n) || n != 32) {
    fatal("HMAC-SHA-256");
  }
  return out;
}

// Sets the cipher and key once in both contexts; seal and open then supply just a nonce for each
// message.
Gcm::Gcm(std::string_view key) {
  if (key.size() != 32) fatal("AES-256-GCM with a key that is not 32 bytes");
  enc_ = EVP_CIPHER_CTX_new();
  dec_ = EVP_CIPHER_CTX_new();
  if (!enc_ || !dec_ || EVP_EncryptInit_ex(enc_, EVP_aes_256_gcm(), nullptr, u8(key), nullptr) != 1 ||
      EVP_DecryptInit_ex(dec_, EVP_aes_256_gcm(), nullptr, u8(key), nullptr) != 1) {
    fatal("AES-256-GCM");
  }
}

Gcm::~Gcm() {
  EVP_CIPHER_CTX_free(enc_);
  EVP_CIPHER_CTX_free(dec_);
}

void Gcm::seal(std::string_view nonce, std::string_view plain, std::string_view aad, std::string& out) {
  if (nonce.size() != 12) fatal("AES-256-GCM with a nonce that is not 12 bytes");
  size_t at = out.size();
  out.resize(at + plain.size() + 16);
  // Taken after the resize, which may move the buffer. Anything already in out before position at
  // is left alone, which lets a caller put a counter or nonce in front.
  unsigned char* p = u8(out) + at;
  int n = 0;
  // Null for the cipher and key keeps those from the constructor. Additional data has to go in
  // before the plaintext, with a null output pointer, and the tag can be read only after the final
  // step.
  bool ok = EVP_EncryptInit_ex(enc_, nullptr, nullptr, nullptr, u8(nonce)) == 1 &&
            (aad.empty() || EVP_EncryptUpdate(enc_, nullptr, &n, u8(aad), static_cast<int>(aad.size())) == 1) &&
            EVP_EncryptUpdate(enc_, p, &n, u8(plain), static_cast<int>(plain.size())) == 1 &&
            EVP_EncryptFinal_ex(enc_, p + n, &n) == 1 &&
            EVP_CIPHER_CTX_ctrl(enc_, EVP_CTRL_GCM_GET_TAG, 16, p + plain.size()) == 1;
  if (!ok) fatal("AES-256-GCM sealing");
}

std::optional<Bytes> Gcm::open(std::string_view nonce, std::string_view sealed, std::string_view aad) {
  if (nonce.size() != 12 || sealed.size() < 16) return std::nullopt;
  size_t len = sealed.size() - 16;
  Bytes out(len, '\0');
  // A copy, because the control call below takes a non-const pointer and sealed is read-only.
  Bytes tag(sealed.substr(len));
  int n = 0;
  bool ok = EVP_DecryptInit_ex(dec_, nullptr, nullptr, nullptr, u8(nonce)) == 1 &&
            (aad.empty() || EVP_DecryptUpdate(dec_, nullptr, &n, u8(aad), static_cast<int>(aad.size())) == 1) &&
            EVP_DecryptUpdate(dec_, u8(out), &n, u8(sealed), static_cast<int>(len)) == 1 &&
            EVP_CIPHER_CTX_ctrl(dec_, EVP_CTRL_GCM_SET_TAG, 16, tag.data()) == 1 &&
            EVP_DecryptFinal_ex(dec_, u8(out) + n, &n) == 1;
  // Decryption fills out before the final step checks the tag, so on a mismatch the unverified
  // plaintext is wiped and not returned.
  if (!ok) {
    wipe(out);
    return std::nullopt;
  }
  return out;
}

std::unique_ptr<Gcm> gcm(std::string_view key) { return std::make_unique<Gcm>(key); }

void padInPlace(std::string& s) {
  // For 300 bytes rem is 44, so 212 spaces are added to reach 512.
  size_t rem = s.size() % kPadBlock;
  if (rem != 0) s.append(kPadBlock - rem, ' ');
}

Bytes Padded(std::string_view s) {
  Bytes out(s);
  padInPlace(out);
  return out;
}

std::string marshal(const nlohmann::json& v) { return marshalCanonical(v); }
std::string marshal(const nlohmann::ordered_json& v) { return marshalCanonical(v); }

Bytes nonce(uint64_t counter) {
  Bytes n(12, '\0');
  // The highest byte goes first: for counter 258, n[10] is 1 and n[11] is 2.
  for (int i = 0; i < 8; i++) n[4 + i] = static_cast<char>(counter >> (56 - 8 * i));
  return n;
}

Channel::Channel(std::string_view sendKey, std::string_view recvKey) : send_(sendKey), recv_(recvKey) {}

std::unique_ptr<Channel> NewChannel(std::string_view sendKey, std::string_view recvKey) {
  return std::make_unique<Channel>(sendKey, recvKey);
}

Result<std::string> Channel::sealJSON(std::string json) {
  padInPlace(json);
  Bytes rec;
  rec.reserve(8 + json.size() + 16);
  {
    // Taking the counter and sealing with it happen under one lock, so two threads cannot use the
    // same nonce under this key.
    std::lock_guard lk(mu_);
    uint64_t c = sendCounter_++;
    Bytes n = nonce(c);
    // Only the last 8 bytes of the nonce are sent; the first four are zero and Open puts them
    // back.
    rec.append(n, 4, 8);
    send_.seal(n, json, {}, rec);
  }
  wipe(json);
  return B64u(rec);
}

Result<Bytes> Channel::Open(std::string_view record) {
  auto raw = UnB64u(record);
  // 24 bytes is the 8-byte counter plus the 16-byte tag, the length of a record with an empty
  // plaintext. Text that is not base64url gets the same error.
  if (!raw || raw->size() < 24) return cryptoErr(kErrRecordShort);
  std::string_view r = *raw;
  uint64_t u = 0;
  for (int i = 0; i < 8; i++) u = (u << 8) | static_cast<unsigned char>(r[i]);
  // A counter with its top bit set turns negative and is refused as replayed by the first
  // comparison below.
  int64_t counter = static_cast<int64_t>(u);
  std::lock_guard lk(mu_);
  // recvCounter_ starts at -1, so the first record accepted is 0. After record 4, a counter of 4
  // or less is replayed, 5 goes on to decryption and 6 or more is missing.
  if (counter <= recvCounter_) return cryptoErr(kErrReplayed);
  if (counter > recvCounter_ + 1) return cryptoErr(kErrMissingRecord);
  Bytes n(4, '\0');
  n.append(r.substr(0, 8));
  auto plain = recv_.open(n, r.substr(8), {});
  if (!plain) return cryptoErr(kErrDecrypt);
  // Moves only once the tag has verified, so a forged record does not use up the counter of the
  // genuine one.
  recvCounter_ = counter;
  return std::move(*plain);
}

uint64_t Channel::sendCounter() const {
  std::lock_guard lk(mu_);
  return sendCounter_;
}

int64_t Channel::recvCounter() const {
  std::lock_guard lk(mu_);
  return recvCounter_;
}

}  // namespace lumvane::protocol
