#include "chat/follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/time_util.h"

namespace lumvane::chat {

namespace detail {

int openRegular(const std::string& path) {
  // O_NONBLOCK: a path swapped for a FIFO between the caller's stat and
  // this open must not wait for a writer while the follower holds its lock.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return -1;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace detail

namespace {

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Reads up to n bytes at off; stops at end of file or on an error, keeping
// what it got before.
size_t preadSome(int fd, char* buf, size_t n, int64_t off) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd, buf + got, n - got, static_cast<off_t>(off) + static_cast<off_t>(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

bool isActivity(const Item& it) {
  return it.K == "user" || it.K == "assistant" || it.K == "tool" || it.K == "thinking";
}

}  // namespace

Follower::Follower(int64_t pane, std::string path, std::string agent, Clock now)
    : pane_(pane),
      path_(std::move(path)),
      agent_(std::move(agent)),
      now_(now ? std::move(now) : Clock(nowMillis)),
      parser_(NewTranscript(agent_)) {}

std::shared_ptr<Follower> NewFollower(int64_t pane, std::string path, std::string agent,
                                      Follower::Clock now) {
  return std::make_shared<Follower>(pane, std::move(path), std::move(agent), std::move(now));
}

std::vector<Item> Follower::Update() {
  std::shared_ptr<readCall> call;
  {
    std::unique_lock lk(readMu_);
    if (reading_) {
      call = reading_;
      call->joined++;
      lk.unlock();
      call->done.wait();
      return call->items;
    }
    call = std::make_shared<readCall>();
    reading_ = call;
  }
  // Whatever happens in the read, the waiters must be released.
  try {
    call->items = read();
  } catch (...) {
    call->items.clear();
  }
  {
    std::lock_guard lk(readMu_);
    reading_.reset();
  }
  call->done.fire();
  return call->items;
}

void Follower::CatchUp() {
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0) return;
  // A window is a few steps; the bound only guards against a file that
  // keeps changing under us.
  for (int i = 0; i < 64; i++) {
    int64_t before;
    {
      std::lock_guard lk(mu_);
      before = pos_;
    }
    (void)Update();
    std::lock_guard lk(mu_);
    if (pos_ >= st.st_size || pos_ == before) return;
  }
}

std::vector<Item> Follower::read() {
  // The cheap look first, outside the lock: an unchanged file costs this
  // one stat.
  struct stat st;
  if (::stat(path_.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
  const int64_t size = st.st_size;

  std::lock_guard lk(mu_);
  if (size < pos_) {
    // Truncated, or replaced by a shorter file: start over.
    parser_ = NewTranscript(agent_);
    pos_ = 0;
    partial_.clear();
    skipToLF_ = false;
    pending_ = changes();
    resend_ = true;
    resetUnsent_ = true;
  }
  if (size == pos_) return {};
  if (pos_ == 0 && size > kTailWindow) {
    pos_ = size - kTailWindow;
    skipToLF_ = true;  // the line cut by the window's start
  }

  int fd = detail::openRegular(path_);
  if (fd < 0) return {};
  FdCloser closer{fd};

  const size_t want = static_cast<size_t>(std::min(kReadChunk, size - pos_));
  std::string buf = std::move(partial_);
  partial_ = std::string();
  const size_t kept = buf.size();
  buf.resize(kept + want);
  size_t got = preadSome(fd, buf.data() + kept, want, pos_);
  buf.resize(kept + got);
  pos_ += static_cast<int64_t>(got);

  std::string_view data(buf);
  size_t start = 0;
  if (skipToLF_) {
    size_t lf = data.find('\n');
    start = lf == std::string_view::npos ? data.size() : lf + 1;
    if (lf != std::string_view::npos) skipToLF_ = false;
  }
  std::vector<std::string_view> lines;
  for (;;) {
    const void* hit = start < data.size() ? std::memchr(data.data() + start, '\n', data.size() - start)
                                          : nullptr;
    if (!hit) break;
    size_t lf = static_cast<size_t>(static_cast<const char*>(hit) - data.data());
    lines.push_back(data.substr(start, lf - start));
    start = lf + 1;
  }

  std::vector<Item> items = parser_->Feed(lines);
  if (pos_ > quietUntil_ && std::any_of(items.begin(), items.end(), isActivity)) activeAt_ = now();
  // A reader that rebuilt its items (oh-my-pi switching branches) keeps its
  // Reset up until its next Feed; the takers get one full resend for it.
  if (parser_->Meta().Reset) {
    pending_ = changes();
    resend_ = true;
    resetUnsent_ = true;
  }
  keepChangesLocked(items);

  std::string_view rest = data.substr(std::min(start, data.size()));
  if (static_cast<int64_t>(rest.size()) > kReadChunk) {
    skipToLF_ = true;  // too long to keep: its rest is not a line either
  } else {
    partial_.assign(rest);
  }
  return items;
}

void Follower::keepChangesLocked(const std::vector<Item>& items) {
  if (resend_) return;
  for (const Item& it : items) pending_.record(it);
  if (pending_.size() > kPendingMax) {
    pending_ = changes();
    resend_ = true;
  }
}

Follower::Pending Follower::TakeChanges() {
  std::lock_guard lk(mu_);
  Pending p{resend_ ? std::vector<Item>{} : std::move(pending_).values(), resend_};
  pending_ = changes();
  resend_ = false;
  return p;
}

std::vector<Item> Follower::Items() const {
  std::lock_guard lk(mu_);
  return parser_->Items();
}

size_t Follower::ItemCount() const {
  std::lock_guard lk(mu_);
  return parser_->Items().size();
}

std::vector<Item> Follower::TurnItems() const {
  std::lock_guard lk(mu_);
  const std::vector<Item>& all = parser_->Items();
  auto last = std::find_if(all.rbegin(), all.rend(), [](const Item& it) { return it.K == "user"; });
  auto from = last == all.rend() ? all.begin() : std::prev(last.base());
  return std::vector<Item>(from, all.end());
}

chat::Meta Follower::ReaderMeta() const {
  std::lock_guard lk(mu_);
  return parser_->Meta();
}

bool Follower::workingLocked() const {
  if (!parser_->Meta().Working) return false;
  if (stoppedAt_ != 0 && stoppedAt_ >= activeAt_) return false;
  if (!titleIdle_) return true;
  return now() - std::max(titleIdleSince_, activeAt_) <= kTitleGraceMs;
}

bool Follower::Working() const {
  std::lock_guard lk(mu_);
  return workingLocked();
}

void Follower::Stopped() {
  std::lock_guard lk(mu_);
  stoppedAt_ = now();
}

void Follower::StoppedBefore() {
  struct stat st;
  int64_t size = ::stat(path_.c_str(), &st) == 0 ? st.st_size : 0;
  std::lock_guard lk(mu_);
  quietUntil_ = size;
  stoppedAt_ = now();
}

void Follower::TitleWorking(bool busy) {
  std::lock_guard lk(mu_);
  if (busy) {
    titleIdle_ = false;
  } else if (!titleIdle_) {
    titleIdle_ = true;
    titleIdleSince_ = now();
  }
}

std::string Follower::LiveMode() const {
  std::lock_guard lk(mu_);
  return liveMode_;
}

void Follower::SetLiveMode(std::string mode) {
  std::lock_guard lk(mu_);
  liveMode_ = std::move(mode);
}

}  // namespace lumvane::chat
