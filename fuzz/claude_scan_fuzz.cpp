// The Claude Code reader's scan against its whole reading: any transcript
// bytes, fed at once and in batches cut where the input says, by Feed and
// by Take, must give the same changed items batch by batch, the same items,
// meta and turns; and the history's reader, which makes only what the
// turns read, the same less the rest, by its scan as by its whole reading.
// Aborts on the first difference.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "chat/claude.h"
#include "chat/reader_test_util.h"
#include "history/index.h"

using namespace lumvane;

namespace {

[[noreturn]] void differ(const char* what) {
  fprintf(stderr, "the scan reads otherwise than the whole reading: %s\n", what);
  abort();
}

void same(const chat::Transcript& scan, const chat::Transcript& whole, const char* what) {
  if (scan.Items() != whole.Items()) differ(what);
  if (scan.Meta() != whole.Meta()) differ(what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (size_t i = 0; i <= in.size();) {
    size_t e = in.find('\n', i);
    if (e == std::string_view::npos) e = in.size();
    lines.push_back(in.substr(i, e - i));
    i = e + 1;
  }
  const std::span<const std::string_view> all(lines);

  // At once, taken as the history takes an archived copy.
  auto scan = chat::NewClaude();
  auto whole = chat::NewClaudeWholeLines();
  scan->Take(all);
  whole->Take(all);
  same(*scan, *whole, "taken at once");
  if (history::turnsOf("claude", *scan).turns != history::turnsOf("claude", *whole).turns) differ("turns");
  // The history's reader, which makes only what the turns read: the rest
  // the same.
  auto turns = chat::NewTurnsReader("claude");
  turns->Take(all);
  if (turns->Items() != chat::testutil::asTurnsReads(whole->Items())) differ("items of the turns reader");
  if (turns->Meta() != whole->Meta()) differ("meta of the turns reader");
  if (history::turnsOf("claude", *turns).turns != history::turnsOf("claude", *whole).turns) differ("turns of the turns reader");
  chat::Claude turnsWhole(false, chat::Claude::Makes::Turns);
  turnsWhole.Take(all);
  same(*turns, turnsWhole, "the turns reader's scan");

  // In batches, as a follower reads a growing file: each batch's changes.
  // The batch sizes come from the input's bytes.
  auto scanFed = chat::NewClaude();
  auto wholeFed = chat::NewClaudeWholeLines();
  size_t at = 0, k = 0;
  while (at < lines.size()) {
    size_t n = 1 + (size > 0 ? static_cast<unsigned char>(in[k++ % size]) % 4 : 0);
    n = std::min(n, lines.size() - at);
    auto batch = all.subspan(at, n);
    if (scanFed->Feed(batch) != wholeFed->Feed(batch)) differ("a batch's changes");
    if (scanFed->Meta() != wholeFed->Meta()) differ("meta after a batch");
    at += n;
  }
  same(*scanFed, *wholeFed, "fed in batches");
  return 0;
}
