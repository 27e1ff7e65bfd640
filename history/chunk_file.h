// The file index/chunks.jsonl: read line by line, written anew by a sync,
// and its word index made from it as it stands.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lumvane::history {

// Calls line(text, offset) for every line of index/chunks.jsonl (offset: where
// it starts in the file), the last one even without a line feed. A missing
// file is no lines; a read failure or a line beyond 16 MiB ends the reading
// with that error.
Status eachChunkLine(const std::string& path, const std::function<void(std::string_view, uint64_t)>& line);
// The same over a file already open (read from its current position).
Status eachChunkLine(int fd, const std::string& path, const std::function<void(std::string_view, uint64_t)>& line);
// Opens index/chunks.jsonl for reading: -1 with no error when it is missing.
Result<int> openChunks(const std::string& path);

// Writes the word index of the chunk file as it stands.
Status rebuildWordIndex(const std::string& chunksPath, const std::string& wordsPath);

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

  Status open();

  // Bytes handed over so far: where the next ones go in the file.
  uint64_t size() const { return size_; }

  void put(std::string_view s);

  // The whole lines [from, to) of the file src and a line feed. Lines that
  // follow each other in src as they do here (the sessions that did not
  // change, in the same order as before) are copied in one piece.
  void copyLines(int src, uint64_t from, uint64_t to);

  // Reads len bytes at off of src into to; false (and the error kept) when
  // they cannot all be read.
  bool readAt(int src, char* to, uint64_t len, uint64_t off);

  // Renames the file into place, its mark in dir on the disk before it
  // (or, with no boot id to tell a restart by, the file itself).
  Status finish(const std::string& dir);

  void abandon();

 private:
  static constexpr size_t kFlushAt = 1u << 20;
  // Past this, lines cost more to copy than a write of their own.
  static constexpr size_t kDirectAt = 64u << 10;

  void flush();

  // The file written last time but one, to be written over: only a file of
  // ours with no other name, that no one has open (a write lease is had only
  // then; a reader that opened it while it was the chunk file still reads
  // it). -1 when there is none such.
  int reusable() const;

  // Puts the file in place of the old one, which keeps the .tmp name. An
  // exchange, not a rename over it: a file system that writes out a file
  // renamed over another before its next commit (which the next sync of any
  // file there then waits on) does not do so for an exchange; the mark, or
  // the sync of the file, already stands for it.
  Status replace();

  void flushLines();

  // Bytes [from, to) of the file src, already counted in size_.
  void copy(int src, uint64_t from, uint64_t to);

  void send(std::string_view bytes);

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

}  // namespace lumvane::history
