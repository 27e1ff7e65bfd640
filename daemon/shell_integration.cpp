/*
 * Builds the start-up scripts that hook bash and zsh, writes them to the data folder, and chooses
 * the arguments and extra environment that make a new shell load them. Each script is fixed text
 * with shell-quoted paths spliced in, so nothing about the daemon's location is looked up later.
 * bash is pointed at its script with --rcfile; zsh is led through a replaced ZDOTDIR to a .zshenv,
 * which sources the hooks at the first prompt. The command builders only name the script paths, so
 * the scripts must be written before a shell is started with them.
 */
#include "daemon/shell_integration.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>

#include "base/files.h"
#include "base/hook_guard.h"
#include "base/quote.h"

namespace lumvane {

namespace {

// What a shell's hooks say once when the program they run has gone.
constexpr std::string_view kShellFix =
    "command blocks come back once the daemon runs from an installed lumvane (make install; lumvane stop ends "
    "every pane's program, and the next lumvane command starts the daemon again)";

// The preexec hook stores the command line and the precmd hook sends the end event only while one
// is stored, then clears it. Enter on an empty line therefore reports nothing. Base64 keeps quotes
// and newlines in a command from breaking the hand-built JSON.
std::string blocksZsh(const std::string& bin) {
  // The "$1" is left for the shell: it expands inside _lumvane_block to the event name. Only bin
  // is fixed here, so /opt/it's/lumvane becomes '/opt/it'\''s/lumvane' hook shell "$1".
  const std::string hook = shellQuote(bin) + " hook shell \"$1\"";
  return R"(# Lumvane zsh hooks: report the start and end of each command line to the Lumvane daemon.
if [[ -n "${LUMVANE_SOCKET:-}" && -n "${LUMVANE_PANE_ID:-}" ]]; then
  # EVENT PAYLOAD: run the hook in the background inside a subshell, so the
  # prompt never waits and the hook is never this shell's child: the end of
  # a child of its own, come while zsh writes the prompt, can cut that write
  # and lose the prompt. The payload holds the command line: it goes on
  # standard input, which other users cannot read as they can a process's
  # arguments.
  _lumvane_block() {
)" + hookProgramGuard(shellQuote(bin), kShellHookMark, kShellFix, "return 0", "    ") +
         R"(    ( { builtin printf '%s' "$2" | )" + hook + R"(; } & ) >/dev/null 2>&1
  }

  _lumvane_b64() {
    builtin print -rn -- "$1" | base64 | tr -d '\n'
  }

  typeset -g _lumvane_command=

  _lumvane_preexec() {
    emulate -L zsh
    _lumvane_command=$1
    _lumvane_block CommandStart "{\"command\":\"$(_lumvane_b64 "$1")\"}"
  }

  _lumvane_precmd() {
    local _lumvane_status=$?
    emulate -L zsh
    [[ -n $_lumvane_command ]] || return $_lumvane_status
    _lumvane_block CommandEnd "{\"command\":\"$(_lumvane_b64 "$_lumvane_command")\",\"exit\":$_lumvane_status}"
    _lumvane_command=
    return $_lumvane_status
  }

  typeset -ga preexec_functions precmd_functions
  preexec_functions+=(_lumvane_preexec)
  # First, so it reads the command's own exit status.
  precmd_functions=(_lumvane_precmd "${precmd_functions[@]}")
fi
)";
}

// zsh reads this file because shellArgvFor points ZDOTDIR at its folder. The user's value must be
// back before the script ends, so that zsh finds the later start-up files in the user's folder; an
// empty saved value counts as unset. _lumvane_install takes itself out of precmd_functions, then
// calls _lumvane_precmd by hand with the saved status, which passes that status on because no
// command is stored yet.
std::string zshenv(const std::string& shellDir) {
  return R"(# Lumvane zsh start-up shim: restores the user's ZDOTDIR and start-up files, then loads the Lumvane command hooks.
if [[ -n "${LUMVANE_ZDOTDIR:-}" ]]; then
  ZDOTDIR=$LUMVANE_ZDOTDIR
else
  unset ZDOTDIR
fi
unset LUMVANE_ZDOTDIR

if [[ -f "${ZDOTDIR:-$HOME}/.zshenv" ]]; then
  builtin source "${ZDOTDIR:-$HOME}/.zshenv"
fi

if [[ -o interactive ]]; then
  # Runs once, at the first prompt, so the hooks come after all the user's
  # start-up files; aliases defined there must not change them.
  _lumvane_install() {
    local _lumvane_status=$?
    emulate -L zsh
    setopt no_aliases
    precmd_functions=(${precmd_functions:#_lumvane_install})
    builtin source )" +
         shellQuote(joinPath(shellDir, "blocks.zsh")) + R"(
    (( ${+functions[_lumvane_precmd]} )) || return $_lumvane_status
    () { return $1 } $_lumvane_status
    _lumvane_precmd
  }
  typeset -ga precmd_functions
  precmd_functions+=(_lumvane_install)
fi
)";
}

// PS0 is expanded in a subshell, so the start hook cannot leave a note for the end hook. Both
// compare the newest history number with the one kept at the last prompt: if that was 2, a command
// stored as 3 is reported and 3 is kept, while an empty line leaves 3 and sends nothing. For "
// 3  ls", _lumvane_last yields number 3 and text ls.
std::string bashrc(const std::string& bin) {
  const std::string hook = shellQuote(bin) + " hook shell \"$1\"";
  // With --rcfile bash skips ~/.bashrc, so the script reads it itself, before the pane check that
  // may return early. _lumvane_end goes first in PROMPT_COMMAND to catch the command's own status,
  // and returns it for whatever follows. PS0 is set in single quotes so that the call runs for
  // each command, not once here.
  return R"(# Lumvane bash start-up file: runs the usual start-up files, then reports the start and end of each command line to the Lumvane daemon.
if [[ -f /etc/bash.bashrc && -z "${LUMVANE_SKIP_SYSRC:-}" ]]; then
  . /etc/bash.bashrc
fi
if [[ -f ~/.bashrc ]]; then
  . ~/.bashrc
fi

[[ -n "${LUMVANE_SOCKET:-}" && -n "${LUMVANE_PANE_ID:-}" ]] || return 0

# The user's aliases must not change the functions below.
_lumvane_aliases=$(shopt -p expand_aliases)
shopt -u expand_aliases

# EVENT PAYLOAD: run the hook in the background inside a subshell, so job
# control never sees it and the prompt never waits. The payload holds the
# command line: it goes on standard input, which other users cannot read as
# they can a process's arguments.
_lumvane_block() {
)" + hookProgramGuard(shellQuote(bin), kShellHookMark, kShellFix, "return 0", "  ") +
         R"(  ( printf '%s' "$2" | )" + hook + R"( & ) >/dev/null 2>&1
}

_lumvane_b64() {
  printf '%s' "$1" | base64 | tr -d '\n'
}

# Sets the caller's _lumvane_no (history number) and _lumvane_cmd (command
# text) from the newest history entry, printed as NUMBER, a space or "*"
# for a modified entry, a space and the text.
_lumvane_last() {
  local _lumvane_line _lumvane_rest
  _lumvane_line=$(LC_ALL=C HISTTIMEFORMAT= builtin history 1)
  _lumvane_rest=${_lumvane_line#"${_lumvane_line%%[! ]*}"}
  _lumvane_no=${_lumvane_rest%%[!0-9]*}
  _lumvane_cmd=${_lumvane_line#*[0-9][ *] }
}

# Run from PS0, in a subshell: it can only send.
_lumvane_start() {
  local _lumvane_no _lumvane_cmd
  _lumvane_last
  if [[ -n "$_lumvane_cmd" && "$_lumvane_no" != "$_lumvane_histno" ]]; then
    _lumvane_block CommandStart "{\"command\":\"$(_lumvane_b64 "$_lumvane_cmd")\"}"
  fi
}

# The history number seen at the last prompt; empty before the first one.
# An empty history counts as 0, so the first command of a shell without
# history still reports its end.
_lumvane_histno=

_lumvane_end() {
  local _lumvane_status=$? _lumvane_no _lumvane_cmd
  _lumvane_last
  if [[ -n "$_lumvane_no" && -n "$_lumvane_histno" && "$_lumvane_no" != "$_lumvane_histno" && -n "$_lumvane_cmd" ]]; then
    _lumvane_block CommandEnd "{\"command\":\"$(_lumvane_b64 "$_lumvane_cmd")\",\"exit\":$_lumvane_status}"
  fi
  _lumvane_histno=${_lumvane_no:-0}
  return $_lumvane_status
}

eval "$_lumvane_aliases"
unset _lumvane_aliases

PS0='$(_lumvane_start)'"${PS0:-}"
if [[ -z "${PROMPT_COMMAND:-}" ]]; then
  PROMPT_COMMAND=_lumvane_end
else
  PROMPT_COMMAND="_lumvane_end;$PROMPT_COMMAND"
fi
)";
}

}  // namespace

Status writeShellIntegration(const std::string& dataDir, const std::string& bin) {
  const std::string shellDir = joinPath(dataDir, "shell");
  // One call makes both folders, since zsh lies inside shell.
  if (Status s = mkdirAll(joinPath(shellDir, "zsh"), 0700); !s) return s;
  // New scripts with this program: they may say again when it goes.
  ::unlink(joinPath(dataDir, std::string(kShellHookMark)).c_str());
  // blocks.zsh goes before the .zshenv that sources it, so a failure here does not leave a new
  // .zshenv without its hooks.
  if (Status s = writeFileAtomic(joinPath(shellDir, "blocks.zsh"), blocksZsh(bin), 0600); !s) return s;
  if (Status s = writeFileAtomic(joinPath(shellDir, "zsh/.zshenv"), zshenv(shellDir), 0600); !s) return s;
  return writeFileAtomic(joinPath(shellDir, "bashrc"), bashrc(bin), 0600);
}

ShellCommand shellArgvFor(const std::string& dataDir, const std::optional<std::string>& shell,
                          const std::optional<std::string>& zdotdir, bool haveBash) {
  std::string sh;
  if (shell && !shell->empty())
    sh = *shell;
  else
    sh = haveBash ? "/bin/bash" : "/bin/sh";
  // Without a slash find_last_of gives npos, and adding 1 wraps to 0, so "bash" is kept whole.
  // Only the last part counts: /opt/zsh/bin/bash is bash, and bash5 matches neither name.
  const std::string base = sh.substr(sh.find_last_of('/') + 1);
  const std::string shellDir = joinPath(dataDir, "shell");

  ShellCommand cmd;
  if (base == "bash") {
    // bash reads --rcfile only as an interactive shell that is not a login shell, hence -i and no
    // -l.
    cmd.argv = {sh, "--rcfile", joinPath(shellDir, "bashrc"), "-i"};
  } else if (base == "zsh") {
    cmd.argv = {sh, "-l"};
    cmd.extraEnv.push_back("ZDOTDIR=" + joinPath(shellDir, "zsh"));
    // An empty ZDOTDIR is passed on too; the .zshenv treats it like a missing one.
    if (zdotdir) cmd.extraEnv.push_back("LUMVANE_ZDOTDIR=" + *zdotdir);
  } else {
    cmd.argv = {sh, "-l"};
  }
  return cmd;
}

ShellCommand shellArgv(const std::string& dataDir) {
  // Keeps an unset variable (nullopt) apart from an empty one, which shellArgvFor relies on for
  // ZDOTDIR.
  auto env = [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (!v) return std::nullopt;
    return std::string(v);
  };
  struct stat st;
  return shellArgvFor(dataDir, env("SHELL"), env("ZDOTDIR"), ::stat("/bin/bash", &st) == 0);
}

}  // namespace lumvane
