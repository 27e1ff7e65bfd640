#include "history/index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

#include "base/files.h"
#include "base/json_out.h"
#include "chat/transcript.h"
#include "history/json_lines.h"
#include "history/unsynced.h"
#include "history/word_index.h"
#include "history/work_ahead.h"

namespace lumvane::history {

namespace {

void member(std::string& out, bool& first, std::string_view key) {
  if (!first) out.push_back(',');
  first = false;
  appendJSONString(out, key);
  out.push_back(':');
}

}  // namespace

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
        if (k == "chunks") return takeInt(fv, f.Chunks);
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
    if (f.Chunks >= 0) {
      member(out, inner, "chunks");
      out += std::to_string(f.Chunks);
    }
    out.push_back('}');
  }
  out.push_back('}');
  return out;
}

Status writeAtomic(const std::string& path, const std::string& data) { return writeFileAtomic(path, data, 0600); }

namespace {

// Whole lines of the old chunk file, [from, to) with the line feeds between
// them and none after the last. carry: each line is exactly what
// appendChunkJSON writes for it, so its bytes stand for it; else each line
// is one chunk to decode and write anew.
struct Span {
  uint64_t from = 0, to = 0;
  bool carry = false;
  uint64_t lines = 1;  // chunk lines it holds
};

// What is made of one changed session, apart from the files it goes to:
// its chunk lines and their word blocks, and its title; or that its copy
// could not be read.
struct SessionChunks {
  bool read = false;
  fileState now;      // the copy as it was read (its title and chunks apart)
  std::string lines;  // every chunk line with its line feed
  WordBlocks words;   // offsets from the first line
  std::string title;
  int64_t chunks = 0;  // lines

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
      out.chunks++;
      if (plain) {
        out.words.written(plain->append(out.lines, static_cast<int64_t>(t), static_cast<int64_t>(++p), piece));
        out.lines.push_back('\n');
        return;
      }
      id.assign(key);
      id += '#';
      id += std::to_string(t);
      id += '.';
      id += std::to_string(++p);
      out.words.written(
          appendChunkLine(out.lines, plainKey, id, key, s.Agent, static_cast<int64_t>(t), s.At, piece));
      out.lines.push_back('\n');
    });
  });
  out.words.close();
  out.title = (*reader)->Meta().Title;
  return out;
}

// A changed session to be made on a worker thread: read, cut into chunks
// and tokenised ahead of the writer.
struct SessionJob {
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
using Ahead = WorkAhead<SessionJob, SessionChunks>;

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
  // had not reached the disk, those of the file written there before it.
  // It is believed only when the word index made with it vouches for every
  // byte (then it is on the disk as written, and the mark goes); else
  // nothing of it is, and every session is read again.
  const std::string wordsPath = indexDir() + "/words.bin";
  old->unsynced = readUnsynced(indexDir());
  if (old->unsynced && old->fd < 0) {
    clearUnsynced(indexDir());
    old->unsynced.reset();
  } else if (old->unsynced && (bootID().empty() || old->unsynced->boot != bootID())) {
    struct stat ost;
    std::optional<WordIndex> words;
    if (::fstat(old->fd, &ost) == 0) words = WordIndex::read(wordsPath, stampOf(ost));
    if (words && words->holds(old->fd) && ::fsync(old->fd) == 0) {
      clearUnsynced(indexDir());
      old->unsynced.reset();
    } else {
      ::close(std::exchange(old->fd, -1));
    }
  }
  // The word index's frames are checked here; the postings of the blocks
  // kept are not read at all (a search checks those it reads), and are
  // checked whole by a sync with nothing to write.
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
    auto add = [&](const std::string& key, uint64_t from, uint64_t to, bool carry, uint64_t lines) {
      if (last && carry && last->carry && last->to + 1 == from && key == lastKey) {
        last->to = to;
        last->lines += lines;
        return;
      }
      lastKey = key;
      std::vector<Span>& mine = spans[lastKey];
      mine.push_back(Span{from, to, carry, lines});
      last = &mine.back();
    };
    for (size_t i = 0; i < blocks.size(); i++) {
      const WordIndex::Block& b = blocks[i];
      if (i > 0 && blocks[i - 1].spanFrom + blocks[i - 1].spanLen + 1 != b.spanFrom) last = nullptr;
      if (!b.decodes) {
        last = nullptr;  // dropped when the file is next written
      } else if (b.canonical) {
        add(b.key, b.spanFrom, b.spanFrom + b.spanLen, true, b.chunks);
      } else {
        for (auto [off, len] : linesOf[i]) add(b.key, off, off + len, false, 1);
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
        last->lines++;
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
  // Whether the chunk file holds as many lines of the key as were last
  // written of it: one cut short, or a line of it damaged since, has lost
  // some, and the session is read again.
  auto holdsAll = [&](const std::string& key, const fileState& f) {
    auto sp = spans.find(key);
    if (sp == spans.end()) return false;
    uint64_t n = 0;
    for (const Span& s : sp->second) n += s.lines;
    return f.Chunks < 0 || n >= static_cast<uint64_t>(f.Chunks);
  };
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
    if (f != recorded.end() && f->second->Size == now.Size && f->second->MTime == now.MTime &&
        holdsAll(key, *f->second))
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
  std::vector<SessionJob> jobs;
  for (const Session& s : sessions) {
    auto ch = changed.find(s.Key());
    if (ch == changed.end()) continue;
    SessionJob j;
    j.s = &s;
    j.key = ch->first;
    j.copy = ch->second.copy;
    j.now = ch->second.now;
    if (ch->second.writing) {
      j.writing = true;
      j.place = ch->second.place;
      if (auto f = recorded.find(j.key); f != recorded.end()) {
        j.recorded = *f->second;
        j.hasChunks = holdsAll(j.key, *f->second);
      }
    }
    jobs.push_back(std::move(j));
  }
  // A copy still being written is waited for and then looked at as the
  // loop above looks at the others: one that cannot be looked at, or that
  // is as the index last read it (its writing failed), keeps its chunks.
  Ahead ahead(std::move(jobs), usableCPUs(), [copies](const SessionJob& j) {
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
        now.Chunks = made.chunks;
        files[key] = std::move(now);
        counted++;
        continue;
      }
    }
    auto old = spans.find(key);
    if (old == spans.end()) continue;
    int64_t carried = 0;
    for (const Span& sp : old->second) {
      if (sp.carry) {
        const uint64_t base = out.size();
        out.copyLines(oldFd, sp.from, sp.to);
        carryWords(sp, base);
        carried += static_cast<int64_t>(sp.lines);
        continue;
      }
      line.resize(sp.to - sp.from);
      if (!out.readAt(oldFd, line.data(), line.size(), sp.from)) break;
      if (!decodeChunk(line, c)) continue;
      line.clear();
      appendChunkJSON(line, c);
      line.push_back('\n');
      put(line);
      carried++;
    }
    // An entry of an older version learns how many lines its session has.
    if (auto f = files.find(key); f != files.end() && f->second.Chunks < 0) f->second.Chunks = carried;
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
