/*
 * Collects base64 chunks from JSON messages into files in one folder, reached through a single
 * open descriptor. chunk drives the work: number 0 under an unopened id adds an entry to open_,
 * later numbers append to its part file, and the one flagged last renames the file and moves the
 * id to done_, where path looks it up. One mutex guards both maps. Once an entry exists, a failed
 * chunk from its owner drops the entry and the part file, so the sender must begin again at 0.
 */
#include "daemon/remote/uploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "base/base64.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/time_util.h"
#include "base/utf8.h"
#include "daemon/request.h"

namespace lumvane {

using nlohmann::json;

namespace {

// Plain ASCII ranges, so the result does not depend on the locale and bytes from 0x80 up fail.
// With neither "." nor "/" allowed, an id cannot form a path step.
bool idChar(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

// How many other names a finished file may try before its upload fails.
constexpr int kFreeNameTries = 100;

std::string saveError(int err) { return "Couldn't save it: " + std::string(strerror(err)); }

const json* field(const json& msg, const char* key) {
  if (!msg.is_object()) return nullptr;
  auto it = msg.find(key);
  return it == msg.end() ? nullptr : &*it;
}

std::string textOf(const json& msg, const char* key) {
  const json* v = field(msg, key);
  return v ? jsonValueText(*v) : std::string();
}

// The declared size: a JSON number that is whole, not negative and within
// the limit; none otherwise (a number written as a string included).
std::optional<int64_t> declaredSize(const json& msg) {
  const json* v = field(msg, "size");
  if (!v || !v->is_number()) return std::nullopt;
  if (v->is_number_unsigned()) {
    uint64_t u = v->get<uint64_t>();
    // Compared while still unsigned: a value above the int64_t range would turn negative in the
    // cast and slip under the limit.
    if (u > static_cast<uint64_t>(kUploadMaxSize)) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v->is_number_integer()) {
    int64_t n = v->get<int64_t>();
    if (n < 0 || n > kUploadMaxSize) return std::nullopt;
    return n;
  }
  double d = v->get<double>();
  // 10.0 passes as 10 and 10.5 does not. The range is checked before the cast because converting
  // an out-of-range double to an integer is undefined.
  if (!std::isfinite(d) || d < 0 || d > static_cast<double>(kUploadMaxSize) || std::trunc(d) != d) return std::nullopt;
  return static_cast<int64_t>(d);
}

// Writes all of data to fd; the errno of a failure, or 0.
int writeAll(int fd, const std::string& data) {
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    off += static_cast<size_t>(n);
  }
  return 0;
}

}  // namespace

bool validUploadID(const std::string& id) {
  if (id.size() < 8 || id.size() > 64) return false;
  for (unsigned char c : id)
    if (!idChar(c)) return false;
  return true;
}

std::string safeName(const std::string& name) {
  std::string s = name;
  if (size_t slash = s.find_last_of("/\\"); slash != std::string::npos) s = s.substr(slash + 1);
  std::string base = s, ext;
  // A dot at index 0 does not begin an extension, so ".env" stays whole and becomes "_env".
  // "a.tar.gz" splits at its last dot into "a.tar" and "gz", giving "a_tar.gz".
  if (size_t dot = s.rfind('.'); dot != std::string::npos && dot > 0) {
    base = s.substr(0, dot);
    for (unsigned char c : asciiLower(s.substr(dot + 1)))
      if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) ext.push_back(static_cast<char>(c));
    if (ext.size() > 10) ext.resize(10);
  }
  std::string clean;
  for (size_t i = 0; i < base.size() && clean.size() < 60;) {
    unsigned char c = static_cast<unsigned char>(base[i]);
    if (idChar(c)) {
      clean.push_back(static_cast<char>(c));
      i++;
      continue;
    }
    uint32_t cp;
    size_t n = decodeUTF8(std::string_view(base).substr(i), &cp);
    clean.push_back('_');
    // A decode length of 0 still moves on one byte, so the loop ends on malformed input too.
    i += n ? n : 1;
  }
  if (clean.empty()) clean = "file";
  // A name that starts with a dash reads as an option to the programs it is
  // handed to.
  if (clean[0] == '-') clean[0] = '_';
  return ext.empty() ? clean : clean + "." + ext;
}

UploadStore::UploadStore(std::string dir) : dir_(std::move(dir)) {
  openDir();
  if (dirFd_ < 0) return;
  // closedir also closes the descriptor given to fdopendir, so the scan gets a duplicate and
  // dirFd_ stays open for later writes.
  int listFd = ::dup(dirFd_);
  if (listFd < 0) return;
  DIR* dp = ::fdopendir(listFd);
  if (!dp) {
    ::close(listFd);
    return;
  }
  int64_t now = nowMillis();
  while (dirent* e = ::readdir(dp)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    bool stale = n.size() > 5 && n.compare(n.size() - 5, 5, ".part") == 0;
    // Part files go whatever their age: open_ starts empty, so no upload can continue them.
    if (!stale) {
      struct stat st {};
      if (::fstatat(dirFd_, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      int64_t mtime = int64_t{st.st_mtim.tv_sec} * 1000 + st.st_mtim.tv_nsec / 1000000;
      stale = now - mtime > kUploadKeepMillis;
    }
    if (stale) (void)::unlinkat(dirFd_, n.c_str(), 0);
  }
  ::closedir(dp);
}

void UploadStore::openDir() {
  (void)mkdirAll(dir_, 0700);
  dirFd_ = ::open(dir_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  dirErr_ = dirFd_ < 0 ? errno : 0;
}

UploadStore::~UploadStore() {
  if (dirFd_ >= 0) ::close(dirFd_);
}

// The caller holds mu_. The part name lives in the entry, so the unlink comes before the erase,
// and references or iterators to the entry are invalid afterwards.
void UploadStore::abortLocked(const std::string& cid, const std::string& id) {
  auto it = open_.find(id);
  if (it == open_.end() || it->second.owner != cid) return;
  if (dirFd_ >= 0) (void)::unlinkat(dirFd_, it->second.part.c_str(), 0);
  open_.erase(it);
}

std::optional<UploadResult> UploadStore::chunk(const std::string& cid, const json& msg) {
  std::lock_guard lk(mu_);
  std::string id = textOf(msg, "id");
  auto result = [&](std::string err) { return std::optional<UploadResult>(UploadResult{id, std::move(err)}); };
  if (!validUploadID(id)) return result("bad id");
  const json* seqField = field(msg, "seq");
  int64_t seq = seqField ? jsonValueNum(*seqField).first : 0;

  auto it = open_.find(id);
  // Another device's chunk is turned away without touching the entry, so it cannot end the owner's
  // upload.
  if (it != open_.end() && it->second.owner != cid) return result("bad id");
  bool starting = it == open_.end();
  if (starting) {
    if (seq != 0) return result("missing start");
    if (done_.count(id)) return result("bad id");
    auto size = declaredSize(msg);
    if (!size) return result("too large");
    size_t mine = 0;
    for (const auto& [other, up] : open_) mine += up.owner == cid;
    if (mine >= kUploadsPerDevice) return result("too many uploads");
    // Tries the folder again if the constructor could not open it, so a store can recover without
    // being rebuilt.
    if (dirFd_ < 0) openDir();
    Open up;
    up.owner = cid;
    up.size = *size;
    up.part = id + ".part";
    up.name = safeName(textOf(msg, "name"));
    // Clears the part name so that the O_EXCL create below does not fail with EEXIST. Unlinking a
    // link removes the link, not its target.
    if (dirFd_ >= 0) (void)::unlinkat(dirFd_, up.part.c_str(), 0);
    it = open_.emplace(id, std::move(up)).first;
  }
  Open& up = it->second;

  auto data = decodeBase64Std(textOf(msg, "data"));
  // The entry is already in open_ even for a first chunk, so undecodable data there also needs the
  // abort.
  if (seq != up.next || !data) {
    abortLocked(cid, id);
    return result("out of order");
  }
  const std::string& bytes = data.value();
  // Checked before anything is written: with size 3 and got 0, a chunk of 4 bytes never reaches
  // the file.
  if (bytes.size() > kUploadMaxChunk || up.got + static_cast<int64_t>(bytes.size()) > up.size) {
    abortLocked(cid, id);
    return result("too large");
  }

  // The first chunk makes the file and never opens one that is there (or a
  // link); the later ones only append to it.
  int flags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | (starting ? O_CREAT | O_EXCL : 0);
  int fd = dirFd_ >= 0 ? ::openat(dirFd_, up.part.c_str(), flags, 0600) : -1;
  int err = fd < 0 ? (dirFd_ >= 0 ? errno : dirErr_) : 0;
  if (fd >= 0) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) err = errno;
    else if (!S_ISREG(st.st_mode)) err = EINVAL;
    else err = writeAll(fd, bytes);
    ::close(fd);
  }
  if (err != 0) {
    abortLocked(cid, id);
    return result(saveError(err));
  }
  up.got += static_cast<int64_t>(bytes.size());
  up.next++;

  const json* last = field(msg, "last");
  if (!last || !jsonValueFlag(*last, false)) return std::nullopt;
  if (up.got < up.size) {
    abortLocked(cid, id);
    return result("incomplete");
  }
  // No upload replaces a file: a name already taken (an upload of an
  // earlier run under the same id, say) moves this one to a free name.
  std::string finalName = id + "-" + up.name;
  int e = 0;
  for (int n = 2;; n++) {
    // The names tried are id-name, id-2-name, id-3-name and so on. Only EEXIST leads to another
    // try; other errors end the loop with e set.
    if (::renameat2(dirFd_, up.part.c_str(), dirFd_, finalName.c_str(), RENAME_NOREPLACE) == 0) break;
    e = errno;
    if (e != EEXIST || n > kFreeNameTries) break;
    finalName = id + "-" + std::to_string(n) + "-" + up.name;
    e = 0;
  }
  if (e != 0) {
    abortLocked(cid, id);
    return result(saveError(e));
  }
  open_.erase(it);
  done_[id] = {cid, joinPath(dir_, finalName)};
  return result("");
}

std::string UploadStore::path(const std::string& cid, const std::string& id) {
  std::lock_guard lk(mu_);
  auto it = done_.find(id);
  // Another device's id gives the same empty answer as an unknown one.
  if (it == done_.end() || it->second.first != cid) return "";
  return it->second.second;
}

}  // namespace lumvane
