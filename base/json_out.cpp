#include "base/json_out.h"

#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/utf8.h"

namespace lumvane {

namespace {

// The bytes that stand for themselves in a JSON string, with and without
// the HTML characters escaped.
constexpr std::array<bool, 256> plainBytes(bool html) {
  std::array<bool, 256> t{};
  for (int c = 0x20; c < 0x80; c++)
    t[c] = c != '"' && c != '\\' && !(html && (c == '<' || c == '>' || c == '&'));
  return t;
}
constexpr std::array<bool, 256> kPlain = plainBytes(false), kPlainHTML = plainBytes(true);

}  // namespace

size_t jsonPlainRun(const char* p, size_t n, bool html) {
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i space = _mm_set1_epi8(0x20), bslash = _mm_set1_epi8('\\');
  // Escaping HTML, the bytes to stop at but for '\\' pair up as bytes one
  // bit apart, each pair found by one compare of the byte with that bit
  // set: '"' (0x22) with '&' (0x26), '<' (0x3c) with '>' (0x3e). Without
  // it, both compares are for '"' alone.
  const __m128i bit1 = _mm_set1_epi8(html ? 4 : 0), pair1 = _mm_set1_epi8(html ? 0x26 : '"');
  const __m128i bit2 = _mm_set1_epi8(html ? 2 : 0), pair2 = _mm_set1_epi8(html ? 0x3e : '"');
  for (; i + 16 <= n; i += 16) {
    __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Signed: bytes at or above 0x80 are below 0x20 too.
    __m128i m = _mm_or_si128(_mm_cmplt_epi8(c, space), _mm_cmpeq_epi8(c, bslash));
    m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(c, bit1), pair1),
                                     _mm_cmpeq_epi8(_mm_or_si128(c, bit2), pair2)));
    if (int mask = _mm_movemask_epi8(m)) return i + static_cast<size_t>(__builtin_ctz(static_cast<unsigned>(mask)));
  }
#endif
  const std::array<bool, 256>& plain = html ? kPlainHTML : kPlain;
  while (i < n && plain[static_cast<unsigned char>(p[i])]) i++;
  return i;
}

bool appendJSONString(std::string& out, std::string_view s, bool htmlEscape) {
  static const char* hex = "0123456789abcdef";
  bool valid = true;
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // A run of bytes that stand for themselves, appended at once.
    const size_t run = i + jsonPlainRun(s.data() + i, s.size() - i, htmlEscape);
    if (run > i) {
      out.append(s.data() + i, run - i);
      i = run;
      continue;
    }
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          if (c < 0x20 || (htmlEscape && (c == '<' || c == '>' || c == '&'))) {
            out += "\\u00";
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      i++;
      continue;
    }
    uint32_t cp;
    size_t n = decodeUTF8(s.substr(i), &cp);
    if (n == 0) {
      out += "\\ufffd";
      valid = false;
      i++;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  out.push_back('"');
  return valid;
}

void appendJSONNumber(std::string& out, double v) {
  if (!std::isfinite(v)) {
    out += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  std::to_chars_result r;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
    // Two-digit negative exponents lose their leading zero: 1e-07 becomes 1e-7.
    std::string s(buf, r.ptr);
    size_t e = s.find('e');
    if (e != std::string::npos && s.size() == e + 4 && s[e + 1] == '-' && s[e + 2] == '0') {
      s.erase(e + 2, 1);
    }
    out += s;
    return;
  }
  r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

namespace {

template <class J>
void writeValue(std::string& out, const J& v, const JSONStyle& st, int depth) {
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d * st.indent), ' ');
  };
  switch (v.type()) {
    case nlohmann::json::value_t::null:
    case nlohmann::json::value_t::discarded:
      out += "null";
      break;
    case nlohmann::json::value_t::boolean:
      out += v.template get<bool>() ? "true" : "false";
      break;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.template get<int64_t>());
      break;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.template get<uint64_t>());
      break;
    case nlohmann::json::value_t::number_float:
      appendJSONNumber(out, v.template get<double>());
      break;
    case nlohmann::json::value_t::string:
      appendJSONString(out, v.template get_ref<const std::string&>(), st.htmlEscape);
      break;
    case nlohmann::json::value_t::binary:
      out += "null";
      break;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        out += "[]";
        break;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : v) {
        if (!first) out.push_back(',');
        first = false;
        if (st.indent >= 0) newline(depth + 1);
        writeValue(out, e, st, depth + 1);
      }
      if (st.indent >= 0) newline(depth);
      out.push_back(']');
      break;
    }
    case nlohmann::json::value_t::object: {
      if (v.empty()) {
        out += "{}";
        break;
      }
      out.push_back('{');
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out.push_back(',');
        first = false;
        if (st.indent >= 0) newline(depth + 1);
        appendJSONString(out, it.key(), st.htmlEscape);
        out.push_back(':');
        if (st.indent >= 0) out.push_back(' ');
        writeValue(out, it.value(), st, depth + 1);
      }
      if (st.indent >= 0) newline(depth);
      out.push_back('}');
      break;
    }
  }
}

}  // namespace

std::string writeJSONStyled(const nlohmann::json& v, const JSONStyle& style) {
  std::string out;
  writeValue(out, v, style, 0);
  return out;
}
std::string writeJSONStyled(const nlohmann::ordered_json& v, const JSONStyle& style) {
  std::string out;
  writeValue(out, v, style, 0);
  return out;
}

std::string writeJSON(const nlohmann::json& v) { return writeJSONStyled(v, {}); }
std::string writeJSON(const nlohmann::ordered_json& v) { return writeJSONStyled(v, {}); }
std::string writeJSONIndent(const nlohmann::json& v) { return writeJSONStyled(v, {true, 2}); }
std::string writeJSONIndent(const nlohmann::ordered_json& v) { return writeJSONStyled(v, {true, 2}); }
std::string marshalCanonical(const nlohmann::json& v) { return writeJSONStyled(v, {false, -1}); }
std::string marshalCanonical(const nlohmann::ordered_json& v) { return writeJSONStyled(v, {false, -1}); }

}  // namespace lumvane
