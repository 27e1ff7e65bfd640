#include "history/turns.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/thread_scratch.h"

namespace lumvane::history {

std::string_view agentName(std::string_view agent) {
  if (agent == "agy") return "Antigravity";
  if (agent == "omp") return "oh-my-pi";
  if (agent == "codex") return "Codex";
  return "Claude";
}

TurnsAndTitle turnsOf(std::string_view agent, const chat::Transcript& reader) {
  TurnsAndTitle out;
  eachTurn(agent, reader, [&](std::string_view t) { out.turns.emplace_back(t); });
  out.title = reader.Meta().Title;
  return out;
}

TurnsAndTitle turnsAndTitle(std::string_view agent, const std::vector<std::string_view>& lines) {
  auto reader = chat::NewTranscript(agent);
  reader->Feed(std::span<const std::string_view>(lines));
  return turnsOf(agent, *reader);
}

std::vector<std::string> Turns(std::string_view agent, const std::vector<std::string_view>& lines) {
  return turnsAndTitle(agent, lines).turns;
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) {
      out.push_back(text.substr(start));
      return out;
    }
    out.push_back(text.substr(start, lf - start));
    start = lf + 1;
  }
}

std::vector<std::string> split(std::string_view turn) {
  std::vector<std::string> out;
  eachPiece(turn, [&](std::string_view piece) { out.emplace_back(piece); });
  return out;
}

Result<std::unique_ptr<chat::Transcript>> readCopy(std::string_view agent, const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return sysError("open " + path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errorf("not a file");
  }
  // The reader takes the lines a block at a time, so that the copy's text
  // is never held whole beside what the reader makes of it; it makes
  // nothing that the turns leave out.
  auto reader = chat::NewTurnsReader(agent);
  // Read in pieces of at most a block, no bigger than the file needs, into
  // a buffer of the thread's that is kept from one copy to the next (while
  // it stays small), so that reading costs no fresh memory each time.
  const size_t block = static_cast<size_t>(std::clamp<off_t>(st.st_size + 1, 4096, 1 << 20));
  struct CopyBuffer;
  std::vector<char>& kept = threadScratch<std::vector<char>, CopyBuffer>();
  std::vector<char> buf;
  buf.swap(kept);
  struct Keep {
    std::vector<char>&buf, &kept;
    ~Keep() {
      if (buf.capacity() <= (4u << 20)) buf.swap(kept);
    }
  } keep{buf, kept};
  size_t len = 0;      // bytes in buf
  size_t scanned = 0;  // buf before this holds no line feed
  std::vector<std::string_view> lines;
  for (;;) {
    if (buf.size() - len < block) buf.resize(std::max(len + block, buf.size()));
    ssize_t n = ::read(fd, buf.data() + len, block);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return sysError("read " + path, e);
    }
    if (n == 0) break;
    len += static_cast<size_t>(n);
    lines.clear();
    size_t start = 0;
    for (;;) {
      auto* lf = static_cast<const char*>(std::memchr(buf.data() + scanned, '\n', len - scanned));
      if (!lf) break;
      const size_t at = static_cast<size_t>(lf - buf.data());
      lines.emplace_back(buf.data() + start, at - start);
      start = scanned = at + 1;
    }
    if (lines.empty()) {
      scanned = len;
      continue;
    }
    reader->Take(std::span<const std::string_view>(lines));
    std::memmove(buf.data(), buf.data() + start, len - start);
    len -= start;
    scanned = len;
  }
  ::close(fd);
  // The piece after the last line feed is a line too, even when empty.
  std::string_view last(buf.data(), len);
  reader->Take(std::span<const std::string_view>(&last, 1));
  return reader;
}

Result<TurnsAndTitle> readTurns(std::string_view agent, const std::string& path) {
  auto reader = readCopy(agent, path);
  if (!reader) return std::move(reader).takeError();
  return turnsOf(agent, **reader);
}

}  // namespace lumvane::history
