// Base64: the standard alphabet with padding (file contents, HTTP bodies,
// shell hook commands) and the unpadded URL-safe one (keys, ids, records).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace lumvane {

std::string base64Std(std::string_view data);
std::string base64URL(std::string_view data);
// Strict decoding; an error names the offset of the first fault.
Result<std::string> decodeBase64Std(std::string_view text);
Result<std::string> decodeBase64URL(std::string_view text);
// Standard alphabet: the bytes that decode before the first fault.
std::string decodeBase64StdPrefix(std::string_view text);

}  // namespace lumvane
