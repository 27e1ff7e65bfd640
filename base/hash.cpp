/*
 * Hashes a buffer in one call and spells bytes as hex text, two digits each.
 */
#include "base/hash.h"

#include <openssl/evp.h>

namespace lumvane {

std::array<uint8_t, 32> sha256(std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

std::string hexLower(const uint8_t* data, size_t n) {
  static const char* hex = "0123456789abcdef";
  std::string s;
  s.reserve(n * 2);
  for (size_t i = 0; i < n; i++) {
    // High half first: 0xaf picks index 10, then 15, giving "af".
    s.push_back(hex[data[i] >> 4]);
    s.push_back(hex[data[i] & 15]);
  }
  return s;
}

}  // namespace lumvane
