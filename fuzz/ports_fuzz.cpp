// The /proc/net/tcp and tcp6 tables (`parseTCPTable`): every listening
// socket read is a port a pane can show.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string_view>

#include "daemon/remote/ports.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::map<unsigned long, int> inodes;
  lumvane::parseTCPTable(std::string_view(reinterpret_cast<const char*>(data), size), inodes);
  for (const auto& [inode, port] : inodes)
    if (port < 0 || port > 65535) {
      std::fprintf(stderr, "ports: inode %lu read with port %d\n", inode, port);
      std::abort();
    }
  return 0;
}
