/*
 * Decodes one JSON object in a forward pass over the caller's text. readObject drives a Reader and
 * hands each key and value to the callback as soon as that member is parsed; takeText and takeInt
 * then move or copy a value into a typed target. Nested containers recurse between value and
 * skipContainer, which check the contents and discard them. Because callbacks run before the rest
 * of the text is checked, a false result can follow members that were already taken.
 */
#include "history/json_lines.h"

#include <charconv>
#include <cstring>

#include "base/utf8.h"

namespace lumvane::history {

namespace {

// The position never passes the end of the text, which the substr calls rely on. When str, value
// or number fails, the position may already have moved, so callers give up instead of trying
// another rule.
class Reader {
 public:
  explicit Reader(std::string_view t) : t_(t) {}

  void space() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' || t_[i_] == '\n' || t_[i_] == '\r')) i_++;
  }
  bool atEnd() const { return i_ >= t_.size(); }
  char peek() const { return i_ < t_.size() ? t_[i_] : '\0'; }
  bool eat(char c) {
    // At the end peek gives '\0', the same as a real NUL byte in the text; the atEnd test tells
    // them apart.
    if (peek() != c || atEnd()) return false;
    i_++;
    return true;
  }
  size_t pos() const { return i_; }
  std::string_view from(size_t start) const { return t_.substr(start, i_ - start); }

  // A string at the current position (its opening quote included).
  bool str(std::string& out) {
    out.clear();
    if (!eat('"')) return false;
    for (;;) {
      // Copy the plain run up to the next quote, backslash or control byte.
      size_t start = i_;
      // A run of pure ASCII is appended as it stands; only a run with a high byte pays for UTF-8
      // checking.
      bool ascii = true;
      while (i_ < t_.size()) {
        unsigned char c = static_cast<unsigned char>(t_[i_]);
        if (c == '"' || c == '\\' || c < 0x20) break;
        if (c >= 0x80) ascii = false;
        i_++;
      }
      if (ascii) {
        out.append(t_.data() + start, i_ - start);
      } else {
        appendValidUTF8(out, t_.substr(start, i_ - start));
      }
      if (atEnd()) return false;
      char c = t_[i_];
      if (c == '"') {
        i_++;
        return true;
      }
      if (c != '\\') return false;  // a raw control character
      // Escapes mean a text of several runs: room for the rest of the input
      // at once (the texts come last on their lines) instead of regrowing.
      if (out.capacity() < t_.size() - i_) out.reserve(out.size() + (t_.size() - i_));
      i_++;
      if (atEnd()) return false;
      char e = t_[i_++];
      switch (e) {
        case '"': out.push_back('"'); break;
        case '\\': out.push_back('\\'); break;
        case '/': out.push_back('/'); break;
        case 'b': out.push_back('\b'); break;
        case 'f': out.push_back('\f'); break;
        case 'n': out.push_back('\n'); break;
        case 'r': out.push_back('\r'); break;
        case 't': out.push_back('\t'); break;
        case 'u': {
          uint32_t cp;
          if (!hex4(cp)) return false;
          if (cp >= 0xD800 && cp < 0xDC00) {
            // A high surrogate pairs with a following low one; alone it is
            // U+FFFD, as is a lone low surrogate.
            size_t save = i_;
            uint32_t lo;
            if (i_ + 1 < t_.size() && t_[i_] == '\\' && t_[i_ + 1] == 'u') {
              i_ += 2;
              if (!hex4(lo)) return false;
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
              } else {
                i_ = save;
                cp = 0xFFFD;
              }
            } else {
              cp = 0xFFFD;
            }
          } else if (cp >= 0xDC00 && cp < 0xE000) {
            cp = 0xFFFD;
          }
          appendUTF8(out, cp);
          break;
        }
        default:
          return false;
      }
    }
  }

  // Any value, nested ones to the depth bound; fills v.
  bool value(JSONValue& v, int depth) {
    space();
    size_t start = i_;
    char c = peek();
    bool ok = false;
    if (atEnd()) return false;
    if (c == '"') {
      v.kind = JSONValue::String;
      ok = str(v.text);
    } else if (c == '{' || c == '[') {
      v.kind = c == '{' ? JSONValue::Object : JSONValue::Array;
      // readObject passes 1 for the outer object, so a container directly inside it is level 2 and
      // level 65 is refused. The bound also limits the recursion.
      ok = skipContainer(depth + 1);
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      ok = number(v);
    } else if (literal("true")) {
      v.kind = JSONValue::Bool;
      v.boolean = true;
      ok = true;
    } else if (literal("false")) {
      v.kind = JSONValue::Bool;
      v.boolean = false;
      ok = true;
    } else if (literal("null")) {
      v.kind = JSONValue::Null;
      ok = true;
    }
    v.raw = from(start);
    return ok;
  }

 private:
  bool hex4(uint32_t& cp) {
    if (i_ + 4 > t_.size()) return false;
    cp = 0;
    for (int k = 0; k < 4; k++) {
      char h = t_[i_++];
      cp <<= 4;
      if (h >= '0' && h <= '9') cp |= static_cast<uint32_t>(h - '0');
      else if (h >= 'a' && h <= 'f') cp |= static_cast<uint32_t>(h - 'a' + 10);
      else if (h >= 'A' && h <= 'F') cp |= static_cast<uint32_t>(h - 'A' + 10);
      else return false;
    }
    return true;
  }

  bool literal(std::string_view word) {
    // Only the prefix is compared: "truex" passes here and is refused by the caller, which finds
    // neither a comma nor a closing bracket next.
    if (t_.substr(i_, word.size()) != word) return false;
    i_ += word.size();
    return true;
  }

  bool digits() {
    size_t s = i_;
    while (i_ < t_.size() && t_[i_] >= '0' && t_[i_] <= '9') i_++;
    return i_ > s;
  }

  bool number(JSONValue& v) {
    size_t start = i_;
    eat('-');
    // A leading zero stands alone: in "01" the 1 is left over and the caller refuses it.
    if (eat('0')) {
    } else if (!digits()) {
      return false;
    }
    bool whole = true;
    if (eat('.')) {
      whole = false;
      if (!digits()) return false;
    }
    if (peek() == 'e' || peek() == 'E') {
      whole = false;
      i_++;
      if (!eat('+')) eat('-');
      if (!digits()) return false;
    }
    v.kind = JSONValue::Number;
    if (whole) {
      int64_t n = 0;
      auto r = std::from_chars(t_.data() + start, t_.data() + i_, n);
      // A whole number beyond 64 bits, such as 9223372036854775808, fails here and stays Number;
      // its digits remain in raw. 1.0 and 1e3 are Number too.
      if (r.ec == std::errc() && r.ptr == t_.data() + i_) {
        v.kind = JSONValue::Int;
        v.integer = n;
      }
    }
    return true;
  }

  bool skipContainer(int depth) {
    if (depth > kMaxJSONDepth) return false;
    char open = t_[i_++];
    char close = open == '{' ? '}' : ']';
    space();
    if (eat(close)) return true;
    // One scratch value serves all members of this level; the last one's contents are overwritten.
    JSONValue scratch;
    for (;;) {
      if (open == '{') {
        space();
        if (!str(scratch.text)) return false;
        space();
        if (!eat(':')) return false;
      }
      if (!value(scratch, depth)) return false;
      space();
      if (eat(close)) return true;
      // After a comma another member must follow, so a trailing comma as in [1,] fails on the next
      // turn.
      if (!eat(',')) return false;
    }
  }

  std::string_view t_;
  size_t i_ = 0;
};

}  // namespace

bool readObject(std::string_view text, const std::function<bool(const std::string& key, JSONValue& v)>& member) {
  Reader r(text);
  r.space();
  if (!r.eat('{')) return false;
  r.space();
  std::string key;
  // Reused for every member, so boolean, integer and text can be left from an earlier one; kind
  // says which field counts. raw points into the input and is valid only as long as that is.
  JSONValue v;
  if (!r.eat('}')) {
    for (;;) {
      r.space();
      if (!r.str(key)) return false;
      r.space();
      if (!r.eat(':')) return false;
      if (!r.value(v, 1)) return false;
      if (!member(key, v)) return false;
      r.space();
      if (r.eat('}')) break;
      if (!r.eat(',')) return false;
    }
  }
  r.space();
  // Anything but white space after the closing brace refuses the text, even though every member
  // has been handed over.
  return r.atEnd();
}

bool takeText(JSONValue& v, std::string& out) {
  if (v.kind == JSONValue::Null) return true;
  if (v.kind != JSONValue::String) return false;
  // This empties the value's text for later readers; the Reader clears it before decoding the next
  // string.
  out = std::move(v.text);
  return true;
}

bool takeInt(const JSONValue& v, int64_t& out) {
  if (v.kind == JSONValue::Null) return true;
  // Number is refused as well, so a fraction, an exponent or an overflowing integer is never
  // rounded into the target.
  if (v.kind != JSONValue::Int) return false;
  out = v.integer;
  return true;
}

}  // namespace lumvane::history
