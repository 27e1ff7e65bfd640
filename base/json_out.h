// JSON writers shared by every folder.
//
// writeJSON: the control socket's form. Compact; object keys in the order the
// value holds them (nlohmann::json keeps maps sorted by bytes, ordered_json
// keeps declared order); "<", ">", "&", U+2028 and U+2029 written as \u
// escapes; invalid UTF-8 written as U+FFFD. Numbers as Go writes them.
//
// writeJSONIndent: the same escaping with two-space indentation, used for the
// data folder's files (no final newline).
//
// marshalCanonical: the phone wire's form: no HTML escaping, otherwise as
// writeJSON.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

namespace lumvane {

struct JSONStyle {
  bool htmlEscape = true;  // "<" ">" "&" as \u003c \u003e \u0026
  int indent = -1;         // -1 compact, else spaces per level
};

std::string writeJSON(const nlohmann::json& v);
std::string writeJSON(const nlohmann::ordered_json& v);
std::string writeJSONIndent(const nlohmann::json& v);
std::string writeJSONIndent(const nlohmann::ordered_json& v);
std::string marshalCanonical(const nlohmann::json& v);
std::string marshalCanonical(const nlohmann::ordered_json& v);

std::string writeJSONStyled(const nlohmann::json& v, const JSONStyle& style);
std::string writeJSONStyled(const nlohmann::ordered_json& v, const JSONStyle& style);

// One JSON string literal with the given escaping (quotes included). True
// when s was UTF-8 throughout: no byte of it was written as U+FFFD. s must
// not lie in out: out grows before s is read.
bool appendJSONString(std::string& out, std::string_view s, bool htmlEscape = true);
// The length of the run of bytes at p (at most n) that appendJSONString
// writes as they stand: ASCII from the space up, but for '"' and '\\' (and,
// escaping HTML, '<', '>' and '&').
size_t jsonPlainRun(const char* p, size_t n, bool htmlEscape = true);
// The string loops above step 32 bytes at a time where the wide forms run
// (base/vec.h), else 16; the output is the same.
// A double as Go's encoding/json writes it (shortest digits; exponent form
// below 1e-6 and from 1e21 on). Non-finite values write "null".
void appendJSONNumber(std::string& out, double v);

}  // namespace lumvane
