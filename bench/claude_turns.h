// Claude Code transcripts as the history benchmarks generate them: a turn
// is a prompt, now and then a Bash call and its output, and a reply, in
// text of words from a short list.
#pragma once

#include <string>

#include "bench/bench_gen.h"

namespace bench {

inline const char* const kTurnWords[] = {
    "parser", "the",   "build",  "cache",   "fails", "when",   "tabs",    "config",  "reload", "server",
    "token",  "index", "search", "request", "file",  "folder", "test",    "compile", "error",  "warning",
    "lock",   "merge", "branch", "commit",  "query", "vector", "session", "turn",    "chunk",  "stream",
    "pane",   "agent", "daemon", "socket",  "frame", "render", "screen",  "cursor",  "resize", "signal",
    "memory", "leak",  "thread", "mutex",   "queue", "timer",  "retry",   "backoff", "json",   "schema"};

// s as the body of a JSON string: the word lists hold nothing else to escape.
inline std::string escapeLines(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

// The lines of turn t, each ending in a line feed; with tools, a Bash call
// and its output in the turn.
inline std::string claudeTurnLines(TextGen& g, int t, bool tools) {
  std::string ts = std::to_string(t), text;
  text += R"({"type":"user","uuid":"u)" + ts + R"(","message":{"role":"user","content":")" +
          escapeLines(g.text(15 + g.below(15))) + "\"}}\n";
  if (tools) {
    text += R"({"type":"assistant","uuid":"c)" + ts + R"(","message":{"content":[{"type":"tool_use","id":"toolu_)" + ts +
            R"(","name":"Bash","input":{"command":"grep -rn )" + escapeLines(g.text(2)) + R"( src/"}}]}})" "\n";
    text += R"({"type":"user","uuid":"r)" + ts + R"(","message":{"content":[{"type":"tool_result","tool_use_id":"toolu_)" +
            ts + R"(","content":")" + escapeLines(g.text(110 + g.below(40))) + "\"}]}}\n";
  }
  text += R"({"type":"assistant","uuid":"a)" + ts + R"(","message":{"content":[{"type":"text","text":")" +
          escapeLines(g.text(40 + g.below(60))) + "\"}]}}\n";
  return text;
}

}  // namespace bench
