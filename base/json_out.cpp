#include "base/json_out.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.h"
#include "base/vec_ops.h"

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

// The bytes of the block c that are to be escaped, one bit each.
template <class W>
[[gnu::always_inline]] inline uint64_t stopMask(typename W::V c, bool html) {
  using V = typename W::V;
  // Escaping HTML, the bytes to stop at but for '\\' pair up as bytes one
  // bit apart, each pair found by one compare of the byte with that bit
  // set: '"' (0x22) with '&' (0x26), '<' (0x3c) with '>' (0x3e). Without
  // it, both compares are for '"' alone.
  const V bit1 = W::set1(html ? 4 : 0), pair1 = W::set1(html ? 0x26 : '"');
  const V bit2 = W::set1(html ? 2 : 0), pair2 = W::set1(html ? 0x3e : '"');
  // Signed: bytes at or above 0x80 are below 0x20 too.
  V m = W::either(W::less(c, W::set1(0x20)), vec::eqByte<W>(c, '\\'));
  m = W::either(m, W::either(W::eq(W::either(c, bit1), pair1), W::eq(W::either(c, bit2), pair2)));
  return W::bits(m);
}

// The W::kBytes bytes at p stored at d as they stand: returns their stopMask.
template <class W>
[[gnu::always_inline]] inline uint64_t copyBlock(const char* p, char* d, bool html) {
  const typename W::V c = W::load(p);
  W::store(d, c);
  return stopMask<W>(c, html);
}

// jsonPlainRun a block of W::kBytes at a time, then the bytes past the
// last whole block (16 at a time first in the wide form).
template <class W>
[[gnu::always_inline]] inline size_t plainRun(const char* p, size_t n, bool html) {
  size_t i = 0;
  for (; i + W::kBytes <= n; i += W::kBytes)
    if (const uint64_t mask = stopMask<W>(W::load(p + i), html)) return i + static_cast<size_t>(__builtin_ctzll(mask));
  if constexpr (W::kBytes > vec::Narrow::kBytes) {
    for (; i + vec::Narrow::kBytes <= n; i += vec::Narrow::kBytes)
      if (const uint64_t mask = stopMask<vec::Narrow>(vec::Narrow::load(p + i), html))
        return i + static_cast<size_t>(__builtin_ctzll(mask));
  }
  const std::array<bool, 256>& plain = html ? kPlainHTML : kPlain;
  while (i < n && plain[static_cast<unsigned char>(p[i])]) i++;
  return i;
}

LUMVANE_VEC_WIDE size_t plainRunWide(const char* p, size_t n, bool html) { return plainRun<vec::Wide>(p, n, html); }

}  // namespace

size_t jsonPlainRun(const char* p, size_t n, bool html) {
  return vec::wide() ? plainRunWide(p, n, html) : plainRun<vec::Narrow>(p, n, html);
}

namespace {

// What each ASCII byte is written as, with and without the HTML characters
// escaped: the byte itself, or its escape.
struct Escape {
  char text[7];
  unsigned char len;
};
using EscapeTable = std::array<Escape, 128>;

constexpr EscapeTable escapes(bool html) {
  constexpr const char* hex = "0123456789abcdef";
  EscapeTable t{};
  for (int c = 0; c < 128; c++) {
    Escape& e = t[c];
    auto set = [&](const char* s) {
      e.len = 0;
      while (s[e.len]) {
        e.text[e.len] = s[e.len];
        e.len++;
      }
    };
    if (c == '"') {
      set("\\\"");
    } else if (c == '\\') {
      set("\\\\");
    } else if (c == '\n') {
      set("\\n");
    } else if (c == '\r') {
      set("\\r");
    } else if (c == '\t') {
      set("\\t");
    } else if (c < 0x20 || (html && (c == '<' || c == '>' || c == '&'))) {
      const char u[7] = {'\\', 'u', '0', '0', hex[c >> 4], hex[c & 15], 0};
      set(u);
    } else {
      e.text[0] = static_cast<char>(c);
      e.len = 1;
    }
  }
  return t;
}
constexpr EscapeTable kEscapes = escapes(false), kEscapesHTML = escapes(true);

// Bytes of room kept past what is written: a whole block is stored before
// it is known how much of it counts, and the byte it stops at may be written
// as an escape of up to 7 bytes after 31 bytes of the widest block.
constexpr size_t kRoom = 31 + sizeof(Escape::text);
static_assert(kRoom >= 32);

// One writer for each escaping, so that the loop's compares are made with
// constants; and one for each width (the wide one steps 32 bytes, then 16).
template <bool htmlEscape, class W>
__attribute__((always_inline)) inline bool appendString(std::string& out, std::string_view s) {
  const char* p = s.data();
  const size_t n = s.size();
  const EscapeTable& esc = htmlEscape ? kEscapesHTML : kEscapes;
  const std::array<bool, 256>& plain = htmlEscape ? kPlainHTML : kPlain;
  bool valid = true;
  // Written through a pointer into room made at once: the text as it
  // stands, a little for escapes, more when they need it.
  size_t at = out.size();
  out.resize(at + n + n / 16 + 2 + kRoom);
  char* d = out.data() + at;
  char* end = out.data() + out.size() - kRoom;  // room past here is kept
  auto room = [&](size_t left) {
    if (d < end) return;
    at = static_cast<size_t>(d - out.data());
    out.resize(at + left + left / 4 + kRoom);
    d = out.data() + at;
    end = out.data() + out.size() - kRoom;
  };
  *d++ = '"';
  size_t i = 0;
  // A block stored as it stands is kept as far as its first byte to
  // escape (mask's lowest bit), or whole; true when it is whole.
  auto keep = [&](uint64_t mask, size_t width) __attribute__((always_inline)) {
    const size_t k = mask == 0 ? width : static_cast<size_t>(__builtin_ctzll(mask));
    i += k;
    d += k;
    return mask == 0;
  };
  for (;;) {
    room(n - i);
    // The room kept past the end takes the whole block.
    if (i + W::kBytes <= n) {
      if (keep(copyBlock<W>(p + i, d, htmlEscape), W::kBytes)) continue;
    } else if (W::kBytes > vec::Narrow::kBytes && i + vec::Narrow::kBytes <= n) {
      if (keep(copyBlock<vec::Narrow>(p + i, d, htmlEscape), vec::Narrow::kBytes)) continue;
    } else {
      // No more than a block at a time: the room is made for that.
      const size_t stop = std::min(n, i + 16);
      while (i < stop && plain[static_cast<unsigned char>(p[i])]) *d++ = p[i++];
      if (i == n) break;
      if (i == stop) continue;
    }
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c < 0x80) {
      const Escape& e = esc[c];
      std::memcpy(d, e.text, sizeof e.text);
      d += e.len;
      i++;
      continue;
    }
    uint32_t cp;
    const size_t len = decodeUTF8(s.substr(i), &cp);
    if (len == 0) {
      std::memcpy(d, "\\ufffd", 6);
      d += 6;
      valid = false;
      i++;
    } else if (cp == 0x2028 || cp == 0x2029) {
      std::memcpy(d, cp == 0x2028 ? "\\u2028" : "\\u2029", 6);
      d += 6;
      i += len;
    } else {
      for (size_t k = 0; k < len; k++) d[k] = p[i + k];
      d += len;
      i += len;
    }
  }
  *d++ = '"';
  out.resize(static_cast<size_t>(d - out.data()));
  return valid;
}

LUMVANE_VEC_WIDE bool appendStringWide(std::string& out, std::string_view s, bool html) {
  return html ? appendString<true, vec::Wide>(out, s) : appendString<false, vec::Wide>(out, s);
}

}  // namespace

bool appendJSONString(std::string& out, std::string_view s, bool htmlEscape) {
  if (vec::wide()) return appendStringWide(out, s, htmlEscape);
  return htmlEscape ? appendString<true, vec::Narrow>(out, s) : appendString<false, vec::Narrow>(out, s);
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
