// What a client's terminal sends the attach server once it is handed over:
// keys through the prefix key, in any cuts (the first byte draws them), which
// must come to the same as the keys read at once; the hand-over frames'
// payloads; and the client's /proc/PID/stat, whose command name the client
// chooses.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/attach_keys.h"
#include "daemon/attach_tty.h"

using namespace lumvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const unsigned cut = data[0] % 16 + 1;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  bool pending = false;
  inputScan whole = scanInput(in, pending);
  const bool pendingWhole = pending;
  pending = false;
  std::string sent;
  size_t at = 0;
  bool acted = false;
  while (at < in.size() && !acted) {
    std::string_view chunk = in.substr(at, cut);
    inputScan s = scanInput(chunk, pending);
    sent += s.send;
    if (s.rest > chunk.size()) abort();
    if (s.action) {
      if (s.action != whole.action || at + s.rest != whole.rest) abort();
      acted = true;
    }
    at += chunk.size();
  }
  if (sent != whole.send || (!acted && (whole.action || pending != pendingWhole))) abort();

  // A payload read, written again, reads back the same.
  givenBack g = decodeGivenBack(in);
  givenBack again = decodeGivenBack(encodeGivenBack(g));
  if (again.result != g.result || again.prefixPending != g.prefixPending || again.rest != g.rest) abort();
  if (g.result == attachResult::ended || g.result == attachResult::daemonGone) abort();
  if (decodeHandOver(encodeHandOver(decodeHandOver(in))) != decodeHandOver(in)) abort();

  (void)parseProcTerminal(in);
  return 0;
}
