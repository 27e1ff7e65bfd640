// Reading JSON that came from outside the process: a socket, a file, a
// payload a program in a pane handed us.
//
// nlohmann's parser is iterative, but copying, writing or walking a value is
// recursive: a value nested a hundred thousand levels deep overflows the
// stack of whatever thread touches it next. So nesting is bounded here, at
// parse time, and deeper text counts as not JSON. A lone UTF-16 surrogate
// escape ("\ud83d" where a string was cut inside an emoji, as JavaScript
// writes it) reads as U+FFFD instead of failing the whole value, and a NUL
// byte, which nlohmann takes for the end of its input, makes the text
// malformed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace lumvane {

// Objects and arrays nested deeper than this are refused.
inline constexpr int kMaxJSONDepth = 512;
// A number token longer than this is refused (no double needs it).
inline constexpr size_t kMaxJSONNumber = 4096;

// text ready for nlohmann's parser: lone surrogate escapes rewritten as
// \ufffd, everything else as it was. nullopt when text holds a NUL byte, a
// string that never ends or has a raw control byte, or a number token past
// kMaxJSONNumber (where the parser's error would copy a huge token). The
// text is not otherwise checked: the parser does that, and nesting is
// bounded by the parse below.
std::optional<std::string> boundedJSONText(std::string_view text);

// The one bound on nesting: nlohmann's parser run over text as events,
// building the value only while no object or array opens more than maxDepth
// levels deep. nullopt when text is not a single JSON value (white space
// around it allowed: a NUL byte anywhere refuses it) or nests deeper; why,
// when given, then says which (nlohmann's message, or "nested deeper than N
// levels").
template <class J>
std::optional<J> parseNested(std::string_view text, int maxDepth, std::string* why = nullptr);
extern template std::optional<nlohmann::json> parseNested(std::string_view, int, std::string*);
extern template std::optional<nlohmann::ordered_json> parseNested(std::string_view, int, std::string*);
// True when text opens more than maxDepth objects and arrays at once before
// anything in it fails to parse; builds nothing.
bool nestsDeeper(std::string_view text, int maxDepth);

// One JSON value from outside: bytes that are not UTF-8 read as U+FFFD,
// lone surrogate escapes as U+FFFD; anything else that is not a single JSON
// value (surrounded by white space at most), or nested too deep, gives
// nullopt.
std::optional<nlohmann::json> parseOutsideJSON(std::string_view text);
std::optional<nlohmann::ordered_json> parseOutsideOrderedJSON(std::string_view text);

}  // namespace lumvane
