/*
 * Checks the usage code from the bottom up: price lookup and time parsing first, then one parser
 * for each of four agents' log formats, then UsageCollector, which merges the parsed turns into a
 * UsageReport. Tests build small JSONL logs in a scratch folder, with numbers chosen so that a
 * wrong merge, clamp or fallback changes a visible figure. A turn's tokens pass from a log line to
 * a turn record, then to totals by agent, model and local day, priced along the way. Since days
 * follow the local zone and default folders follow the environment, the tests that depend on
 * either set it before making the call under test.
 */
#include "chat/usage.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

namespace lumvane::chat {
namespace {

// A scratch folder, removed with everything in it.
struct TempDir {
  std::string path;
  // mkdtemp overwrites the X's in place, so the template has to be a writable array and not a
  // string literal.
  TempDir() {
    char tmpl[] = "/tmp/lv-usage-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  // Creates the missing parent folders of rel and replaces an existing file. The stream is a
  // temporary, so it is flushed and closed by the end of its statement, and a parser can read the
  // returned path at once.
  std::string write(const std::string& rel, const std::string& content) const {
    std::string full = path + "/" + rel;
    std::system(("mkdir -p \"$(dirname '" + full + "')\"").c_str());
    std::ofstream(full, std::ios::binary) << content;
    return full;
  }
};

// Runs with TZ set, restoring it after.
struct ScopedTZ {
  std::string old;
  // Tells an unset TZ from one set to an empty string, since the two are restored differently.
  bool had;
  explicit ScopedTZ(const char* tz) {
    const char* o = getenv("TZ");
    had = o != nullptr;
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (o) old = o;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (had) {
      setenv("TZ", old.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
};

// The order is claude, codex, omp, agy. None of these folders exists until a test writes into it,
// which is how EmptyReport gets its missing roots.
UsageCollector collector(const TempDir& d) {
  return UsageCollector({d.path + "/claude", d.path + "/codex", d.path + "/omp", d.path + "/agy"});
}

// Builds one assistant line with fixed side counts: 100 input, 1000 cache read and 10 cache write
// tokens. Tests vary just the id, model, output and time, so expected costs can be worked out by
// hand.
std::string claudeLine(const char* id, const char* model, int out, const char* ts = "2025-06-01T10:00:00.000Z") {
  return std::string(R"({"type":"assistant","timestamp":")") + ts + R"(","message":{"id":")" + id +
         R"(","model":")" + model + R"(","usage":{"input_tokens":100,"output_tokens":)" + std::to_string(out) +
         R"(,"cache_read_input_tokens":1000,"cache_creation_input_tokens":10}}})" + "\n";
}

const int64_t kJune1Noon = 1748779200000;  // 2025-06-01T12:00:00Z

// The numbers in a Rate are dollars per million tokens for input, output, cache read and cache
// write. An empty Rate means no known price, which differs from {true, 0, 0, 0, 0}, a model known
// to cost nothing. The cases also pin that letter case is ignored, that a provider prefix such as
// openrouter/ does not hide the model, and that o1 has a price while o2 and o4x have none.
TEST(Usage, RateFor) {
  struct Case {
    const char* model;
    Rate want;
  } cases[] = {
      {"", {}},
      {"<synthetic>", {}},
      {"ollama/llama3", {true, 0, 0, 0, 0}},
      {"vllm-qwen", {true, 0, 0, 0, 0}},
      {"LMStudio/x", {true, 0, 0, 0, 0}},
      {"my-onprem-model", {true, 0, 0, 0, 0}},
      {"claude-3-5-haiku-20241022", {true, 1, 5, 0.10, 1.25}},
      {"claude-sonnet-4-5", {true, 3, 15, 0.30, 3.75}},
      {"Claude-Opus-4-1-20250805", {true, 15, 75, 1.50, 18.75}},
      {"claude-3-opus-20240229", {true, 5, 25, 0.50, 6.25}},
      {"claude-opus-3", {true, 15, 75, 1.50, 18.75}},
      {"claude-opus-4-5", {true, 5, 25, 0.50, 6.25}},
      {"claude-2", {}},
      {"gpt-5-codex", {true, 2, 10, 0.20, 2.50}},
      {"codex", {true, 2, 10, 0.20, 2.50}},
      {"gpt-5-mini", {true, 0.25, 2, 0.025, 0.3125}},
      {"openrouter/o3-mini", {true, 0.25, 2, 0.025, 0.3125}},
      {"o1", {true, 2, 10, 0.20, 2.50}},
      {"o2", {}},
      {"o4x", {}},
      {"gemini-2.5-pro", {true, 2, 12, 0.20, 2.50}},
      {"gemini-2.5-flash-lite", {true, 0.30, 2.50, 0.03, 0.375}},
      {"mistral-large", {}},
  };
  for (const Case& c : cases) {
    // Names the model in a failure message, as the comparison alone would not say which row broke.
    SCOPED_TRACE(c.model);
    EXPECT_EQ(rateFor(c.model), c.want);
  }
}

// windowLabel picks the largest unit that divides the minutes evenly: 10080 / 1440 is 7d and 300 /
// 60 is 5h, but 90 is no whole number of hours and stays 90m. Zero has no length to show and gets
// a plain word.
TEST(Usage, Helpers) {
  EXPECT_EQ(windowLabel(0), "window");
  EXPECT_EQ(windowLabel(300), "5h");
  EXPECT_EQ(windowLabel(10080), "7d");
  EXPECT_EQ(windowLabel(90), "90m");
  EXPECT_EQ(windowLabel(1440), "1d");

  // The second argument is what comes back when the text can't be parsed. With 7 as the fallback,
  // a result of 7 can't be confused with a parsed time.
  EXPECT_EQ(parseTS("2025-06-01T12:00:00Z", 7), kJune1Noon);
  // Digits past the milliseconds are cut, not rounded: .1239 gives 123.
  EXPECT_EQ(parseTS("2025-06-01T12:00:00.1239Z", 7), kJune1Noon + 123);
  // The offset is subtracted: 14:30 at +02:30 is 12:00 UTC.
  EXPECT_EQ(parseTS("2025-06-01T14:30:00+02:30", 7), kJune1Noon);
  // Times before 1970 are valid and negative, so a negative result must not be treated as a
  // failure.
  EXPECT_EQ(parseTS("1969-12-31T23:59:59Z", 7), -1000);
  // In turn: empty, no time part, a space for the T, a day that February lacks, no zone, a dot
  // without digits, and text after the zone. A lenient parser would accept several of these.
  for (const char* bad : {"", "2025-06-01", "2025-06-01 12:00:00Z", "2025-02-30T00:00:00Z", "2025-06-01T12:00:00",
                          "2025-06-01T12:00:00.Z", "2025-06-01T12:00:00Zx"})
    EXPECT_EQ(parseTS(bad, 7), 7) << bad;

  turnRecord t;
  t.model = "claude-sonnet-4";
  t.input = 1000000;
  t.output = 1000000;
  // One million input tokens at 3 plus one million output tokens at 15 make 18.
  EXPECT_DOUBLE_EQ(*estimateTurnCost(t), 18);
  // The same record goes on from here. An unpriced model gives no estimate, yet once the log
  // reports a cost, that cost is used even though the model still has no rate.
  t.model = "mistral";
  EXPECT_FALSE(estimateTurnCost(t).has_value());
  t.hasCost = true;
  t.costUSD = 0.0123;
  EXPECT_DOUBLE_EQ(*estimateTurnCost(t), 0.0123);
}

// Three lines share the id m1 with outputs 10, 250 and 100, and become one record holding the
// largest, 250, not the last or the sum of 360. Lines with an empty id can't be matched to each
// other, so each stays its own record. The <synthetic> line, the line with an empty usage object
// and the garbage line add nothing, which leaves three.
TEST(Usage, ClaudeFile) {
  TempDir d;
  std::string f = d.write("c.jsonl", claudeLine("m1", "claude-opus-4-5", 10) + claudeLine("m1", "claude-opus-4-5", 250) +
                                         claudeLine("m1", "claude-opus-4-5", 100) + claudeLine("", "claude-opus-4-5", 5) +
                                         claudeLine("m2", "<synthetic>", 5) +
                                         R"({"message":{"model":"x","usage":{}}})" "\n"
                                         "garbage \"usage\"\n" +
                                         claudeLine("", "claude-opus-4-5", 7, "bad time"));
  // 42 is the time given to a line whose own timestamp can't be read, as the last record shows.
  UsageFile u = parseClaudeUsageFile(f, 42);
  ASSERT_EQ(u.records.size(), 3u);
  EXPECT_EQ(u.records[0].output, 250);
  EXPECT_EQ(u.records[0].cacheRead, 1000);
  EXPECT_EQ(u.records[0].cacheWrite, 10);
  EXPECT_EQ(u.records[0].ts, parseTS("2025-06-01T10:00:00.000Z", 0));
  EXPECT_EQ(u.records[1].output, 5);
  EXPECT_EQ(u.records[2].ts, 42);
  EXPECT_FALSE(u.limit.has_value());
}

TEST(Usage, CodexFile) {
  TempDir d;
  // Each report carries a running total and the tokens of the last turn. The total serves to spot
  // a repeated report, while the record's counts come from the last turn.
  auto tokenLine = [](const char* ts, int total, int last, const char* limits = "null") {
    return std::string(R"({"timestamp":")") + ts + R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{"input_tokens":)" +
           std::to_string(total) + R"(,"output_tokens":1,"cached_input_tokens":0,"total_tokens":1},"last_token_usage":{"input_tokens":)" +
           std::to_string(last) + R"(,"cached_input_tokens":30,"output_tokens":7}},"rate_limits":)" + limits + "}}\n";
  };
  std::string f = d.write(
      "x.jsonl",
      tokenLine("2025-06-01T10:00:00Z", 100, 100,
                R"({"plan_type":"pro","primary":{"used_percent":33.33,"window_minutes":300,"resets_at":1748779200},"secondary":{"used_percent":150,"window_minutes":10080,"resets_at":1748779200123}})") +
          tokenLine("2025-06-01T10:00:01Z", 100, 100) +  // repeated report
          R"({"type":"turn_context","payload":{"model":"gpt-5-mini"}})" "\n" +
          tokenLine("2025-06-01T09:00:00Z", 200, 10,
                    R"({"primary":{"used_percent":"x"},"secondary":{"used_percent":5,"window_minutes":60}})") +
          R"({"type":"event_msg","payload":{"type":"thread_settings_applied","thread_settings":{"model":"gpt-5"}}})" "\n" +
          tokenLine("2025-06-01T11:00:00Z", 300, 50));
  // Four token reports give three records, because the second repeats the first one's totals.
  // Records stay in file order even though the third report is stamped an hour earlier. Each takes
  // the latest model named above it, and before any is named the model is codex.
  UsageFile u = parseCodexUsageFile(f, 0);
  ASSERT_EQ(u.records.size(), 3u);
  EXPECT_EQ(u.records[0].model, "codex");
  // Codex counts cached tokens within the input, so they are taken out: 100 - 30 = 70. Left in,
  // they would be priced twice.
  EXPECT_EQ(u.records[0].input, 70);
  EXPECT_EQ(u.records[0].cacheRead, 30);
  EXPECT_EQ(u.records[0].output, 7);
  EXPECT_EQ(u.records[1].model, "gpt-5-mini");
  // Here the last turn reports 10 input and 30 cached tokens, which would come to -20.
  EXPECT_EQ(u.records[1].input, 0);  // never below zero
  EXPECT_EQ(u.records[2].model, "gpt-5");
  // The older second report does not replace the first.
  ASSERT_TRUE(u.limit.has_value());
  // 33.33 percent is rounded to one decimal and 150 is capped at 100. The first reset time is in
  // seconds and gets multiplied by 1000, while the second is already in milliseconds and is kept.
  // The final report, at 11:00 with null limits, does not clear what was found.
  UsageLimit want{"codex", "pro", {{"5h", 33.3, 1748779200000}, {"7d", 100, 1748779200123}},
                  parseTS("2025-06-01T10:00:00Z", 0)};
  EXPECT_EQ(*u.limit, want);
}

TEST(Usage, OmpAndAgyFiles) {
  TempDir d;
  std::string omp = d.write(
      "o.jsonl",
      R"({"type":"message","timestamp":"2025-06-01T10:00:00Z","message":{"role":"assistant","provider":"anthropic","model":"claude-opus-4-5","usage":{"input":10,"output":20,"cacheRead":0,"cacheWrite":0,"cost":{"total":0.0123}}}})" "\n"
      R"({"type":"message","message":{"role":"assistant","model":"m","usage":{"input":1,"output":0,"cacheRead":0,"cacheWrite":0}}})" "\n"
      R"({"type":"message","message":{"role":"assistant","usage":{"input":1,"output":1e400}}})" "\n"
      R"({"type":"message","message":{"role":"user","usage":{"input":1}}})" "\n");
  UsageFile u = parseOmpUsageFile(omp, 5);
  // The user message is left out, so four lines give three records.
  ASSERT_EQ(u.records.size(), 3u);
  // A provider in the log is put before the model with a slash; the next record has no provider
  // and keeps its bare model name.
  EXPECT_EQ(u.records[0].model, "anthropic/claude-opus-4-5");
  EXPECT_TRUE(u.records[0].hasCost);
  // By rate this turn would cost (10 * 5 + 20 * 25) / 1e6 = 0.00055, so 0.0123 shows that the
  // logged cost is the one used.
  EXPECT_DOUBLE_EQ(*estimateTurnCost(u.records[0]), 0.0123);
  EXPECT_EQ(u.records[1].model, "m");
  EXPECT_EQ(u.records[1].ts, 5);
  EXPECT_EQ(u.records[2].model, "omp");
  EXPECT_EQ(u.records[2].output, 0);  // non-finite

  // Counts may be strings, as "1000" is here. The last line mentions PLANNER_RESPONSE in its
  // content but has another type, so a plain text search of the line is not enough to accept it.
  std::string agy = d.write(
      "a.jsonl",
      R"({"type":"PLANNER_RESPONSE","created_at":"2025-06-01T10:00:00Z","model":"gemini-3-pro","input_tokens":"1000","output_tokens":20,"cache_read_tokens":5,"cache_creation_tokens":1})" "\n"
      R"({"type":"PLANNER_RESPONSE","output_tokens":3})" "\n"
      R"({"type":"USER_INPUT","content":"PLANNER_RESPONSE","input_tokens":9})" "\n");
  u = parseAgyUsageFile(agy, 0);
  ASSERT_EQ(u.records.size(), 2u);
  EXPECT_EQ(u.records[0].input, 1000);
  EXPECT_EQ(u.records[0].cacheWrite, 1);
  EXPECT_EQ(u.records[1].model, "antigravity");
}

TEST(Usage, ScanLinesBounds) {
  TempDir d;
  // Covers a CRLF ending, an empty line, which is still passed on, and a last line without a
  // newline.
  std::string f = d.write("l", "a\r\nb\n\nlast");
  std::vector<std::string> got;
  // Copied into strings because a string_view does not own the text it points to.
  scanLines(f, [&](std::string_view l) { got.emplace_back(l); });
  EXPECT_EQ(got, (std::vector<std::string>{"a", "b", "", "last"}));

  // A line above 16 MiB ends the file; what came before stays.
  f = d.write("big", "first\n" + std::string((16 << 20) + 10, 'x') + "\nafter\n");
  got.clear();
  // Ten characters are enough to recognise a line and keep a failure message short if the huge one
  // gets through.
  scanLines(f, [&](std::string_view l) { got.emplace_back(l.substr(0, 10)); });
  EXPECT_EQ(got, (std::vector<std::string>{"first"}));

  // A missing file and a folder both give no lines and no error.
  got.clear();
  scanLines(d.path + "/missing", [&](std::string_view l) { got.emplace_back(l); });
  scanLines(d.path, [&](std::string_view l) { got.emplace_back(l); });
  EXPECT_TRUE(got.empty());
}

TEST(Usage, EmptyReport) {
  TempDir d;
  UsageCollector c = collector(d);
  UsageReport r = c.Collect("host", 7, kJune1Noon);
  // Compared as text, so key order counts too. With no data, lists are [] and maps are {} instead
  // of null, and the totals carry no cost key.
  EXPECT_EQ(r.MarshalJSON(),
            R"({"host":"host","generatedAt":1748779200000,"days":7,"totals":{"input":0,"output":0,"cacheRead":0,"cacheWrite":0,"turns":0},"byAgent":{},"byModel":[],"byDay":[],"limits":[]})");
}

TEST(Usage, CollectGroupsSortsAndCaches) {
  // POSIX reverses the sign in TZ: the minus means east of Greenwich.
  ScopedTZ tz("XST-02:00");  // UTC+2: local midnight of June 1 is May 31, 22:00 UTC
  TempDir d;
  d.write("claude/proj/s1.jsonl", claudeLine("a", "claude-opus-4-5", 100, "2025-06-01T09:00:00Z") +
                                       claudeLine("b", "claude-opus-4-5", 100, "2025-05-31T21:59:59Z"));
  d.write("claude/proj/sub/deep/too/deeper/s2.jsonl", claudeLine("z", "claude-opus-4-5", 100));  // below the depth
  d.write("codex/2025/06/01/r.jsonl",
          R"({"timestamp":"2025-06-01T10:00:00Z","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":{},"last_token_usage":{"input_tokens":50,"output_tokens":5}},"rate_limits":{"primary":{"used_percent":10,"window_minutes":300}}}})" "\n");
  d.write("omp/s/o.jsonl",
          R"({"type":"message","timestamp":"2025-05-31T22:00:00Z","message":{"role":"assistant","model":"mistral-large","usage":{"input":5,"output":5,"cacheRead":0,"cacheWrite":0}}})" "\n");
  d.write("agy/conv1/.system_generated/logs/transcript.jsonl",
          R"({"type":"PLANNER_RESPONSE","created_at":"2025-06-01T10:00:00Z","model":"ollama/x","input_tokens":1,"output_tokens":1})" "\n");
  d.write("agy/conv2/.system_generated/logs/transcript.jsonl", "");  // empty: left out

  UsageCollector c = collector(d);
  // One day means since local midnight, with the start included: the omp turn at exactly 22:00:00
  // UTC is counted.
  UsageReport r = c.Collect("h", 1, kJune1Noon);
  EXPECT_EQ(c.FilesParsed(), 4);
  EXPECT_EQ(r.Totals.Turns, 4);  // the turn at 21:59:59 UTC was the day before
  // Sorted by cost, highest first, with unpriced models last. ollama/x comes before mistral-large
  // although it used fewer tokens, because a known cost of zero ranks above no cost.
  ASSERT_EQ(r.ByModel.size(), 4u);
  EXPECT_EQ(r.ByModel[0].Model, "claude-opus-4-5");
  EXPECT_EQ(r.ByModel[1].Model, "codex");
  EXPECT_EQ(r.ByModel[2].Model, "ollama/x");
  EXPECT_EQ(r.ByModel[2].Totals.CostUSD, 0.0);
  EXPECT_EQ(r.ByModel[3].Model, "mistral-large");
  EXPECT_FALSE(r.ByModel[3].Totals.CostUSD.has_value());
  ASSERT_EQ(r.ByDay.size(), 1u);
  EXPECT_EQ(r.ByDay[0].Day, "2025-06-01");
  ASSERT_EQ(r.Limits.size(), 1u);
  EXPECT_EQ(r.Limits[0].Windows.at(0).Label, "5h");
  // 100 in at 5, 100 out at 25, 1000 cache reads at 0.5, 10 writes at 6.25,
  // per million, rounded to four places.
  EXPECT_EQ(r.ByAgent.at("claude").CostUSD, std::round((100 * 5 + 100 * 25 + 1000 * 0.5 + 10 * 6.25) / 1e6 * 1e4) / 1e4);

  // All time, across midnight: two local days, oldest first.
  r = c.Collect("h", 0, kJune1Noon);
  // FilesParsed counts over the collector's whole life, so an unchanged 4 means the second Collect
  // was served from the cache.
  EXPECT_EQ(c.FilesParsed(), 4);  // nothing changed: nothing read
  EXPECT_EQ(r.Totals.Turns, 5);
  ASSERT_EQ(r.ByDay.size(), 2u);
  EXPECT_EQ(r.ByDay[0].Day, "2025-05-31");
  EXPECT_EQ(r.ByDay[0].Totals.Turns, 1);
  EXPECT_EQ(r.ByDay[1].Day, "2025-06-01");

  // A changed file is read again; a removed one drops out.
  d.write("codex/2025/06/01/r.jsonl", "");
  std::remove((d.path + "/omp/s/o.jsonl").c_str());
  r = c.Collect("h", 0, kJune1Noon);
  // The emptied file is left out without being parsed, as conv2 was, so the count stays at 4.
  EXPECT_EQ(c.FilesParsed(), 4);
  // Five turns less one codex and one omp turn. The limits came from the codex file alone and go
  // with it.
  EXPECT_EQ(r.Totals.Turns, 3);
  EXPECT_TRUE(r.Limits.empty());
  d.write("omp/s/o.jsonl",
          R"({"type":"message","message":{"role":"assistant","model":"m","usage":{"input":5,"output":5}}})" "\n");
  r = c.Collect("h", 0, kJune1Noon);
  EXPECT_EQ(c.FilesParsed(), 5);
}

TEST(Usage, OversizedFileIsSkipped) {
  TempDir d;
  std::string f = d.write("claude/p/big.jsonl", claudeLine("a", "claude-opus-4-5", 1));
  // 200 << 20 is 209715200 bytes. The valid first line is still there, so a count of zero turns
  // shows that the file was refused for its size before any line was read.
  ASSERT_EQ(truncate(f.c_str(), 200 << 20), 0);  // sparse: nothing is written
  UsageCollector c = collector(d);
  UsageReport r = c.Collect("h", 0, kJune1Noon);
  EXPECT_EQ(r.Totals.Turns, 0);
  EXPECT_EQ(c.FilesParsed(), 0);
}

// Each folder is settled separately: an argument comes first, then the environment variable, then
// a default under HOME. An empty argument or an empty variable counts as not given, which is why
// Omp falls through to HOME.
TEST(Usage, RootsFromEnvironmentAndHome) {
  setenv("LUMVANE_CODEX_DIR", "/env/codex", 1);
  setenv("LUMVANE_OMP_DIR", "", 1);
  const char* home = getenv("HOME");
  std::string oldHome = home ? home : "";
  setenv("HOME", "/home/u", 1);
  auto c = NewUsageCollector("/arg/claude", "", "", "");
  EXPECT_EQ(c->Dirs().Claude, "/arg/claude");
  EXPECT_EQ(c->Dirs().Codex, "/env/codex");
  EXPECT_EQ(c->Dirs().Omp, "/home/u/.omp/agent/sessions");
  EXPECT_EQ(c->Dirs().Agy, "/home/u/.gemini/antigravity-cli/brain");
  // These must go before the second collector is made, or Codex would still come from the
  // environment.
  unsetenv("LUMVANE_CODEX_DIR");
  unsetenv("LUMVANE_OMP_DIR");
  c = NewUsageCollector("", "", "", "");
  EXPECT_EQ(c->Dirs().Claude, "/home/u/.claude/projects");
  EXPECT_EQ(c->Dirs().Codex, "/home/u/.codex/sessions");
  setenv("HOME", oldHome.c_str(), 1);
}

}  // namespace
}  // namespace lumvane::chat
