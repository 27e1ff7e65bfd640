// Lines that an MCP client sends `lumvane mcp`: the message reader on the
// first line (member names in any case, ids kept as their JSON text), then
// the whole input through the server, whose every output line must be one
// reply object. Tool calls reach no daemon: the control socket named does
// not exist, and the history store is a folder of the fuzzer's own.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "cmd/lumvane/mcp.h"

using nlohmann::json;
using namespace lumvane;

namespace {

[[noreturn]] void fault(const std::string& what) {
  fprintf(stderr, "%s\n", what.c_str());
  abort();
}

int memFile(const char* name, std::string_view data) {
  int fd = memfd_create(name, MFD_CLOEXEC);
  if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) abort();
  lseek(fd, 0, SEEK_SET);
  return fd;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  static char dir[] = "/tmp/lvfuzzXXXXXX";
  if (!mkdtemp(dir)) abort();
  setenv("LUMVANE_HISTORY", dir, 1);
  setenv("LUMVANE_HOME", dir, 1);
  setenv("LUMVANE_SOCKET", (std::string(dir) + "/none.sock").c_str(), 1);
  cli::mcpDrainTimeout = std::chrono::milliseconds(2000);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (size > (1u << 20)) return 0;

  std::string first(in.substr(0, in.find('\n')));
  if (auto m = cli::decodeMessage(first)) {
    if (!m->id.empty() && !json::accept(m->id)) fault("an id written back is not JSON: " + m->id);
    if (!m->params.empty() && !json::accept(m->params)) fault("params kept are not their JSON text: " + m->params);
  }

  int inFd = memFile("in", in);
  int outFd = memfd_create("out", MFD_CLOEXEC);
  (void)cli::serveMCP(inFd, outFd, size % 2 == 1);
  std::string out;
  lseek(outFd, 0, SEEK_SET);
  char buf[65536];
  for (ssize_t n; (n = read(outFd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(inFd);
  close(outFd);
  size_t at = 0;
  while (at < out.size()) {
    size_t nl = out.find('\n', at);
    if (nl == std::string::npos) fault("a reply without its line feed");
    json v = json::parse(out.substr(at, nl - at), nullptr, false);
    if (!v.is_object() || v.value("jsonrpc", "") != "2.0" || !v.contains("id") ||
        v.contains("result") == v.contains("error"))
      fault("not a reply line: " + out.substr(at, nl - at));
    at = nl + 1;
  }
  return 0;
}
