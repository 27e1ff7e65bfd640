// The word index: a file derived from index/chunks.jsonl that lets a search
// by words read only the counts of the query's tokens instead of every chunk.
// chunks.jsonl stays the truth; this file is used only while its stamp (the
// chunk file's size, mtime and inode) matches and the hashes of what is read
// of it hold, and is written anew from chunks.jsonl whenever it does not.
//
//   index/words.bin
//     header (64 bytes): "LVWORDS3", the stamp, where the table is, the
//       number of blocks, the table's hash, the header's hash
//     blocks: one per run of consecutive chunk lines of one key, agent and
//       start whose line form is alike (all canonical or none). A block is
//       its frame (head, each line's place and token count, and the sorted
//       tokens, each with where its postings are and their hash), then the
//       postings: every token's (chunk, count) list
//     table (at the end of what the header covers): each block's place, the
//       span of chunks.jsonl it covers, its frame's length and hash, its
//       number of chunks, and the hash of the span's lines as they were
//       written (spanStep over each), by which a chunk file that may not
//       have reached the disk is known to have after a restart
//
// A block's contents are relative to its span, so that a sync can keep the
// block of an unchanged session when the session's lines move: only the
// table changes. A search reads the table and the frames, and of the
// postings only the lists of its tokens, each checked against its hash.
//
// A sync that has changed sessions to write appends their blocks to the file
// in place, then a new table, then the header that points at it. Nothing
// that a header ever pointed at is written again, so a reader that took the
// old header reads the old index whole. Once the bytes no header points at
// any more outweigh the ones it does, the sync writes the file anew.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "history/chunk_line.h"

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
inline constexpr size_t kWordTableEntry = 56;
inline constexpr size_t kWordBlockHead = 48;

uint64_t wordHash(std::string_view bytes);
// The hash of a span of chunk lines: spanStep of each line (its line feed
// left out) in turn, from kSpanSeed.
inline constexpr uint64_t kSpanSeed = 0x452821E638D01377ull;
uint64_t spanStep(uint64_t h, std::string_view line);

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

struct WordSource;

// One block while it is read: its frame, and its postings read on demand.
class BlockView {
 public:
  struct ChunkPlace {
    uint64_t relOff;  // from the block's spanFrom
    uint32_t len;
    uint32_t dl;
  };
  ChunkPlace chunk(uint32_t local) const;
  // The postings of token in the block, by chunk (the list points into buf,
  // or into the bytes parsed); empty when the token is not there; none when
  // they cannot be read or do not hold (their hash, their order).
  std::optional<PostingList> postings(std::string_view token, std::string& buf) const;
  // Every token of the block (for the tests and the fuzzer).
  std::vector<std::string_view> tokens() const;
  // Chunks in the whole index.
  uint64_t allChunks() const { return allChunks_; }

 private:
  friend class WordIndex;
  std::optional<PostingList> list(size_t t, std::string& buf) const;
  std::string_view raw_;    // the frame
  std::string_view posts_;  // the postings, when they were read whole
  const WordSource* src_ = nullptr;
  uint64_t postOff_ = 0;  // where the postings are in the file
  bool hashes_ = true;
  uint32_t chunks_ = 0, tokens_ = 0, postings_ = 0;
  size_t chunkAt_ = 0, dictAt_ = 0, strAt_ = 0;
  uint64_t allChunks_ = 0;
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
    uint32_t frameLen = 0;      // of which its frame
    uint64_t frameHash = 0;
    uint64_t spanHash = 0;      // of the span's lines as they were written
  };
  // How much of the file is checked as it is read: the header, the table and
  // every frame, and then every token's postings too (All) or only those a
  // visitor reads (Frames).
  enum class Check { All, Frames };
  using Visit = std::function<void(const Block&, const BlockView&)>;

  WordIndex() = default;
  WordIndex(WordIndex&&) noexcept;
  WordIndex& operator=(WordIndex&&) noexcept;
  WordIndex(const WordIndex&) = delete;
  ~WordIndex();

  // The index at path when it stands for the chunk file of want: none when
  // it is missing, made from another chunk file, or corrupt in what check
  // covers. visit, when given, hears each block as it is read (and may have
  // heard some when the answer is none); with Frames, postings it reads
  // that do not hold are its to see.
  static std::optional<WordIndex> read(const std::string& path, const SourceStamp& want, const Visit& visit = nullptr,
                                       Check check = Check::All);
  // The same over bytes in memory, its stamp checked against want when
  // given, its hashes when asked.
  static std::optional<WordIndex> parse(std::string_view bytes, const SourceStamp* want, bool hashes,
                                        const Visit& visit = nullptr, Check check = Check::All);

  const std::vector<Block>& blocks() const { return blocks_; }
  // Whether the chunk file open at fd is, byte for byte, the lines the
  // blocks were made of: their spans follow each other from its start to
  // its end, and each span's lines hash as they did when written.
  bool holds(int chunkFd) const;
  // The file read, still open (read): blocks are copied from it.
  int fd() const { return fd_; }
  // Bytes of the file that the header covers: the blocks and the table.
  uint64_t liveBytes() const { return live_; }

 private:
  static std::optional<WordIndex> readAll(WordSource& src, const SourceStamp* want, bool hashes, Check check,
                                          const Visit& visit);

  int fd_ = -1;
  uint64_t live_ = 0;
  std::vector<Block> blocks_;
};

// The blocks of a run of chunk lines made apart from the file they go to
// (on another thread): the same blocks WordIndexWriter::line makes of the
// same lines, their offsets counted from where the run starts. Handed to
// WordIndexWriter::put, which places them.
class WordBlocks {
 public:
  WordBlocks();
  WordBlocks(WordBlocks&&) noexcept;
  WordBlocks& operator=(WordBlocks&&) noexcept;
  ~WordBlocks();
  // One line (its line feed left out) at off from the run's start.
  void line(std::string_view line, uint64_t off);
  // The same of a line just written, with what its writer knows of it:
  // what is known is not scanned again, and a text known decoded has its
  // tokens read from it rather than from the line.
  void written(const WrittenLine& w);
  // Ends the block being made.
  void close();
  // Bytes of the blocks made.
  size_t bytes() const;
  // The same blocks made, byte for byte.
  bool operator==(const WordBlocks& o) const { return made_ == o.made_; }

 private:
  friend class WordIndexWriter;
  struct Building;
  // h: the line's head as it stands, or null to decode the line for it;
  // text: what its text decodes to, when known.
  void add(std::string_view line, uint64_t off, const ChunkHead* h, bool canonical,
           const std::string_view* text = nullptr);
  struct Made {
    std::string bytes;  // the frame, then the postings
    uint64_t spanFrom = 0, spanLen = 0, frameHash = 0, spanHash = 0;
    uint32_t frameLen = 0, chunks = 0;
    bool tooLarge = false;
    bool operator==(const Made&) const = default;
  };
  std::unique_ptr<Building> cur_;
  std::vector<Made> made_;
};

// Writes index/words.bin: chunk lines as they are written to the chunk file
// (by their offset there), and blocks of the old index carried over; finish
// stamps it with the chunk file as it then stands. Memory holds the block
// being made (one session's tokens) and the table, never the whole index.
class WordIndexWriter {
 public:
  explicit WordIndexWriter(std::string path);
  ~WordIndexWriter();
  // A new file by way of a .tmp file; or, given the old index read from
  // path and still fitting, that file extended in place, its blocks carried
  // without being copied.
  Status open(const WordIndex* old = nullptr);
  // One line of the chunk file (its line feed left out) at off.
  void line(std::string_view line, uint64_t off);
  // Blocks made apart, their run now starting at base.
  void put(WordBlocks&& blocks, uint64_t base);
  // A block of the old index (open at fd), its span now starting at newFrom.
  void carry(int fd, const WordIndex::Block& b, uint64_t newFrom);
  Status finish(const SourceStamp& stamp);
  // Leaves the old file as it was.
  void abandon();
  bool inPlace() const { return inPlace_; }

 private:
  void close();
  // Writes the blocks made and done with, their spans moved by base.
  void place(WordBlocks& blocks, uint64_t base);
  void entry(uint64_t off, uint64_t len, uint64_t spanFrom, uint64_t spanLen, uint64_t frameHash, uint32_t frameLen,
             uint32_t chunks, uint64_t spanHash);
  void write(std::string_view bytes);

  std::string path_, tmp_;
  int fd_ = -1;
  bool inPlace_ = false;
  uint64_t kept_ = 0;               // in place: the file's size before
  uint64_t at_ = kWordHeaderBytes;  // where the next block goes
  std::string table_;
  std::string err_;
  WordBlocks own_;  // of the lines handed to line()
};

}  // namespace lumvane::history
