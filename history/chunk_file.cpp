/*
 * Reads the chunk file line by line, writes its successor beside it and makes the word index from
 * it. All reading ends in one block loop, which hands over each line with its offset. Writing runs
 * open, then put and copyLines in file order, then finish. Copied ranges wait in lines_ and text
 * in buf_, and a waiting range goes out before any later text. The first failure stays in err_,
 * turns later sends into nothing and is returned by finish, which then leaves the old file in
 * place.
 */
#include "history/chunk_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>
#include <vector>

#include "base/fd_io.h"
#include "base/files.h"
#include "base/strings.h"
#include "history/chunk_line.h"
#include "history/store.h"
#include "history/unsynced.h"
#include "history/word_index.h"

namespace lumvane::history {

namespace {

constexpr size_t kMaxChunkLine = 16u << 20;

}  // namespace

Status Store::Chunks(std::vector<Chunk>& out) const {
  out.clear();
  return eachChunk([&](Chunk& c) { out.push_back(std::move(c)); });
}

Status Store::eachChunk(const std::function<void(Chunk&)>& take) const {
  // One Chunk serves every line: decodeChunk resets it first, so take may move its strings out, as
  // Chunks does. Lines that do not decode are passed over.
  Chunk c;
  return eachChunkLine(indexDir() + "/chunks.jsonl", [&](std::string_view line, uint64_t) {
    if (decodeChunk(line, c)) take(c);
  });
}

Result<int> openChunks(const std::string& path) {
  // Never waiting in open for a writer to a FIFO in its place, and never
  // reading on without end from something that is not a file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno != ENOENT) return sysError("open " + path, errno);
  // Only a missing file is left here, and its -1 goes back as a value, so callers test for an
  // error first and for a negative descriptor second.
  if (fd < 0) return fd;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errorf("read " + path + ": not a regular file");
  }
  return fd;
}

Status eachChunkLine(const std::string& path, const std::function<void(std::string_view, uint64_t)>& take) {
  auto fd = openChunks(path);
  if (!fd) return Error{fd.error()};
  if (*fd < 0) return {};
  Status s = eachChunkLine(*fd, path, take);
  ::close(*fd);
  return s;
}

Status eachChunkLine(int fd, const std::string& path, const std::function<void(std::string_view, uint64_t)>& take) {
  constexpr size_t block = 1u << 20;
  std::vector<char> buf(2 * block);
  size_t len = 0;     // bytes in buf
  size_t done = 0;    // bytes of buf already handled
  uint64_t base = 0;  // the file offset of buf[0]
  // Hands over the complete lines in buf (and, at the end, the last one
  // without a line feed); false when a line outgrows the bound.
  auto lines = [&](bool atEnd) {
    for (;;) {
      const char* from = buf.data() + done;
      auto* lf = static_cast<const char*>(std::memchr(from, '\n', len - done));
      size_t end = lf ? static_cast<size_t>(lf - buf.data()) : len;
      // Without a line feed the rest waits for the next block, or at the end is the last line. A
      // file that ends in a line feed gives no empty line after it.
      if (!lf && (!atEnd || done == len)) break;
      if (end - done > kMaxChunkLine) return false;
      take(std::string_view(from, end - done), base + done);
      done = lf ? end + 1 : len;
    }
    // The unfinished rest is held to the bound too, or a file without line feeds would grow the
    // buffer until its end.
    return len - done <= kMaxChunkLine;
  };
  for (;;) {
    // The unfinished line moves to the front and base moves with it, so offsets stay those of the
    // file: with done 100 and len 130, 30 bytes move down and base grows by 100. Views given to
    // take do not outlive this.
    if (done > 0) {
      std::memmove(buf.data(), buf.data() + done, len - done);
      len -= done;
      base += done;
      done = 0;
    }
    if (buf.size() - len < block) buf.resize(len + block);
    ssize_t n = ::read(fd, buf.data() + len, block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("read " + path, errno);
    len += static_cast<size_t>(n);
    if (!lines(n == 0)) return errorf("read " + path + ": a line longer than 16 MiB");
    if (n == 0) return {};
  }
}

Status rebuildWordIndex(const std::string& chunksPath, const std::string& wordsPath) {
  auto opened = openChunks(chunksPath);
  if (!opened) return Error{opened.error()};
  // With no chunk file there is nothing to index, and an index left from before would speak of
  // lines that are gone.
  if (*opened < 0) {
    ::unlink(wordsPath.c_str());
    return {};
  }
  const int fd = *opened;
  struct stat st;
  // Taken from the descriptor the lines are read from, not from the path again: a file put in its
  // place meanwhile cannot lend its stamp to this index.
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return sysError("stat " + chunksPath, e);
  }
  WordIndexWriter w(wordsPath);
  Status s = w.open();
  if (s) s = eachChunkLine(fd, chunksPath, [&](std::string_view line, uint64_t off) { w.line(line, off); });
  ::close(fd);
  if (!s) return s;
  return w.finish(stampOf(st));
}

Status ChunkFile::open() {
  fd_ = reusable();
  if (fd_ >= 0) {
    // The old content is still there and may be longer than the new, so finish has to cut the file
    // at size_.
    reused_ = true;
    return {};
  }
  // A reader may still have the old one open: it keeps it, unchanged.
  auto fd = createFresh(tmp_);
  if (!fd) return std::move(fd).takeError();
  fd_ = fd.value();
  return {};
}

void ChunkFile::put(std::string_view s) {
  flushLines();
  // Counted when handed over, not when written, so size() gives the right offset while bytes still
  // wait in the buffer.
  size_ += s.size();
  if (s.size() >= kDirectAt) {
    // A session's lines at once: written as they are, not copied first.
    flush();
    send(s);
    return;
  }
  buf_ += s;
  if (buf_.size() >= kFlushAt) flush();
}

void ChunkFile::copyLines(int src, uint64_t from, uint64_t to) {
  // to is where the last line's line feed stands. [0, 99) followed by [100, 250) becomes [0, 250),
  // and size_ grows by 100 and then 151, which is the joined range and its line feed.
  if (lines_.src == src && lines_.to + 1 == from) {
    lines_.to = to;  // the line feed between them is src's own
  } else {
    flushLines();
    lines_ = {src, from, to};
  }
  size_ += to - from + 1;
}

bool ChunkFile::readAt(int src, char* to, uint64_t len, uint64_t off) {
  ssize_t n = readAllAt(src, to, len, off);
  if (n == static_cast<ssize_t>(len)) return true;
  if (err_.empty()) err_ = n < 0 ? "read " + path_ + ": " + errnoText(errno) : "read " + path_ + ": it became shorter";
  buf_.clear();
  return false;
}

Status ChunkFile::finish(const std::string& dir) {
  flushLines();
  flush();
  Status s;
  if (!err_.empty()) s = errorf(err_);
  if (s && reused_ && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) s = sysError("truncate " + tmp_, errno);
  const bool marked = !bootID().empty();
  if (s && !marked && ::fsync(fd_) != 0) s = sysError("sync " + tmp_, errno);
  // With fd_ at -1 the destructor's abandon does nothing; otherwise it would close the descriptor
  // again and remove the replaced file, which by then bears the .tmp name.
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && s) s = sysError("close " + tmp_, errno);
  if (s && marked) s = markUnsynced(dir, UnsyncedMark{bootID()});
  if (s) s = replace();
  if (!s) ::unlink(tmp_.c_str());
  // Only after the synced file is in place: until then an earlier mark still speaks for the file
  // that readers see.
  if (s && !marked) clearUnsynced(dir);
  return s;
}

void ChunkFile::abandon() {
  if (fd_ < 0) return;
  ::close(std::exchange(fd_, -1));
  ::unlink(tmp_.c_str());
}

void ChunkFile::flush() {
  send(buf_);
  buf_.clear();
}

int ChunkFile::reusable() const {
  int fd = ::open(tmp_.c_str(), O_WRONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  struct stat st;
  bool ours = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_uid == ::geteuid() &&
              ::fcntl(fd, F_SETLEASE, F_WRLCK) == 0;
  if (!ours) {
    ::close(fd);
    return -1;
  }
  (void)::fcntl(fd, F_SETLEASE, F_UNLCK);
  return fd;
}

Status ChunkFile::replace() {
  if (::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE) == 0) return {};
  // The exchange needs both names to exist, so the first chunk file ever written comes in by this
  // plain rename, as it does where exchanging is not supported.
  if (::rename(tmp_.c_str(), path_.c_str()) != 0) return sysError("rename " + tmp_ + " " + path_, errno);
  return {};
}

void ChunkFile::flushLines() {
  if (lines_.src < 0) return;
  Lines l = std::exchange(lines_, Lines{});
  copy(l.src, l.from, l.to);
  if (err_.empty()) buf_.push_back('\n');
}

void ChunkFile::copy(int src, uint64_t from, uint64_t to) {
  if (to - from < kFlushAt) {
    // Small ranges go through the buffer: fewer calls.
    size_t have = buf_.size();
    buf_.resize(have + (to - from));
    if (!readAt(src, buf_.data() + have, to - from, from)) return;
    if (buf_.size() >= kFlushAt) flush();
    return;
  }
  // The buffered text stands before this range in the file, so it must be written first. It also
  // leaves buf_ empty for the fallback below.
  flush();
  if (!err_.empty()) return;
  loff_t in = static_cast<loff_t>(from);
  while (static_cast<uint64_t>(in) < to) {
    ssize_t n = ::copy_file_range(src, &in, fd_, nullptr, static_cast<size_t>(to - static_cast<uint64_t>(in)), 0);
    if (n < 0 && errno == EINTR) continue;
    // The kernel may have copied part already; in has moved past that, and the fallback goes on
    // from there. A 0 means that src ended early, which readAt then reports.
    if (n <= 0) {
      // No copying in the kernel here (another file system, an old
      // kernel): through the buffer instead.
      while (static_cast<uint64_t>(in) < to) {
        uint64_t piece = std::min<uint64_t>(kFlushAt, to - static_cast<uint64_t>(in));
        buf_.resize(piece);
        if (!readAt(src, buf_.data(), piece, static_cast<uint64_t>(in))) return;
        flush();
        if (!err_.empty()) return;
        in += static_cast<loff_t>(piece);
      }
      return;
    }
  }
}

void ChunkFile::send(std::string_view bytes) {
  if (bytes.empty() || !err_.empty()) return;
  WriteLimits plain;
  plain.notSocket = true;
  if (WriteOutcome w = writeAll(fd_, bytes, plain); w.err) err_ = "write " + tmp_ + ": " + errnoText(w.err);
}

}  // namespace lumvane::history
