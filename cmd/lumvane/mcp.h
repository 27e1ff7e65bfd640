// `lumvane mcp`: a Model Context Protocol server on standard input and
// output. JSON-RPC 2.0, one message per line; the tools of mcp_tools.h.
// Every request but "tools/call" is answered in input order by the reading
// loop; each call runs on a worker of its own and is answered when it ends,
// in any order. Standard output carries reply lines and nothing else.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "cmd/lumvane/dispatch.h"

namespace lumvane::cli {

// A line may be this long, its line feed included; a longer one ends the
// server, and no more of it than this is ever read.
inline constexpr size_t kMaxMCPLine = 16u << 20;
// Calls run at once; later ones wait in a queue, which takes this many
// before the reader waits for room.
inline constexpr size_t kMaxRunningCalls = 16;
inline constexpr size_t kMaxQueuedCalls = 1024;
// How long the end of input waits for running calls before cancelling them.
extern std::chrono::milliseconds mcpDrainTimeout;

// The words after `mcp`; the exit status.
int mcpCmd(const Args& words);
int mcpWord(const std::string& word, const Args& args);

// Serves until the input ends (no error) or fails (its error: a read error,
// or a line over kMaxMCPLine). Replies are written to out.
Status serveMCP(int in, int out, bool readOnly);

// One incoming line. id and params keep their JSON text; a member that is
// missing reads as "".
struct rpcMessage {
  std::string jsonrpc, id, method, params;
};

// A JSON object whose members are looked up by name without regard to
// letter case, an exact match winning (the last of equal names).
class rpcObject {
 public:
  // text that is null reads as an object without members; anything but an
  // object is an error, as is text that is not JSON (the reader's message).
  // A member whose value is a number beyond a double's range (an id written
  // 1e400) is kept: its text reads as written.
  static Result<rpcObject> parse(std::string_view text);
  // Whether the text was null.
  bool null() const { return null_; }

  const nlohmann::json* find(std::string_view name) const;
  // The member's value as JSON text: a number exactly as it was written,
  // anything else as the reply writer writes it. "" when missing.
  std::string text(std::string_view name) const;
  // The member's value exactly as it was written; "" when missing.
  std::string raw(std::string_view name) const;

 private:
  // The member name that name picks, if any.
  std::optional<std::string> pick(std::string_view name) const;
  std::string src_;  // the text, invalid UTF-8 replaced
  nlohmann::json value_;
  struct Member {
    std::string name;  // decoded
    size_t at, len;    // its value's text in src_
  };
  std::vector<Member> members_;
  bool null_ = false;
};

Result<rpcMessage> decodeMessage(std::string_view line);

}  // namespace lumvane::cli
