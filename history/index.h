// The word index: each archive copy read again with a fresh transcript
// reader, its turns rendered as text and cut into chunks.
//
//   index/chunks.jsonl   one Chunk per line, written anew when a session changed
//   index/files.json     session key -> the copy's size, mtime and title when read,
//                        and how many chunk lines were written of it
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "chat/transcript.h"
#include "history/store.h"

namespace lumvane::history {

class WordBlocks;

// One indexed piece of one turn.
struct Chunk {
  std::string ID{};  // key "#" turn "." piece
  std::string Key{};
  std::string Agent{};
  int64_t Turn = 0;  // from 1
  int64_t At = 0;    // the session's start, Unix ms
  std::string Text{};

  bool operator==(const Chunk&) const = default;
};

// What the index knows of one archive copy.
struct fileState {
  int64_t Size = 0;
  int64_t MTime = 0;  // Unix ms
  std::string Title{};
  // Chunk lines the last written chunk file holds of the session: fewer
  // there now means some were lost, and the session is read again. -1 when
  // not known (a file of an older version).
  int64_t Chunks = -1;

  bool operator==(const fileState&) const = default;
};

inline constexpr size_t kChunkBytes = 1800;

// The chunk's line in chunks.jsonl, without the line feed.
void appendChunkJSON(std::string& out, const Chunk& c);
// The same of the chunk's fields; returns where in out the text's body
// starts (past its opening quote).
size_t appendChunkJSON(std::string& out, std::string_view id, std::string_view key, std::string_view agent,
                       int64_t turn, int64_t at, std::string_view text);
bool decodeChunk(std::string_view line, Chunk& out);

// The fields of a chunk line as they stand, found without decoding it: only
// for a line in exactly the form appendChunkJSON writes whose id, key and
// agent are plain printable ASCII. textBody is the text's body between its
// quotes, still encoded and not yet checked. False for any other line,
// which decodeChunk then reads.
struct ChunkHead {
  std::string_view id, key, agent;
  int64_t turn = 0, at = 0;
  std::string_view textBody;
};
bool scanChunkHead(std::string_view line, ChunkHead& out);
// scanChunkHead, and the line is byte for byte what appendChunkJSON writes
// for the chunk it decodes to: its bytes can stand for the chunk.
bool canonicalChunkLine(std::string_view line, ChunkHead& out);
// Whether scanChunkHead reads the line appendChunkJSON writes of these
// fields as they are: each is printable ASCII holding no byte that JSON or
// HTML escapes. The line is then canonical exactly when its text's body is
// (canonicalChunkText), and a writer that made it need not scan it again.
bool plainChunkFields(std::string_view id, std::string_view key, std::string_view agent);
bool canonicalChunkText(std::string_view textBody);
// Appends the chunk's line (without its line feed) to out and gives it to
// words, at its offset in out, as WordBlocks::line would read it; plain:
// plainChunkFields of id, key and agent, when the caller knows it (for all
// the lines of a session at once), and false otherwise.
void appendChunkLine(std::string& out, WordBlocks& words, bool plain, std::string_view id, std::string_view key,
                     std::string_view agent, int64_t turn, int64_t at, std::string_view text);
// The lines of one session's chunks when its key and agent are plain
// (plainChunkFields): what every line holds alike is made once, and each
// line adds only its numbers and its text. Each line is byte for byte what
// appendChunkLine writes for the id "key#turn.piece", and is given to words
// as that gives it.
class PlainSessionLines {
 public:
  PlainSessionLines(std::string_view key, std::string_view agent, int64_t at);
  void append(std::string& out, WordBlocks& words, int64_t turn, int64_t piece, std::string_view text) const;

 private:
  std::string key_, agent_;
  int64_t at_;
  std::string open_, mid_, tail_;  // {"id":"key# ... ","key":...,"turn": ... ,"at":at,"text":
};
// Whether a string body is valid JSON: no unescaped quote or control byte,
// no unknown escape.
bool plainStringBody(std::string_view body);

// Calls line(text, offset) for every line of index/chunks.jsonl (offset: where
// it starts in the file), the last one even without a line feed. A missing
// file is no lines; a read failure or a line beyond 16 MiB ends the reading
// with that error.
Status eachChunkLine(const std::string& path, const std::function<void(std::string_view, uint64_t)>& line);
// The same over a file already open (read from its current position).
Status eachChunkLine(int fd, const std::string& path, const std::function<void(std::string_view, uint64_t)>& line);
// Opens index/chunks.jsonl for reading: -1 with no error when it is missing.
Result<int> openChunks(const std::string& path);

// files.json: read (false when missing or undecodable) and written.
bool readFileStates(const std::string& path, std::map<std::string, fileState>& out);
std::string fileStatesJSON(const std::map<std::string, fileState>& files);

// The agent's label in turn texts ("Claude", "Codex", "oh-my-pi", "Antigravity").
std::string_view agentName(std::string_view agent);

struct TurnsAndTitle {
  std::vector<std::string> turns;
  std::string title{};
};
// The turn texts of a transcript's lines, read with a fresh reader for the
// agent, and the transcript's title.
TurnsAndTitle turnsAndTitle(std::string_view agent, const std::vector<std::string_view>& lines);
// The turn texts and title of what a reader for the agent has been fed.
TurnsAndTitle turnsOf(std::string_view agent, const chat::Transcript& reader);
std::vector<std::string> Turns(std::string_view agent, const std::vector<std::string_view>& lines);
// The pieces of a file's text between line feeds, the last one included.
std::vector<std::string_view> splitLines(std::string_view text);

// The chunk texts of one turn: pieces of at most 1,800 bytes, cut after a
// line feed in their second half where there is one, later pieces headed
// by the turn's first line.
std::vector<std::string> split(std::string_view turn);

// The turns and title of an archive copy as the index and `history show`
// read it: the whole file, fed to a fresh reader for the agent a block of
// lines at a time, so that memory follows what the reader keeps of the
// session rather than the copy's size.
Result<TurnsAndTitle> readTurns(std::string_view agent, const std::string& path);

// Replaces path by way of path.tmp (0600), so readers see the old or the
// new file whole.
Status writeAtomic(const std::string& path, const std::string& data);

}  // namespace lumvane::history
