// Transcript following: a generated Claude-Code-shaped transcript just under
// 32 MiB (prompts, replies with reasoning and tool calls, tool results with
// long output and patches, turn ends, queue and title records) caught up by
// a fresh follower, best of three rounds; then the cost of an Update on the
// unchanged file against a bare stat. The peer is node reading the same file
// and running JSON.parse on every line, the least a JavaScript follower
// would do. Prints MB/s, peak memory and the ratio.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench_gen.h"
#include "chat/follower.h"
#include "chat/js/js.h"

namespace {

using bench::peakMB;
using bench::seconds;
using Gen = bench::TextGen;
using lumvane::chat::Follower;
using lumvane::chat::js::jsQuote;
using lumvane::chat::NewFollower;

// An upper limit: main drops the turn that would cross it, so the file holds whole turns and at
// most 33,554,432 bytes.
constexpr size_t kTarget = 32u << 20;
constexpr int kRounds = 3;
constexpr int kIdleCalls = 200000;

// Quotes, backslashes, a tab and non-ASCII text are mixed in so that the string escapes in the
// transcript have to be decoded, not just copied.
const char* const kWords[] = {
    "the", "file", "function", "return", "error", "value", "const", "import", "test",
    "build", "pane", "terminal", "agent", "\"quoted\"", "path/to/src/main.cpp", "\\escaped\\",
    "tab\there", "caf\u00e9", "\u4e2d\u6587", "\U0001F600", "{", "}", "=>", "0x7f",
};

// The result includes the surrounding quotes, so callers place it directly after a key's colon.
std::string q(const std::string& v) {
  std::string out;
  jsQuote(out, v);
  return out;
}

// Leaves the object open and ends with a comma: the caller must append at least one more member
// and the closing brace. The uuid and type go in unescaped, so they must need no escaping.
std::string header(Gen& g, const char* type, const std::string& uuid) {
  return "{\"parentUuid\":\"" + g.id() +
         "\",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/home/dev/project\","
         "\"sessionId\":\"5f1c2d3e-0000-4000-8000-000000000001\",\"version\":\"2.1.4\",\"gitBranch\":\"main\","
         "\"type\":\"" + std::string(type) + "\",\"uuid\":\"" + uuid +
         "\",\"timestamp\":\"2025-06-01T12:34:56.789Z\",";
}

// One turn: a prompt, replies with tool calls and their results, a turn end.
void turn(Gen& g, std::string& out) {
  out += header(g, "user", g.id()) + "\"message\":{\"role\":\"user\",\"content\":" +
         q(g.text(10 + g.below(200))) + "}}\n";
  // About one turn in six carries a queue record, which has none of the common header fields.
  if (g.below(6) == 0)
    out += "{\"type\":\"queue-operation\",\"operation\":\"enqueue\",\"content\":" + q(g.text(8)) +
           ",\"timestamp\":\"2025-06-01T12:35:00.000Z\"}\n";
  // 1 to 5 steps, since below(5) gives 0 to 4.
  int steps = 1 + static_cast<int>(g.below(5));
  for (int s = 0; s < steps; s++) {
    // Drawn once and written into both the call and its result below; a second draw would leave
    // the result pointing at no call.
    std::string tool = "toolu_" + g.id();
    bool edit = g.below(2) == 0;
    out += header(g, "assistant", g.id()) + "\"message\":{\"id\":\"msg_" + g.id() +
           "\",\"model\":\"claude-opus-4-1\",\"role\":\"assistant\",\"content\":[";
    out += "{\"type\":\"thinking\",\"thinking\":" + q(g.text(30 + g.below(200))) + ",\"signature\":\"" +
           g.id() + g.id() + "\"},";
    out += "{\"type\":\"text\",\"text\":" + q(g.text(20 + g.below(150))) + "},";
    if (edit) {
      out += "{\"type\":\"tool_use\",\"id\":\"" + tool +
             "\",\"name\":\"Edit\",\"input\":{\"file_path\":\"/home/dev/project/src/" + g.id() +
             ".cpp\",\"old_string\":" + q(g.text(20 + g.below(200))) + ",\"new_string\":" +
             q(g.text(20 + g.below(200))) + ",\"replace_all\":false}}";
    } else {
      out += "{\"type\":\"tool_use\",\"id\":\"" + tool +
             "\",\"name\":\"Bash\",\"input\":{\"command\":" + q("make -C build " + g.text(3)) +
             ",\"description\":" + q(g.text(6)) + "}}";
    }
    // Closes the content array, then the usage and message objects; thinkingDurationMs therefore
    // sits on the entry itself, beside the message.
    out += "],\"stop_reason\":null,\"usage\":{\"input_tokens\":" + std::to_string(g.below(10000)) +
           ",\"cache_creation_input_tokens\":" + std::to_string(g.below(50000)) +
           ",\"cache_read_input_tokens\":" + std::to_string(g.below(150000)) +
           ",\"output_tokens\":" + std::to_string(g.below(8000)) + "}},\"thinkingDurationMs\":" +
           std::to_string(g.below(20000)) + "}\n";

    // An edit asks for a short text of 20, a command for 100 to 1599. The command's text is
    // written twice, as the result's content and as stdout, so it makes up much of the file.
    std::string output = g.text(edit ? 20 : 100 + g.below(1500));
    out += header(g, "user", g.id()) + "\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"" +
           tool + "\",\"type\":\"tool_result\",\"content\":" + q(output) + ",\"is_error\":" +
           (g.below(10) == 0 ? "true" : "false") + "}]},\"toolUseResult\":";
    if (edit) {
      out += "{\"filePath\":\"x.cpp\",\"structuredPatch\":[{\"oldStart\":1,\"oldLines\":3,\"newStart\":1,"
             "\"newLines\":3,\"lines\":[";
      // 3 to 32 patch lines, whose prefixes cycle through removed, added and unchanged: i = 0, 1,
      // 2, 3 gives "-", "+", " ", "-".
      int n = 3 + static_cast<int>(g.below(30));
      for (int i = 0; i < n; i++) {
        if (i) out += ',';
        out += q(std::string(i % 3 == 0 ? "-" : i % 3 == 1 ? "+" : " ") + g.text(6));
      }
      // Closes, in order, the lines array, the hunk, the patch array, toolUseResult and the entry.
      out += "]}]}}\n";
    } else {
      out += "{\"stdout\":" + q(output) + ",\"stderr\":\"\",\"interrupted\":false,\"isImage\":false}}\n";
    }
  }
  out += header(g, "system", g.id()) + "\"subtype\":\"turn_duration\",\"durationMs\":" +
         std::to_string(g.below(600000)) + ",\"isMeta\":false}\n";
  if (g.below(20) == 0) out += "{\"type\":\"ai-title\",\"aiTitle\":" + q(g.text(5)) + "}\n";
}

// Must hold no single quote, because main passes it to the shell between single quotes. Reading
// the file is inside the timed part, as it is for the follower. The empty string after the last
// newline is skipped, so n counts only real lines. The output order (seconds, lines, rss) is what
// main's fscanf expects.
const char kNodeScript[] = R"JS(
const fs = require("fs");
let best = Infinity, n = 0;
for (let r = 0; r < +process.argv[2]; r++) {
  const t0 = process.hrtime.bigint();
  const lines = fs.readFileSync(process.argv[1], "utf8").split("\n");
  n = 0;
  for (const l of lines) if (l) { JSON.parse(l); n++; }
  const t = Number(process.hrtime.bigint() - t0) / 1e9;
  if (t < best) best = t;
}
console.log(best, n, process.memoryUsage().rss);
)JS";

}  // namespace

int main() {
  const std::string dir = bench::scratchFolder();
  std::string path = dir + "/transcript.jsonl";
  size_t size = 0, lines = 0;
  {
    // Written a turn at a time, so the generator adds little to the peak.
    std::ofstream f(path, std::ios::binary);
    Gen g(7, kWords);
    std::string chunk;
    for (;;) {
      chunk.clear();
      turn(g, chunk);
      // Checked before writing, so the file never ends in part of a turn. The closing brace after
      // the loop then closes the stream, which flushes it before a follower reads the path.
      if (size + chunk.size() > kTarget) break;
      f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      size += chunk.size();
      for (char c : chunk) lines += c == '\n';
    }
  }
  // Decimal megabytes, unlike the binary kTarget: a full 32 MiB file shows as 33.6 MB.
  double mb = static_cast<double>(size) / 1e6;
  // Read before the first follower exists, so that the later peak can be set against what the
  // generator had already used.
  double baseMB = peakMB();

  double best = 1e9;
  size_t items = 0;
  int reads = 0;
  for (int r = 0; r < kRounds; r++) {
    // A new follower each round, made before the clock starts, so every round reads the file from
    // its beginning.
    auto f = NewFollower(1, path, "claude");
    auto t0 = std::chrono::steady_clock::now();
    // Reset each round, so the printed figure is one round's count. The Update that returns
    // nothing ends the loop and is not counted.
    reads = 0;
    while (!f->Update().empty()) reads++;
    double t = seconds(std::chrono::steady_clock::now() - t0);
    if (t < best) best = t;
    items = f->Items().size();
  }
  // Read before the idle test makes another follower.
  double followerPeak = peakMB();

  auto f = NewFollower(1, path, "claude");
  // Catches up fully first; otherwise the timed calls below would include real parsing.
  while (!f->Update().empty()) {
  }
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < kIdleCalls; i++) f->Update();
  double idle = seconds(std::chrono::steady_clock::now() - t0) / kIdleCalls;
  struct stat st;
  t0 = std::chrono::steady_clock::now();
  // The same path and number of calls as the Update loop, so the two averages can be compared
  // directly.
  for (int i = 0; i < kIdleCalls; i++) stat(path.c_str(), &st);
  double bare = seconds(std::chrono::steady_clock::now() - t0) / kIdleCalls;

  std::string cmd = "node -e '" + std::string(kNodeScript) + "' '" + path + "' " + std::to_string(kRounds);
  FILE* p = popen(cmd.c_str(), "r");
  double nodeBest = 0, nodeRSS = 0;
  size_t nodeLines = 0;
  // If popen fails, p is null and fscanf is not reached; all three numbers must be read.
  bool nodeOK = p && std::fscanf(p, "%lf %zu %lf", &nodeBest, &nodeLines, &nodeRSS) == 3;
  int rc = p ? pclose(p) : -1;
  // Node's time counts only if it exited with 0 and parsed exactly as many lines as were written.
  nodeOK = nodeOK && rc == 0 && nodeLines == lines;
  // The file goes first, since rmdir removes only an empty folder.
  std::remove(path.c_str());
  rmdir(dir.c_str());

  std::printf("transcript: %.1f MB, %zu lines, %zu items\n", mb, lines, items);
  std::printf("  follower, cold catch-up:   %8.3f s  %8.1f MB/s  (%d reads of at most 8 MiB)\n", best,
              mb / best, reads);
  std::printf("  peak memory:               %8.1f MB  (%.1f MB before the follower)\n", followerPeak, baseMB);
  std::printf("  Update, unchanged file:    %8.0f ns  (a bare stat: %.0f ns)\n", idle * 1e9, bare * 1e9);
  // A missing node is not a failure: the follower's own figures are already printed, so the exit
  // status stays 0.
  if (!nodeOK) {
    std::printf("  node JSON.parse of lines:  unavailable (is node on PATH?)\n");
    return 0;
  }
  std::printf("  node JSON.parse of lines:  %8.3f s  %8.1f MB/s  (rss %.1f MB)\n", nodeBest, mb / nodeBest,
              nodeRSS / (1024.0 * 1024.0));
  // Both sides read the same bytes, so the ratio of times is the ratio of speeds: 0.30 s for node
  // and 0.10 s here gives 3.00, and above 1 the follower is faster.
  std::printf("  ratio follower/node:       %8.2f\n", nodeBest / best);
  return 0;
}
