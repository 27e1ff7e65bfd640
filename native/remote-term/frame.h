// The frames that the bridge and the app's socket exchange once the attach
// line has been sent: one type byte, a 4-byte big-endian payload length and
// the payload. Shared by the bridge and the test peer that stands in for the
// app; it needs nothing but the C++ library.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace lumvane::remote {

inline constexpr size_t kHeaderSize = 5;
// The most payload an incoming frame may announce; that length itself is taken.
inline constexpr uint32_t kMaxPayload = 64u << 20;
// The most bytes of standard input one input frame carries.
inline constexpr size_t kMaxInput = 4096;

// Towards the app.
inline constexpr uint8_t kInputFrame = 1;
inline constexpr uint8_t kSizeFrame = 2;
// From the app.
inline constexpr uint8_t kScreenFrame = 1;
inline constexpr uint8_t kStatusFrame = 2;
inline constexpr uint8_t kDoneFrame = 3;

inline void putHeader(unsigned char* h, uint8_t type, uint32_t len) {
  h[0] = type;
  h[1] = static_cast<unsigned char>(len >> 24);
  h[2] = static_cast<unsigned char>(len >> 16);
  h[3] = static_cast<unsigned char>(len >> 8);
  h[4] = static_cast<unsigned char>(len);
}

inline uint32_t readLength(const unsigned char* h) {
  return (uint32_t{h[1]} << 24) | (uint32_t{h[2]} << 16) | (uint32_t{h[3]} << 8) | uint32_t{h[4]};
}

// A whole frame as bytes (the test peer's side; the bridge writes header and
// payload without copying the payload).
inline std::string encodeFrame(uint8_t type, std::string_view payload) {
  unsigned char h[kHeaderSize];
  putHeader(h, type, static_cast<uint32_t>(payload.size()));
  std::string out(reinterpret_cast<const char*>(h), kHeaderSize);
  out.append(payload);
  return out;
}

// Acts on every whole frame at the start of data[0, held): act(type,
// payload, length) returns -1 to go on, else the exit status, which stops
// the walk. Returns the bytes taken by the frames acted on; rc is -1 to go
// on, the status act gave, or 1 when a frame announces more than
// kMaxPayload (checked before the frame is waited for: a broken stream ends
// there).
template <class Act>
size_t walkFrames(const unsigned char* data, size_t held, int& rc, Act act) {
  size_t off = 0;
  rc = -1;
  while (held - off >= kHeaderSize) {
    const unsigned char* h = data + off;
    uint32_t len = readLength(h);
    if (len > kMaxPayload) {
      rc = 1;
      return off;
    }
    if (held - off < kHeaderSize + len) break;
    rc = act(h[0], h + kHeaderSize, static_cast<size_t>(len));
    off += kHeaderSize + len;
    if (rc >= 0) return off;
  }
  return off;
}

// The 4-byte payload of a size frame: columns, then rows, each big-endian.
inline void putSize(unsigned char* p, uint16_t cols, uint16_t rows) {
  p[0] = static_cast<unsigned char>(cols >> 8);
  p[1] = static_cast<unsigned char>(cols);
  p[2] = static_cast<unsigned char>(rows >> 8);
  p[3] = static_cast<unsigned char>(rows);
}

}  // namespace lumvane::remote
