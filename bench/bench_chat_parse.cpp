// Transcript parsing: a generated 64 MiB JSON-lines transcript (long strings
// with escapes, nested tool inputs, numbers) parsed line by line with the
// chat value layer and with node's JSON.parse, in the same run. Prints MB/s
// for both and the ratio; best of three rounds each.
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/bench_gen.h"
#include "chat/js/js.h"

namespace {

using Gen = bench::TextGen;
using lumvane::chat::js::jsQuote;
using lumvane::chat::js::parseJSON;

// A lower limit here: main adds lines until the data reaches it, so the total passes 64 MiB by
// less than one line.
constexpr size_t kTarget = 64u << 20;
constexpr int kRounds = 3;

// Includes an escape character and a line break. Both must leave jsQuote as escapes: a raw newline
// inside a string would split one record into two broken lines.
const char* const kWords[] = {
    "the", "file", "function", "return", "error", "value", "const", "import", "test",
    "build", "pane", "terminal", "agent", "\"quoted\"", "path/to/src/main.cpp", "\\escaped\\",
    "tab\there", "caf\u00e9", "\u4e2d\u6587", "\U0001F600", "\x1b[31mred\x1b[0m", "{", "}",
    "=>", "0x7f", "line\r\n",
};

// Writes one member without a comma on either side, so callers place the commas. The key is not
// escaped and must need no escaping.
void field(std::string& out, const char* key, const std::string& v) {
  out += '"';
  out += key;
  out += "\":";
  jsQuote(out, v);
}

// Returns an open object ending in a comma; each case in line adds its own members and the closing
// braces.
std::string header(Gen& g, const char* type) {
  std::string s = "{\"parentUuid\":\"" + g.id() +
                  "\",\"isSidechain\":false,\"userType\":\"external\",\"cwd\":\"/home/dev/project\","
                  "\"sessionId\":\"" + g.id() + "\",\"version\":\"2.1.4\",\"gitBranch\":\"main\",";
  s += "\"type\":\"";
  s += type;
  s += "\",\"uuid\":\"" + g.id() + "\",\"timestamp\":\"2025-06-01T12:34:56.789Z\",";
  return s;
}

// Picks one of four record shapes per call and returns it without a newline, which main appends.
std::string line(Gen& g) {
  switch (g.below(4)) {
    case 0: {  // a prompt
      std::string s = header(g, "user");
      s += "\"message\":{\"role\":\"user\",";
      field(s, "content", g.text(20 + g.below(400)));
      s += "}}";
      return s;
    }
    case 1: {  // a reply with thinking, text and a tool call with nested input
      std::string s = header(g, "assistant");
      s += "\"message\":{\"id\":\"msg_" + g.id() + "\",\"model\":\"claude-opus-4-1\",\"role\":\"assistant\",\"content\":[";
      s += "{\"type\":\"thinking\",";
      field(s, "thinking", g.text(50 + g.below(300)));
      s += ",\"signature\":\"" + g.id() + g.id() + "\"},{\"type\":\"text\",";
      field(s, "text", g.text(30 + g.below(300)));
      s += "},{\"type\":\"tool_use\",\"id\":\"toolu_" + g.id() + "\",\"name\":\"Edit\",\"input\":{";
      field(s, "file_path", "/home/dev/project/src/" + g.text(1) + ".cpp");
      s += ',';
      field(s, "old_string", g.text(20 + g.below(200)));
      s += ',';
      field(s, "new_string", g.text(20 + g.below(200)));
      // After the innermost object and its array, the five braces close a, depth, options, input
      // and the tool call; the bracket then ends the content array.
      s += ",\"replace_all\":false,\"options\":{\"context\":[1,2,3],\"depth\":{\"a\":{\"b\":[null,true,{\"c\":\"d\"}]}}}}}],";
      // Covers several number forms: integers, a fraction and an exponent. The draws are pasted in
      // as digits, so 1234 makes costUSD 0.01234, and 512 with 7 makes durationMs 512.7.
      s += "\"stop_reason\":null,\"usage\":{\"input_tokens\":" + std::to_string(g.below(100000)) +
           ",\"cache_creation_input_tokens\":" + std::to_string(g.below(50000)) +
           ",\"cache_read_input_tokens\":" + std::to_string(g.below(1000000)) +
           ",\"output_tokens\":" + std::to_string(g.below(8000)) + "}},\"costUSD\":0.0" +
           std::to_string(g.below(99999)) + ",\"durationMs\":" + std::to_string(g.below(90000)) +
           "." + std::to_string(g.below(1000)) + ",\"ratio\":1.5e-7}";
      return s;
    }
    case 2: {  // a tool result with a long output
      std::string s = header(g, "user");
      // Kept in a variable because the same text is written twice, as the result's content and as
      // stdout.
      std::string out = g.text(200 + g.below(3000));
      s += "\"message\":{\"role\":\"user\",\"content\":[{\"tool_use_id\":\"toolu_" + g.id() +
           "\",\"type\":\"tool_result\",";
      field(s, "content", out);
      s += ",\"is_error\":false}]},\"toolUseResult\":{";
      field(s, "stdout", out);
      s += ",\"stderr\":\"\",\"interrupted\":false,\"isImage\":false}}";
      return s;
    }
    default: {  // a turn end
      std::string s = header(g, "system");
      s += "\"subtype\":\"turn_duration\",\"durationMs\":" + std::to_string(g.below(600000)) +
           ",\"isMeta\":false,\"level\":\"info\"}";
      return s;
    }
  }
}

// The file is read and split before the clock starts, so only JSON.parse and the loop are timed,
// matching the views built in advance below. It must hold no single quote, since the shell gets it
// between single quotes.
const char kNodeScript[] = R"JS(
const fs = require("fs");
const lines = fs.readFileSync(process.argv[1], "utf8").split("\n");
let best = Infinity, n = 0;
for (let r = 0; r < +process.argv[2]; r++) {
  const t0 = process.hrtime.bigint();
  n = 0;
  for (const l of lines) if (l) { JSON.parse(l); n++; }
  const t = Number(process.hrtime.bigint() - t0) / 1e9;
  if (t < best) best = t;
}
console.log(best, n);
)JS";

}  // namespace

int main() {
  const std::string dir = bench::scratchFolder();
  std::string path = dir + "/transcript.jsonl";
  std::string data;
  // The spare 1 MiB leaves room for the line that passes the target, so the buffer need not grow
  // and be copied at the end.
  data.reserve(kTarget + (1 << 20));
  Gen g(42, kWords);
  size_t lines = 0;
  while (data.size() < kTarget) {
    data += line(g);
    data += '\n';
    lines++;
  }
  bench::writeFile(path, data);

  // The views point into data, which must not be changed or moved until the last round is done.
  std::vector<std::string_view> views;
  views.reserve(lines);
  for (size_t p = 0; p < data.size();) {
    // Every line, the last included, ends with a newline, so find always succeeds. For "ab\ncd\n"
    // the views start at 0 and 3, both of length 2, and p stops at 6.
    size_t e = data.find('\n', p);
    views.emplace_back(data.data() + p, e - p);
    p = e + 1;
  }

  double best = 1e9;
  size_t parsed = 0;
  for (int r = 0; r < kRounds; r++) {
    auto t0 = std::chrono::steady_clock::now();
    // Reset each round, so the count printed and checked at the end belongs to the last round
    // alone.
    parsed = 0;
    for (std::string_view l : views) {
      if (parseJSON(l)) parsed++;  // the value is freed at once, as node drops it
    }
    double t = bench::seconds(std::chrono::steady_clock::now() - t0);
    if (t < best) best = t;
  }

  std::string cmd = "node -e '" + std::string(kNodeScript) + "' '" + path + "' " +
                    std::to_string(kRounds);
  FILE* p = popen(cmd.c_str(), "r");
  double nodeBest = 0;
  size_t nodeParsed = 0;
  // Reads the best time and the line count in the order the script prints them.
  bool nodeOK = p && std::fscanf(p, "%lf %zu", &nodeBest, &nodeParsed) == 2;
  // pclose waits for node to end and gives its status; a script that failed after printing is thus
  // still rejected.
  int rc = p ? pclose(p) : -1;
  nodeOK = nodeOK && rc == 0;
  std::remove(path.c_str());
  rmdir(dir.c_str());

  double mb = static_cast<double>(data.size()) / 1e6;
  std::printf("transcript: %.1f MB, %zu lines (%zu parsed)\n", mb, lines, parsed);
  std::printf("  lumvane parseJSON:  %8.1f MB/s\n", mb / best);
  // A node run that parsed a different number of lines is not comparable, so it is reported as
  // unavailable and the exit status is 1.
  if (!nodeOK || nodeParsed != lines) {
    std::printf("  node JSON.parse:    unavailable (is node on PATH?)\n");
    return 1;
  }
  std::printf("  node JSON.parse:    %8.1f MB/s\n", mb / nodeBest);
  // The same data on both sides, so node's time over ours is our speed over node's; above 1
  // parseJSON is faster.
  std::printf("  ratio lumvane/node: %8.2f\n", nodeBest / best);
  // A line that parseJSON rejected makes the whole run fail, even though the speeds have been
  // printed.
  return parsed == lines ? 0 : 1;
}
