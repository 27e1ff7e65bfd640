#include "base/json_in.h"

#include <vector>

#include "base/utf8.h"

namespace lumvane {

namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at s[i], or -1.
int escapeAt(std::string_view s, size_t i) {
  if (i + 6 > s.size() || s[i] != '\\' || s[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; k++) {
    int d = hexDigit(s[k]);
    if (d < 0) return -1;
    v = v * 16 + d;
  }
  return v;
}

bool isHigh(int u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(int u) { return u >= 0xDC00 && u <= 0xDFFF; }

// Counts open objects and arrays, and stops the parse at one too many.
class DepthCount {
 public:
  explicit DepthCount(int maxDepth) : max_(maxDepth) {}
  bool tooDeep() const { return tooDeep_; }

 protected:
  bool open() {
    if (++depth_ > max_) {
      tooDeep_ = true;
      return false;
    }
    return true;
  }
  void close() { depth_--; }

 private:
  int max_;
  int depth_ = 0;
  bool tooDeep_ = false;
};

// The value as nlohmann's own parser would build it (a repeated key keeps
// its last value), one event at a time, under the depth count.
template <class J>
class BoundedBuilder : public DepthCount {
 public:
  using string_t = typename J::string_t;
  BoundedBuilder(J& root, int maxDepth) : DepthCount(maxDepth), root_(root) {}

  bool null() { return put(nullptr); }
  bool boolean(bool v) { return put(v); }
  bool number_integer(typename J::number_integer_t v) { return put(v); }
  bool number_unsigned(typename J::number_unsigned_t v) { return put(v); }
  bool number_float(typename J::number_float_t v, const string_t&) { return put(v); }
  bool string(string_t& v) { return put(std::move(v)); }
  bool binary(typename J::binary_t& v) { return put(J::binary(std::move(v))); }
  bool start_object(std::size_t) { return open() && push(J::value_t::object); }
  bool key(string_t& k) {
    member_ = &(*open_.back())[std::move(k)];
    return true;
  }
  bool end_object() { return pop(); }
  bool start_array(std::size_t) { return open() && push(J::value_t::array); }
  bool end_array() { return pop(); }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& e) {
    error_ = e.what();
    return false;
  }
  const std::string& error() const { return error_; }

 private:
  J* place(J v) {
    if (open_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    J* parent = open_.back();
    if (parent->is_array()) {
      parent->push_back(std::move(v));
      return &parent->back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool put(J v) {
    place(std::move(v));
    return true;
  }
  bool push(typename J::value_t t) {
    open_.push_back(place(J(t)));
    return true;
  }
  bool pop() {
    close();
    open_.pop_back();
    return true;
  }

  J& root_;
  std::vector<J*> open_;
  J* member_ = nullptr;
  std::string error_;
};

// The depth count alone, for a check that builds nothing.
struct DepthOnly : DepthCount {
  using DepthCount::DepthCount;
  using J = nlohmann::json;
  bool null() { return true; }
  bool boolean(bool) { return true; }
  bool number_integer(J::number_integer_t) { return true; }
  bool number_unsigned(J::number_unsigned_t) { return true; }
  bool number_float(J::number_float_t, const J::string_t&) { return true; }
  bool string(J::string_t&) { return true; }
  bool binary(J::binary_t&) { return true; }
  bool start_object(std::size_t) { return open(); }
  bool key(J::string_t&) { return true; }
  bool end_object() { return close(), true; }
  bool start_array(std::size_t) { return open(); }
  bool end_array() { return close(), true; }
  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception&) {
    return false;
  }
};

template <class J>
std::optional<J> parseWith(std::string_view text) {
  auto ready = boundedJSONText(validUTF8(text));
  if (!ready) return std::nullopt;
  return parseNested<J>(*ready, kMaxJSONDepth);
}

}  // namespace

template <class J>
std::optional<J> parseNested(std::string_view text, int maxDepth, std::string* why) {
  // nlohmann's reader takes a NUL byte for the end of its input and would
  // read "5\0anything" as 5; no JSON text holds one, so it is refused.
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    if (why) *why = "a NUL byte at offset " + std::to_string(nul);
    return std::nullopt;
  }
  J v;
  BoundedBuilder<J> b(v, maxDepth);
  if (J::sax_parse(text.begin(), text.end(), &b)) return v;
  if (why) *why = b.tooDeep() ? "nested deeper than " + std::to_string(maxDepth) + " levels" : b.error();
  return std::nullopt;
}
template std::optional<nlohmann::json> parseNested(std::string_view, int, std::string*);
template std::optional<nlohmann::ordered_json> parseNested(std::string_view, int, std::string*);

bool nestsDeeper(std::string_view text, int maxDepth) {
  DepthOnly d(maxDepth);
  nlohmann::json::sax_parse(text.begin(), text.end(), &d);
  return d.tooDeep();
}

std::optional<std::string> boundedJSONText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inString = false;
  size_t numberRun = 0;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\0') return std::nullopt;
    if (!inString) {
      if (c == '"') inString = true;
      bool numeric = (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
      numberRun = numeric ? numberRun + 1 : 0;
      if (numberRun > kMaxJSONNumber) return std::nullopt;
      out += c;
      i++;
      continue;
    }
    // The parser's error names the token it stopped in, copied whole: a
    // string that never ends or holds a raw control byte is refused here
    // instead, at no cost beyond this scan.
    if (static_cast<unsigned char>(c) < 0x20) return std::nullopt;
    if (c == '"') {
      inString = false;
      out += c;
      i++;
      continue;
    }
    if (c != '\\') {
      // A run of plain characters goes over in one piece.
      size_t j = i + 1;
      while (j < s.size() && s[j] != '"' && s[j] != '\\' && static_cast<unsigned char>(s[j]) >= 0x20) j++;
      out.append(s.substr(i, j - i));
      i = j;
      continue;
    }
    int u = escapeAt(s, i);
    if (u < 0) {
      // Another escape (or a bad one, left for the parser): copied whole so
      // that an escaped quote does not end the string here.
      out.append(s.substr(i, 2));
      i += 2;
      continue;
    }
    if (isHigh(u) && isLow(escapeAt(s, i + 6))) {
      out.append(s.substr(i, 12));
      i += 12;
    } else if (isHigh(u) || isLow(u)) {
      out += "\\ufffd";
      i += 6;
    } else {
      out.append(s.substr(i, 6));
      i += 6;
    }
  }
  if (inString) return std::nullopt;
  return out;
}

std::optional<nlohmann::json> parseOutsideJSON(std::string_view text) { return parseWith<nlohmann::json>(text); }

std::optional<nlohmann::ordered_json> parseOutsideOrderedJSON(std::string_view text) {
  return parseWith<nlohmann::ordered_json>(text);
}

}  // namespace lumvane
