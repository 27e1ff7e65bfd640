/*
 * Polls a transcript until the tool calls being waited for have results or the turn is
 * interrupted. watchForAnswer first feeds the existing end of the file to a WatchState to learn
 * which calls are open, chooses the ones to watch, then feeds it each batch of complete new lines
 * and checks again.
 */
#include "daemon/answer_watcher.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <set>
#include <string_view>

#include "base/fd_io.h"
#include "chat/transcript.h"

namespace lumvane {

namespace {

// Calls opened further back than these 2 MiB aren't seen.
constexpr int64_t kBacklog = 2 * 1024 * 1024;

int64_t fileSize(const std::string& path) {
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_size;
}

std::string readRange(const std::string& path, int64_t from, int64_t to) {
  std::string out;
  // Never block on a FIFO or the like that took the file's place.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return out;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return out;
  }
  out.resize(static_cast<size_t>(to - from));
  ssize_t got = readAllAt(fd, out.data(), out.size(), static_cast<uint64_t>(from));
  out.resize(got < 0 ? 0 : static_cast<size_t>(got));
  ::close(fd);
  return out;
}

struct WatchState {
  std::map<std::string, std::string> open;
  std::set<std::string> answered;
  bool interrupted = false;

  void feed(const std::string& text) {
    size_t i = 0;
    while (i <= text.size()) {
      size_t nl = text.find('\n', i);
      if (nl == std::string::npos) nl = text.size();
      if (nl > i) {
        chat::ToolEvents ev = chat::toolEvents(std::string_view(text).substr(i, nl - i));
        // A call whose result was already seen isn't opened again.
        for (auto& [id, name] : ev.opened)
          if (!answered.count(id)) open[id] = name;
        for (auto& id : ev.answered) {
          answered.insert(id);
          open.erase(id);
        }
        if (ev.interrupted) interrupted = true;
      }
      i = nl + 1;
    }
  }
};

}  // namespace

int64_t transcriptEnd(const std::string& path) { return fileSize(path); }

void watchForAnswer(const std::string& path, const std::string& tool, const Event& stop,
                    const std::function<void()>& answered, std::chrono::milliseconds every, int64_t start) {
  WatchState st;
  int64_t size = start >= 0 ? start : fileSize(path);
  int64_t from = std::max<int64_t>(0, size - kBacklog);
  std::string backlog = readRange(path, from, size);
  if (from > 0) {
    // The cut may fall inside a line, so the text up to the first line feed is dropped.
    size_t nl = backlog.find('\n');
    if (nl != std::string::npos) backlog.erase(0, nl + 1);
  }
  st.feed(backlog);
  // An interruption in the backlog is an old one and would end the watch at the first new text.
  st.interrupted = false;
  int64_t offset = size;
  std::string partial;

  std::set<std::string> watch;
  auto computeWatch = [&] {
    // Watches the asked tool's open calls, or all open calls when none has that name.
    for (auto& [id, name] : st.open)
      if (name == tool) watch.insert(id);
    if (watch.empty())
      for (auto& [id, name] : st.open) watch.insert(id);
  };
  computeWatch();

  while (!stop.waitFor(every)) {
    int64_t now = fileSize(path);
    if (now <= offset) continue;
    partial += readRange(path, offset, now);
    offset = now;
    // The last line may be half written; it waits in partial for its line feed.
    size_t last = partial.rfind('\n');
    if (last != std::string::npos) {
      st.feed(partial.substr(0, last + 1));
      partial.erase(0, last + 1);
    }
    // With no call open at the start, new lines may bring one.
    if (watch.empty()) computeWatch();
    bool allAnswered = !watch.empty();
    for (auto& id : watch)
      if (!st.answered.count(id)) allAnswered = false;
    if (st.interrupted || allAnswered) {
      answered();
      return;
    }
  }
}

}  // namespace lumvane
