#include "daemon/remote/visuals.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/base64.h"
#include "base/hash.h"
#include "base/strings.h"
#include "base/time_util.h"
#include "base/utf8.h"
#include "protocol/crypto.h"

namespace lumvane {

namespace {

struct TypeOf {
  const char* ext;
  const char* type;
};
constexpr TypeOf kTypes[] = {
    {".html", "html"}, {".htm", "html"},  {".svg", "svg"},  {".png", "png"},
    {".jpg", "jpeg"},  {".jpeg", "jpeg"}, {".gif", "gif"},  {".webp", "webp"},
};

// Closes the descriptor on every way out.
struct Fd {
  int fd;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

nlohmann::ordered_json Visual::toJSON() const {
  nlohmann::ordered_json v;
  v["id"] = ID;
  v["title"] = Title;
  v["type"] = Type;
  v["data"] = Data;
  v["at"] = At;
  return v;
}

std::string visualType(const std::string& ext) {
  std::string lower = asciiLower(ext);
  for (const auto& t : kTypes)
    if (lower == t.ext) return t.type;
  return "";
}

Result<Visual> readVisual(const std::string& path, const std::string& title) {
  if (path.empty() || path[0] != '/') return errorf("lumvane show needs a file");
  std::string base = path.substr(path.rfind('/') + 1);
  size_t dot = base.rfind('.');
  std::string ext = dot == std::string::npos ? "" : asciiLower(base.substr(dot));
  std::string type = visualType(ext);
  if (type.empty()) return errorf("lumvane show takes .html, .svg, .png, .jpg, .gif or .webp (not " + ext + ")");

  // O_NONBLOCK: a named pipe opens at once instead of waiting for a writer,
  // and is then refused by the check below without being read.
  Fd f{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC)};
  if (f.fd < 0) {
    int err = errno;
    struct stat st {};
    if (err == ENOENT || err == ENOTDIR || ::stat(path.c_str(), &st) != 0) return errorf("no file " + path);
    return sysError("open " + path, err);
  }
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return errorf("no file " + path);
  if (!S_ISREG(st.st_mode)) return errorf(path + " is not a regular file");
  auto tooLarge = [&](int64_t size) {
    return errorf(base + " is " + std::to_string(size / 1024) + " KB: at most " +
                  std::to_string(kVisualMaxBytes / 1024) + " KB (inline what it needs, shrink the picture)");
  };
  if (st.st_size > kVisualMaxBytes) return tooLarge(st.st_size);

  // The file may grow while it is read: never more than the limit and one
  // byte is taken, and a file that passed it is refused like a large one.
  std::string data;
  data.resize(static_cast<size_t>(kVisualMaxBytes) + 1);
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(f.fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read " + path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > static_cast<size_t>(kVisualMaxBytes)) return tooLarge(static_cast<int64_t>(got));
  data.resize(got);

  Visual v;
  v.Title = std::string(cutBytes(title.empty() ? base : title, kVisualTitleBytes));
  std::string id = protocol::RandomBytes(8);
  v.ID = hexLower(reinterpret_cast<const uint8_t*>(id.data()), id.size());
  v.At = nowMillis();
  v.Type = type;
  // A page or drawing goes as text; bytes that are not UTF-8 would not
  // survive the JSON, so they become U+FFFD.
  v.Data = type == "html" || type == "svg" ? validUTF8(data) : base64Std(data);
  return v;
}

void VisualStore::add(int64_t pane, Visual v) {
  std::lock_guard lk(mu_);
  auto& list = byPane_[pane];
  list.push_back(std::move(v));
  if (list.size() > kVisualsPerPane) list.erase(list.begin(), list.end() - kVisualsPerPane);
}

std::vector<Visual> VisualStore::of(int64_t pane) const {
  std::lock_guard lk(mu_);
  auto it = byPane_.find(pane);
  return it == byPane_.end() ? std::vector<Visual>{} : it->second;
}

}  // namespace lumvane
