// UTF-8 decoding and encoding, strict: overlong forms, surrogates and values
// above U+10FFFF are invalid.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace lumvane {

// Decodes one code point at the start of s; returns its length, 0 when the
// bytes there are not valid UTF-8 (or s is empty).
size_t decodeUTF8(std::string_view s, uint32_t* cp);
// Appends the UTF-8 form of cp (U+FFFD for values that have none).
void appendUTF8(std::string& out, uint32_t cp);
// The same written at out, which has room for 4 bytes: returns how many.
size_t putUTF8(char* out, uint32_t cp);
// Unicode's simple case mappings of one code point (the code point itself
// when it has none).
uint32_t upperRune(uint32_t cp);
uint32_t lowerRune(uint32_t cp);
// The longest start of s of at most n bytes that cuts no character.
std::string_view cutBytes(std::string_view s, size_t n);
// s with every invalid byte replaced by U+FFFD.
std::string validUTF8(std::string_view s);
// The same, appended to out (valid runs are copied whole).
void appendValidUTF8(std::string& out, std::string_view s);

}  // namespace lumvane
