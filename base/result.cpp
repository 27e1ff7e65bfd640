#include "base/result.h"

#include <cstring>

namespace lumvane {

std::string errnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the message pointer.
  const char* s = strerror_r(err, buf, sizeof buf);
  return s;
}

Error sysError(const std::string& what, int err) { return Error{what + ": " + errnoText(err)}; }

}  // namespace lumvane
