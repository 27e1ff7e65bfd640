#include "base/json_out.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if LUMVANE_JSON_AVX2
#include <immintrin.h>
#endif

#include "base/cpu.h"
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

#if defined(__SSE2__)
namespace {

// The bytes of the block c that are to be escaped, one bit each.
inline unsigned stopMask(__m128i c, bool html) {
  const __m128i space = _mm_set1_epi8(0x20), bslash = _mm_set1_epi8('\\');
  // Escaping HTML, the bytes to stop at but for '\\' pair up as bytes one
  // bit apart, each pair found by one compare of the byte with that bit
  // set: '"' (0x22) with '&' (0x26), '<' (0x3c) with '>' (0x3e). Without
  // it, both compares are for '"' alone.
  const __m128i bit1 = _mm_set1_epi8(html ? 4 : 0), pair1 = _mm_set1_epi8(html ? 0x26 : '"');
  const __m128i bit2 = _mm_set1_epi8(html ? 2 : 0), pair2 = _mm_set1_epi8(html ? 0x3e : '"');
  // Signed: bytes at or above 0x80 are below 0x20 too.
  __m128i m = _mm_or_si128(_mm_cmplt_epi8(c, space), _mm_cmpeq_epi8(c, bslash));
  m = _mm_or_si128(m, _mm_or_si128(_mm_cmpeq_epi8(_mm_or_si128(c, bit1), pair1),
                                   _mm_cmpeq_epi8(_mm_or_si128(c, bit2), pair2)));
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}

}  // namespace
#endif

#if LUMVANE_JSON_AVX2
namespace {

// stopMask over 32 bytes.
__attribute__((target("avx2"))) inline unsigned stopMask32(__m256i c, bool html) {
  const __m256i space = _mm256_set1_epi8(0x20), bslash = _mm256_set1_epi8('\\');
  const __m256i bit1 = _mm256_set1_epi8(html ? 4 : 0), pair1 = _mm256_set1_epi8(html ? 0x26 : '"');
  const __m256i bit2 = _mm256_set1_epi8(html ? 2 : 0), pair2 = _mm256_set1_epi8(html ? 0x3e : '"');
  __m256i m = _mm256_or_si256(_mm256_cmpgt_epi8(space, c), _mm256_cmpeq_epi8(c, bslash));
  m = _mm256_or_si256(m, _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_or_si256(c, bit1), pair1),
                                         _mm256_cmpeq_epi8(_mm256_or_si256(c, bit2), pair2)));
  return static_cast<unsigned>(_mm256_movemask_epi8(m));
}

// The 32 bytes at p stored at d as they stand: returns their stopMask32.
// Not always_inline, so that the writer's template, compiled for any CPU,
// may name it; the AVX2 writer below inlines it.
__attribute__((target("avx2"))) inline unsigned copyBlock32(const char* p, char* d, bool html) {
  const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(d), c);
  return stopMask32(c, html);
}

}  // namespace

namespace detail {

bool jsonAvx2 = cpuHasAvx2();

}  // namespace detail
#endif

namespace {

// The SSE2 loop of jsonPlainRun, from i; and the scalar bytes past its
// last whole block.
inline size_t plainRunFrom(const char* p, size_t n, bool html, size_t i) {
#if defined(__SSE2__)
  for (; i + 16 <= n; i += 16)
    if (unsigned mask = stopMask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), html))
      return i + static_cast<size_t>(__builtin_ctz(mask));
#endif
  const std::array<bool, 256>& plain = html ? kPlainHTML : kPlain;
  while (i < n && plain[static_cast<unsigned char>(p[i])]) i++;
  return i;
}

#if LUMVANE_JSON_AVX2
__attribute__((target("avx2"))) size_t plainRunAvx2(const char* p, size_t n, bool html) {
  size_t i = 0;
  for (; i + 32 <= n; i += 32)
    if (unsigned mask = stopMask32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i)), html))
      return i + static_cast<size_t>(__builtin_ctz(mask));
  return plainRunFrom(p, n, html, i);
}
#endif

}  // namespace

size_t jsonPlainRun(const char* p, size_t n, bool html) {
#if LUMVANE_JSON_AVX2
  if (detail::jsonAvx2) return plainRunAvx2(p, n, html);
#endif
  return plainRunFrom(p, n, html, 0);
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
// constants; and for each width of block, the AVX2 one (32 bytes a step,
// then 16) compiled for that CPU by the callers below.
template <bool htmlEscape, bool avx2>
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
  [[maybe_unused]] auto keep = [&](unsigned mask, size_t width) __attribute__((always_inline)) {
    const size_t k = mask == 0 ? width : static_cast<size_t>(__builtin_ctz(mask));
    i += k;
    d += k;
    return mask == 0;
  };
  for (;;) {
    room(n - i);
#if LUMVANE_JSON_AVX2
    if constexpr (avx2) {
      // The room kept past the end takes the whole block.
      if (i + 32 <= n) {
        if (keep(copyBlock32(p + i, d, htmlEscape), 32)) continue;
        goto stop;
      }
    }
#endif
#if defined(__SSE2__)
    if (i + 16 <= n) {
      const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
      _mm_storeu_si128(reinterpret_cast<__m128i*>(d), c);
      if (keep(stopMask(c, htmlEscape), 16)) continue;
    } else
#endif
    {
      // No more than a block at a time: the room is made for that.
      const size_t stop = std::min(n, i + 16);
      while (i < stop && plain[static_cast<unsigned char>(p[i])]) *d++ = p[i++];
      if (i == n) break;
      if (i == stop) continue;
    }
  stop:
    __attribute__((unused));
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

#if LUMVANE_JSON_AVX2
// flatten: the AVX2 block compares are inlined into the loop, which only a
// function compiled for AVX2 may hold.
__attribute__((target("avx2"), flatten)) bool appendStringAvx2(std::string& out, std::string_view s, bool html) {
  return html ? appendString<true, true>(out, s) : appendString<false, true>(out, s);
}
#endif

}  // namespace

bool appendJSONString(std::string& out, std::string_view s, bool htmlEscape) {
#if LUMVANE_JSON_AVX2
  if (detail::jsonAvx2) return appendStringAvx2(out, s, htmlEscape);
#endif
  return htmlEscape ? appendString<true, false>(out, s) : appendString<false, false>(out, s);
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
