// File helpers for the private data folder.
#pragma once

#include <string>
#include <sys/types.h>

#include "base/result.h"

namespace lumvane {

// Creates the folder and its parents with the given mode (existing ones stay).
Status mkdirAll(const std::string& path, mode_t mode);

// Writes data to PATH.tmp (created 0600 or MODE, never through a symlink),
// syncs it and renames it over path. On a failure the old file is untouched.
Status writeFileAtomic(const std::string& path, const std::string& data, mode_t mode = 0600);

// Reads a whole file.
Result<std::string> readFile(const std::string& path);

// Appends one line (data should end with "\n") in a single write, O_APPEND,
// creating the file with the given mode.
Status appendLine(const std::string& path, const std::string& data, mode_t mode = 0600);

// Joins two path parts with one slash.
std::string joinPath(const std::string& a, const std::string& b);
// Lexical clean-up of a path: repeated slashes, "." and ".." resolved.
std::string cleanPath(const std::string& path);

}  // namespace lumvane
