// File helpers for the private data folder.
#pragma once

#include <cstddef>
#include <string>
#include <sys/types.h>
#include <utility>

#include "base/result.h"

namespace lumvane {

// Creates the folder and its parents with the given mode (existing ones stay).
Status mkdirAll(const std::string& path, mode_t mode);

// Creates path as a new file of our own for writing, with the given mode:
// whatever stands there (a link, a FIFO, a file a crash left, an empty
// folder) is removed without being followed, and the name is then taken
// exclusively, so nothing is ever written through what was there. The
// temporary file of every rewrite in the data folder is taken this way.
Result<int> createFresh(const std::string& path, mode_t mode = 0600);

// Writes data to PATH.tmp (taken by createFresh, 0600 or MODE), syncs it
// and renames it over path. On a failure the old file is untouched.
Status writeFileAtomic(const std::string& path, const std::string& data, mode_t mode = 0600);

// A private file rewritten whole (writeFileAtomic) that is not given up on:
// a write that fails keeps its data, and retry() writes it again until it
// lands; a newer write takes its place. The log says once, under `what`,
// that saving fails (the error, as "what: error") and once that it works
// again. Not locked: its owner makes the calls one at a time.
class SavedFile {
 public:
  explicit SavedFile(std::string what) : what_(std::move(what)) {}
  // Writes data to path; true when it landed.
  bool write(const std::string& path, std::string data);
  // Writes the data of a failed write again; true when nothing is left to
  // write.
  bool retry();
  bool failing() const { return failing_; }

 private:
  bool land();

  std::string what_;
  std::string path_, data_;  // the newest write; data kept only while failing
  bool failing_ = false;
};

// The most readFile takes unless told otherwise.
inline constexpr size_t kMaxReadFile = 64u << 20;

// Reads a whole file: the one reader of every file in the data folder. It
// never blocks in open (a FIFO in the file's place), takes only a regular
// file (never a device a link leads to) and stops past maxSize; each
// failure is an error naming the file.
Result<std::string> readFile(const std::string& path, size_t maxSize = kMaxReadFile);

// Opens a log for appending without blocking and only as a regular file
// (never through a symbolic link), creating it with the given mode.
Result<int> openLog(const std::string& path, mode_t mode = 0600);

// Appends one line (data should end with "\n") in a single write to a log
// opened as openLog does: a FIFO, or a log that cannot take it now, loses
// the line rather than stalling the caller.
Status appendLine(const std::string& path, const std::string& data, mode_t mode = 0600);
// appendLine, with the line feed added when line lacks it.
Status appendLogLine(const std::string& path, const std::string& line, mode_t mode = 0600);

// Joins two path parts with one slash.
std::string joinPath(const std::string& a, const std::string& b);
// Lexical clean-up of a path: repeated slashes, "." and ".." resolved.
std::string cleanPath(const std::string& path);

}  // namespace lumvane
