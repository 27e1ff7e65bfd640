#include "history/index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <unordered_map>

#include "base/files.h"
#include "base/json_out.h"
#include "base/strings.h"
#include "chat/transcript.h"
#include "history/json_lines.h"
#include "history/text.h"

namespace lumvane::history {

namespace {

constexpr size_t kFirstLineBytes = 300;
constexpr size_t kMaxChunkLine = 16u << 20;

void member(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  appendJSONString(out, key);
  out.push_back(':');
}

int64_t mtimeMillis(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

}  // namespace

void appendChunkJSON(std::string& out, const Chunk& c) {
  bool first = true;
  out.push_back('{');
  member(out, first, "id");
  appendJSONString(out, c.ID);
  member(out, first, "key");
  appendJSONString(out, c.Key);
  member(out, first, "agent");
  appendJSONString(out, c.Agent);
  member(out, first, "turn");
  out += std::to_string(c.Turn);
  member(out, first, "at");
  out += std::to_string(c.At);
  member(out, first, "text");
  appendJSONString(out, c.Text);
  out.push_back('}');
}

bool decodeChunk(std::string_view line, Chunk& c) {
  c = Chunk{};
  return readObject(line, [&](const std::string& k, JSONValue& v) {
    if (k == "text") return takeText(v, c.Text);
    if (k == "id") return takeText(v, c.ID);
    if (k == "key") return takeText(v, c.Key);
    if (k == "agent") return takeText(v, c.Agent);
    if (k == "turn") return takeInt(v, c.Turn);
    if (k == "at") return takeInt(v, c.At);
    return true;
  });
}

bool readFileStates(const std::string& path, std::map<std::string, fileState>& out) {
  out.clear();
  Result<std::string> text = readFile(path);
  if (!text) return false;
  bool ok = readObject(*text, [&](const std::string& key, JSONValue& v) {
    fileState f;
    if (v.kind == JSONValue::Object) {
      bool good = readObject(v.raw, [&](const std::string& k, JSONValue& fv) {
        if (k == "size") return takeInt(fv, f.Size);
        if (k == "mtime") return takeInt(fv, f.MTime);
        if (k == "title") return takeText(fv, f.Title);
        return true;
      });
      if (!good) return false;
    } else if (v.kind != JSONValue::Null) {
      return false;
    }
    out[key] = std::move(f);
    return true;
  });
  if (!ok) out.clear();
  return ok;
}

std::string fileStatesJSON(const std::map<std::string, fileState>& files) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, f] : files) {
    member(out, first, key);
    bool inner = true;
    out.push_back('{');
    member(out, inner, "size");
    out += std::to_string(f.Size);
    member(out, inner, "mtime");
    out += std::to_string(f.MTime);
    if (!f.Title.empty()) {
      member(out, inner, "title");
      appendJSONString(out, f.Title);
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

std::string_view agentName(std::string_view agent) {
  if (agent == "agy") return "Antigravity";
  if (agent == "omp") return "oh-my-pi";
  if (agent == "codex") return "Codex";
  return "Claude";
}

TurnsAndTitle turnsAndTitle(std::string_view agent, const std::vector<std::string_view>& lines) {
  auto reader = chat::NewTranscript(agent);
  reader->Feed(std::span<const std::string_view>(lines));
  TurnsAndTitle out;
  std::string cur;
  auto close = [&] {
    std::string t = trimSpace(cur);
    if (!t.empty()) out.turns.push_back(std::move(t));
    cur.clear();
  };
  const std::string_view label = agentName(agent);
  for (const chat::Item& it : reader->Items()) {
    if (it.K == "user") {
      close();
      cur += "Me: ";
      cur += it.Text;
      cur += '\n';
    } else if (it.K == "assistant") {
      cur += label;
      cur += ": ";
      cur += it.Text;
      cur += '\n';
    } else if (it.K == "tool") {
      cur += "[" + it.Tool + "] " + it.Title;
      if (it.Status == "error") cur += " (failed)";
      cur += '\n';
    } else if (it.K == "note") {
      cur += "(" + it.Text + ")\n";
    }
  }
  close();
  out.title = reader->Meta().Title;
  return out;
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
  if (turn.size() <= kChunkBytes) return {std::string(turn)};
  std::string_view firstLine = turn.substr(0, turn.find('\n'));
  std::string head(firstLine);
  if (firstLine.size() > kFirstLineBytes) head = std::string(cutBytes(firstLine, kFirstLineBytes)) + "…";
  const std::string prefix = head + "\n…\n";

  std::vector<std::string> out;
  size_t pos = 0;
  while (pos < turn.size()) {
    size_t end = turn.size();
    if (turn.size() - pos > kChunkBytes) {
      end = pos + kChunkBytes;
      size_t lf = turn.substr(pos, kChunkBytes).rfind('\n');
      if (lf != std::string_view::npos && lf > kChunkBytes / 2) end = pos + lf + 1;
      while (end > pos && (static_cast<unsigned char>(turn[end]) & 0xC0) == 0x80) end--;
      // Text that is not UTF-8 could hold nothing but continuation bytes:
      // cut it where it stands rather than never moving on.
      if (end == pos) end = pos + kChunkBytes;
    }
    std::string_view piece = turn.substr(pos, end - pos);
    out.push_back(trimSpace(out.empty() ? std::string(piece) : prefix + std::string(piece)));
    pos = end;
  }
  return out;
}

Result<std::string> readCopy(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return sysError("open " + path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errorf("not a file");
  }
  // One byte before the last 256 MiB, so that a line starting right there
  // is kept whole.
  off_t start = st.st_size > kMaxCopyRead ? st.st_size - kMaxCopyRead - 1 : 0;
  std::string out(static_cast<size_t>(st.st_size - start), '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::pread(fd, out.data() + got, out.size() - got, start + static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return sysError("read " + path, e);
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  if (start > 0) {
    size_t lf = out.find('\n');
    out.erase(0, lf == std::string::npos ? out.size() : lf + 1);
  }
  return out;
}

Status writeAtomic(const std::string& path, const std::string& data) { return writeFileAtomic(path, data, 0600); }

Status Store::Chunks(std::vector<Chunk>& out) const {
  out.clear();
  return eachChunk([&](Chunk& c) { out.push_back(std::move(c)); });
}

Status Store::eachChunk(const std::function<void(Chunk&)>& take) const {
  std::string path = indexDir() + "/chunks.jsonl";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    if (errno == ENOENT) return {};
    return sysError("open " + path, errno);
  }
  std::string buf;
  size_t done = 0;  // bytes of buf already handled
  Chunk c;
  Status result;
  // Decodes the complete lines in buf (and, at the end, the last one
  // without a line feed); false when a line outgrows the bound.
  auto lines = [&](bool atEnd) {
    for (;;) {
      size_t lf = buf.find('\n', done);
      size_t end = lf;
      if (lf == std::string::npos) {
        if (!atEnd || done == buf.size()) break;
        end = buf.size();
      }
      if (end - done > kMaxChunkLine) return false;
      if (decodeChunk(std::string_view(buf).substr(done, end - done), c)) take(c);
      done = lf == std::string::npos ? buf.size() : lf + 1;
    }
    return buf.size() - done <= kMaxChunkLine;
  };
  constexpr size_t block = 1u << 20;
  for (;;) {
    if (done > 0) {
      buf.erase(0, done);
      done = 0;
    }
    size_t have = buf.size();
    buf.resize(have + block);
    ssize_t n = ::read(fd, buf.data() + have, block);
    if (n < 0 && errno == EINTR) {
      buf.resize(have);
      continue;
    }
    if (n < 0) {
      result = sysError("read " + path, errno);
      buf.resize(have);
      break;
    }
    buf.resize(have + static_cast<size_t>(n));
    if (n == 0) {
      if (!lines(true)) result = errorf("read " + path + ": a line longer than 16 MiB");
      break;
    }
    if (!lines(false)) {
      result = errorf("read " + path + ": a line longer than 16 MiB");
      break;
    }
  }
  ::close(fd);
  return result;
}

Result<int> Store::Index(const std::function<void(size_t, size_t)>& progress) const {
  auto sessions = Sessions();
  if (!sessions) return std::move(sessions).takeError();
  std::map<std::string, fileState> files;
  readFileStates(indexDir() + "/files.json", files);
  std::vector<Chunk> old;
  (void)Chunks(old);
  std::unordered_map<std::string, std::vector<Chunk>> byKey;
  for (Chunk& c : old) byKey[c.Key].push_back(std::move(c));
  old.clear();
  old.shrink_to_fit();

  int counted = 0;
  size_t looked = 0;
  for (const Session& s : *sessions) {
    if (progress && looked) progress(looked, sessions->size());
    looked++;
    std::string key = s.Key();
    std::string copy = Copy(s);
    struct stat st;
    if (::stat(copy.c_str(), &st) != 0) continue;
    fileState now{static_cast<int64_t>(st.st_size), mtimeMillis(st), ""};
    auto f = files.find(key);
    auto had = byKey.find(key);
    if (f != files.end() && f->second.Size == now.Size && f->second.MTime == now.MTime && had != byKey.end() &&
        !had->second.empty())
      continue;
    Result<std::string> text = readCopy(copy);
    if (!text) continue;
    TurnsAndTitle tt = turnsAndTitle(s.Agent, splitLines(*text));
    std::vector<Chunk> made;
    for (size_t t = 0; t < tt.turns.size(); t++) {
      std::vector<std::string> pieces = split(tt.turns[t]);
      for (size_t p = 0; p < pieces.size(); p++) {
        made.push_back(Chunk{key + "#" + std::to_string(t + 1) + "." + std::to_string(p + 1), key, s.Agent,
                             static_cast<int64_t>(t + 1), s.At, std::move(pieces[p])});
      }
    }
    byKey[key] = std::move(made);
    now.Title = std::move(tt.title);
    files[key] = std::move(now);
    counted++;
  }
  if (counted == 0) return 0;

  std::string out;
  for (const Session& s : *sessions) {
    auto it = byKey.find(s.Key());
    if (it == byKey.end()) continue;
    for (const Chunk& c : it->second) {
      appendChunkJSON(out, c);
      out.push_back('\n');
    }
  }
  if (Status w = writeAtomic(indexDir() + "/chunks.jsonl", out); !w) return Error{w.error()};
  if (Status w = writeAtomic(indexDir() + "/files.json", fileStatesJSON(files)); !w) return Error{w.error()};
  return counted;
}

}  // namespace lumvane::history
