// Shell integration: the start-up scripts that make a pane's bash or zsh
// report each command's start and end through `lumvane hook shell`, and the
// argument vector that starts a pane's shell so it picks them up.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace lumvane {

// Writes "shell/blocks.zsh", "shell/zsh/.zshenv" and "shell/bashrc" into the
// data folder (folders 0700, files 0600), with the daemon's executable path
// bin written into the hook command. Returns the first failure; the scripts
// after it may then be missing or old.
Status writeShellIntegration(const std::string& dataDir, const std::string& bin);

struct ShellCommand {
  std::vector<std::string> argv;
  std::vector<std::string> extraEnv;  // NAME=value entries for the pane
};

// How a pane's shell is started: SHELL (when set and not empty), else
// /bin/bash when it exists, else /bin/sh. bash and zsh get the integration,
// any other shell runs as a plain login shell.
ShellCommand shellArgv(const std::string& dataDir);

// shellArgv for a given environment: shell and zdotdir are the values of
// SHELL and ZDOTDIR (nullopt when unset), haveBash whether /bin/bash exists.
ShellCommand shellArgvFor(const std::string& dataDir, const std::optional<std::string>& shell,
                          const std::optional<std::string>& zdotdir, bool haveBash);

}  // namespace lumvane
