// The word index: each archive copy read again with a fresh transcript
// reader, its turns rendered as text and cut into chunks.
//
//   index/chunks.jsonl   one Chunk per line, rewritten whole when a session changed
//   index/files.json     session key -> the copy's size, mtime and title when read
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "history/store.h"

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

// What the index knows of one archive copy.
struct fileState {
  int64_t Size = 0;
  int64_t MTime = 0;  // Unix ms
  std::string Title{};

  bool operator==(const fileState&) const = default;
};

inline constexpr size_t kChunkBytes = 1800;

// The chunk's line in chunks.jsonl, without the line feed.
void appendChunkJSON(std::string& out, const Chunk& c);
bool decodeChunk(std::string_view line, Chunk& out);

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
std::vector<std::string> Turns(std::string_view agent, const std::vector<std::string_view>& lines);
// The pieces of a file's text between line feeds, the last one included.
std::vector<std::string_view> splitLines(std::string_view text);

// The chunk texts of one turn: pieces of at most 1,800 bytes, cut after a
// line feed in their second half where there is one, later pieces headed
// by the turn's first line.
std::vector<std::string> split(std::string_view turn);

// The text of an archive copy as the index and `history show` read it: the
// whole file, or for a copy beyond 256 MiB its last 256 MiB from the first
// whole line on, so one huge transcript cannot exhaust memory.
inline constexpr int64_t kMaxCopyRead = int64_t{256} << 20;
Result<std::string> readCopy(const std::string& path);

// Replaces path by way of path.tmp (0600), so readers see the old or the
// new file whole.
Status writeAtomic(const std::string& path, const std::string& data);

}  // namespace lumvane::history
