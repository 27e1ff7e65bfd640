// The token-usage report: tokens and an estimated cost in US dollars that
// the coding agents on this host used, read from their own transcript
// files (Claude Code, Codex, oh-my-pi, Antigravity), with totals per agent,
// per agent and model and per day, and the latest rate-limit windows an
// agent reported. The collector keeps what it parsed per file, so a file
// whose modification time and size did not change is not read again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumvane::chat {

struct UsageDirs {
  std::string Claude, Codex, Omp, Agy;
};

// One model response.
struct turnRecord {
  std::string agent;  // "claude", "codex", "omp" or "agy"
  std::string model;
  int64_t ts = 0;  // Unix ms
  int64_t input = 0, output = 0, cacheRead = 0, cacheWrite = 0;
  bool hasCost = false;
  double costUSD = 0;
};

struct UsageTotals {
  int64_t Input = 0, Output = 0, CacheRead = 0, CacheWrite = 0;
  int64_t Turns = 0;
  std::optional<double> CostUSD;  // absent when no turn had a known cost
};

struct UsageModelRow {
  std::string Agent, Model;
  UsageTotals Totals;
};

struct UsageDayRow {
  std::string Day;  // local YYYY-MM-DD
  UsageTotals Totals;
};

struct UsageLimitWindow {
  std::string Label;  // "5h", "7d", …
  double UsedPercent = 0;
  int64_t ResetsAt = 0;  // Unix ms, 0 when unknown
  bool operator==(const UsageLimitWindow&) const = default;
};

struct UsageLimit {
  std::string Agent, Plan;
  std::vector<UsageLimitWindow> Windows;
  int64_t UpdatedAt = 0;
  bool operator==(const UsageLimit&) const = default;
};

struct UsageReport {
  std::string Host;
  int64_t GeneratedAt = 0;
  int64_t Days = 0;
  UsageTotals Totals;
  std::map<std::string, UsageTotals> ByAgent;
  std::vector<UsageModelRow> ByModel;
  std::vector<UsageDayRow> ByDay;
  std::vector<UsageLimit> Limits;

  // Members in their fixed order; empty lists as [], byAgent as {}.
  nlohmann::ordered_json ToJSON() const;
  std::string MarshalJSON() const;  // the phone wire's form
};

// What one transcript file contributes.
struct UsageFile {
  std::vector<turnRecord> records;
  std::optional<UsageLimit> limit;
};
using UsageParser = UsageFile (*)(const std::string& path, int64_t defaultTs);

struct cachedUsageFile {
  int64_t mtime = 0;  // Unix ms
  int64_t size = 0;
  std::shared_ptr<const UsageFile> parsed;  // never changed once stored
};

class UsageCollector {
 public:
  // Files above this size are left out.
  static constexpr int64_t kMaxFile = int64_t{128} << 20;

  explicit UsageCollector(UsageDirs dirs) : dirs_(std::move(dirs)) {}
  const UsageDirs& Dirs() const { return dirs_; }

  // The report of the last days (0 or less: all time) as of nowMs, with days
  // and dates in the process's local time zone. Safe to call from several
  // tasks at once.
  UsageReport Collect(std::string host, int64_t days, int64_t nowMs);

  // Files parsed (not served from the cache) since the collector was made.
  int64_t FilesParsed() const { return parsed_.load(); }

  // The file's cached or freshly parsed content; nullptr when the file is
  // not usable (missing, not a regular file, empty or above kMaxFile).
  std::shared_ptr<const UsageFile> readCached(const std::string& path, UsageParser parse);

 private:
  const UsageDirs dirs_;
  std::mutex mu_;  // cache_
  std::map<std::string, cachedUsageFile> cache_;
  std::atomic<int64_t> parsed_{0};
};

// Each root is the argument when not empty, else its environment variable
// (LUMVANE_CLAUDE_DIR, LUMVANE_CODEX_DIR, LUMVANE_OMP_DIR, LUMVANE_AGY_DIR)
// when set and not empty, else its folder under the home folder.
std::unique_ptr<UsageCollector> NewUsageCollector(std::string claude, std::string codex, std::string omp,
                                                  std::string agy);

// Prices in US dollars per million tokens.
struct Rate {
  bool known = false;
  double input = 0, output = 0, cacheRead = 0, cacheWrite = 0;
  bool operator==(const Rate&) const = default;
};
Rate rateFor(std::string_view model);
// The turn's own cost, else its tokens at the model's price; none when the
// model has no price.
std::optional<double> estimateTurnCost(const turnRecord& t);
// An RFC 3339 time as Unix ms; def when empty or unreadable.
int64_t parseTS(std::string_view text, int64_t def);
// "5h" for 300 minutes, "7d" for 10080, "90m" for 90, "window" below 1.
std::string windowLabel(int64_t minutes);
// Calls fn with each line of the file (lines up to 16 MiB; a longer one
// ends the file). A file that cannot be opened gives no lines.
void scanLines(const std::string& path, const std::function<void(std::string_view)>& fn);

UsageFile parseClaudeUsageFile(const std::string& path, int64_t defaultTs);
UsageFile parseCodexUsageFile(const std::string& path, int64_t defaultTs);
UsageFile parseOmpUsageFile(const std::string& path, int64_t defaultTs);
UsageFile parseAgyUsageFile(const std::string& path, int64_t defaultTs);

// Files below root whose names end with suffix, in folders at most maxDepth
// separators below the root.
std::vector<std::string> walkSuffix(const std::string& root, std::string_view suffix, int maxDepth);
// root/NAME/.system_generated/logs/transcript.jsonl for each folder NAME.
std::vector<std::string> walkAgy(const std::string& root);

}  // namespace lumvane::chat
