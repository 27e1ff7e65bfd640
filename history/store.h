// The history store: a folder of plain files shared by every process that
// opens it (the daemon's keeper, `history` commands, MCP servers).
//
//   sessions.jsonl                     one Session per line, only appended
//   transcripts/<agent>/<key>.jsonl    the archive copy of a transcript
//   index/lock                         the index lock (flock)
//   index/files.json, index/chunks.jsonl   the word index (index.h)
//   index/words.bin                    token counts derived from chunks.jsonl (word_index.h)
//   config.json, index/vectors.bin     embeddings (embed.h)
//
// A Store holds nothing but its folder: every operation reads and writes the
// files, so stores in several processes stay in step without talking.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/result.h"

namespace lumvane::history {

struct Chunk;
struct Hit;
struct SearchQuery;
struct Config;
struct Embedder;
class Vectors;

// An archive copy as a sync found or left it: known only when it is a
// regular file (what a stat of its path then reads).
struct CopyState {
  bool known = false;
  int64_t size = 0;
  int64_t mtimeMs = 0;  // mtimeMillis of it
};

// What an archive of a list of sessions says of each one's copy, by its
// place in the list.
class CopyStates {
 public:
  virtual ~CopyStates() = default;
  // Whether the archive writes to the copy: its state is then had once the
  // copy is written, and state() waits for that.
  virtual bool writes(size_t i) const = 0;
  // The copy as the archive found or left it.
  virtual CopyState state(size_t i) const = 0;
};

// The index as it stood before a sync wrote it (index.cpp): read apart from
// the sessions, so that a sync reads it while its archive copies.
struct OldIndex;
struct OldIndexDeleter {
  void operator()(OldIndex* o) const;
};
using OldIndexPtr = std::unique_ptr<OldIndex, OldIndexDeleter>;

// A file's mtime in whole milliseconds, as the index records it.
int64_t mtimeMillis(const struct stat& st);

// One agent session as recorded.
struct Session {
  int64_t At = 0;  // Unix ms when it began
  std::string Agent{};
  std::string ID{};  // the agent's own session id
  std::string Transcript{};
  std::string Host{};
  std::string Stream{};
  std::string Title{};
  std::string Cwd{};
  int64_t Pane = 0;

  // The name of the session everywhere: agent, "-", and the session id when
  // it is 1 to 80 bytes without "/", "\" or ".", else 16 hex digits of the
  // SHA-256 of the transcript path.
  std::string Key() const;
  // The record's line in sessions.jsonl, without the line feed.
  std::string recordJSON() const;

  bool operator==(const Session&) const = default;
};

// Decodes one line of sessions.jsonl; false when it is not a Session object.
bool decodeSession(std::string_view line, Session& out);

// Whether an agent name can be a folder of the archive: not empty, no "/",
// "\" or NUL, and no leading ".".
bool agentNameOK(std::string_view agent);

// Releases the index lock when it goes (or when release() is called).
class IndexLock {
 public:
  IndexLock() = default;
  explicit IndexLock(int fd) : fd_(fd) {}
  IndexLock(IndexLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  IndexLock& operator=(IndexLock&& o) noexcept;
  ~IndexLock() { release(); }
  bool taken() const { return fd_ >= 0; }
  void release();

 private:
  int fd_ = -1;
};

struct Store {
  std::string Dir{};

  std::string sessionsPath() const;
  std::string indexDir() const;

  // Appends a record. An "at" of 0 becomes now.
  Status Record(Session s) const;
  // The merged sessions, newest first (titles from the index win).
  Result<std::vector<Session>> Sessions() const;
  // The same without the index's titles: what a sync reads, once, for both
  // its steps.
  Result<std::vector<Session>> Recorded() const;
  // The archive copy's path.
  std::string Copy(const Session& s) const;
  // Copies the new bytes of every session's transcript; the number of copies
  // that received bytes. copies, when given, gets each session's copy as
  // the archive found or left it, in the order of sessions.
  Result<int> Archive() const;
  Result<int> Archive(const std::vector<Session>& sessions, std::vector<CopyState>* copies = nullptr) const;
  // The index lock: taken unless another open of index/lock holds it, in
  // this process or another.
  IndexLock Lock() const;

  // Reads the archive copies again where they changed (index.cpp); the
  // number of sessions read. progress, when given, hears (sessions looked
  // at, sessions in all) after each session.
  Result<int> Index(const std::function<void(size_t, size_t)>& progress = nullptr) const;
  // The same over sessions as Recorded gave them; copies, when given, what
  // the archive of the same sessions says of their copies, just before or
  // while it goes on: a copy known there is not looked at again, and one it
  // writes is read once written.
  // old, when given, is what ReadIndex gave under the same hold of the
  // index lock; it is used up.
  Result<int> Index(const std::vector<Session>& sessions,
                    const std::function<void(size_t, size_t)>& progress = nullptr,
                    const CopyStates* copies = nullptr, OldIndexPtr old = nullptr) const;
  // The index as it stands, for Index: to be called with the index lock
  // held, which must stay held until Index has used it.
  OldIndexPtr ReadIndex() const;
  // Fills out with the chunks of index/chunks.jsonl in file order; on a read
  // failure out holds those read so far and the error is returned.
  Status Chunks(std::vector<Chunk>& out) const;
  // The same, one chunk at a time, without keeping them.
  Status eachChunk(const std::function<void(Chunk&)>& take) const;

  // The embedding settings (config.json; empty when missing or not JSON),
  // written as given (embed.cpp).
  history::Config Config() const;
  Status SetConfig(const std::string& url, const std::string& format, const std::string& model,
                   const std::string& keyFile, const std::string& queryPrefix) const;
  // The embedding client of the settings: none when embeddings are off.
  Result<std::optional<history::Embedder>> Embedder() const;
  // The vectors of the current setting (with their elements unless asked
  // otherwise); never fails.
  history::Vectors Vectors(bool withElements = true) const;

  // Search by words, and by meaning when the store has it (search.cpp).
  Result<std::vector<Hit>> Search(const SearchQuery& q) const;
};

// The archive of a list of sessions (Store::Archive) going on beside the
// index: every copy is looked at first, then the ones their transcripts
// outgrew are written on threads of their own, in the order of the
// sessions, so that an index run reads the first copies while the later
// ones are still being made (a transcript read from the disk then costs the
// sync no more than its share of the reading). The store and the sessions
// must outlive it; it waits for its copies when it goes.
class Archiving : public CopyStates {
 public:
  Archiving(const Store& st, const std::vector<Session>& sessions);
  ~Archiving() override;
  Archiving(const Archiving&) = delete;
  Archiving& operator=(const Archiving&) = delete;
  bool writes(size_t i) const override;
  CopyState state(size_t i) const override;
  // Waits for every copy: the number of copies that received bytes.
  int finish();

 private:
  struct Run;
  std::unique_ptr<Run> run_;
};

// The store folder of the `history` commands and the MCP tools:
// LUMVANE_HISTORY, else $LUMVANE_HOME/history, else ~/.lumvane/history.
std::string Dir();

// Creates the folder's transcripts and index folders (0700).
Result<Store> Open(const std::string& dir);

// CPUs this process may run on, up to 8: the threads a sync spreads its
// work over.
size_t usableCPUs();

// Starts up to n threads running fn into threads: fewer when no more can be
// made (a limit on the address space or on threads), and the work is then
// shared by fewer, or left to the caller when none started.
void startThreads(std::vector<std::jthread>& threads, size_t n, const std::function<void()>& fn);

// Copies the bytes of source that its copy lacks (all of them again when
// source became shorter). True when bytes were copied. state, when given,
// gets the copy's size and mtime as they stand after it, when they are
// known without another look (the copy a regular file).
Result<bool> syncFile(const std::string& source, const std::string& copy, CopyState* state = nullptr);

}  // namespace lumvane::history
