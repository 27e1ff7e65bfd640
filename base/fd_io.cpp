#include "base/fd_io.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace lumvane {

Status sendAll(int fd, std::string_view data) {
  size_t off = 0;
  bool socket = true;
  while (off < data.size()) {
    ssize_t w = socket ? ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL)
                       : ::write(fd, data.data() + off, data.size() - off);
    if (w < 0) {
      if (errno == EINTR) continue;
      if (socket && errno == ENOTSOCK) {
        socket = false;
        continue;
      }
      return sysError("write", errno);
    }
    off += static_cast<size_t>(w);
  }
  return {};
}

}  // namespace lumvane
