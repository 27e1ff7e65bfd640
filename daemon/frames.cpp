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

Status FrameReader::fill(size_t n) {
  char chunk[65536];
  while (buf_.size() - pos_ < n) {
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
    if (r == 0) return errorf(buf_.size() == pos_ ? "EOF" : "unexpected EOF");
    buf_.append(chunk, static_cast<size_t>(r));
  }
  return {};
}

Result<Frame> FrameReader::ReadFrame() {
  // Drop what has been consumed so the buffer does not grow without end.
  if (pos_ > 0 && pos_ == buf_.size()) {
    buf_.clear();
    pos_ = 0;
  }
  if (Status s = fill(5); !s) return Error{s.error()};
  Frame f;
  f.type = buf_[pos_];
  uint32_t n = frameLength(buf_.data() + pos_);
  if (n > kMaxFrame) return errorf("frame too large");
  pos_ += 5;
  if (Status s = fill(n); !s) return Error{s.error()};
  f.payload = buf_.substr(pos_, n);
  pos_ += n;
  if (pos_ > (1u << 20)) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
  return f;
}

}  // namespace lumvane
