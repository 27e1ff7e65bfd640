// The reader of the history's JSON files (session records, chunks, the
// index's file states). Their objects are flat, so one object is read
// member by member without building a tree; a nested value is checked (to
// a bounded depth) and handed over as its raw text.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace lumvane::history {

// Nesting deeper than this makes a text undecodable.
inline constexpr int kMaxJSONDepth = 64;

struct JSONValue {
  enum Kind { Null, Bool, Int, Number, String, Object, Array };
  Kind kind = Null;
  bool boolean = false;
  int64_t integer = 0;  // Int: a whole number within 64 bits
  std::string text;     // String: decoded, invalid UTF-8 as U+FFFD
  std::string_view raw;  // the value's text as it stands in the input
};

// Reads text as one JSON object (white space around it allowed) and calls
// member(key, value) for every member in order; member returns false to
// refuse the object. False when the text is not exactly one valid object
// or a member was refused.
bool readObject(std::string_view text, const std::function<bool(const std::string& key, JSONValue& v)>& member);

// Typed reads of a member, Go-style: null leaves the target as it is; any
// other kind of value than the one asked for refuses the object.
bool takeText(JSONValue& v, std::string& out);
bool takeInt(const JSONValue& v, int64_t& out);

}  // namespace lumvane::history
