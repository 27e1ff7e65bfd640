// Codex's config.toml as `lumvane install codex` edits it
// (`disableDaemonAutoStart`): any text is either refused or given the
// setting, and a text given it needs nothing more.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "cmd/lumvane/codex_config.h"

using namespace lumvane::cli;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "codex_config: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = disableDaemonAutoStart(in);
  if (!r) return 0;
  if (!r->changed && r->text != in) fail("an unchanged file was changed");
  auto again = disableDaemonAutoStart(r->text);
  if (!again) fail("the edited file was refused");
  if (again->changed || again->text != r->text) fail("the edited file was edited again");
  return 0;
}
