// The one setting `lumvane install codex` makes in Codex's config.toml:
// `daemon_auto_start = false` under [features]. With it on (Codex's
// default), the first Codex of a CODEX_HOME starts a background server that
// runs the sessions and the hooks of every later Codex there, all in the
// first one's environment: the hooks of a second pane then speak for the
// first. Off, each Codex runs its own session and hooks in its own pane.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace lumvane::cli {

struct CodexConfigEdit {
  bool changed = false;  // false: the file says so already
  std::string text;      // the file's new text
};

// config.toml's text with the setting made. Every byte of the user's text
// stays: a line is added (in the file's own line endings) or a value is
// replaced, and the result is read back and must differ from the original
// in that one setting alone. An error says why the file can't be edited
// safely (it is not TOML, or no such edit reads back right).
Result<CodexConfigEdit> disableDaemonAutoStart(std::string_view text);

}  // namespace lumvane::cli
