/*
 * Creates, replaces, reads and appends to files by descriptor, and tidies path strings without
 * touching the disk. A rewrite goes from createFresh through writeAll and a sync to a rename;
 * SavedFile adds a memory of the last failed rewrite on top. Reading and logging open first and
 * then check the open descriptor, so the check holds for the very file used.
 */
#include "base/files.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "base/fd_io.h"
#include "base/log.h"

namespace lumvane {

namespace {

// Only exact multiples get a larger unit, so the limit is never rounded: 2048 is "2 KiB", 1536
// stays "1536 bytes".
std::string sizeText(size_t n) {
  if (n >= (1u << 20) && n % (1u << 20) == 0) return std::to_string(n >> 20) + " MiB";
  if (n >= 1024 && n % 1024 == 0) return std::to_string(n >> 10) + " KiB";
  return std::to_string(n) + " bytes";
}

}  // namespace

Status mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return errorf("mkdir: empty path");
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return errorf("mkdir " + path + ": not a directory");
  }
  size_t slash = path.find_last_of('/');
  // The recursion ends at an existing folder, at a name without a slash, or at a slash in first
  // place: "/a" has only the root above it.
  if (slash != std::string::npos && slash > 0) {
    std::string parent = path.substr(0, slash);
    if (Status s = mkdirAll(parent, mode); !s) return s;
  }
  // EEXIST is fine: another process may have made the folder since the stat, and "a/b/" has
  // already made "a/b" as its own parent.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return sysError("mkdir " + path, errno);
  return {};
}

Result<int> createFresh(const std::string& path, mode_t mode) {
  // Whatever is removed may be put back before the create: a few rounds,
  // then the error.
  for (int round = 0;; round++) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
    if (fd >= 0) {
      ::fchmod(fd, mode);  // the umask may have taken bits away
      return fd;
    }
    // Rounds 0 to 3 give four tries at the open; the fourth EEXIST is returned.
    if (errno != EEXIST || round == 3) return sysError("open " + path, errno);
    // unlink takes a link itself, never what it leads to.
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) continue;
    // unlink refuses a folder with EISDIR, and rmdir takes only an empty one, so a folder with
    // contents ends in the error below. ENOENT means someone else removed it first, which serves
    // as well.
    if (errno == EISDIR && (::rmdir(path.c_str()) == 0 || errno == ENOENT)) continue;
    return sysError("remove " + path, errno);
  }
}

Status writeFileAtomic(const std::string& path, const std::string& data, mode_t mode) {
  // Beside the target, hence on the same file system, where rename can swap the file in one step.
  std::string tmp = path + ".tmp";
  auto created = createFresh(tmp, mode);
  if (!created) return std::move(created).takeError();
  int fd = created.value();
  WriteLimits plain;
  plain.notSocket = true;
  Status s;
  if (WriteOutcome w = writeAll(fd, data, plain); w.err) s = sysError("write " + tmp, w.err);
  // Synced before the rename, so that a crash can't leave the final name on data that never
  // reached the disk.
  if (s && ::fsync(fd) != 0) s = sysError("sync " + tmp, errno);
  // The close runs even after a failure, but the first error is the one reported.
  if (::close(fd) != 0 && s) s = sysError("close " + tmp, errno);
  if (!s) {
    ::unlink(tmp.c_str());
    return s;
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Kept now, since the unlink may overwrite errno.
    int e = errno;
    ::unlink(tmp.c_str());
    return sysError("rename " + tmp + " " + path, e);
  }
  return {};
}

bool SavedFile::write(const std::string& path, std::string data) {
  path_ = path;
  data_ = std::move(data);
  return land();
}

// With nothing failing this returns true without touching the disk.
bool SavedFile::retry() { return !failing_ || land(); }

// Logs only when the state changes: failure, failure, success gives one error line and one "saved
// again" line.
bool SavedFile::land() {
  Status s = writeFileAtomic(path_, data_, 0600);
  if (!s) {
    if (!failing_) logLine(what_ + ": " + s.error());
    failing_ = true;
    return false;
  }
  if (failing_) logLine(what_ + ": " + path_ + " saved again");
  failing_ = false;
  // Swapping with an empty string gives the memory back, which clear() need not do. After a
  // failure data_ stays for retry().
  std::string().swap(data_);
  return true;
}

Result<std::string> readFile(const std::string& path, size_t maxSize) {
  // Never blocking in open (a FIFO left in its place) and never reading a
  // device: only a regular file, and only so much of it.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return sysError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return sysError("stat " + path, e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return errorf("read " + path + ": not a regular file");
  }
  auto tooLarge = [&] { return errorf("read " + path + ": larger than " + sizeText(maxSize)); };
  // Checked before the reserve below, so an oversized file costs no memory. A file of exactly
  // maxSize passes.
  if (static_cast<uint64_t>(st.st_size) > maxSize) {
    ::close(fd);
    return tooLarge();
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return sysError("read " + path, e);
    }
    if (n == 0) break;
    // It may grow while read.
    if (out.size() + static_cast<size_t>(n) > maxSize) {
      ::close(fd);
      return tooLarge();
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

Result<int> openLog(const std::string& path, mode_t mode) {
  // The umask applies to a newly created log, and an existing one keeps its mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY, mode);
  if (fd < 0) return sysError("open " + path, errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errorf("open " + path + ": not a regular file");
  }
  return fd;
}

Status appendLine(const std::string& path, const std::string& data, mode_t mode) {
  auto fd = openLog(path, mode);
  if (!fd) return std::move(fd).takeError();
  // Repeated only when interrupted before any byte was taken. A short write is reported, not
  // continued, as another writer's line could land between the two halves.
  ssize_t w;
  do {
    w = ::write(fd.value(), data.data(), data.size());
  } while (w < 0 && errno == EINTR);
  int e = errno;
  ::close(fd.value());
  if (w < 0) return sysError("write " + path, e);
  if (static_cast<size_t>(w) != data.size()) return errorf("write " + path + ": short write");
  return {};
}

Status appendLogLine(const std::string& path, const std::string& line, mode_t mode) {
  if (!line.empty() && line.back() == '\n') return appendLine(path, line, mode);
  return appendLine(path, line + "\n", mode);
}

// An absolute b is still placed under a: "/a" and "/b" give "/a/b". Two empty parts give ".".
std::string joinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  return cleanPath(a + "/" + b);
}

// Keeps a stack of parts: "a/./b/../c/" pushes a and b, drops b, pushes c and gives "a/c". Links
// aren't looked up, so "link/.." becomes "." wherever the link leads.
std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skip
    } else if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        // A relative path keeps the ".." it can't resolve, as in "../../x"; at the root it is
        // dropped, so "/../x" is "/x".
        parts.push_back("..");
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out.push_back('/');
    out += parts[k];
  }
  if (out.empty()) return ".";
  return out;
}

}  // namespace lumvane
