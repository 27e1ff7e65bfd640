/*
 * Splits typed bytes into pane input and prefix-key actions, and packs that outcome into the
 * payloads exchanged when a terminal changes hands; the caller keeps the pending flag, so a prefix
 * and its key may arrive in separate reads.
 */
#include "daemon/attach_keys.h"

namespace lumvane {

namespace {

// Lies above every attachResult value, so decodeGivenBack's range check turns it into no result.
constexpr unsigned char kNoResult = 0xFF;

}  // namespace

inputScan scanInput(std::string_view chunk, bool& pending) {
  inputScan s;
  for (size_t i = 0; i < chunk.size(); i++) {
    char b = chunk[i];
    if (!pending) {
      if (b == kPrefixKey)
        pending = true;
      else
        s.send += b;
      continue;
    }
    // Cleared whatever the key is, so an unknown one uses up the prefix too.
    pending = false;
    std::optional<attachResult> act;
    switch (b) {
      case 0x04: case 'd': case 'D': act = attachResult::detached; break;
      case 'n': case 'N': act = attachResult::next; break;
      case 'p': case 'P': act = attachResult::previous; break;
      case 'c': case 'C': act = attachResult::newTab; break;
      case 'l': case 'L': case 'w': act = attachResult::list; break;
      case kPrefixKey: s.send += kPrefixKey; break;
      default: break;  // an unknown key after the prefix is dropped
    }
    if (act) {
      s.action = act;
      // For "nrest" after a pending prefix, i is 0 and rest is 1: "rest" stays unscanned for the
      // caller.
      s.rest = i + 1;
      return s;
    }
  }
  s.rest = chunk.size();
  return s;
}

std::string encodeGivenBack(const givenBack& g) {
  std::string p;
  p.push_back(static_cast<char>(g.result ? static_cast<unsigned char>(*g.result) : kNoResult));
  p.push_back(g.prefixPending ? 1 : 0);
  p += g.rest;
  return p;
}

givenBack decodeGivenBack(std::string_view payload) {
  givenBack g;
  if (payload.empty()) return g;
  auto r = static_cast<unsigned char>(payload[0]);
  // ended (1) falls within the range and needs its own exclusion; daemonGone (6) fails the bound.
  if (r <= static_cast<unsigned char>(attachResult::list) && r != static_cast<unsigned char>(attachResult::ended))
    g.result = static_cast<attachResult>(r);
  if (payload.size() >= 2) g.prefixPending = payload[1] == 1;
  if (payload.size() > 2) g.rest = std::string(payload.substr(2));
  return g;
}

std::string encodeHandOver(bool prefixPending) { return std::string(1, prefixPending ? 1 : 0); }

bool decodeHandOver(std::string_view payload) { return !payload.empty() && payload[0] == 1; }

}  // namespace lumvane
