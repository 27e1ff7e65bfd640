// The attach prefix key, Ctrl-\ (0x1C), followed by one key that detaches,
// switches panes, opens a tab or asks for the list. One implementation,
// run by the attach client on what it reads itself and by the attach
// server on a terminal a client has handed over to it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace lumvane {

// Why an attachment ended (these numbers also travel in the 'b' frame).
enum class attachResult {
  detached = 0,
  ended = 1,
  next = 2,
  previous = 3,
  newTab = 4,
  list = 5,
  daemonGone = 6,
};

inline constexpr char kPrefixKey = 0x1C;

// What one chunk of typed input does, given whether the prefix was pending
// before it (updated in place).
struct inputScan {
  std::string send;                    // bytes for the pane
  std::optional<attachResult> action;  // a prefix key chose this
  size_t rest = 0;                     // where the bytes after the action key start
};
inputScan scanInput(std::string_view chunk, bool& prefixPending);

// The 'b' frame: the daemon gives the client its terminal back, with what
// the prefix key chose (if anything), whether the prefix is pending, and
// the bytes it read past the action key, which the client takes first.
struct givenBack {
  std::optional<attachResult> result;
  bool prefixPending = false;
  std::string rest;
};
std::string encodeGivenBack(const givenBack& g);
// Anything that is not a result a key can choose counts as none.
givenBack decodeGivenBack(std::string_view payload);

// The 'H' frame: the client lets the daemon take its terminal, telling it
// whether the prefix is pending.
std::string encodeHandOver(bool prefixPending);
bool decodeHandOver(std::string_view payload);

}  // namespace lumvane
