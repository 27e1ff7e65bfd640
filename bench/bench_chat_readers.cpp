// The Codex, Antigravity and oh-my-pi readers: for each, a generated
// transcript just under 32 MiB in that agent's shape caught up cold by a
// fresh follower (MB/s and the child process's peak memory); then the
// token-usage report over a generated tree of 1,000 transcripts, cold and
// warm, with the number of files each run parsed (the warm run must parse
// none). Each measurement runs in a child process of its own, so that its
// peak memory is its own. The peer of the catch-up figures is the Claude
// Code reader on its own generated transcript (bench_chat_follower).
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "bench/bench_gen.h"
#include "chat/follower.h"
#include "chat/js/js.h"
#include "chat/usage.h"

namespace {

using bench::peakMB;
using bench::seconds;
using Gen = bench::TextGen;
using lumvane::chat::js::jsQuote;

// catchUp leaves out the turn that would go past this, so each transcript is made of whole turns.
constexpr size_t kTarget = 32u << 20;
// Shared evenly by the four agents' formats, 250 files each.
constexpr int kFiles = 1000;

const char* const kWords[] = {
    "the", "file", "function", "return", "error", "value", "const", "import", "test", "build", "pane",
    "\"quoted\"", "path/to/src/main.cpp", "\\escaped\\", "tab\there", "caf\u00e9", "\u4e2d\u6587", "\U0001F600",
};

// Adds the surrounding quotes as well as the escapes. Applied twice, it gives a JSON string whose
// content is itself JSON text, which agyTurn needs.
std::string q(const std::string& v) {
  std::string out;
  jsQuote(out, v);
  return out;
}

std::string n(uint64_t x) { return std::to_string(x); }

// Appends one turn. A single turn id links the start, every completed item and the end.
void codexTurn(Gen& g, std::string& out) {
  std::string turn = g.id();
  // Wraps a payload as one line of the transcript; item below goes through it too, so each event
  // or item is a record of its own.
  auto ev = [&](const std::string& p) {
    out += "{\"timestamp\":\"2025-06-01T12:34:56.789Z\",\"type\":\"event_msg\",\"payload\":" + p + "}\n";
  };
  auto item = [&](const std::string& it) { ev("{\"type\":\"item_completed\",\"thread_id\":\"t\",\"turn_id\":\"" + turn + "\",\"item\":" + it + "}"); };
  ev("{\"type\":\"task_started\",\"turn_id\":\"" + turn + "\",\"model_context_window\":258400}");
  item("{\"id\":\"" + g.id() + "\",\"type\":\"UserMessage\",\"content\":[{\"type\":\"text\",\"text\":" + q(g.text(10 + g.below(150))) + "}]}");
  // steps is drawn once, in the loop's initialiser; drawing it in the condition would change the
  // limit on every pass.
  for (int s = 0, steps = 1 + static_cast<int>(g.below(4)); s < steps; s++) {
    item("{\"id\":\"" + g.id() + "\",\"type\":\"Reasoning\",\"summary_text\":[" + q(g.text(20 + g.below(100))) + "]}");
    if (g.below(2)) {
      item("{\"id\":\"" + g.id() + "\",\"type\":\"CommandExecution\",\"command\":[\"bash\",\"-lc\"," + q("make " + g.text(3)) +
           "],\"cwd\":\"/home/dev\",\"status\":\"completed\",\"exit_code\":" + n(g.below(3)) + ",\"aggregated_output\":" +
           q(g.text(100 + g.below(1500))) + "}");
    } else {
      // A unified diff with a fixed header and 3 to 32 lines after it, their prefixes cycling
      // through removed, added and unchanged.
      std::string diff = "--- a/x.c\n+++ b/x.c\n@@ -1,3 +1,3 @@\n";
      for (int i = 0, k = 3 + static_cast<int>(g.below(30)); i < k; i++)
        diff += std::string(i % 3 == 0 ? "-" : i % 3 == 1 ? "+" : " ") + g.text(6) + "\n";
      item("{\"id\":\"" + g.id() + "\",\"type\":\"FileChange\",\"changes\":{\"/home/dev/src/" + g.id() +
           ".c\":{\"type\":\"update\",\"unified_diff\":" + q(diff) + "}},\"status\":\"completed\"}");
    }
    // Written once per step, so a turn of three steps carries three token counts.
    ev("{\"type\":\"token_count\",\"info\":{\"total_token_usage\":{\"input_tokens\":" + n(g.below(1000000)) +
       "},\"last_token_usage\":{\"input_tokens\":" + n(g.below(200000)) + ",\"cached_input_tokens\":" + n(g.below(100000)) +
       ",\"output_tokens\":" + n(g.below(5000)) + "},\"model_context_window\":258400},\"rate_limits\":{\"primary\":{\"used_percent\":12.5,\"window_minutes\":300,\"resets_at\":1748779200}}}");
  }
  item("{\"id\":\"" + g.id() + "\",\"type\":\"AgentMessage\",\"content\":[{\"type\":\"Text\",\"text\":" + q(g.text(20 + g.below(200))) + "}]}");
  ev("{\"type\":\"task_complete\",\"turn_id\":\"" + turn + "\",\"duration_ms\":" + n(g.below(600000)) + "}");
}

// The caller owns step, so the indexes go on rising from one turn to the next within a transcript.
void agyTurn(Gen& g, std::string& out, uint64_t& step) {
  // Uses up one step index per call and returns an open object without a trailing comma, so
  // whatever follows must begin with one.
  auto head = [&](const char* type) {
    return "{\"step_index\":" + n(step++) + ",\"created_at\":\"2025-06-01T12:34:56.789Z\",\"type\":\"" + type + "\"";
  };
  out += head("USER_INPUT") + ",\"source\":\"USER_EXPLICIT\",\"content\":" +
         q("<USER_REQUEST>\n" + g.text(10 + g.below(150)) + "\n</USER_REQUEST>") + "}\n";
  for (int s = 0, steps = 1 + static_cast<int>(g.below(4)); s < steps; s++) {
    bool edit = g.below(2);
    // input_tokens is written as a string and output_tokens as a number, so the reader has to deal
    // with both forms.
    out += head("PLANNER_RESPONSE") + ",\"model\":\"gemini-3-pro\",\"input_tokens\":\"" + n(g.below(200000)) +
           "\",\"output_tokens\":" + n(g.below(5000)) + ",\"thinking\":" + q(g.text(20 + g.below(100))) + ",\"tool_calls\":[";
    if (edit) {
      // The arguments are quoted twice because each value is JSON text held in a string: abc
      // becomes "abc", then "\"abc\"". The Cwd of the command below has the same form written out
      // by hand.
      out += "{\"name\":\"replace_file_content\",\"args\":{\"TargetFile\":" + q(q("/home/dev/src/" + g.id() + ".c")) +
             ",\"TargetContent\":" + q(q(g.text(20 + g.below(100)))) + ",\"ReplacementContent\":" + q(q(g.text(20 + g.below(100)))) + "}}";
    } else {
      out += "{\"name\":\"run_command\",\"args\":{\"CommandLine\":" + q(q("make " + g.text(3))) + ",\"Cwd\":\"\\\"/home/dev\\\"\"}}";
    }
    out += "]}\n";
    // The record type follows the call just made, and the text is short for an edit but 100 to
    // 1599 for a command.
    out += head(edit ? "CODE_ACTION" : "RUN_COMMAND") + ",\"status\":\"DONE\",\"content\":" +
           q("Created At: 2025-06-01\n" + g.text(edit ? 20 : 100 + g.below(1500))) + "}\n";
  }
  out += head("PLANNER_RESPONSE") + ",\"content\":" + q(g.text(20 + g.below(200))) + "}\n";
}

// The entries form a chain through parent, which the caller keeps between turns; while it is empty
// the entry gets a null parentId, as the first one of a transcript does.
void ompTurn(Gen& g, std::string& out, std::string& parent) {
  auto entry = [&](const std::string& message) {
    std::string id = g.id().substr(0, 8);
    out += "{\"type\":\"message\",\"id\":\"" + id + "\",\"parentId\":" + (parent.empty() ? "null" : "\"" + parent + "\"") +
           ",\"timestamp\":\"2025-06-01T12:34:56.789Z\",\"message\":" + message + "}\n";
    // Changed only after the entry is written; set earlier, the entry would name itself as its
    // parent.
    parent = id;
  };
  entry("{\"role\":\"user\",\"content\":" + q(g.text(10 + g.below(150))) + "}");
  for (int s = 0, steps = 1 + static_cast<int>(g.below(4)); s < steps; s++) {
    // The result below repeats this id, which ties it to its call.
    std::string call = "call_" + g.id();
    entry("{\"role\":\"assistant\",\"provider\":\"anthropic\",\"model\":\"claude-opus-4-5\",\"content\":[{\"type\":\"thinking\",\"thinking\":" +
          q(g.text(20 + g.below(100))) + "},{\"type\":\"toolCall\",\"id\":\"" + call +
          "\",\"name\":\"bash\",\"arguments\":{\"command\":" + q("make " + g.text(3)) +
          "}}],\"usage\":{\"input\":" + n(g.below(10000)) + ",\"output\":" + n(g.below(5000)) + ",\"cacheRead\":" +
          n(g.below(100000)) + ",\"cacheWrite\":0},\"stopReason\":\"toolUse\"}");
    entry("{\"role\":\"toolResult\",\"toolCallId\":\"" + call + "\",\"content\":[{\"type\":\"text\",\"text\":" +
          q(g.text(100 + g.below(1500))) + "}],\"details\":{\"diff\":" + q("+1|" + g.text(4) + "\n-1|" + g.text(4)) + "}}");
  }
  entry("{\"role\":\"assistant\",\"content\":[{\"type\":\"text\",\"text\":" + q(g.text(20 + g.below(200))) +
        "}],\"stopReason\":\"stop\"}");
}

// Runs fn in a child process and waits for it.
void inChild(const std::function<void()>& fn) {
  // Anything still buffered would be copied into the child by fork and printed a second time when
  // the child flushes.
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    fn();
    // _exit does not flush stdio, so without this the child's figures could be lost when the
    // output is a pipe or a file.
    std::fflush(stdout);
    // Ends the child here, without running the parent's exit handlers or returning into the
    // caller, where it would carry on with the rest of the benchmark.
    _exit(0);
  }
  int status = 0;
  // Waiting keeps the measurements from overlapping, and lets the caller delete the files once the
  // child has finished with them.
  waitpid(pid, &status, 0);
}

// agent serves both as the file's name and as the format given to NewFollower, so turn must write
// that agent's shape.
void catchUp(const std::string& dir, const char* agent, const std::function<void(Gen&, std::string&)>& turn) {
  std::string path = dir + "/" + agent + ".jsonl";
  size_t size = 0;
  {
    std::ofstream f(path, std::ios::binary);
    Gen g(11, kWords);
    std::string chunk;
    for (;;) {
      chunk.clear();
      turn(g, chunk);
      // Tested before the write, so the last turn is either complete or absent, and size is
      // exactly what was written.
      if (size + chunk.size() > kTarget) break;
      f.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
      size += chunk.size();
    }
  }
  // The file is written by the parent, and only the follower runs in the child. The captured
  // references work there because fork copies the parent's memory, but nothing the child changes
  // comes back, so it prints its own results.
  inChild([&] {
    double before = peakMB();
    auto f = lumvane::chat::NewFollower(1, path, agent);
    auto t0 = std::chrono::steady_clock::now();
    // Counts the updates that returned something; the empty one that ends the loop is left out.
    int reads = 0;
    while (!f->Update().empty()) reads++;
    double t = seconds(std::chrono::steady_clock::now() - t0);
    double mb = static_cast<double>(size) / 1e6;
    std::printf("%-6s %.1f MB, %zu items: %7.3f s %7.1f MB/s, %d reads, peak %.1f MB (%.1f before)\n", agent, mb,
                f->ItemCount(), t, mb / t, reads, peakMB(), before);
  });
  std::remove(path.c_str());
}

void usageTree(const std::string& dir) {
  // The order matters: it matches the kinds 0 to 3 below and the order in which the collector is
  // given the roots.
  const std::string roots[] = {dir + "/claude", dir + "/codex", dir + "/omp", dir + "/agy"};
  Gen g(5, kWords);
  size_t bytes = 0;
  for (int i = 0; i < kFiles; i++) {
    // Cycles through claude, codex, omp and agy, so i = 5 is a codex file, written as
    // codex/2025/06/6/f5.jsonl.
    int kind = i % 4;
    // The first three kinds share folders and rely on the number in the file name. The last always
    // uses the name transcript.jsonl, so each of its files needs a folder of its own or it would
    // overwrite another.
    std::string folder = kind == 0   ? roots[0] + "/proj" + n(i % 10)
                         : kind == 1 ? roots[1] + "/2025/06/" + n(1 + i % 28)
                         : kind == 2 ? roots[2] + "/s" + n(i % 10)
                                     : roots[3] + "/" + g.id() + "/.system_generated/logs";
    std::system(("mkdir -p '" + folder + "'").c_str());
    // Fresh for every file, so each transcript starts its own parent chain and its step indexes
    // from 0.
    std::string data, parent;
    uint64_t step = 0;
    // Four turns per file; for the first kind a turn is five assistant entries, which makes 20 in
    // a file.
    for (int t = 0; t < 4; t++) {
      if (kind == 0) {
        for (int k = 0; k < 5; k++)
          data += "{\"type\":\"assistant\",\"timestamp\":\"2025-06-01T12:34:56.789Z\",\"message\":{\"id\":\"msg_" + g.id() +
                  "\",\"model\":\"claude-opus-4-5\",\"content\":[{\"type\":\"text\",\"text\":" + q(g.text(100)) +
                  "}],\"usage\":{\"input_tokens\":" + n(g.below(1000)) + ",\"output_tokens\":" + n(g.below(1000)) +
                  ",\"cache_read_input_tokens\":" + n(g.below(100000)) + "}}}\n";
      } else if (kind == 1) {
        codexTurn(g, data);
      } else if (kind == 2) {
        ompTurn(g, data, parent);
      } else {
        agyTurn(g, data, step);
      }
    }
    bench::writeFile(folder + (kind == 3 ? "/transcript.jsonl" : "/f" + n(i) + ".jsonl"), data);
    bytes += data.size();
  }
  inChild([&] {
    // Both reports come from this one collector, since the warm run measures what it kept from the
    // cold one.
    lumvane::chat::UsageCollector c({roots[0], roots[1], roots[2], roots[3]});
    auto t0 = std::chrono::steady_clock::now();
    auto r = c.Collect("bench", 0, 1748779200000);
    double cold = seconds(std::chrono::steady_clock::now() - t0);
    // FilesParsed keeps counting over the collector's life, so the cold figure is saved and
    // subtracted later: 1000 after both runs means the warm one parsed none.
    int64_t coldFiles = c.FilesParsed();
    t0 = std::chrono::steady_clock::now();
    auto w = c.Collect("bench", 0, 1748779200000);
    double warm = seconds(std::chrono::steady_clock::now() - t0);
    std::printf("usage report, %d files, %.1f MB, %lld turns:\n", kFiles, static_cast<double>(bytes) / 1e6,
                static_cast<long long>(r.Totals.Turns));
    std::printf("  cold: %8.2f ms, %lld files read\n", cold * 1e3, static_cast<long long>(coldFiles));
    // The comparison skips the first 40 characters of each report, so a difference there goes
    // unnoticed. substr throws if a report is shorter than that.
    std::printf("  warm: %8.2f ms, %lld files read (%s)\n", warm * 1e3,
                static_cast<long long>(c.FilesParsed() - coldFiles),
                w.MarshalJSON().substr(40) == r.MarshalJSON().substr(40) ? "same report" : "REPORT DIFFERS");
    std::printf("  peak memory %.1f MB\n", peakMB());
  });
}

}  // namespace

int main() {
  const std::string dir = bench::scratchFolder();
  std::printf("cold catch-up of a generated transcript by a fresh follower:\n");
  catchUp(dir, "codex", codexTurn);
  // Lives outside the callback, so the step index runs on through all turns of the transcript;
  // parent below does the same for the chain of entries.
  uint64_t step = 0;
  catchUp(dir, "agy", [&](Gen& g, std::string& out) { agyTurn(g, out, step); });
  std::string parent;
  catchUp(dir, "omp", [&](Gen& g, std::string& out) { ompTurn(g, out, parent); });
  usageTree(dir);
  // catchUp has already deleted its transcripts; this removes the usage tree, whose nested folders
  // rmdir could not take in one call.
  std::system(("rm -rf '" + dir + "'").c_str());
  return 0;
}
