// The lines that open a hook script whose program may have gone (a build
// folder cleaned, a checkout moved): the hook then says so once, with the
// way out, and lets the agent or shell that runs it go on.
#pragma once

#include <string>
#include <string_view>

namespace lumvane {

// sh lines (also valid in bash and zsh) that, when quotedBin (a shell word)
// is no executable file, write to standard error that it is gone and that
// fix mends it, unless a file named mark in the data folder says this was
// done already (the message creates it), and then run leave ("exit 0", or
// "return 0" inside a function). Each line starts with indent.
std::string hookProgramGuard(std::string_view quotedBin, std::string_view mark, std::string_view fix,
                             std::string_view leave, std::string_view indent = "");

// The data folder's file names of the marks: one per kind of hook.
inline constexpr std::string_view kClaudeHookMark = "hook-missing-claude";
inline constexpr std::string_view kCodexHookMark = "hook-missing-codex";
inline constexpr std::string_view kShellHookMark = "hook-missing-shell";

}  // namespace lumvane
