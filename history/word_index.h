// The word index: a file derived from index/chunks.jsonl that lets a search
// by words read only the counts of the query's tokens instead of every chunk.
// chunks.jsonl stays the truth; this file is used only while its stamp (the
// chunk file's size, mtime and inode) matches and its hashes hold, and is
// written anew from chunks.jsonl whenever it does not.
//
//   index/words.bin
//     header (64 bytes): "LVWORDS1", the stamp, where the table is, the
//       number of blocks, the table's hash, the header's hash
//     blocks: one per run of consecutive chunk lines of one key, agent and
//       start whose line form is alike (all canonical or none), holding each
//       line's place and token count, and every token's (chunk, count) list
//     table: each block's place, the span of chunks.jsonl it covers and its
//       hash
//
// A block's contents are relative to its span, so that a sync can carry the
// block of an unchanged session over as bytes when the session's lines move.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lumvane::history {

// What the word index was made from: the chunk file as it stood.
struct SourceStamp {
  uint64_t size = 0;
  int64_t mtimeNs = 0;
  uint64_t ino = 0;
  bool operator==(const SourceStamp&) const = default;
};
SourceStamp stampOf(const struct stat& st);

inline constexpr size_t kWordHeaderBytes = 64;
inline constexpr size_t kWordTableEntry = 40;
inline constexpr size_t kWordBlockHead = 48;

uint64_t wordHash(std::string_view bytes);

struct WordPosting {
  uint32_t local;  // the chunk's place in its block
  uint32_t tf;     // how often the token stands in it
};

// A token's postings as they stand in the file (not aligned).
struct PostingList {
  const char* at = nullptr;
  size_t size = 0;
  WordPosting operator[](size_t i) const {
    WordPosting p;
    std::memcpy(&p, at + sizeof(WordPosting) * i, sizeof p);
    return p;
  }
};

// One block's bytes while they are read: its chunks and postings.
class BlockView {
 public:
  struct ChunkPlace {
    uint64_t relOff;  // from the block's spanFrom
    uint32_t len;
    uint32_t dl;
  };
  ChunkPlace chunk(uint32_t local) const;
  // The postings of token in the block, by chunk; empty when it is not there.
  PostingList postings(std::string_view token) const;
  // Every token of the block (for the tests and the fuzzer).
  std::vector<std::string_view> tokens() const;

 private:
  friend class WordIndex;
  std::string_view raw_;
  uint32_t tokens_ = 0;
  size_t chunkAt_ = 0, dictAt_ = 0, strAt_ = 0, postAt_ = 0;
};

// The word index, read and checked whole, one block at a time: what it
// keeps is each block's head, never its postings.
class WordIndex {
 public:
  struct Block {
    std::string key, agent;
    int64_t at = 0;
    bool canonical = false;   // every line is what appendChunkJSON writes for it
    bool decodes = false;     // every line decodes as a chunk
    uint64_t spanFrom = 0;    // the first line's offset in chunks.jsonl
    uint64_t spanLen = 0;     // to the end of the last line, its line feed left out
    uint32_t chunks = 0;
    uint64_t sumDl = 0;       // tokens in all its chunks
    uint64_t off = 0, len = 0;  // the block's bytes in the file
    uint64_t hash = 0;
  };
  using Visit = std::function<void(const Block&, const BlockView&)>;

  WordIndex() = default;
  WordIndex(WordIndex&&) noexcept;
  WordIndex& operator=(WordIndex&&) noexcept;
  WordIndex(const WordIndex&) = delete;
  ~WordIndex();

  // The index at path when it stands for the chunk file of want: none when
  // it is missing, made from another chunk file, or corrupt. visit, when
  // given, hears each block as it is read (and may have heard some when
  // the answer is none).
  static std::optional<WordIndex> read(const std::string& path, const SourceStamp& want, const Visit& visit = nullptr);
  // The same over bytes in memory, its stamp checked against want when
  // given, its hashes when asked.
  static std::optional<WordIndex> parse(std::string_view bytes, const SourceStamp* want, bool hashes,
                                        const Visit& visit = nullptr);

  const std::vector<Block>& blocks() const { return blocks_; }
  // The file read, still open (read): blocks are copied from it.
  int fd() const { return fd_; }

 private:
  struct Source;
  static std::optional<WordIndex> readAll(Source& src, const SourceStamp* want, bool hashes, const Visit& visit);

  int fd_ = -1;
  std::vector<Block> blocks_;
};

// Writes index/words.bin by way of a .tmp file: chunk lines as they are
// written to the chunk file (by their offset there), and blocks of the old
// index carried over; finish stamps it with the chunk file as it then
// stands. Memory holds the block being made (one session's tokens) and the
// table, never the whole index.
class WordIndexWriter {
 public:
  explicit WordIndexWriter(std::string path);
  ~WordIndexWriter();
  Status open();
  // One line of the chunk file (its line feed left out) at off.
  void line(std::string_view line, uint64_t off);
  // An old block of the index open at fd, its span now starting at newFrom.
  void carry(int fd, const WordIndex::Block& b, uint64_t newFrom);
  Status finish(const SourceStamp& stamp);
  void abandon();

 private:
  struct Building;
  void close();
  void entry(uint64_t len, uint64_t spanFrom, uint64_t spanLen, uint64_t hash);
  void write(std::string_view bytes);

  std::string path_, tmp_;
  int fd_ = -1;
  uint64_t at_ = kWordHeaderBytes;  // where the next block goes
  std::string table_;
  std::string err_;
  Building* cur_ = nullptr;
};

// Writes the word index of the chunk file as it stands.
Status rebuildWordIndex(const std::string& chunksPath, const std::string& wordsPath);

}  // namespace lumvane::history
