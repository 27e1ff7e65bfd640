// One control request and the two readers of its values. The phone link
// reads the fields of phone messages by the same rules.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace lumvane {

struct Req {
  nlohmann::json obj = nlohmann::json::object();

  // Text: a string unchanged, a number in its shortest decimal form without
  // exponent, true/false as words, anything else empty.
  std::string str(const std::string& key) const;
  // A whole number: a JSON number truncated toward zero, or a string that
  // holds a whole decimal number after trimming; found=false otherwise.
  std::pair<int64_t, bool> num(const std::string& key) const;
  // A flag: true or false as itself, a string true only when "true" or "1";
  // missing, null or another type gives the default (true unless given).
  bool flag(const std::string& key, bool byDefault = true) const;
  const nlohmann::json* raw(const std::string& key) const;
};

std::string jsonValueText(const nlohmann::json& v);
std::pair<int64_t, bool> jsonValueNum(const nlohmann::json& v);
bool jsonValueFlag(const nlohmann::json& v, bool byDefault);

// Decodes one request line: a JSON object (null counts as an empty request)
// followed by nothing but white space.
Result<Req> parseRequest(const std::string& line);

}  // namespace lumvane
