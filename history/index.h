// The word index: each archive copy read again with a fresh transcript
// reader, its turns rendered as text and cut into chunks.
//
//   index/chunks.jsonl   one Chunk per line, written anew when a session changed
//   index/files.json     session key -> the copy's size, mtime and title when read,
//                        and how many chunk lines were written of it
//
// A chunk's line is chunk_line.h's, the turns and their pieces turns.h's, the
// chunk file's reading and writing chunk_file.h's; the sync itself is
// Store::Index (store.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "base/result.h"
#include "history/chunk_file.h"
#include "history/chunk_line.h"
#include "history/store.h"
#include "history/turns.h"

namespace lumvane::history {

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

// files.json: read (false when missing or undecodable) and written.
bool readFileStates(const std::string& path, std::map<std::string, fileState>& out);
std::string fileStatesJSON(const std::map<std::string, fileState>& files);

// Replaces path by way of path.tmp (0600), so readers see the old or the
// new file whole.
Status writeAtomic(const std::string& path, const std::string& data);

}  // namespace lumvane::history
