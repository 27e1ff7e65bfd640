// One line of index/chunks.jsonl: a chunk written as one compact JSON
// object, read back, and the fast reads of a line already in the form it is
// written in (its head as it stands, and whether its bytes are exactly what
// writing its chunk again would give). Nothing here knows of the file, the
// sync or the word index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace lumvane::history {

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
// Whether a string body is valid JSON: no unescaped quote or control byte,
// no unknown escape.
bool plainStringBody(std::string_view body);

// A chunk line just written, with what its writer knows of it, so that a
// reader of lines (the word index) need not scan it again. Its views point
// into what it was written to and hold until that changes.
struct WrittenLine {
  std::string_view line;  // without its line feed
  uint64_t offset = 0;    // where it starts in what it was written to
  // Whether head and canonical are known: head is what scanChunkHead
  // reads of the line, canonical what canonicalChunkLine says of it. When
  // not, the line is to be read as it stands.
  bool known = false;
  ChunkHead head{};
  bool canonical = false;
  // What the line's text decodes to, when known.
  std::optional<std::string_view> text{};
};

// Appends the chunk's line (without its line feed) to out; plain:
// plainChunkFields of id, key and agent, when the caller knows it (for all
// the lines of a session at once), and false otherwise.
WrittenLine appendChunkLine(std::string& out, bool plain, std::string_view id, std::string_view key,
                            std::string_view agent, int64_t turn, int64_t at, std::string_view text);
// The lines of one session's chunks when its key and agent are plain
// (plainChunkFields): what every line holds alike is made once, and each
// line adds only its numbers and its text. Each line is byte for byte what
// appendChunkLine writes for the id "key#turn.piece", and what is known of
// it the same.
class PlainSessionLines {
 public:
  PlainSessionLines(std::string_view key, std::string_view agent, int64_t at);
  WrittenLine append(std::string& out, int64_t turn, int64_t piece, std::string_view text) const;

 private:
  std::string key_, agent_;
  int64_t at_;
  std::string open_, mid_, tail_;  // {"id":"key# ... ","key":...,"turn": ... ,"at":at,"text":
};

}  // namespace lumvane::history
