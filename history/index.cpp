#include "history/index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <algorithm>
#include <cerrno>
#include <memory>
#include <charconv>
#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <unordered_map>
#include <unordered_set>

#include "base/fd_io.h"
#include "base/files.h"
#include "base/json_out.h"
#include "base/strings.h"
#include "base/thread_scratch.h"
#include "chat/transcript.h"
#include "history/json_lines.h"
#include "history/text.h"
#include "history/unsynced.h"
#include "history/word_index.h"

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
  appendChunkJSON(out, c.ID, c.Key, c.Agent, c.Turn, c.At, c.Text);
}

namespace {

void appendInt(std::string& out, int64_t v) {
  char b[24];
  out.append(b, std::to_chars(b, b + sizeof b, v).ptr);
}

// appendChunkJSON, and whether the text was UTF-8 throughout (valid): the
// names written as the fixed text they are.
// plain: the id, key and agent are known to need no escape.
size_t writeChunkJSON(std::string& out, std::string_view id, std::string_view key, std::string_view agent,
                      int64_t turn, int64_t at, std::string_view text, bool& valid, bool plain = false) {
  auto field = [&](std::string_view name, std::string_view v) {
    out += name;
    if (!plain) return (void)appendJSONString(out, v);
    out += '"';
    out += v;
    out += '"';
  };
  field(R"({"id":)", id);
  field(R"(,"key":)", key);
  field(R"(,"agent":)", agent);
  out += R"(,"turn":)";
  appendInt(out, turn);
  out += R"(,"at":)";
  appendInt(out, at);
  out += R"(,"text":)";
  const size_t body = out.size() + 1;
  valid = appendJSONString(out, text);
  out.push_back('}');
  return body;
}

}  // namespace

size_t appendChunkJSON(std::string& out, std::string_view id, std::string_view key, std::string_view agent,
                       int64_t turn, int64_t at, std::string_view text) {
  bool valid;
  return writeChunkJSON(out, id, key, agent, turn, at, text, valid);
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

namespace {

bool htmlByte(unsigned char c) { return c == '<' || c == '>' || c == '&'; }

// Whether a string body is exactly what appendJSONString writes for the
// text it decodes to.
constexpr std::array<bool, 128> plainAsciiTable() {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; c++) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}
constexpr std::array<bool, 128> kPlainAscii = plainAsciiTable();

bool canonicalBody(std::string_view b) {
  static constexpr std::string_view hex = "0123456789abcdef";
  size_t i = 0;
  const size_t n = b.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c < 0x80 && kPlainAscii[c]) {
      // The common run of bytes that stand for themselves.
      i += jsonPlainRun(b.data() + i, n - i);
      continue;
    }
    if (c >= 0x80) {
      uint32_t cp;
      size_t n = decodeUTF8(b.substr(i), &cp);
      if (n == 0 || cp == 0x2028 || cp == 0x2029) return false;
      i += n;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= b.size()) return false;
      char e = b[i + 1];
      if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't') {
        i += 2;
        continue;
      }
      if (e != 'u' || i + 6 > b.size()) return false;
      for (size_t k = 2; k < 6; k++)
        if (hex.find(b[i + k]) == std::string_view::npos) return false;
      int32_t v = detail::hex4At(b, i + 2);
      bool control = v < 0x20 && v != '\n' && v != '\r' && v != '\t';
      if (!control && !(v < 0x80 && htmlByte(static_cast<unsigned char>(v))) && v != 0x2028 && v != 0x2029) return false;
      i += 6;
      continue;
    }
    if (c < 0x20 || c == '"' || htmlByte(c)) return false;
    i++;
  }
  return true;
}

bool plainName(std::string_view s) {
  for (char c : s)
    if (htmlByte(static_cast<unsigned char>(c))) return false;
  return true;
}

size_t digitsOf(int64_t n) { return std::to_string(n).size(); }

}  // namespace

bool plainChunkFields(std::string_view id, std::string_view key, std::string_view agent) {
  auto plain = [](std::string_view s) {
    for (char ch : s) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || htmlByte(c)) return false;
    }
    return true;
  };
  return plain(id) && plain(key) && plain(agent);
}

bool canonicalChunkText(std::string_view textBody) { return canonicalBody(textBody); }

namespace {

// A plain line written to out from start, its text's body from body, given
// to words with what was written of it.
void plainLineWritten(const std::string& out, size_t start, size_t body, WordBlocks& words, std::string_view id,
                      std::string_view key, std::string_view agent, int64_t turn, int64_t at, std::string_view text,
                      bool valid) {
  const std::string_view line = std::string_view(out).substr(start);
  ChunkHead h;
  h.id = id;
  h.key = key;
  h.agent = agent;
  h.turn = turn;
  h.at = at;
  h.textBody = line.substr(body - start, line.size() - (body - start) - 2);
  // What appendJSONString writes is in the written form but where it had
  // to put U+FFFD for a byte: the text need not be checked again, and it
  // is then what the line decodes to.
  words.written(line, start, h, valid, valid ? &text : nullptr);
}

}  // namespace

void appendChunkLine(std::string& out, WordBlocks& words, bool plain, std::string_view id, std::string_view key,
                     std::string_view agent, int64_t turn, int64_t at, std::string_view text) {
  const size_t start = out.size();
  bool valid;
  const size_t body = writeChunkJSON(out, id, key, agent, turn, at, text, valid, plain);
  if (!plain) return words.line(std::string_view(out).substr(start), start);
  plainLineWritten(out, start, body, words, id, key, agent, turn, at, text, valid);
}

namespace {
// How every chunk line begins: its id's value follows.
constexpr std::string_view kIdOpen = R"({"id":")";
}  // namespace

PlainSessionLines::PlainSessionLines(std::string_view key, std::string_view agent, int64_t at)
    : key_(key), agent_(agent), at_(at) {
  open_ = kIdOpen;
  open_ += key;
  open_ += '#';
  mid_ = R"(","key":")";
  mid_ += key;
  mid_ += R"(","agent":")";
  mid_ += agent;
  mid_ += R"(","turn":)";
  tail_ = R"(,"at":)";
  appendInt(tail_, at);
  tail_ += R"(,"text":)";
}

void PlainSessionLines::append(std::string& out, WordBlocks& words, int64_t turn, int64_t piece,
                               std::string_view text) const {
  const size_t start = out.size();
  out += open_;
  appendInt(out, turn);
  out += '.';
  appendInt(out, piece);
  const size_t idEnd = out.size();
  out += mid_;
  appendInt(out, turn);
  out += tail_;
  const size_t body = out.size() + 1;
  const bool valid = appendJSONString(out, text);
  out.push_back('}');
  const size_t idAt = start + kIdOpen.size();
  const std::string_view id = std::string_view(out).substr(idAt, idEnd - idAt);
  plainLineWritten(out, start, body, words, id, key_, agent_, turn, at_, text, valid);
}

bool canonicalChunkLine(std::string_view line, ChunkHead& h) {
  if (!scanChunkHead(line, h)) return false;
  if (!plainName(h.id) || !plainName(h.key) || !plainName(h.agent)) return false;
  // The numbers as to_string writes them (no "-0"): the line is then as long
  // as its fields written anew.
  size_t want = std::string_view(R"({"id":"","key":"","agent":"","turn":,"at":,"text":""})").size() + h.id.size() +
                h.key.size() + h.agent.size() + digitsOf(h.turn) + digitsOf(h.at) + h.textBody.size();
  return line.size() == want && canonicalBody(h.textBody);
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

namespace {

constexpr std::string_view kSpace = " \t\n\r\v\f";

// s without the white space (trimSpace's) at its ends, as a view.
std::string_view trimmed(std::string_view s) {
  size_t a = s.find_first_not_of(kSpace);
  if (a == std::string_view::npos) return {};
  return s.substr(a, s.find_last_not_of(kSpace) - a + 1);
}

// The chunk texts of one turn, as split gives them, each handed to fn as a
// view that lives until fn returns.
template <class Fn>
void eachPiece(std::string_view turn, Fn&& fn) {
  if (turn.size() <= kChunkBytes) return fn(turn);
  std::string_view firstLine = turn.substr(0, turn.find('\n'));
  std::string prefix;
  if (firstLine.size() > kFirstLineBytes) {
    prefix = cutBytes(firstLine, kFirstLineBytes);
    prefix += "…";
  } else {
    prefix = firstLine;
  }
  prefix += "\n…\n";
  std::string joined;
  size_t pos = 0;
  bool first = true;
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
    if (first) {
      fn(trimmed(piece));
    } else {
      joined.assign(prefix);
      joined += piece;
      fn(trimmed(joined));
    }
    first = false;
    pos = end;
  }
}

}  // namespace

namespace {

// Calls fn with each turn text of what the reader has been fed, as turnsOf
// gives them, each a view into one buffer that is made once and lives until
// fn returns: the chunker takes them from there without a copy of its own.
template <class Fn>
void eachTurn(std::string_view agent, const chat::Transcript& reader, Fn&& fn) {
  std::string cur;
  auto close = [&] {
    std::string_view t = trimmed(cur);
    if (!t.empty()) fn(t);
    cur.clear();
  };
  const std::string_view label = agentName(agent);
  for (const chat::Item& it : reader.Items()) {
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
      cur += '[';
      cur += it.Tool;
      cur += "] ";
      cur += it.Title;
      if (it.Status == "error") cur += " (failed)";
      cur += '\n';
    } else if (it.K == "note") {
      cur += '(';
      cur += it.Text;
      cur += ")\n";
    }
  }
  close();
}

}  // namespace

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

namespace {

// A fresh turns reader for the agent fed the whole archive copy at path.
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

}  // namespace

Result<TurnsAndTitle> readTurns(std::string_view agent, const std::string& path) {
  auto reader = readCopy(agent, path);
  if (!reader) return std::move(reader).takeError();
  return turnsOf(agent, **reader);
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
  // Never waiting in open for a writer to a FIFO in its place, and never
  // reading on without end from something that is not a file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0 && errno != ENOENT) return sysError("open " + path, errno);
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

namespace {

// index/chunks.jsonl written anew: PATH.tmp (0600), put in the file's place
// once its unsynced mark is on the disk, so readers see the old or the new
// file whole. Text is gathered in a buffer of its own; ranges of the old
// file are copied in the kernel.
//
// The file that was replaced stays as PATH.tmp, and the next sync writes
// over it in place when nobody has it open: its blocks and cached pages
// serve again. A new file would cost the file system a whole file's worth
// of allocating, and then of freeing the one it replaced (where blocks are
// discarded as they are freed, that alone takes longer than the copy).
class ChunkFile {
 public:
  explicit ChunkFile(std::string path) : path_(std::move(path)), tmp_(path_ + ".tmp") {}
  ~ChunkFile() { abandon(); }

  Status open() {
    fd_ = reusable();
    if (fd_ >= 0) {
      reused_ = true;
      return {};
    }
    // A reader may still have the old one open: it keeps it, unchanged.
    auto fd = createFresh(tmp_);
    if (!fd) return std::move(fd).takeError();
    fd_ = fd.value();
    return {};
  }

  // Bytes handed over so far: where the next ones go in the file.
  uint64_t size() const { return size_; }

  void put(std::string_view s) {
    flushLines();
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

  // The whole lines [from, to) of the file src and a line feed. Lines that
  // follow each other in src as they do here (the sessions that did not
  // change, in the same order as before) are copied in one piece.
  void copyLines(int src, uint64_t from, uint64_t to) {
    if (lines_.src == src && lines_.to + 1 == from) {
      lines_.to = to;  // the line feed between them is src's own
    } else {
      flushLines();
      lines_ = {src, from, to};
    }
    size_ += to - from + 1;
  }

  // Reads len bytes at off of src into to; false (and the error kept) when
  // they cannot all be read.
  bool readAt(int src, char* to, uint64_t len, uint64_t off) {
    ssize_t n = readAllAt(src, to, len, off);
    if (n == static_cast<ssize_t>(len)) return true;
    if (err_.empty()) err_ = n < 0 ? "read " + path_ + ": " + errnoText(errno) : "read " + path_ + ": it became shorter";
    buf_.clear();
    return false;
  }

  // Renames the file into place, its mark in dir on the disk before it
  // (or, with no boot id to tell a restart by, the file itself).
  Status finish(const std::string& dir) {
    flushLines();
    flush();
    Status s;
    if (!err_.empty()) s = errorf(err_);
    if (s && reused_ && ::ftruncate(fd_, static_cast<off_t>(size_)) != 0) s = sysError("truncate " + tmp_, errno);
    const bool marked = !bootID().empty();
    if (s && !marked && ::fsync(fd_) != 0) s = sysError("sync " + tmp_, errno);
    int fd = std::exchange(fd_, -1);
    if (::close(fd) != 0 && s) s = sysError("close " + tmp_, errno);
    if (s && marked) s = markUnsynced(dir, UnsyncedMark{bootID()});
    if (s) s = replace();
    if (!s) ::unlink(tmp_.c_str());
    if (s && !marked) clearUnsynced(dir);
    return s;
  }

  void abandon() {
    if (fd_ < 0) return;
    ::close(std::exchange(fd_, -1));
    ::unlink(tmp_.c_str());
  }

 private:
  static constexpr size_t kFlushAt = 1u << 20;
  // Past this, lines cost more to copy than a write of their own.
  static constexpr size_t kDirectAt = 64u << 10;

  void flush() {
    send(buf_);
    buf_.clear();
  }

  // The file written last time but one, to be written over: only a file of
  // ours with no other name, that no one has open (a write lease is had only
  // then; a reader that opened it while it was the chunk file still reads
  // it). -1 when there is none such.
  int reusable() const {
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

  // Puts the file in place of the old one, which keeps the .tmp name. An
  // exchange, not a rename over it: a file system that writes out a file
  // renamed over another before its next commit (which the next sync of any
  // file there then waits on) does not do so for an exchange; the mark, or
  // the sync of the file, already stands for it.
  Status replace() {
    if (::renameat2(AT_FDCWD, tmp_.c_str(), AT_FDCWD, path_.c_str(), RENAME_EXCHANGE) == 0) return {};
    if (::rename(tmp_.c_str(), path_.c_str()) != 0) return sysError("rename " + tmp_ + " " + path_, errno);
    return {};
  }

  void flushLines() {
    if (lines_.src < 0) return;
    Lines l = std::exchange(lines_, Lines{});
    copy(l.src, l.from, l.to);
    if (err_.empty()) buf_.push_back('\n');
  }

  // Bytes [from, to) of the file src, already counted in size_.
  void copy(int src, uint64_t from, uint64_t to) {
    if (to - from < kFlushAt) {
      // Small ranges go through the buffer: fewer calls.
      size_t have = buf_.size();
      buf_.resize(have + (to - from));
      if (!readAt(src, buf_.data() + have, to - from, from)) return;
      if (buf_.size() >= kFlushAt) flush();
      return;
    }
    flush();
    if (!err_.empty()) return;
    loff_t in = static_cast<loff_t>(from);
    while (static_cast<uint64_t>(in) < to) {
      ssize_t n = ::copy_file_range(src, &in, fd_, nullptr, static_cast<size_t>(to - static_cast<uint64_t>(in)), 0);
      if (n < 0 && errno == EINTR) continue;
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

  void send(std::string_view bytes) {
    if (bytes.empty() || !err_.empty()) return;
    WriteLimits plain;
    plain.notSocket = true;
    if (WriteOutcome w = writeAll(fd_, bytes, plain); w.err) err_ = "write " + tmp_ + ": " + errnoText(w.err);
  }

  // Lines of an old file still to be copied: [from, to) and a line feed.
  struct Lines {
    int src = -1;
    uint64_t from = 0, to = 0;
  };

  std::string path_, tmp_;
  int fd_ = -1;
  bool reused_ = false;
  uint64_t size_ = 0;
  Lines lines_;
  std::string buf_;
  std::string err_;
};

// Whole lines of the old chunk file, [from, to) with the line feeds between
// them and none after the last. carry: each line is exactly what
// appendChunkJSON writes for it, so its bytes stand for it; else each line
// is one chunk to decode and write anew.
struct Span {
  uint64_t from = 0, to = 0;
  bool carry = false;
};

// What is made of one changed session, apart from the files it goes to:
// its chunk lines and their word blocks, and its title; or that its copy
// could not be read.
struct SessionChunks {
  bool read = false;
  fileState now;      // the copy as it was read (its title apart)
  std::string lines;  // every chunk line with its line feed
  WordBlocks words;   // offsets from the first line
  std::string title;
  std::exception_ptr failed;

  size_t bytes() const { return lines.size() + words.bytes(); }
};

SessionChunks chunkSession(const Session& s, const std::string& key, const std::string& copy) {
  SessionChunks out;
  auto reader = readCopy(s.Agent, copy);
  if (!reader) return out;
  out.read = true;
  // Room for the lines at once, most often: the text, its escapes and each
  // piece's head and prefix. Pages not written take no memory.
  size_t text = 0, turns = 0;
  for (const chat::Item& it : (*reader)->Items()) {
    text += it.Text.size() + it.Tool.size() + it.Title.size() + 16;
    turns += it.K == "user";
  }
  out.lines.reserve(text + text / 4 + (text / kChunkBytes + turns + 1) * (2 * key.size() + 420));
  // When the key and agent stand in every line as they are (the id adds
  // only '#', '.' and digits to the key), what a scan of a line would read
  // of its head is known here.
  const bool plainKey = plainChunkFields(key, key, s.Agent);
  std::optional<PlainSessionLines> plain;
  if (plainKey) plain.emplace(key, s.Agent, s.At);
  std::string id;
  size_t t = 0;
  eachTurn(s.Agent, **reader, [&](std::string_view turn) {
    size_t p = 0;
    t++;
    eachPiece(turn, [&](std::string_view piece) {
      if (plain) {
        plain->append(out.lines, out.words, static_cast<int64_t>(t), static_cast<int64_t>(++p), piece);
        out.lines.push_back('\n');
        return;
      }
      id.assign(key);
      id += '#';
      appendInt(id, static_cast<int64_t>(t));
      id += '.';
      appendInt(id, static_cast<int64_t>(++p));
      appendChunkLine(out.lines, out.words, plainKey, id, key, s.Agent, static_cast<int64_t>(t), s.At, piece);
      out.lines.push_back('\n');
    });
  });
  out.words.close();
  out.title = (*reader)->Meta().Title;
  return out;
}

// The changed sessions made on worker threads, a few ahead of the writer and
// never more than a window of them in memory at once, handed over in the
// order they were asked for.
class Ahead {
 public:
  struct Job {
    const Session* s = nullptr;
    std::string key, copy;
    fileState now;  // the copy's state, unless it is still being written
    // The copy is being written by the archive: its state is had once it is
    // written, at place of the archive's sessions; what the index last read
    // of it, and whether it has chunks, tell whether it then changed.
    bool writing = false;
    size_t place = 0;
    std::optional<fileState> recorded;
    bool hasChunks = false;
  };
  using Make = std::function<SessionChunks(const Job&)>;

  Ahead(std::vector<Job> jobs, size_t threads, Make make)
      : jobs_(std::move(jobs)), make_(std::move(make)), done_(jobs_.size()) {
    // No worker when no session changed, nor for one alone (the writer,
    // with nothing else to do, makes it when it asks for it); never more
    // than there are sessions.
    threads = jobs_.size() < 2 ? 0 : std::min(std::max<size_t>(threads, 1), jobs_.size());
    // Sessions made and waiting are many (the writer takes them in bursts)
    // but bounded by their bytes: memory stays that bound, plus what the
    // threads are making.
    window_ = 8 * threads;
    // With fewer threads than asked for (none: take() makes each), the
    // same work is done more slowly.
    startThreads(workers_, threads, [this] { work(); });
  }

  ~Ahead() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    workers_.clear();  // joins
  }

  // The next job's result, once it is made.
  SessionChunks take() {
    if (workers_.empty()) {
      return make_(jobs_.at(taken_++));
    }
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return done_.at(taken_).has_value(); });
    SessionChunks out = std::move(*done_[taken_]);
    done_[taken_].reset();
    waiting_ -= out.bytes();
    taken_++;
    lk.unlock();
    cv_.notify_all();
    if (out.failed) std::rethrow_exception(out.failed);
    return out;
  }

 private:
  void work() {
    for (;;) {
      size_t i;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] {
          return stop_ || next_ >= jobs_.size() || next_ == taken_ ||
                 (next_ < taken_ + window_ && waiting_ < kWaitingBytes);
        });
        if (stop_ || next_ >= jobs_.size()) return;
        i = next_++;
      }
      SessionChunks made;
      try {
        made = make_(jobs_[i]);
      } catch (...) {
        made = SessionChunks{};
        made.failed = std::current_exception();
      }
      {
        std::lock_guard lk(mu_);
        waiting_ += made.bytes();
        done_[i] = std::move(made);
      }
      cv_.notify_all();
    }
  }

  const std::vector<Job> jobs_;
  const Make make_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<SessionChunks>> done_;
  static constexpr size_t kWaitingBytes = 48u << 20;
  size_t next_ = 0, taken_ = 0, window_ = 2;
  size_t waiting_ = 0;  // bytes of the sessions made and not yet taken
  bool stop_ = false;
  std::vector<std::jthread> workers_;  // last: they go before what they use
};

bool openableCopy(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  return ok;
}

// A chunk file written unsynced in this boot, and not written again since,
// is synced once the kernel has surely written it out itself (its dirty
// pages expire after 30 s), when that costs next to nothing; its mark then
// goes.
void settle(int fd, bool unsynced, const std::string& dir) {
  constexpr int64_t kWrittenOutMs = 60'000;
  struct stat st;
  if (!unsynced || fd < 0 || ::fstat(fd, &st) != 0) return;
  struct timespec now;
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t ageMs = (static_cast<int64_t>(now.tv_sec) - st.st_mtim.tv_sec) * 1000 +
                        (now.tv_nsec - st.st_mtim.tv_nsec) / 1000000;
  if (ageMs < kWrittenOutMs) return;
  if (::fsync(fd) == 0) clearUnsynced(dir);
}

}  // namespace

Result<int> Store::Index(const std::function<void(size_t, size_t)>& progress) const {
  auto sessions = Recorded();
  if (!sessions) return std::move(sessions).takeError();
  return Index(*sessions, progress);
}

// What Index reads of the index as it stands. Where each key's chunks stand
// in the old file is found without decoding a line that is already in the
// form it would be written in: a run with nothing to do costs one plain read
// of the chunk file, and chunks of sessions that did not change are carried
// over as the bytes they are.
struct OldIndex {
  std::map<std::string, fileState> files;
  int fd = -1;  // the chunk file, -1 when there is none to believe
  std::optional<UnsyncedMark> unsynced;
  // The word index of the old file, when it stands for it: the blocks of
  // carried spans go over as they are.
  std::optional<WordIndex> words;
  std::unordered_map<uint64_t, size_t> blockAt;  // span start -> block
  std::unordered_map<std::string, std::vector<Span>> spans;

  OldIndex() = default;
  OldIndex(const OldIndex&) = delete;
  OldIndex& operator=(const OldIndex&) = delete;
  ~OldIndex() {
    if (fd >= 0) ::close(fd);
  }
};

void OldIndexDeleter::operator()(OldIndex* o) const { delete o; }

OldIndexPtr Store::ReadIndex() const {
  OldIndexPtr old(new OldIndex);
  readFileStates(indexDir() + "/files.json", old->files);

  const std::string path = indexDir() + "/chunks.jsonl";
  if (auto opened = openChunks(path); opened) old->fd = *opened;
  // A chunk file left unsynced before a restart may hold, where its bytes
  // had not reached the disk, those of the file written there before it:
  // nothing of it is believed, and every session is read again.
  old->unsynced = readUnsynced(indexDir());
  if (old->unsynced && old->fd < 0) {
    clearUnsynced(indexDir());
    old->unsynced.reset();
  } else if (old->unsynced && (bootID().empty() || old->unsynced->boot != bootID())) {
    ::close(std::exchange(old->fd, -1));
  }
  // The word index's frames are checked here; the postings of the blocks
  // kept are not read at all (a search checks those it reads), and are
  // checked whole by a sync with nothing to write.
  const std::string wordsPath = indexDir() + "/words.bin";
  // The lines of blocks in another form than the one written, by block.
  std::unordered_map<size_t, std::vector<std::pair<uint64_t, uint32_t>>> linesOf;
  if (struct stat ost; old->fd >= 0 && ::fstat(old->fd, &ost) == 0) {
    size_t seen = 0;
    old->words = WordIndex::read(wordsPath, stampOf(ost), [&](const WordIndex::Block& b, const BlockView& v) {
      if (!b.canonical && b.decodes) {
        auto& lines = linesOf[seen];
        for (uint32_t i = 0; i < b.chunks; i++) lines.emplace_back(b.spanFrom + v.chunk(i).relOff, v.chunk(i).len);
      }
      seen++;
    }, WordIndex::Check::Frames);
    if (!old->words) linesOf.clear();
  }
  auto& spans = old->spans;
  if (old->words) {
    const auto& blocks = old->words->blocks();
    old->blockAt.reserve(blocks.size());
    for (size_t i = 0; i < blocks.size(); i++) old->blockAt.emplace(blocks[i].spanFrom, i);
    // From the word index when it stands for the file: the chunk file is
    // then not read at all but for the bytes copied.
    spans.reserve(blocks.size());  // a block or more to a key
    Span* last = nullptr;
    std::string lastKey;
    auto add = [&](const std::string& key, uint64_t from, uint64_t to, bool carry) {
      if (last && carry && last->carry && last->to + 1 == from && key == lastKey) {
        last->to = to;
        return;
      }
      lastKey = key;
      std::vector<Span>& mine = spans[lastKey];
      mine.push_back(Span{from, to, carry});
      last = &mine.back();
    };
    for (size_t i = 0; i < blocks.size(); i++) {
      const WordIndex::Block& b = blocks[i];
      if (i > 0 && blocks[i - 1].spanFrom + blocks[i - 1].spanLen + 1 != b.spanFrom) last = nullptr;
      if (!b.decodes) {
        last = nullptr;  // dropped when the file is next written
      } else if (b.canonical) {
        add(b.key, b.spanFrom, b.spanFrom + b.spanLen, true);
      } else {
        for (auto [off, len] : linesOf[i]) add(b.key, off, off + len, false);
      }
    }
  } else if (old->fd >= 0) {
    Span* last = nullptr;
    std::string lastKey;
    Chunk c;
    // A failure to read ends the spans where it happened, like a read of the
    // chunks that stops there.
    (void)eachChunkLine(old->fd, path, [&](std::string_view line, uint64_t off) {
      ChunkHead h;
      std::string_view key;
      bool carry = canonicalChunkLine(line, h);
      if (carry) {
        key = h.key;
      } else if (decodeChunk(line, c)) {
        key = c.Key;
      } else {
        last = nullptr;  // dropped when the file is next written
        return;
      }
      if (last && carry && last->carry && last->to + 1 == off && key == lastKey) {
        last->to = off + line.size();
        return;
      }
      lastKey.assign(key);
      std::vector<Span>& mine = spans[lastKey];
      mine.push_back(Span{off, off + line.size(), carry});
      last = &mine.back();
    });
  }
  return old;
}

Result<int> Store::Index(const std::vector<Session>& sessions, const std::function<void(size_t, size_t)>& progress,
                         const CopyStates* copies, OldIndexPtr given) const {
  OldIndexPtr was = given ? std::move(given) : ReadIndex();
  std::map<std::string, fileState>& files = was->files;
  const std::string path = indexDir() + "/chunks.jsonl";
  const int oldFd = was->fd;
  const std::optional<UnsyncedMark>& unsynced = was->unsynced;
  const std::string wordsPath = indexDir() + "/words.bin";
  std::optional<WordIndex>& oldWords = was->words;
  const std::unordered_map<uint64_t, size_t>& blockAt = was->blockAt;
  const std::unordered_map<std::string, std::vector<Span>>& spans = was->spans;
  // Without a sound word index for the chunk file, one is made from it.
  auto wordsKept = [&]() -> Status {
    if (oldFd < 0) return {};
    if (oldWords) {
      struct stat ost;
      if (::fstat(oldFd, &ost) == 0 && WordIndex::read(wordsPath, stampOf(ost)).has_value()) return {};
      oldWords.reset();
    }
    return rebuildWordIndex(path, wordsPath);
  };

  struct Changed {
    std::string copy;
    fileState now;
    bool writing = false;  // its copy is being written: now is not known yet
    size_t place = 0;
  };
  std::unordered_map<std::string, Changed> changed;
  bool anyReadable = false;
  // The recorded states by key, for a lookup by each session.
  std::unordered_map<std::string_view, const fileState*> recorded;
  recorded.reserve(files.size());
  for (const auto& [k, f] : files) recorded.emplace(k, &f);
  for (size_t i = 0; i < sessions.size(); i++) {
    const Session& s = sessions[i];
    std::string key = s.Key();
    std::string copy;  // its path, made only when it is needed
    fileState now;
    if (copies && copies->writes(i)) {
      // New bytes are going into it: it is read once they are in.
      anyReadable = true;
      changed.emplace(std::move(key), Changed{Copy(s), {}, true, i});
      continue;
    }
    if (const CopyState c = copies ? copies->state(i) : CopyState{}; c.known) {
      now = fileState{c.size, c.mtimeMs, ""};
    } else if (struct stat st; ::stat((copy = Copy(s)).c_str(), &st) == 0) {
      now = fileState{static_cast<int64_t>(st.st_size), mtimeMillis(st), ""};
    } else {
      continue;
    }
    auto f = recorded.find(key);
    if (f != recorded.end() && f->second->Size == now.Size && f->second->MTime == now.MTime && spans.count(key))
      continue;
    if (copy.empty()) copy = Copy(s);
    anyReadable = anyReadable || openableCopy(copy);
    changed.emplace(std::move(key), Changed{std::move(copy), std::move(now)});
  }
  // Nothing to read again, or nothing that can be read: nothing is written.
  if (changed.empty() || !anyReadable) {
    settle(oldFd, unsynced.has_value(), indexDir());
    if (Status w = wordsKept(); !w) return Error{w.error()};
    return 0;
  }

  // The new file, one session at a time in the order of the sessions: the
  // chunks of a session read again, or else its old ones.
  ChunkFile out(path);
  if (Status s = out.open(); !s) return Error{s.error()};
  WordIndexWriter words(wordsPath);
  if (Status s = words.open(oldWords ? &*oldWords : nullptr); !s) return Error{s.error()};
  auto put = [&](const std::string& line) {  // one line and its line feed
    words.line(std::string_view(line).substr(0, line.size() - 1), out.size());
    out.put(line);
  };
  std::string spanText;
  // A carried span's lines for the word index: the old blocks that tile it,
  // else the lines read again.
  auto carryWords = [&](const Span& sp, uint64_t base) {
    std::vector<size_t> use;
    uint64_t from = sp.from;
    if (oldWords) {
      while (from < sp.to) {
        auto b = blockAt.find(from);
        if (b == blockAt.end()) break;
        const WordIndex::Block& blk = oldWords->blocks()[b->second];
        if (blk.spanFrom + blk.spanLen > sp.to) break;
        use.push_back(b->second);
        from = blk.spanFrom + blk.spanLen + 1;
      }
    }
    if (!use.empty() && from == sp.to + 1) {
      for (size_t i : use)
        words.carry(oldWords->fd(), oldWords->blocks()[i], base + (oldWords->blocks()[i].spanFrom - sp.from));
      return;
    }
    spanText.resize(sp.to - sp.from);
    if (!out.readAt(oldFd, spanText.data(), spanText.size(), sp.from)) return;
    size_t start = 0;
    while (start <= spanText.size()) {
      size_t lf = spanText.find('\n', start);
      if (lf == std::string::npos) lf = spanText.size();
      words.line(std::string_view(spanText).substr(start, lf - start), base + start);
      start = lf + 1;
    }
  };
  int counted = 0;
  size_t looked = 0;
  std::string line;
  Chunk c;
  // The changed sessions are read, cut into chunks and tokenised ahead on
  // other threads; their lines go into the files here, in the sessions'
  // order.
  std::vector<Ahead::Job> jobs;
  for (const Session& s : sessions) {
    auto ch = changed.find(s.Key());
    if (ch == changed.end()) continue;
    Ahead::Job j;
    j.s = &s;
    j.key = ch->first;
    j.copy = ch->second.copy;
    j.now = ch->second.now;
    if (ch->second.writing) {
      j.writing = true;
      j.place = ch->second.place;
      if (auto f = recorded.find(j.key); f != recorded.end()) j.recorded = *f->second;
      j.hasChunks = spans.count(j.key) != 0;
    }
    jobs.push_back(std::move(j));
  }
  // A copy still being written is waited for and then looked at as the
  // loop above looks at the others: one that cannot be looked at, or that
  // is as the index last read it (its writing failed), keeps its chunks.
  Ahead ahead(std::move(jobs), usableCPUs(), [copies](const Ahead::Job& j) {
    fileState now = j.now;
    if (j.writing) {
      if (const CopyState c = copies->state(j.place); c.known) {
        now = fileState{c.size, c.mtimeMs, ""};
      } else if (struct stat st; ::stat(j.copy.c_str(), &st) == 0) {
        now = fileState{static_cast<int64_t>(st.st_size), mtimeMillis(st), ""};
      } else {
        return SessionChunks{};
      }
      if (j.recorded && j.recorded->Size == now.Size && j.recorded->MTime == now.MTime && j.hasChunks)
        return SessionChunks{};
    }
    SessionChunks made = chunkSession(*j.s, j.key, j.copy);
    made.now = std::move(now);
    return made;
  });
  for (const Session& s : sessions) {
    const std::string key = s.Key();
    if (auto ch = changed.find(key); ch != changed.end()) {
      if (progress && looked) progress(looked, changed.size());
      looked++;
      if (SessionChunks made = ahead.take(); made.read) {
        const uint64_t base = out.size();
        out.put(made.lines);
        words.put(std::move(made.words), base);
        fileState now = std::move(made.now);
        now.Title = std::move(made.title);
        files[key] = std::move(now);
        counted++;
        continue;
      }
    }
    auto old = spans.find(key);
    if (old == spans.end()) continue;
    for (const Span& sp : old->second) {
      if (sp.carry) {
        const uint64_t base = out.size();
        out.copyLines(oldFd, sp.from, sp.to);
        carryWords(sp, base);
        continue;
      }
      line.resize(sp.to - sp.from);
      if (!out.readAt(oldFd, line.data(), line.size(), sp.from)) break;
      if (!decodeChunk(line, c)) continue;
      line.clear();
      appendChunkJSON(line, c);
      line.push_back('\n');
      put(line);
    }
  }
  if (counted == 0) {  // out is abandoned: the old files stay
    words.abandon();
    settle(oldFd, unsynced.has_value(), indexDir());
    if (Status w = wordsKept(); !w) return Error{w.error()};
    return 0;
  }
  if (Status w = out.finish(indexDir()); !w) return Error{w.error()};
  if (Status w = writeAtomic(indexDir() + "/files.json", fileStatesJSON(files)); !w) return Error{w.error()};
  // The word index last, stamped with the chunk file now in place: a sync
  // cut short before this leaves an index that no longer matches, and so
  // is not used.
  struct stat nst;
  if (::stat(path.c_str(), &nst) != 0) return sysError("stat " + path, errno);
  if (Status w = words.finish(stampOf(nst)); !w) return Error{w.error()};
  return counted;
}

}  // namespace lumvane::history
