/*
 * Implements ML-KEM-768 on top of OpenSSL's SHA-3 and SHAKE. Key generation and encryption expand
 * short seeds into a matrix and small noise polynomials, multiply in the NTT domain and pack the
 * result into bytes. Decapsulation decrypts the message, encrypts it again and compares
 * ciphertexts to choose the key it returns. The public functions check lengths; the pke functions
 * and the coders work on bare pointers and rely on that. Coefficients stay in [0, q) between
 * steps, which keeps the products within the range modq accepts.
 */
#include "protocol/mlkem.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace lumvane::protocol {

namespace {

using mlkem_detail::divq;

constexpr int kN = 256;
constexpr int kK = 3;
constexpr uint32_t kQ = 3329;
constexpr int kDU = 10;
constexpr int kDV = 4;
constexpr size_t kPolyBytes = 384;               // one polynomial, 12 bits a coefficient
constexpr size_t kVecBytes = kPolyBytes * kK;    // 1152
constexpr size_t kUBytes = 32 * kDU * kK;        // 960
constexpr size_t kVBytes = 32 * kDV;             // 128
static_assert(kVecBytes + 32 == kMLKEMPublicKeySize);
static_assert(kUBytes + kVBytes == kMLKEMCiphertextSize);
static_assert(2 * kVecBytes + 96 == kMLKEMSecretKeySize);

using Poly = std::array<uint16_t, kN>;  // coefficients in [0, q)
using Vec = std::array<Poly, kK>;
using Matrix = std::array<Vec, kK>;     // a[i][j]

// The largest product of two reduced coefficients, 3328 * 3328 = 11075584, is below the 2^24
// limit. Sums of several products have to be reduced in between.
inline uint16_t modq(uint32_t a) { return static_cast<uint16_t>(a - kQ * divq(a)); }  // a < 2^24

// Unlike a plain memset, OPENSSL_cleanse isn't optimised away when v is about to go out of scope.
// It wipes sizeof v bytes, so it suits arrays held in place, not a string or vector whose data
// lies on the heap.
template <class T>
void cleanse(T& v) {
  OPENSSL_cleanse(&v, sizeof v);
}

// Ends the process, because going on after a failed hash would use unset bytes as key material.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "lumvane: ML-KEM %s failed\n", what);
  std::abort();
}

// --- hashes ---

const EVP_MD* md(const char* name) {
  EVP_MD* m = EVP_MD_fetch(nullptr, name, nullptr);
  if (!m) fatal(name);
  return m;
}
// Each algorithm is fetched once, on first use, and kept for the life of the process. The static's
// initialisation is thread-safe.
const EVP_MD* sha3_256md() { static const EVP_MD* m = md("SHA3-256"); return m; }
const EVP_MD* sha3_512md() { static const EVP_MD* m = md("SHA3-512"); return m; }
const EVP_MD* shake128md() { static const EVP_MD* m = md("SHAKE128"); return m; }
const EVP_MD* shake256md() { static const EVP_MD* m = md("SHAKE256"); return m; }

void digest(const EVP_MD* m, std::initializer_list<std::string_view> parts, uint8_t* out, size_t outLen, bool xof) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // After the first failure ok stays false and the remaining calls are skipped, so one check at
  // the end covers them all, a null context included.
  bool ok = ctx && EVP_DigestInit_ex(ctx, m, nullptr) == 1;
  for (auto p : parts) ok = ok && EVP_DigestUpdate(ctx, p.data(), p.size()) == 1;
  if (xof) {
    ok = ok && EVP_DigestFinalXOF(ctx, out, outLen) == 1;
  } else {
    unsigned int n = 0;
    // A fixed hash sets its own output length, so outLen must match it; only an XOF can fill any
    // length.
    ok = ok && EVP_DigestFinal_ex(ctx, out, &n) == 1 && n == outLen;
  }
  EVP_MD_CTX_free(ctx);
  if (!ok) fatal("hash");
}

std::string_view sv(const uint8_t* p, size_t n) { return {reinterpret_cast<const char*>(p), n}; }
const uint8_t* u8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// H, G and J of the standard.
void H(std::string_view in, uint8_t out[32]) { digest(sha3_256md(), {in}, out, 32, false); }
void G(std::initializer_list<std::string_view> in, uint8_t out[64]) { digest(sha3_512md(), in, out, 64, false); }
void J(std::string_view z, std::string_view c, uint8_t out[32]) { digest(shake256md(), {z, c}, out, 32, true); }

// --- arithmetic ---

uint16_t powmod(uint32_t b, uint32_t e) {
  uint32_t r = 1;
  while (e) {
    if (e & 1) r = r * b % kQ;
    b = b * b % kQ;
    e >>= 1;
  }
  return static_cast<uint16_t>(r);
}

// Reverses the low seven bits, so 1 becomes 64 and 3 becomes 96. The tables are stored in this
// order so that the transforms can read them straight through.
uint32_t bitrev7(uint32_t i) {
  uint32_t r = 0;
  for (int b = 0; b < 7; b++) r |= ((i >> b) & 1) << (6 - b);
  return r;
}

struct Tables {
  uint16_t zetas[128];
  uint16_t gammas[128];
};

const Tables& tables() {
  static const Tables t = [] {
    Tables t{};
    for (uint32_t i = 0; i < 128; i++) {
      t.zetas[i] = powmod(17, bitrev7(i));
      // These are the odd powers of 17, one for each coefficient pair: gammas[0] = 17 and
      // gammas[1] = 17^129 = -17 = 3312 mod q.
      t.gammas[i] = powmod(17, 2 * bitrev7(i) + 1);
    }
    return t;
  }();
  return t;
}

// Works in place in seven layers, using zetas 1 to 127 in turn. It stops at len = 2, so the result
// is 128 polynomials of degree one rather than 256 separate values, which is why mulAdd works on
// pairs.
void ntt(Poly& f) {
  const auto& z = tables().zetas;
  int i = 1;
  for (int len = 128; len >= 2; len /= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint32_t zeta = z[i++];
      for (int j = start; j < start + len; j++) {
        uint32_t t = modq(zeta * f[j + len]);
        // The upper half is written first because it needs the old f[j]. Adding kQ keeps the
        // unsigned difference from going below zero.
        f[j + len] = modq(f[j] + kQ - t);
        f[j] = modq(f[j] + t);
      }
    }
  }
}

// Undoes ntt by running its layers in the opposite order and taking the zetas backwards from 127.
void invntt(Poly& f) {
  const auto& z = tables().zetas;
  int i = 127;
  for (int len = 2; len <= 128; len *= 2) {
    for (int start = 0; start < kN; start += 2 * len) {
      uint32_t zeta = z[i--];
      for (int j = start; j < start + len; j++) {
        uint16_t t = f[j];
        f[j] = modq(t + f[j + len]);
        f[j + len] = modq(zeta * modq(f[j + len] + kQ - t));
      }
    }
  }
  // Every layer has doubled the values, 128 times in all; 3303 is the inverse of 128, as 128 *
  // 3303 = 127 * 3329 + 1.
  for (auto& c : f) c = modq(c * 3303u);
}

// acc += f * g in the NTT domain.
void mulAdd(Poly& acc, const Poly& f, const Poly& g) {
  const auto& gm = tables().gammas;
  for (int i = 0; i < 128; i++) {
    uint32_t a0 = f[2 * i], a1 = f[2 * i + 1], b0 = g[2 * i], b1 = g[2 * i + 1];
    // Multiplies (a0 + a1 X)(b0 + b1 X) modulo X^2 - gamma, so the X^2 term comes back as a1 * b1
    // * gamma in the constant part.
    uint32_t c0 = modq(modq(a0 * b0) + modq(modq(a1 * b1) * gm[i]));
    uint32_t c1 = modq(modq(a0 * b1) + modq(a1 * b0));
    acc[2 * i] = modq(acc[2 * i] + c0);
    acc[2 * i + 1] = modq(acc[2 * i + 1] + c1);
  }
}

void addTo(Poly& acc, const Poly& b) {
  for (int i = 0; i < kN; i++) acc[i] = modq(acc[i] + b[i]);
}

// --- sampling ---

Poly sampleNTT(std::string_view rho, uint8_t j, uint8_t i) {
  // Column before row: a[i][j] is seeded with rho, j, i. The other order would produce the
  // transposed matrix and keys that no other implementation agrees with.
  uint8_t idx[2] = {j, i};
  // Five SHAKE128 blocks, 840 bytes, give 560 candidates. About 81 percent of them fall below q,
  // so the 256 needed are nearly always there.
  size_t len = 168 * 5;
  std::array<uint8_t, 168 * 5> first;
  std::string more;
  const uint8_t* buf = first.data();
  digest(shake128md(), {rho, sv(idx, 2)}, first.data(), len, true);
  Poly a{};
  int n = 0;
  size_t pos = 0;
  while (n < kN) {
    // A longer XOF output begins with the same bytes as the shorter one, so the stream is made
    // again at twice the length and pos stays valid. Both lengths divide by 3, so no triple is
    // split.
    if (pos + 3 > len) {
      len *= 2;
      more.assign(len, '\0');
      digest(shake128md(), {rho, sv(idx, 2)}, reinterpret_cast<uint8_t*>(more.data()), len, true);
      buf = reinterpret_cast<const uint8_t*>(more.data());
    }
    uint32_t d1 = buf[pos] | (static_cast<uint32_t>(buf[pos + 1] & 15) << 8);
    uint32_t d2 = (buf[pos + 1] >> 4) | (static_cast<uint32_t>(buf[pos + 2]) << 4);
    pos += 3;
    // Values from q upwards are dropped, not reduced, since reducing would favour small
    // coefficients. The second test also checks n because d1 may just have filled the last place.
    if (d1 < kQ) a[n++] = static_cast<uint16_t>(d1);
    if (d2 < kQ && n < kN) a[n++] = static_cast<uint16_t>(d2);
  }
  return a;
}

Matrix sampleMatrix(std::string_view rho) {
  Matrix a;
  for (int i = 0; i < kK; i++)
    for (int j = 0; j < kK; j++) a[i][j] = sampleNTT(rho, static_cast<uint8_t>(j), static_cast<uint8_t>(i));
  return a;
}

// SamplePolyCBD with eta = 2 over PRF(s, n): 128 bytes of SHAKE256(s || n).
Poly cbd2(std::string_view s, uint8_t n) {
  uint8_t b[128];
  digest(shake256md(), {s, sv(&n, 1)}, b, sizeof b, true);
  Poly f;
  for (int i = 0; i < kN; i++) {
    // Each coefficient takes four bits, the low half of a byte first, and is the sum of two bits
    // minus the sum of the other two. Bits 0111 give 2 - 1 = 1; 1100 gives 0 - 2, stored as 3327.
    uint32_t nib = (b[i / 2] >> (4 * (i & 1))) & 15;
    uint32_t x = (nib & 1) + ((nib >> 1) & 1);
    uint32_t y = ((nib >> 2) & 1) + ((nib >> 3) & 1);
    f[i] = modq(x + kQ - y);
  }
  OPENSSL_cleanse(b, sizeof b);
  return f;
}

// --- encoding ---

void encode12(const Poly& f, uint8_t* out) {
  for (int i = 0; i < 128; i++) {
    // Two coefficients share three bytes, low bits first: 0xABC and 0xDEF become BC FA DE.
    uint32_t a = f[2 * i], b = f[2 * i + 1];
    out[3 * i] = static_cast<uint8_t>(a);
    out[3 * i + 1] = static_cast<uint8_t>((a >> 8) | ((b & 15) << 4));
    out[3 * i + 2] = static_cast<uint8_t>(b >> 4);
  }
}

// The raw 12-bit values; reduce selects ByteDecode12's "mod q".
Poly decode12(const uint8_t* in, bool reduce) {
  Poly f;
  for (int i = 0; i < 128; i++) {
    uint32_t a = in[3 * i] | (static_cast<uint32_t>(in[3 * i + 1] & 15) << 8);
    uint32_t b = (in[3 * i + 1] >> 4) | (static_cast<uint32_t>(in[3 * i + 2]) << 4);
    // Unreduced, a value such as 4095 stays visible and MLKEMCheckPublicKey can refuse it; reduced
    // it would pass as 766.
    f[2 * i] = reduce ? modq(a) : static_cast<uint16_t>(a);
    f[2 * i + 1] = reduce ? modq(b) : static_cast<uint16_t>(b);
  }
  return f;
}

// Packs 256 values of d bits into 32 * d bytes, lowest bits first, with nothing left in acc at the
// end. Values must be below 2^d, as higher bits would run into the next one.
void encodeBits(const Poly& v, int d, uint8_t* out) {
  uint64_t acc = 0;
  int bits = 0;
  size_t o = 0;
  for (int i = 0; i < kN; i++) {
    acc |= static_cast<uint64_t>(v[i]) << bits;
    bits += d;
    while (bits >= 8) {
      out[o++] = static_cast<uint8_t>(acc);
      acc >>= 8;
      bits -= 8;
    }
  }
}

Poly decodeBits(const uint8_t* in, int d) {
  Poly v;
  uint64_t acc = 0;
  int bits = 0;
  size_t p = 0;
  uint64_t mask = (1u << d) - 1;
  for (int i = 0; i < kN; i++) {
    while (bits < d) {
      acc |= static_cast<uint64_t>(in[p++]) << bits;
      bits += 8;
    }
    v[i] = static_cast<uint16_t>(acc & mask);
    acc >>= d;
    bits -= d;
  }
  return v;
}

// Rounds x * 2^d / q to the nearest integer and wraps at 2^d. With d = 4, 3328 rounds to 16 and
// becomes 0, as it lies next to zero modulo q.
inline uint16_t compress(uint32_t x, int d) {
  return static_cast<uint16_t>(divq((x << d) + kQ / 2) & ((1u << d) - 1));
}
inline uint16_t decompress(uint32_t y, int d) {
  return static_cast<uint16_t>((y * kQ + (1u << (d - 1))) >> d);
}

// --- K-PKE ---

// ek (1184 bytes) and dk_pke (1152 bytes) from the 32-byte seed d.
void pkeKeyGen(std::string_view d, uint8_t* ek, uint8_t* dkPKE) {
  uint8_t rs[64];
  uint8_t k = kK;
  G({d, sv(&k, 1)}, rs);
  std::string_view rho = sv(rs, 32), sigma = sv(rs + 32, 32);
  Matrix a = sampleMatrix(rho);
  Vec s, e;
  // The counter runs on from s to e, so no two noise polynomials come from the same PRF input.
  uint8_t n = 0;
  for (int i = 0; i < kK; i++) s[i] = cbd2(sigma, n++);
  for (int i = 0; i < kK; i++) e[i] = cbd2(sigma, n++);
  for (int i = 0; i < kK; i++) ntt(s[i]), ntt(e[i]);
  for (int i = 0; i < kK; i++) {
    // Starting from e makes this t = A * s + e. Both t and s are stored in NTT form, which
    // encryption and decryption count on.
    Poly t = e[i];
    for (int j = 0; j < kK; j++) mulAdd(t, a[i][j], s[j]);
    encode12(t, ek + kPolyBytes * i);
    encode12(s[i], dkPKE + kPolyBytes * i);
  }
  std::memcpy(ek + kVecBytes, rs, 32);
  cleanse(s);
  cleanse(e);
  // rho is public, but sigma in the same buffer would give back s and e. The two views into rs are
  // dead from here on.
  OPENSSL_cleanse(rs, sizeof rs);
}

// c (1088 bytes) = Encrypt(ek, m, r).
void pkeEncrypt(const uint8_t* ek, const uint8_t m[32], std::string_view r, uint8_t* c) {
  // The output depends on nothing but ek, m and r; decapsulation needs that to repeat an
  // encryption and compare.
  Vec t;
  for (int i = 0; i < kK; i++) t[i] = decode12(ek + kPolyBytes * i, true);
  Matrix a = sampleMatrix(sv(ek + kVecBytes, 32));
  Vec y, e1;
  uint8_t n = 0;
  for (int i = 0; i < kK; i++) y[i] = cbd2(r, n++);
  for (int i = 0; i < kK; i++) e1[i] = cbd2(r, n++);
  Poly e2 = cbd2(r, n++);
  for (int i = 0; i < kK; i++) ntt(y[i]);
  for (int i = 0; i < kK; i++) {
    Poly u{};
    // The indices are swapped against key generation, giving the transposed matrix. Without this
    // the large terms would not cancel in pkeDecrypt.
    for (int j = 0; j < kK; j++) mulAdd(u, a[j][i], y[j]);
    invntt(u);
    addTo(u, e1[i]);
    for (auto& x : u) x = compress(x, kDU);
    encodeBits(u, kDU, c + 320 * i);
  }
  Poly v{};
  for (int j = 0; j < kK; j++) mulAdd(v, t[j], y[j]);
  invntt(v);
  addTo(v, e2);
  for (int i = 0; i < kN; i++) {
    uint32_t bit = (m[i / 8] >> (i % 8)) & 1;
    // A set bit adds 1665, about half of q, far enough from zero to survive the noise and the
    // rounding.
    v[i] = modq(v[i] + bit * 1665);
  }
  for (auto& x : v) x = compress(x, kDV);
  encodeBits(v, kDV, c + kUBytes);
  cleanse(y);
  cleanse(e1);
  cleanse(e2);
  cleanse(v);
}

void pkeDecrypt(const uint8_t* dkPKE, const uint8_t* c, uint8_t m[32]) {
  Poly w{};
  for (int i = 0; i < kK; i++) {
    Poly u = decodeBits(c + 320 * i, kDU);
    for (auto& x : u) x = decompress(x, kDU);
    ntt(u);
    Poly s = decode12(dkPKE + kPolyBytes * i, true);
    mulAdd(w, s, u);
    cleanse(s);
  }
  invntt(w);
  Poly v = decodeBits(c + kUBytes, kDV);
  std::memset(m, 0, 32);
  for (int i = 0; i < kN; i++) {
    uint32_t x = decompress(v[i], kDV);
    uint32_t diff = modq(x + kQ - w[i]);
    // v - s * u leaves the message bit plus noise. Rounding to one bit gives 0 near 0 or q and 1
    // near q / 2: 100 and 3300 give 0, 1700 gives 1.
    m[i / 8] |= static_cast<uint8_t>(compress(diff, 1) << (i % 8));
  }
  cleanse(w);
}

// m must be 32 bytes, which both callers see to. Hashing it with H(ek) ties the result to this
// key; the first half of kr is the shared secret and the second half the encryption's randomness.
Result<MLKEMEncapsulation> encaps(std::string_view ek, std::string_view m) {
  if (!MLKEMCheckPublicKey(ek)) return cryptoErr(kErrBadMLKEMKey);
  uint8_t h[32], kr[64];
  H(ek, h);
  G({m, sv(h, 32)}, kr);
  MLKEMEncapsulation out;
  out.ciphertext.assign(kMLKEMCiphertextSize, '\0');
  pkeEncrypt(u8(ek), u8(m), sv(kr + 32, 32), reinterpret_cast<uint8_t*>(out.ciphertext.data()));
  out.shared.assign(reinterpret_cast<const char*>(kr), 32);
  OPENSSL_cleanse(kr, sizeof kr);
  return out;
}

}  // namespace

bool MLKEMCheckPublicKey(std::string_view ek) {
  // The length has to be tested first, since decode12 reads without bounds. The last 32 bytes are
  // the matrix seed and may hold any value.
  if (ek.size() != kMLKEMPublicKeySize) return false;
  for (int i = 0; i < kK; i++) {
    Poly f = decode12(u8(ek) + kPolyBytes * i, false);
    for (auto c : f)
      if (c >= kQ) return false;
  }
  return true;
}

Result<MLKEMEncapsulation> MLKEMEncapsulate(std::string_view ek) {
  Bytes m = RandomBytes(32);
  // Anyone who has m and the public key can compute the shared secret, so m is wiped as well.
  Wiped w(m);
  return encaps(ek, m);
}

Result<MLKEMEncapsulation> MLKEMEncapsulateDerand(std::string_view ek, std::string_view m) {
  if (m.size() != 32) return errorf("an ML-KEM message is 32 bytes");
  return encaps(ek, m);
}

MLKEMKeys MLKEMKeyGenDerand(std::string_view seed) {
  // A seed of the wrong length ends the process, as there is no error to return. The first 32
  // bytes make the key pair; the last 32 become the z used for refused ciphertexts.
  if (seed.size() != 64) fatal("key generation with a seed that is not 64 bytes");
  MLKEMKeys k;
  k.ek.assign(kMLKEMPublicKeySize, '\0');
  k.dk.assign(kMLKEMSecretKeySize, '\0');
  auto* dk = reinterpret_cast<uint8_t*>(k.dk.data());
  pkeKeyGen(seed.substr(0, 32), reinterpret_cast<uint8_t*>(k.ek.data()), dk);
  // The secret key is laid out as 1152 bytes of s, 1184 of ek, 32 of H(ek) and 32 of z, 2400 in
  // all. MLKEMDecapsulate cuts it at the same offsets.
  std::memcpy(dk + kVecBytes, k.ek.data(), kMLKEMPublicKeySize);
  H(k.ek, dk + kVecBytes + kMLKEMPublicKeySize);
  std::memcpy(dk + kVecBytes + kMLKEMPublicKeySize + 32, seed.data() + 32, 32);
  return k;
}

MLKEMKeys MLKEMKeyGen() {
  Bytes seed = RandomBytes(64);
  Wiped w(seed);
  return MLKEMKeyGenDerand(seed);
}

Result<Bytes> MLKEMDecapsulate(std::string_view dk, std::string_view ct) {
  if (dk.size() != kMLKEMSecretKeySize) return errorf("an ML-KEM decapsulation key is 2400 bytes");
  if (ct.size() != kMLKEMCiphertextSize) return errorf("an ML-KEM ciphertext is 1088 bytes");
  const uint8_t* d = u8(dk);
  std::string_view ek = dk.substr(kVecBytes, kMLKEMPublicKeySize);
  std::string_view h = dk.substr(kVecBytes + kMLKEMPublicKeySize, 32);
  std::string_view z = dk.substr(kVecBytes + kMLKEMPublicKeySize + 32, 32);
  uint8_t hek[32];
  H(ek, hek);
  // Catches a key whose public part or stored hash was damaged; a change in s or z goes unnoticed
  // here.
  if (CRYPTO_memcmp(hek, h.data(), 32) != 0) return errorf("bad ML-KEM decapsulation key");

  uint8_t m[32], kr[64], kbar[32];
  pkeDecrypt(d, u8(ct), m);
  G({sv(m, 32), h}, kr);
  // A ciphertext that doesn't match its re-encryption yields this key, made from z and ct, and no
  // error. The caller finds out only when the two sides' keys disagree.
  J(z, ct, kbar);
  std::array<uint8_t, kMLKEMCiphertextSize> c2;
  pkeEncrypt(u8(ek), m, sv(kr + 32, 32), c2.data());
  // Select K' when the ciphertexts match and K-bar otherwise, without a
  // branch on the outcome.
  uint32_t diff = static_cast<uint32_t>(CRYPTO_memcmp(c2.data(), ct.data(), c2.size())) & 0xff;
  // For diff = 0 the subtraction wraps, the top bit is 1 and the mask is 0xff; for 1 to 255 the
  // top bit is 0 and so is the mask.
  uint8_t mask = static_cast<uint8_t>(-static_cast<int32_t>((diff - 1) >> 31));
  Bytes shared(32, '\0');
  for (int i = 0; i < 32; i++) shared[i] = static_cast<char>((kr[i] & mask) | (kbar[i] & ~mask));
  OPENSSL_cleanse(m, sizeof m);
  OPENSSL_cleanse(kr, sizeof kr);
  OPENSSL_cleanse(kbar, sizeof kbar);
  return shared;
}

}  // namespace lumvane::protocol
