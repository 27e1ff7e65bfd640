// `lumvane install claude|codex|omp|shell`: writes the integration files
// built into the program where each agent looks for them, so that the agent
// reports its sessions, turns, notifications and permission requests to
// the pane it runs in.
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "cmd/lumvane/dispatch.h"

namespace lumvane::cli {

// The words after `install`; returns the exit status.
int install(const Args& args);
int installCmd(const std::string& word, const Args& args);

// Each target, given the program's path (written into the hook scripts).
int installClaude(const std::string& bin);
int installCodex(const std::string& bin);
int installOmp();

// The Codex hook script that runs the program bin.
std::string codexHookScript(const std::string& bin);

// The hook entries of ours merged into a decoded Codex hooks.json object:
// earlier entries of ours go, every other group stays where it was, and one
// group of ours per event goes at the end. hookPath is the script's path.
void mergeCodexHooks(nlohmann::json& doc, const std::string& hookPath);

}  // namespace lumvane::cli
