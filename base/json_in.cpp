#include "base/json_in.h"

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

template <class J>
std::optional<J> parseWith(std::string_view text) {
  auto ready = boundedJSONText(validUTF8(text));
  if (!ready) return std::nullopt;
  J v = J::parse(*ready, nullptr, false);
  if (v.is_discarded()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<std::string> boundedJSONText(std::string_view s, int maxDepth) {
  std::string out;
  out.reserve(s.size());
  int depth = 0;
  bool inString = false;
  size_t numberRun = 0;
  size_t i = 0;
  while (i < s.size()) {
    char c = s[i];
    if (c == '\0') return std::nullopt;
    if (!inString) {
      if (c == '{' || c == '[') {
        if (++depth > maxDepth) return std::nullopt;
      } else if (c == '}' || c == ']') {
        depth--;
      } else if (c == '"') {
        inString = true;
      }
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
