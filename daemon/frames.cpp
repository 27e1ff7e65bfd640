#include "daemon/frames.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>

#include "base/fd_io.h"

namespace lumvane {

std::string encodeFrame(char type, std::string_view payload) {
  std::string f;
  f.reserve(5 + payload.size());
  f.push_back(type);
  uint32_t n = static_cast<uint32_t>(payload.size());
  f.push_back(static_cast<char>(n >> 24));
  f.push_back(static_cast<char>(n >> 16));
  f.push_back(static_cast<char>(n >> 8));
  f.push_back(static_cast<char>(n));
  f.append(payload);
  return f;
}

Status WriteFrame(int fd, char type, std::string_view payload) { return sendAll(fd, encodeFrame(type, payload)); }

Result<std::optional<Frame>> FrameDecoder::next() {
  if (buf_.size() - pos_ >= 5) {
    uint32_t n = frameLength(buf_.data() + pos_);
    if (n > kMaxFrame) return errorf("frame too large");
    if (buf_.size() - pos_ - 5 >= n) {
      Frame f;
      f.type = buf_[pos_];
      f.payload = buf_.substr(pos_ + 5, n);
      pos_ += 5 + n;
      // What is taken goes once it is all of the buffer or a good deal of it,
      // so the buffer does not grow without end and is not moved per frame.
      if (pos_ == buf_.size()) {
        buf_.clear();
        pos_ = 0;
      } else if (pos_ > (1u << 20)) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      return std::optional<Frame>(std::move(f));
    }
  }
  return std::optional<Frame>();
}

Result<Frame> FrameReader::ReadFrame() {
  char chunk[65536];
  for (;;) {
    auto f = frames_.next();
    if (!f) return Error{f.error()};
    if (*f) return std::move(**f);
    // Waits in poll for input alone: a thread asleep in read on a socket is
    // also woken each time the peer takes in what another thread sent on it,
    // and left runnable it gets no prompt wake-up when a frame does come.
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, -1) < 0) {
      if (errno == EINTR) continue;
      return sysError("poll", errno);
    }
    ssize_t r = ::read(fd_, chunk, sizeof chunk);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return sysError("read", errno);
    if (r == 0) return errorf(frames_.buffered() == 0 ? "EOF" : "unexpected EOF");
    frames_.append(chunk, static_cast<size_t>(r));
  }
}

}  // namespace lumvane
