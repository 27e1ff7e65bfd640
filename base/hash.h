// SHA-256 over OpenSSL.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumvane {

std::array<uint8_t, 32> sha256(std::string_view data);
// Lower-case hex of the given bytes.
std::string hexLower(const uint8_t* data, size_t n);

}  // namespace lumvane
