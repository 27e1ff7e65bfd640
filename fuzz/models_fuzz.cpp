// What the agents' own commands and files tell the model pickers: oh-my-pi's
// config.yml roles, `omp models ls --json`, Claude Code's stream-json
// answer to its initialize request, and the usage report's transcript
// readers for the four agents (the input written to a file, as they read
// one). The first byte picks.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/utf8.h"
#include "chat/models.h"
#include "chat/usage.h"

using namespace lumvane;
using namespace lumvane::chat;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "models: %s\n", what);
  std::abort();
}

void choices(const std::vector<ModelChoice>& list) {
  for (const auto& c : list)
    if (validUTF8(c.Label) != c.Label || validUTF8(c.Command) != c.Command) fail("a choice that is not UTF-8");
}

std::string tempFile(std::string_view text) {
  static std::string path = [] {
    char p[] = "/tmp/lumvane-fuzz-usage-XXXXXX";
    int fd = mkstemp(p);
    if (fd < 0) fail("mkstemp");
    close(fd);
    static std::string kept = p;
    atexit([] { unlink(kept.c_str()); });
    return kept;
  }();
  int fd = open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) fail("write");
  close(fd);
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 7) {
    case 0: choices(OmpRoles(in)); break;
    case 1: choices(ClaudePickerModels(in)); break;
    case 2:
      if (auto w = OmpWindows(in))
        for (const auto& [sel, tokens] : *w)
          if (sel.empty() || tokens == 0) fail("an empty window was kept");
      break;
    case 3: (void)parseClaudeUsageFile(tempFile(in), 0); break;
    case 4: (void)parseCodexUsageFile(tempFile(in), 0); break;
    case 5: (void)parseOmpUsageFile(tempFile(in), 0); break;
    case 6: (void)parseAgyUsageFile(tempFile(in), 0); break;
  }
  return 0;
}
