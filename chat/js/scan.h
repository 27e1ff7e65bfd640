// A JSON text read piece by piece, by exactly the rules parseJSON reads it
// by, building only the values a caller asks for. For a reader that needs
// a few fields of a large record: the rest is checked and passed over.
//
//   Scanner s(line);
//   if (!s.enterObject()) ...;               // at '{'
//   std::string_view key;
//   while (s.member(key)) {                  // false at '}' or on a fault
//     if (key == "type") s.string(type);     // each member's value is read
//     else s.skip();                         // or passed over, once
//   }
//   if (!s.ok() || !s.atEnd()) ...;          // not what parseJSON takes
//
// Any fault (a syntax error, nesting deeper than parseJSON allows, a value
// of another kind than asked for) sets ok() false for good; a text
// parseJSON refuses always ends with ok() false or atEnd() false.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "chat/js/js.h"

namespace lumvane::chat::js {

namespace detail {
class Parser;
struct Buffers;
}  // namespace detail

class Scanner {
 public:
  explicit Scanner(std::string_view text = {});
  ~Scanner();
  // Starts again on another text, keeping the buffers.
  void reset(std::string_view text);
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // The first byte of the next value, after white space; 0 at the end.
  char peek();
  // Only white space is left, and nothing failed.
  bool atEnd();
  bool ok() const { return ok_; }
  // Where the reading stands, from the start of the text.
  size_t pos() const;

  // At an object: enters it. member then gives each key (decoded, valid
  // until the next string is read) and false once the object is closed;
  // the member's value must be read or skipped before the next call.
  bool enterObject();
  bool member(std::string_view& key);
  // At an array: enters it; element is true before each element (which
  // must be read or skipped) and false once the array is closed.
  bool enterArray();
  bool element();

  // The next value, checked and passed over.
  bool skip();
  // The next value, which must be a string: decoded, valid until the next
  // string is read (a view into the text when it needed no decoding).
  bool string(std::string_view& out);
  // The next value's text when it is a string, read as string() reads it;
  // any other value passed over as skip() does, out then empty. For a field
  // read as text, in one call.
  bool stringOrSkip(std::string_view& out);
  // When the string just read had to be decoded: its bytes moved into out
  // (whose old bytes the scanner keeps for its own use), and true. False
  // when it was a view into the text.
  bool takeString(std::string& out);
  // The next value built as parseJSON builds it.
  bool value(js::value& out);
  // The next value, which must be a number.
  bool number(double& out);
  // The next value when it is true or false (as true() and false read it).
  bool boolean(bool& out);

 private:
  bool fail() { return ok_ = false; }
  // Moves to the next member or element of the innermost open object or
  // array (past the comma before it): 1; 0 when it closes there, or on a
  // fault (ok() then false).
  int advance(char close);
  [[gnu::noinline]] bool memberApart(std::string_view& key);
  [[gnu::noinline]] bool stringOrSkipApart(std::string_view& out);
  std::unique_ptr<detail::Buffers> buf_;
  std::unique_ptr<detail::Parser> p_;
  std::string_view text_;
  std::string_view last_;  // the last string read by string()
  // Objects and arrays open, and whether the innermost one's first member
  // is still to come: an outer one has always passed its first, the one
  // that holds the inner.
  size_t depth_ = 0;
  bool fresh_ = false;
  bool ok_ = true;
};

}  // namespace lumvane::chat::js
