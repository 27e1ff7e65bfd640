// The agent integration files built into the program, as a read-only tree
// below "integrations": the Claude Code marketplace with its plugin, and the
// oh-my-pi extension. `lumvane install` writes them out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumvane::integrations {

// One embedded file: its path in the tree and its bytes.
struct BuiltinFile {
  std::string_view path;
  std::string_view data;
};

// The files, generated from this folder at build time.
const std::vector<BuiltinFile>& builtinFiles();

struct Entry {
  std::string path;
  bool dir = false;
  std::string_view data;  // empty for a folder
};

// Every folder and file of the tree below root ("integrations" itself
// included), root first, then in ascending byte order of the path with each
// folder before its contents: the order a walk of the tree visits them.
// Empty when root is no folder of the tree.
std::vector<Entry> walk(std::string_view root = "integrations");

// One file's bytes; nullptr when the tree has no such file.
const std::string_view* find(std::string_view path);

}  // namespace lumvane::integrations
