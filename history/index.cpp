#include "history/index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <unordered_map>
#include <unordered_set>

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

bool plainStringBody(std::string_view b) {
  for (size_t i = 0; i < b.size(); i++) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c == '"' || c < 0x20) return false;
    if (c != '\\') continue;
    if (++i >= b.size()) return false;
    char e = b[i];
    if (e == 'u') {
      if (detail::hex4At(b, i + 1) < 0) return false;
      i += 4;
    } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
      return false;
    }
  }
  return true;
}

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

namespace {

// Reads `"name":` at line[i] and moves past it.
bool eatKey(std::string_view line, size_t& i, std::string_view name) {
  if (line.size() - i < name.size() + 3 || line[i] != '"' || line.compare(i + 1, name.size(), name) != 0 ||
      line[i + 1 + name.size()] != '"' || line[i + 2 + name.size()] != ':')
    return false;
  i += name.size() + 3;
  return true;
}

// A string of printable ASCII without escapes at line[i], and the comma after it.
bool plainText(std::string_view line, size_t& i, std::string_view& out) {
  if (i >= line.size() || line[i] != '"') return false;
  size_t start = ++i;
  while (i < line.size()) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == '"') break;
    if (c < 0x20 || c >= 0x7f || c == '\\') return false;
    i++;
  }
  if (i + 1 >= line.size() || line[i + 1] != ',') return false;
  out = line.substr(start, i - start);
  i += 2;
  return true;
}

// A whole number in JSON's own form at line[i], and the comma after it.
bool plainInt(std::string_view line, size_t& i, int64_t& out) {
  size_t start = i;
  if (i < line.size() && line[i] == '-') i++;
  size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') i++;
  if (i == digits || (line[digits] == '0' && i - digits > 1)) return false;
  auto r = std::from_chars(line.data() + start, line.data() + i, out);
  if (r.ec != std::errc() || r.ptr != line.data() + i) return false;
  if (i >= line.size() || line[i] != ',') return false;
  i++;
  return true;
}

}  // namespace

bool scanChunkHead(std::string_view line, ChunkHead& h) {
  size_t i = 1;
  if (line.size() < 2 || line[0] != '{' || line.substr(line.size() - 2) != "\"}") return false;
  if (!eatKey(line, i, "id") || !plainText(line, i, h.id)) return false;
  if (!eatKey(line, i, "key") || !plainText(line, i, h.key)) return false;
  if (!eatKey(line, i, "agent") || !plainText(line, i, h.agent)) return false;
  if (!eatKey(line, i, "turn") || !plainInt(line, i, h.turn)) return false;
  if (!eatKey(line, i, "at") || !plainInt(line, i, h.at)) return false;
  if (!eatKey(line, i, "text") || i >= line.size() - 1 || line[i] != '"') return false;
  h.textBody = line.substr(i + 1, line.size() - 2 - (i + 1));
  return true;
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
  Chunk c;
  return eachChunkLine(indexDir() + "/chunks.jsonl", [&](std::string_view line, uint64_t) {
    if (decodeChunk(line, c)) take(c);
  });
}

Result<int> openChunks(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 && errno != ENOENT) return sysError("open " + path, errno);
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
      if (!lf && (!atEnd || done == len)) break;
      if (end - done > kMaxChunkLine) return false;
      take(std::string_view(from, end - done), base + done);
      done = lf ? end + 1 : len;
    }
    return len - done <= kMaxChunkLine;
  };
  for (;;) {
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

Result<int> Store::Index(const std::function<void(size_t, size_t)>& progress) const {
  auto sessions = Sessions();
  if (!sessions) return std::move(sessions).takeError();
  std::map<std::string, fileState> files;
  readFileStates(indexDir() + "/files.json", files);

  // Which sessions changed, from the copies' sizes and times and the keys
  // that hold chunks: found without decoding a chunk, so that a run with
  // nothing to do costs one plain read of the chunk file.
  std::unordered_set<std::string> withChunks;
  (void)eachChunkLine(indexDir() + "/chunks.jsonl", [&](std::string_view line, uint64_t) {
    ChunkHead h;
    if (scanChunkHead(line, h) && plainStringBody(h.textBody)) {
      if (!withChunks.count(std::string(h.key))) withChunks.emplace(h.key);
      return;
    }
    Chunk c;
    if (decodeChunk(line, c)) withChunks.insert(std::move(c.Key));
  });
  struct Changed {
    const Session* s;
    std::string key, copy;
    fileState now;
  };
  std::vector<Changed> changed;
  for (const Session& s : *sessions) {
    std::string key = s.Key();
    std::string copy = Copy(s);
    struct stat st;
    if (::stat(copy.c_str(), &st) != 0) continue;
    fileState now{static_cast<int64_t>(st.st_size), mtimeMillis(st), ""};
    auto f = files.find(key);
    if (f != files.end() && f->second.Size == now.Size && f->second.MTime == now.MTime && withChunks.count(key))
      continue;
    changed.push_back(Changed{&s, std::move(key), std::move(copy), std::move(now)});
  }
  if (changed.empty()) return 0;

  std::vector<Chunk> old;
  (void)Chunks(old);
  std::unordered_map<std::string, std::vector<Chunk>> byKey;
  for (Chunk& c : old) byKey[c.Key].push_back(std::move(c));
  old.clear();
  old.shrink_to_fit();

  int counted = 0;
  size_t looked = 0;
  for (Changed& ch : changed) {
    if (progress && looked) progress(looked, changed.size());
    looked++;
    const Session& s = *ch.s;
    const std::string& key = ch.key;
    const std::string& copy = ch.copy;
    fileState now = std::move(ch.now);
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
