// `serve` and `daemon`: the daemon in this process, in the foreground.
#include <cstdio>

#include "cmd/lumvane/dispatch.h"
#include "cmd/lumvane/usage.h"
#include "daemon/daemon.h"

namespace lumvane::cli {

// It takes no words: the dispatcher refuses them.
int serveCmd(const std::string&, const Args&) {
  Status s = Run(std::string(buildStamp()));
  if (!s) {
    fprintf(stderr, "lumvane: %s\n", s.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace lumvane::cli
