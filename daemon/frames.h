// Attach frames: a type byte, a 32-bit big-endian payload length (at most
// 16 MiB) and the payload. Shared by the attach server and its client.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lumvane {

inline constexpr uint32_t kMaxFrame = 16u << 20;

struct Frame {
  char type = 0;
  std::string payload;
};

std::string encodeFrame(char type, std::string_view payload);
// The payload length that a frame's 5-byte header announces.
inline uint32_t frameLength(const char* header) {
  auto b = [&](int i) { return static_cast<uint32_t>(static_cast<unsigned char>(header[i])); };
  return (b(1) << 24) | (b(2) << 16) | (b(3) << 8) | b(4);
}
// One write of the whole frame (blocking).
Status WriteFrame(int fd, char type, std::string_view payload);

// Frames out of bytes as they arrive, for a reader that reads whenever its
// descriptor has some.
class FrameDecoder {
 public:
  explicit FrameDecoder(std::string buffered = {}) : buf_(std::move(buffered)) {}
  void append(const char* p, size_t n) { buf_.append(p, n); }
  // The next whole frame, if there is one; a length above 16 MiB is
  // "frame too large".
  Result<std::optional<Frame>> next();
  // Bytes not yet taken as frames.
  size_t buffered() const { return buf_.size() - pos_; }

 private:
  std::string buf_;
  size_t pos_ = 0;
};

// Reads frames from a descriptor, starting with bytes already read past the
// request line.
class FrameReader {
 public:
  FrameReader(int fd, std::string buffered) : fd_(fd), frames_(std::move(buffered)) {}
  // A short read is an error; a length above 16 MiB is "frame too large".
  Result<Frame> ReadFrame();
  // Bytes already read from the descriptor and not yet taken as frames: a
  // caller that polls the descriptor must look here first.
  size_t buffered() const { return frames_.buffered(); }

 private:
  int fd_;
  FrameDecoder frames_;
};

}  // namespace lumvane
