/*
 * Stores, reads and removes the small JSON mark in an index folder that casts doubt on whether the
 * chunk file reached the disk. Doubt is kept on failure: only a missing mark reads as none, and an
 * unreadable one comes back with an empty boot.
 */
#include "history/unsynced.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_in.h"
#include "base/strings.h"

namespace lumvane::history {

namespace {

std::string markPath(const std::string& dir) { return dir + "/unsynced"; }

}  // namespace

// Read once per process, so a failed read stays empty until the process ends.
const std::string& bootID() {
  static const std::string id = [] {
    auto text = readFile("/proc/sys/kernel/random/boot_id", 4096);
    if (!text) return std::string();
    std::string s = trimSpace(*text);
    // The usual 36-character UUID passes; a truncated or overlong text counts as unreadable.
    return s.size() >= 16 && s.size() <= 64 ? s : std::string();
  }();
  return id;
}

std::string encodeUnsynced(const UnsyncedMark& m) { return nlohmann::json{{"boot", m.boot}}.dump(); }

UnsyncedMark decodeUnsynced(std::string_view text) {
  UnsyncedMark m;
  auto j = parseOutsideJSON(text);
  if (!j || !j->is_object()) return m;
  if (auto b = j->find("boot"); b != j->end() && b->is_string()) m.boot = b->get<std::string>();
  return m;
}

std::optional<UnsyncedMark> readUnsynced(const std::string& dir) {
  const std::string path = markPath(dir);
  // Any other lstat failure, such as EACCES, falls through and still yields a mark.
  if (struct stat st; ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return std::nullopt;
  // A mark that does not read still says that the file may not be whole.
  auto text = readFile(path, 4096);
  if (!text) return UnsyncedMark{};
  return decodeUnsynced(*text);
}

Status markUnsynced(const std::string& dir, const UnsyncedMark& m) {
  if (Status s = writeFileAtomic(markPath(dir), encodeUnsynced(m)); !s) return s;
  // Its name too, so that no later rename in the folder reaches the disk
  // before it.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open " + dir, errno);
  Status s;
  if (::fsync(fd) != 0) s = sysError("sync " + dir, errno);
  ::close(fd);
  return s;
}

// The removal is not synced, so a crash may bring the mark back, which only renews the doubt.
void clearUnsynced(const std::string& dir) { ::unlink(markPath(dir).c_str()); }

}  // namespace lumvane::history
