// The chunk file is large and is written anew by every sync that has
// something to write; waiting for all of it to reach the disk before it is
// put in place would cost more than the rest of such a sync. Instead a
// small mark, itself on the disk before the file is put in place, says that
// the chunk file may not be. While the machine has not restarted since, the
// file holds exactly what was written (the kernel's cache has it); after a
// restart it is believed only when the word index made with it vouches for
// every byte of it (WordIndex::holds), and otherwise every session is read
// again. A sync that finds the file written out long since syncs it and
// takes the mark away.
//
//   index/unsynced   {"boot":"<the boot id of then>"}
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace lumvane::history {

struct UnsyncedMark {
  std::string boot;  // of the boot in which the chunk file was written
};

// This boot's id; empty when it cannot be read (then the chunk file is
// synced before it is put in place, and nothing is left unsynced).
const std::string& bootID();

// The mark's file and what it reads as: any text is a mark, one that does
// not read having no boot.
std::string encodeUnsynced(const UnsyncedMark& m);
UnsyncedMark decodeUnsynced(std::string_view text);

// The mark in the index folder dir, when there is one.
std::optional<UnsyncedMark> readUnsynced(const std::string& dir);
// Puts the mark in place and on the disk, folder entry included.
Status markUnsynced(const std::string& dir, const UnsyncedMark& m);
void clearUnsynced(const std::string& dir);

}  // namespace lumvane::history
