#include "base/base64.h"

#include <array>

namespace lumvane {

namespace {

const char* kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char* kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alpha, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  size_t i = 0;
  auto b = [&](size_t k) { return static_cast<unsigned char>(in[k]); };
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8) | b(i + 2);
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    out.push_back(alpha[v & 63]);
  }
  size_t rest = in.size() - i;
  if (rest == 1) {
    uint32_t v = b(i) << 16;
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    if (pad) out += "==";
  } else if (rest == 2) {
    uint32_t v = (b(i) << 16) | (b(i + 1) << 8);
    out.push_back(alpha[(v >> 18) & 63]);
    out.push_back(alpha[(v >> 12) & 63]);
    out.push_back(alpha[(v >> 6) & 63]);
    if (pad) out.push_back('=');
  }
  return out;
}

std::array<int, 256> table(const char* alpha) {
  std::array<int, 256> t;
  t.fill(-1);
  for (int i = 0; i < 64; i++) t[static_cast<unsigned char>(alpha[i])] = i;
  return t;
}

// Decodes quanta of four; returns the offset of the first fault, or npos.
size_t decode(std::string_view in, const std::array<int, 256>& t, bool padded, std::string& out) {
  // Whole quanta before the last one go four characters at a time; the
  // last one, any padding and any fault take the careful path below.
  size_t fast = in.size() >= 4 ? (in.size() - 1) / 4 * 4 : 0;
  size_t base = out.size();
  out.resize(base + fast / 4 * 3);
  char* o = out.data() + base;
  size_t i = 0;
  auto at = [&](size_t k) { return t[static_cast<unsigned char>(in[k])]; };
  for (; i < fast; i += 4) {
    int a = at(i), b = at(i + 1), c = at(i + 2), d = at(i + 3);
    if ((a | b | c | d) < 0) break;
    uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) | (static_cast<uint32_t>(c) << 6) |
                 static_cast<uint32_t>(d);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  out.resize(static_cast<size_t>(o - out.data()));
  while (i < in.size()) {
    int vals[4];
    int n = 0;
    size_t start = i;
    while (n < 4 && i < in.size() && in[i] != '=') {
      int v = t[static_cast<unsigned char>(in[i])];
      if (v < 0) return i;
      vals[n++] = v;
      i++;
    }
    if (n == 1) return start;
    if (n < 4) {
      // A short quantum: padding (padded form) or the end (unpadded form).
      if (padded) {
        size_t need = 4 - static_cast<size_t>(n);
        for (size_t k = 0; k < need; k++) {
          if (i >= in.size() || in[i] != '=') return i;
          i++;
        }
        if (i != in.size()) return i;
      } else if (i != in.size()) {
        return i;
      }
    }
    uint32_t v = 0;
    for (int k = 0; k < n; k++) v |= static_cast<uint32_t>(vals[k]) << (18 - 6 * k);
    out.push_back(static_cast<char>((v >> 16) & 255));
    if (n > 2) out.push_back(static_cast<char>((v >> 8) & 255));
    if (n > 3) out.push_back(static_cast<char>(v & 255));
  }
  return std::string::npos;
}

}  // namespace

std::string base64Std(std::string_view data) { return encode(data, kStd, true); }
std::string base64URL(std::string_view data) { return encode(data, kURL, false); }

Result<std::string> decodeBase64Std(std::string_view text) {
  static const auto t = table(kStd);
  std::string out;
  size_t bad = decode(text, t, true, out);
  if (bad != std::string::npos) return errorf("illegal base64 data at input byte " + std::to_string(bad));
  return out;
}

Result<std::string> decodeBase64URL(std::string_view text) {
  static const auto t = table(kURL);
  std::string out;
  size_t bad = decode(text, t, false, out);
  if (bad != std::string::npos) return errorf("illegal base64 data at input byte " + std::to_string(bad));
  return out;
}

std::string decodeBase64StdPrefix(std::string_view text) {
  static const auto t = table(kStd);
  std::string out;
  decode(text, t, true, out);
  return out;
}

}  // namespace lumvane
