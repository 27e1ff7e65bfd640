// OpenSSL, opened when first used. Debian links libcrypto with immediate
// binding, so linked outright it makes every start of the program resolve
// all of libcrypto's own symbols: some 3.7M of the 6.1M instructions a
// short command such as `lumvane ls` spends, and 1.2 MB of pages resident
// in every process, though only pairing, the phone channel, the relay's
// TLS and a few hashes ever use it. These are the functions of libcrypto
// and libssl that the program calls, with OpenSSL's own names and
// signatures (its headers check them); each passes the call on to the real
// library. When a library cannot be opened its functions fail as OpenSSL's
// do: a null pointer, 0 or an error code, never a success.
#include <dlfcn.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <string.h>

#include <atomic>
#include <cstdio>

namespace {

enum class Lib { Crypto, Ssl };

std::atomic<bool> cryptoOpen{false};

// Opened once, by whichever thread calls first; never closed. libssl
// brings libcrypto with it.
// A library that cannot be opened is said once, on standard error (the
// daemon's log), so that what fails because of it can be traced.
void* openLibrary(const char* name) {
  void* p = dlopen(name, RTLD_NOW | RTLD_LOCAL);
  if (!p) std::fprintf(stderr, "lumvane: cannot open %s: %s\n", name, dlerror());
  return p;
}

void* handle(Lib lib) {
  if (lib == Lib::Crypto) {
    static void* const h = [] {
      void* p = openLibrary("libcrypto.so.3");
      if (p) cryptoOpen.store(true, std::memory_order_release);
      return p;
    }();
    return h;
  }
  static void* const h = [] {
    void* p = openLibrary("libssl.so.3");
    if (p) handle(Lib::Crypto);
    return p;
  }();
  return h;
}

void* symbol(Lib lib, const char* name) {
  void* h = handle(lib);
  return h ? dlsym(h, name) : nullptr;
}

}  // namespace

// The real function, looked up once, from the library's own handle and
// never from the program's, so that a program that also links OpenSSL
// (some tests do) reaches the real one.
#define LUMVANE_REAL(lib, name) \
  static const auto real = reinterpret_cast<decltype(&::name)>(symbol(Lib::lib, #name))

#define LUMVANE_FORWARD(lib, ret, name, params, args, failed) \
  ret name params {                                           \
    LUMVANE_REAL(lib, name);                                  \
    if (!real) return failed;                                 \
    return real args;                                         \
  }

// Frees and the like: nothing to do for a null pointer, which is all there
// can be before the library is open.
#define LUMVANE_FORWARD_FREE(lib, name, type) \
  void name(type p) {                         \
    if (!p) return;                           \
    LUMVANE_REAL(lib, name);                  \
    if (real) real(p);                        \
  }

extern "C" {

// Comparison and wiping stay in this program: a library that failed to
// open must not make two different MACs compare equal, and clearing a
// buffer needs no library.
int CRYPTO_memcmp(const void* a, const void* b, size_t len) {
  const volatile unsigned char* x = static_cast<const volatile unsigned char*>(a);
  const volatile unsigned char* y = static_cast<const volatile unsigned char*>(b);
  unsigned char d = 0;
  for (size_t i = 0; i < len; i++) d |= static_cast<unsigned char>(x[i] ^ y[i]);
  return d;
}

void OPENSSL_cleanse(void* ptr, size_t len) { explicit_bzero(ptr, len); }

// Digests, ciphers, key exchange and random bytes.
LUMVANE_FORWARD(Crypto, int, EVP_CIPHER_CTX_ctrl, (EVP_CIPHER_CTX * ctx, int type, int arg, void* ptr),
                (ctx, type, arg, ptr), 0)
LUMVANE_FORWARD_FREE(Crypto, EVP_CIPHER_CTX_free, EVP_CIPHER_CTX*)
LUMVANE_FORWARD(Crypto, EVP_CIPHER_CTX*, EVP_CIPHER_CTX_new, (void), (), nullptr)
LUMVANE_FORWARD(Crypto, int, EVP_DecryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl),
                (ctx, out, outl), 0)
LUMVANE_FORWARD(Crypto, int, EVP_DecryptInit_ex,
                (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                 const unsigned char* iv),
                (ctx, cipher, impl, key, iv), 0)
LUMVANE_FORWARD(Crypto, int, EVP_DecryptUpdate,
                (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
                (ctx, out, outl, in, inl), 0)
LUMVANE_FORWARD(Crypto, int, EVP_EncryptFinal_ex, (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl),
                (ctx, out, outl), 0)
LUMVANE_FORWARD(Crypto, int, EVP_EncryptInit_ex,
                (EVP_CIPHER_CTX * ctx, const EVP_CIPHER* cipher, ENGINE* impl, const unsigned char* key,
                 const unsigned char* iv),
                (ctx, cipher, impl, key, iv), 0)
LUMVANE_FORWARD(Crypto, int, EVP_EncryptUpdate,
                (EVP_CIPHER_CTX * ctx, unsigned char* out, int* outl, const unsigned char* in, int inl),
                (ctx, out, outl, in, inl), 0)
LUMVANE_FORWARD(Crypto, const EVP_CIPHER*, EVP_aes_256_gcm, (void), (), nullptr)

LUMVANE_FORWARD(Crypto, int, EVP_Digest,
                (const void* data, size_t count, unsigned char* md, unsigned int* size, const EVP_MD* type,
                 ENGINE* impl),
                (data, count, md, size, type, impl), 0)
LUMVANE_FORWARD(Crypto, int, EVP_DigestFinalXOF, (EVP_MD_CTX * ctx, unsigned char* md, size_t len),
                (ctx, md, len), 0)
LUMVANE_FORWARD(Crypto, int, EVP_DigestFinal_ex, (EVP_MD_CTX * ctx, unsigned char* md, unsigned int* s),
                (ctx, md, s), 0)
LUMVANE_FORWARD(Crypto, int, EVP_DigestInit_ex, (EVP_MD_CTX * ctx, const EVP_MD* type, ENGINE* impl),
                (ctx, type, impl), 0)
LUMVANE_FORWARD(Crypto, int, EVP_DigestUpdate, (EVP_MD_CTX * ctx, const void* d, size_t cnt), (ctx, d, cnt),
                0)
LUMVANE_FORWARD_FREE(Crypto, EVP_MD_CTX_free, EVP_MD_CTX*)
LUMVANE_FORWARD(Crypto, EVP_MD_CTX*, EVP_MD_CTX_new, (void), (), nullptr)
LUMVANE_FORWARD(Crypto, EVP_MD*, EVP_MD_fetch, (OSSL_LIB_CTX * ctx, const char* algorithm, const char* properties),
                (ctx, algorithm, properties), nullptr)
LUMVANE_FORWARD(Crypto, const EVP_MD*, EVP_sha256, (void), (), nullptr)
LUMVANE_FORWARD(Crypto, unsigned char*, HMAC,
                (const EVP_MD* md, const void* key, int keyLen, const unsigned char* data, size_t dataLen,
                 unsigned char* out, unsigned int* outLen),
                (md, key, keyLen, data, dataLen, out, outLen), nullptr)

LUMVANE_FORWARD(Crypto, int, EVP_PKEY_CTX_add1_hkdf_info, (EVP_PKEY_CTX * ctx, const unsigned char* info, int len),
                (ctx, info, len), 0)
LUMVANE_FORWARD_FREE(Crypto, EVP_PKEY_CTX_free, EVP_PKEY_CTX*)
LUMVANE_FORWARD(Crypto, EVP_PKEY_CTX*, EVP_PKEY_CTX_new, (EVP_PKEY * pkey, ENGINE* e), (pkey, e), nullptr)
LUMVANE_FORWARD(Crypto, EVP_PKEY_CTX*, EVP_PKEY_CTX_new_id, (int id, ENGINE* e), (id, e), nullptr)
LUMVANE_FORWARD(Crypto, int, EVP_PKEY_CTX_set1_hkdf_key, (EVP_PKEY_CTX * ctx, const unsigned char* key, int len),
                (ctx, key, len), 0)
LUMVANE_FORWARD(Crypto, int, EVP_PKEY_CTX_set1_hkdf_salt, (EVP_PKEY_CTX * ctx, const unsigned char* salt, int len),
                (ctx, salt, len), 0)
LUMVANE_FORWARD(Crypto, int, EVP_PKEY_CTX_set_hkdf_md, (EVP_PKEY_CTX * ctx, const EVP_MD* md), (ctx, md), 0)
LUMVANE_FORWARD(Crypto, int, EVP_PKEY_derive, (EVP_PKEY_CTX * ctx, unsigned char* key, size_t* len),
                (ctx, key, len), 0)
LUMVANE_FORWARD(Crypto, int, EVP_PKEY_derive_init, (EVP_PKEY_CTX * ctx), (ctx), 0)
LUMVANE_FORWARD(Crypto, int, EVP_PKEY_derive_set_peer, (EVP_PKEY_CTX * ctx, EVP_PKEY* peer), (ctx, peer), 0)
LUMVANE_FORWARD_FREE(Crypto, EVP_PKEY_free, EVP_PKEY*)
LUMVANE_FORWARD(Crypto, int, EVP_PKEY_get_raw_private_key, (const EVP_PKEY* pkey, unsigned char* priv, size_t* len),
                (pkey, priv, len), 0)
LUMVANE_FORWARD(Crypto, int, EVP_PKEY_get_raw_public_key, (const EVP_PKEY* pkey, unsigned char* pub, size_t* len),
                (pkey, pub, len), 0)
LUMVANE_FORWARD(Crypto, EVP_PKEY*, EVP_PKEY_new_raw_private_key,
                (int type, ENGINE* e, const unsigned char* priv, size_t len), (type, e, priv, len), nullptr)
LUMVANE_FORWARD(Crypto, EVP_PKEY*, EVP_PKEY_new_raw_public_key,
                (int type, ENGINE* e, const unsigned char* pub, size_t len), (type, e, pub, len), nullptr)

LUMVANE_FORWARD(Crypto, int, RAND_bytes, (unsigned char* buf, int num), (buf, num), 0)

// The BIO pair and error queue under the relay's TLS.
LUMVANE_FORWARD(Crypto, long, BIO_ctrl, (BIO * b, int cmd, long larg, void* parg), (b, cmd, larg, parg), 0)
LUMVANE_FORWARD(Crypto, size_t, BIO_ctrl_pending, (BIO * b), (b), 0)
int BIO_free(BIO* b) {
  if (!b) return 0;
  LUMVANE_REAL(Crypto, BIO_free);
  return real ? real(b) : 0;
}
LUMVANE_FORWARD(Crypto, int, BIO_new_bio_pair, (BIO * *bio1, size_t writebuf1, BIO** bio2, size_t writebuf2),
                (bio1, writebuf1, bio2, writebuf2), 0)
LUMVANE_FORWARD(Crypto, int, BIO_read, (BIO * b, void* data, int dlen), (b, data, dlen), -1)
LUMVANE_FORWARD(Crypto, int, BIO_write, (BIO * b, const void* data, int dlen), (b, data, dlen), -1)

// An error queue can only hold something once the library is open.
void ERR_clear_error(void) {
  if (!cryptoOpen.load(std::memory_order_acquire)) return;
  LUMVANE_REAL(Crypto, ERR_clear_error);
  if (real) real();
}
unsigned long ERR_get_error(void) {
  if (!cryptoOpen.load(std::memory_order_acquire)) return 0;
  LUMVANE_REAL(Crypto, ERR_get_error);
  return real ? real() : 0;
}
LUMVANE_FORWARD(Crypto, const char*, ERR_reason_error_string, (unsigned long e), (e), nullptr)
LUMVANE_FORWARD(Crypto, int, X509_VERIFY_PARAM_set1_ip_asc, (X509_VERIFY_PARAM * param, const char* ipasc),
                (param, ipasc), 0)

// TLS.
LUMVANE_FORWARD(Ssl, long, SSL_CTX_ctrl, (SSL_CTX * ctx, int cmd, long larg, void* parg), (ctx, cmd, larg, parg), 0)
LUMVANE_FORWARD_FREE(Ssl, SSL_CTX_free, SSL_CTX*)
LUMVANE_FORWARD(Ssl, void*, SSL_CTX_get_default_passwd_cb_userdata, (SSL_CTX * ctx), (ctx), nullptr)
LUMVANE_FORWARD(Ssl, void*, SSL_CTX_get_ex_data, (const SSL_CTX* ctx, int idx), (ctx, idx), nullptr)
LUMVANE_FORWARD(Ssl, SSL_verify_cb, SSL_CTX_get_verify_callback, (const SSL_CTX* ctx), (ctx), nullptr)
LUMVANE_FORWARD(Ssl, SSL_CTX*, SSL_CTX_new, (const SSL_METHOD* meth), (meth), nullptr)
LUMVANE_FORWARD(Ssl, void, SSL_CTX_set_default_passwd_cb_userdata, (SSL_CTX * ctx, void* u), (ctx, u), )
LUMVANE_FORWARD(Ssl, int, SSL_CTX_set_default_verify_paths, (SSL_CTX * ctx), (ctx), 0)
LUMVANE_FORWARD(Ssl, int, SSL_CTX_set_ex_data, (SSL_CTX * ctx, int idx, void* data), (ctx, idx, data), 0)
LUMVANE_FORWARD(Ssl, uint64_t, SSL_CTX_set_options, (SSL_CTX * ctx, uint64_t op), (ctx, op), 0)
LUMVANE_FORWARD(Ssl, void, SSL_CTX_set_verify, (SSL_CTX * ctx, int mode, SSL_verify_cb cb), (ctx, mode, cb), )
LUMVANE_FORWARD(Ssl, int, SSL_accept, (SSL * ssl), (ssl), -1)
LUMVANE_FORWARD(Ssl, int, SSL_connect, (SSL * ssl), (ssl), -1)
LUMVANE_FORWARD(Ssl, long, SSL_ctrl, (SSL * ssl, int cmd, long larg, void* parg), (ssl, cmd, larg, parg), 0)
LUMVANE_FORWARD_FREE(Ssl, SSL_free, SSL*)
LUMVANE_FORWARD(Ssl, X509_VERIFY_PARAM*, SSL_get0_param, (SSL * ssl), (ssl), nullptr)
LUMVANE_FORWARD(Ssl, int, SSL_get_error, (const SSL* s, int retCode), (s, retCode), SSL_ERROR_SSL)
LUMVANE_FORWARD(Ssl, void*, SSL_get_ex_data, (const SSL* ssl, int idx), (ssl, idx), nullptr)
LUMVANE_FORWARD(Ssl, int, SSL_get_shutdown, (const SSL* ssl), (ssl), 0)
LUMVANE_FORWARD(Ssl, SSL*, SSL_new, (SSL_CTX * ctx), (ctx), nullptr)
LUMVANE_FORWARD(Ssl, int, SSL_read, (SSL * ssl, void* buf, int num), (ssl, buf, num), -1)
LUMVANE_FORWARD(Ssl, int, SSL_set1_host, (SSL * s, const char* hostname), (s, hostname), 0)
LUMVANE_FORWARD(Ssl, void, SSL_set_bio, (SSL * s, BIO* rbio, BIO* wbio), (s, rbio, wbio), )
LUMVANE_FORWARD(Ssl, int, SSL_set_ex_data, (SSL * ssl, int idx, void* data), (ssl, idx, data), 0)
LUMVANE_FORWARD(Ssl, int, SSL_shutdown, (SSL * s), (s), -1)
LUMVANE_FORWARD(Ssl, int, SSL_write, (SSL * ssl, const void* buf, int num), (ssl, buf, num), -1)
LUMVANE_FORWARD(Ssl, const SSL_METHOD*, TLS_client_method, (void), (), nullptr)
// Named by the TLS context's constructor for the methods it is never given.
LUMVANE_FORWARD(Ssl, const SSL_METHOD*, TLS_method, (void), (), nullptr)
LUMVANE_FORWARD(Ssl, const SSL_METHOD*, TLS_server_method, (void), (), nullptr)

}  // extern "C"
