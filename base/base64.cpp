/*
 * Turns bytes into base64 text and back, in a padded standard form and an unpadded URL-safe one.
 * One encoder and one decoder serve both forms, told apart by the alphabet (or the reverse table
 * built from it) and a padding flag. The decoder appends to the caller's string and returns where
 * it stopped; the strict functions turn that offset into an error and drop the partial bytes,
 * while the prefix function keeps them.
 */
#include "base/base64.h"

#include <array>

namespace lumvane {

namespace {

const char* kStd = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const char* kURL = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Plain pointer loops: these run over uploads of tens of megabytes, and a
// checked build is slow enough per call without a call per character.
std::string encode(std::string_view in, const char* alpha, bool pad) {
  size_t whole = in.size() / 3, rest = in.size() % 3;
  // A rest of 1 or 2 bytes takes 2 or 3 characters, filled up to 4 when padding: 5 bytes give 4 +
  // 3 = 7 characters unpadded, 8 padded.
  size_t outSize = whole * 4 + (rest == 0 ? 0 : pad ? 4 : rest + 1);
  std::string out(outSize, '\0');
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  char* o = out.data();
  for (size_t k = 0; k < whole; k++, p += 3) {
    uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    o[0] = alpha[(v >> 18) & 63];
    o[1] = alpha[(v >> 12) & 63];
    o[2] = alpha[(v >> 6) & 63];
    o[3] = alpha[v & 63];
    o += 4;
  }
  if (rest != 0) {
    // With a rest of 1, p[1] would lie past the input, so it is read only when rest is 2.
    uint32_t v = (uint32_t{p[0]} << 16) | (rest == 2 ? uint32_t{p[1]} << 8 : 0);
    *o++ = alpha[(v >> 18) & 63];
    *o++ = alpha[(v >> 12) & 63];
    if (rest == 2) *o++ = alpha[(v >> 6) & 63];
    if (pad) *o++ = '=';
    if (pad && rest == 1) *o++ = '=';
  }
  return out;
}

std::array<int, 256> table(const char* alpha) {
  std::array<int, 256> t;
  // -1 marks every byte outside the alphabet, '=' included.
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
  // Room for all the fast quanta is made at once, so the loop can write through a bare pointer.
  out.resize(base + fast / 4 * 3);
  char* o = out.data() + base;
  const int* tp = t.data();
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
  for (; i < fast; i += 4) {
    int a = tp[p[i]], b = tp[p[i + 1]], c = tp[p[i + 2]], d = tp[p[i + 3]];
    // Values 0 to 63 leave the sign bit clear, so one -1 makes the whole OR negative. i still
    // points at the quantum's start, and the loop below finds the exact character.
    if ((a | b | c | d) < 0) break;
    uint32_t v = (static_cast<uint32_t>(a) << 18) | (static_cast<uint32_t>(b) << 12) | (static_cast<uint32_t>(c) << 6) |
                 static_cast<uint32_t>(d);
    *o++ = static_cast<char>(v >> 16);
    *o++ = static_cast<char>(v >> 8);
    *o++ = static_cast<char>(v);
  }
  // Drops the room left unused when the fast loop broke off early.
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
    // One character carries 6 bits, too few for a byte; the fault is put at that character.
    if (n == 1) return start;
    if (n < 4) {
      // A short quantum: padding (padded form) or the end (unpadded form).
      if (padded) {
        size_t need = 4 - static_cast<size_t>(n);
        for (size_t k = 0; k < need; k++) {
          // Missing padding may be reported at the text's length: "Zg" gives 2.
          if (i >= in.size() || in[i] != '=') return i;
          i++;
        }
        // Padding must end the text: "Zg==Zg==" fails at 4.
        if (i != in.size()) return i;
      } else if (i != in.size()) {
        return i;
      }
    }
    uint32_t v = 0;
    // The first character always lands in the top 6 of 24 bits, so short quanta use the same
    // shifts: "Zg" is 25 and 32, whose top 8 bits are 102, 'f'.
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
  // The offset is ignored. A quantum's bytes are appended only once it has passed its checks, so
  // "Zm9vYg=" leaves "foo".
  decode(text, t, true, out);
  return out;
}

}  // namespace lumvane
