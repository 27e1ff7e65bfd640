// The bottom layer of the phone link's end-to-end encryption: base64url,
// X25519 key pairs and the Diffie-Hellman step, HKDF and AES-256-GCM, the
// padding of plaintexts, the wire's JSON writer and the record channel.
//
// Byte strings are std::string throughout (as base64 and the JSON writers
// take them). Every failure of the crypto and of the record channel is an
// Error whose text is one of the fixed texts below; callers do not tell them
// apart, the relay link turns each into a kick code.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace lumvane::protocol {

using Bytes = std::string;

// The fixed texts of the phone link's crypto errors.
inline constexpr std::string_view kErrBadPublicKey = "bad public key";
inline constexpr std::string_view kErrLowOrder = "low-order public key";
inline constexpr std::string_view kErrRecordShort = "record too short";
inline constexpr std::string_view kErrDecrypt = "decryption failed";
inline constexpr std::string_view kErrMissingRecord = "missing record";
inline constexpr std::string_view kErrReplayed = "replayed or reordered record";
inline constexpr std::string_view kErrBadPair = "bad pair";
inline constexpr std::string_view kErrBadPairBody = "bad pair body";
inline constexpr std::string_view kErrBadClientKey = "bad client key";
inline constexpr std::string_view kErrBadMLKEMKey = "bad ML-KEM public key";
inline constexpr std::string_view kErrBadMLKEMSecret = "bad ML-KEM shared secret";
inline constexpr std::string_view kErrBadPSK = "bad psk";
inline constexpr std::string_view kErrHelloFields = "hello missing required v3 fields";
inline constexpr std::string_view kErrHelloOpen = "hello does not open";
inline constexpr std::string_view kErrMissingMLKEM = "missing ML-KEM public key";
inline constexpr std::string_view kErrBadHello = "bad hello";

inline Error cryptoErr(std::string_view text) { return Error{std::string(text)}; }

// Unpadded URL-safe base64; UnB64u drops trailing "=" first, so padded input
// is accepted too.
std::string B64u(std::string_view data);
Result<Bytes> UnB64u(std::string_view text);

// n bytes from the system's random source. A failing source ends the
// process: keys, codes and nonces all depend on it.
Bytes RandomBytes(size_t n);
// SHA-256 of the parts joined.
Bytes sha(std::initializer_list<std::string_view> parts);
Bytes concat(std::initializer_list<std::string_view> parts);
// The first n code points of s (s unchanged when it has at most n). Bytes
// that are not UTF-8 count as one code point each and are kept as they are.
std::string truncRunes(std::string_view s, size_t n);
// Equality in time that depends only on the lengths.
bool ctEqual(std::string_view a, std::string_view b);
// Overwrites s (OPENSSL_cleanse) and empties it.
void wipe(std::string& s);

// Wipes a secret held in a local when the scope ends.
class Wiped {
 public:
  explicit Wiped(std::string& s) : s_(s) {}
  ~Wiped() { wipe(s_); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;

 private:
  std::string& s_;
};

// An X25519 key pair: the private key inside OpenSSL and the 32 raw bytes of
// the public key.
struct KeyPair {
  std::shared_ptr<EVP_PKEY> Private;
  Bytes Public;
  // The 32 private bytes, for storing the key (the caller wipes them).
  Bytes PrivateBytes() const;
};

KeyPair GenerateKeyPair();
Result<KeyPair> KeyPairFromPrivate(std::string_view priv);
// X25519(priv, peer): "bad public key" for a peer key that is not 32 bytes or
// that X25519 refuses, "low-order public key" when the product fails or is
// all zero.
Result<Bytes> dh(const KeyPair& priv, std::string_view peer);
// HKDF-SHA-256, extract and expand; len at most 255 * 32.
Bytes hkdfBytes(std::string_view secret, std::string_view salt, std::string_view info, size_t len);
Bytes hmacSHA256(std::string_view key, std::string_view data);

// AES-256-GCM under one key, 12-byte nonces, 16-byte tags. Not safe for use
// from two threads at once (Channel holds its lock around it).
class Gcm {
 public:
  explicit Gcm(std::string_view key);
  ~Gcm();
  Gcm(const Gcm&) = delete;
  Gcm& operator=(const Gcm&) = delete;
  // ciphertext followed by the tag, appended to out (nonce and plain must
  // not point into out).
  void seal(std::string_view nonce, std::string_view plain, std::string_view aad, std::string& out);
  // The plaintext, or nothing when the input is shorter than a tag or the tag
  // does not verify.
  std::optional<Bytes> open(std::string_view nonce, std::string_view sealed, std::string_view aad);

 private:
  EVP_CIPHER_CTX* enc_ = nullptr;
  EVP_CIPHER_CTX* dec_ = nullptr;
};
std::unique_ptr<Gcm> gcm(std::string_view key);

inline constexpr size_t kPadBlock = 256;
// s followed by spaces up to the next multiple of 256 (unchanged when it is
// one already, the empty text included).
Bytes Padded(std::string_view s);
void padInPlace(std::string& s);

// JSON text that marshal passes through byte for byte.
struct RawJSON {
  std::string text;
};
// The phone wire's JSON: no HTML escaping, no trailing newline; maps (json)
// with their keys in ascending byte order, records (ordered_json) in their
// declared order.
std::string marshal(const nlohmann::json& v);
std::string marshal(const nlohmann::ordered_json& v);
inline std::string marshal(const RawJSON& v) { return v.text; }

// The 12-byte nonce of a record counter: four zero bytes, then the counter
// big-endian.
Bytes nonce(uint64_t counter);

// One end of an encrypted record stream: a key and a counter per direction;
// only the next counter opens.
class Channel {
 public:
  Channel(std::string_view sendKey, std::string_view recvKey);
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  template <class Msg>
  Result<std::string> Seal(const Msg& msg) {
    return sealJSON(marshal(msg));
  }
  // The plaintext with its padding spaces.
  Result<Bytes> Open(std::string_view record);

  uint64_t sendCounter() const;
  int64_t recvCounter() const;

 private:
  Result<std::string> sealJSON(std::string json);

  mutable std::mutex mu_;
  uint64_t sendCounter_ = 0;
  int64_t recvCounter_ = -1;
  Gcm send_;
  Gcm recv_;
};
std::unique_ptr<Channel> NewChannel(std::string_view sendKey, std::string_view recvKey);

}  // namespace lumvane::protocol
