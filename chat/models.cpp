/*
 * Keeps the agents' model lists and window sizes in process-wide states, each behind its own
 * mutex, and renews them with background commands. ModelChoices and ContextLimit first start a run
 * if one is due, then answer from what is stored, so a new answer shows only in a later call. A
 * run is claimed with the state's running flag under the lock, does its work unlocked, and takes
 * the lock again to store its result. Settings and role files are read in the caller's own thread
 * instead.
 */
#include "chat/models.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/time_util.h"
#include "chat/item.h"
#include "chat/js/js.h"

extern char** environ;

namespace lumvane::chat {

using js::arr;
using js::get;
using js::group;
using js::jsRe;
using js::jsString;
using js::jsTrim;
using js::nullish;
using js::opt;
using js::parseJSON;
using js::Pattern;
using js::re2Pattern;
using js::str;
using js::strView;
using js::value;

namespace {

// In milliseconds, as nowMillis counts: 21,600,000 here. Also the ceiling for the growing pause
// after failed fetches.
constexpr int64_t kClaudeEvery = int64_t{6} * 3600 * 1000;
constexpr int64_t kOmpEvery = int64_t{3600} * 1000;
constexpr int64_t kSettingsEvery = 60 * 1000;
constexpr size_t kClaudeOutput = 4u << 20;
constexpr size_t kOmpOutput = 64u << 20;

std::string home() {
  const char* h = getenv("HOME");
  return h ? h : "";
}

bool exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

std::string firstExisting(const std::vector<std::string>& paths) {
  for (const std::string& p : paths)
    if (exists(p)) return p;
  return {};
}

std::vector<std::string> claudePaths() {
  std::string h = home();
  return {h + "/.local/bin/claude", h + "/.claude/local/claude", "/opt/homebrew/bin/claude", "/usr/local/bin/claude"};
}

std::vector<std::string> ompPaths() {
  std::string h = home();
  return {"/opt/homebrew/bin/omp", "/usr/local/bin/omp", h + "/.local/bin/omp", h + "/.bun/bin/omp"};
}

std::string envPath() {
  const char* p = getenv("PATH");
  return p ? p : "";
}

std::vector<std::string> ourEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; e++) out.emplace_back(*e);
  return out;
}

ModelChoiceList defaultClaudeModels() {
  static const ModelChoiceList list = std::make_shared<const std::vector<ModelChoice>>(std::vector<ModelChoice>{
      {"Opus", "/model opus"},
      {"Sonnet", "/model sonnet"},
      {"Haiku", "/model haiku"},
      {"Opus (1M context)", "/model opus[1m]"},
      {"Default", "/model default"},
  });
  return list;
}

// mu guards every field but fetches, which is atomic so that it can be read without the lock.
struct ClaudeState {
  std::mutex mu;
  ModelChoiceList fetched;
  bool running = false;
  int64_t lastSuccess = 0;  // 0: none
  int64_t notBefore = 0;    // after a fetch that gave nothing
  int64_t backoff = 0;
  int64_t timeoutMs = 60000;
  int64_t firstBackoff = 60000;
  std::atomic<int64_t> fetches{0};
};
ClaudeState& claude() {
  static ClaudeState s;
  return s;
}

struct DefaultState {
  std::mutex mu;
  bool cached = false;
  bool isLong = false;
  int64_t readAt = 0;
};
DefaultState& defaults() {
  static DefaultState s;
  return s;
}

// windows stays null until a first good listing. lastAttempt counts failed listings too, and means
// something only while attempted is set.
struct OmpState {
  std::mutex mu;
  std::shared_ptr<const std::vector<std::pair<std::string, int64_t>>> windows;
  bool running = false;
  bool attempted = false;
  int64_t lastAttempt = 0;
  int64_t timeoutMs = 30000;
};
OmpState& omp() {
  static OmpState s;
  return s;
}

// In order of construction, so the last one is the newest. The refreshes hold their state's mutex
// while ModelFetches::start takes this one; taking them the other way round could deadlock.
struct Owners {
  std::mutex mu;  // after a state's mu
  std::vector<ModelFetches*> list;
};
Owners& owners() {
  static Owners o;
  return o;
}

void fetchClaude(std::string path, std::vector<std::string> env, std::stop_token st) {
  ClaudeState& s = claude();
  RunOptions o;
  o.path = std::move(path);
  o.args = {"-p", "--input-format", "stream-json", "--output-format", "stream-json", "--verbose"};
  o.env = std::move(env);
  o.dir = home();
  o.input = R"({"type":"control_request","request_id":"lumvane-models","request":{"subtype":"initialize"}})" "\n";
  o.maxOutput = kClaudeOutput;
  o.stop = st;
  {
    std::lock_guard lk(s.mu);
    o.timeoutMs = s.timeoutMs;
  }
  std::vector<ModelChoice> list;
  try {
    RunResult r = runCommand(o);
    // Exit status and time limit are not looked at: a list found in the output counts however the
    // command ended. An exception leaves the list empty, a failure like any other.
    list = ClaudePickerModels(r.output);
  } catch (...) {
  }
  std::lock_guard lk(s.mu);
  s.running = false;
  // Ended by its owner's stop: no answer, and no reason to wait.
  if (st.stop_requested()) return;
  int64_t now = nowMillis();
  if (!list.empty()) {
    s.fetched = std::make_shared<const std::vector<ModelChoice>>(std::move(list));
    s.lastSuccess = now;
    s.backoff = 0;
    s.notBefore = 0;
  } else {
    // Nothing usable (no answer offline, garbage, a hang): wait before the
    // next try, longer each time, up to the regular refresh interval.
    s.backoff = s.backoff == 0 ? s.firstBackoff : std::min(s.backoff * 2, kClaudeEvery);
    // With the default 60,000 ms the pauses run 1, 2, 4 and on to 256 minutes, then stay at 360. A
    // list fetched earlier stays in use.
    s.notBefore = now + s.backoff;
  }
}

// Holds the lock from the check to the start, so two callers cannot both start a fetch.
void refreshClaudeModels() {
  ClaudeState& s = claude();
  std::lock_guard lk(s.mu);
  int64_t now = nowMillis();
  if (s.running || (s.lastSuccess != 0 && now - s.lastSuccess < kClaudeEvery) || now < s.notBefore) return;
  std::string path = firstExisting(claudePaths());
  if (path.empty()) return;
  static const Pattern hidden = re2Pattern("^(CLAUDE|LUMVANE_|GHOSTTY_)");
  std::vector<std::string> env;
  for (std::string& e : ourEnv()) {
    std::string name = e.substr(0, e.find('='));
    if (name == "PATH" || hidden.test(name)) continue;
    env.push_back(std::move(e));
  }
  // The command's own folder comes first: for /usr/local/bin/claude the PATH starts with
  // /usr/local/bin, then the two fixed folders, then ours or, if that is empty, /usr/bin:/bin.
  std::string folder = path.substr(0, path.rfind('/'));
  std::string daemonPath = envPath();
  env.push_back("PATH=" + folder + ":/opt/homebrew/bin:/usr/local/bin:" + (daemonPath.empty() ? "/usr/bin:/bin" : daemonPath));
  s.running = true;
  bool started = false;
  try {
    started = ModelFetches::start([path = std::move(path), env = std::move(env)](std::stop_token st) mutable {
      fetchClaude(std::move(path), std::move(env), st);
    });
  } catch (...) {
  }
  if (started) s.fetches++;
  else s.running = false;
}

// Works like fetchClaude but passes on the whole environment except PATH, and a failed listing
// waits the same hour as a good one.
void listOmp(std::string path, std::stop_token st) {
  OmpState& s = omp();
  RunOptions o;
  o.path = std::move(path);
  o.args = {"models", "ls", "--json"};
  for (std::string& e : ourEnv())
    if (e.rfind("PATH=", 0) != 0) o.env.push_back(std::move(e));
  o.env.push_back("PATH=/opt/homebrew/bin:/usr/local/bin:" + envPath());
  o.maxOutput = kOmpOutput;
  o.stop = st;
  {
    std::lock_guard lk(s.mu);
    o.timeoutMs = s.timeoutMs;
  }
  std::shared_ptr<std::vector<std::pair<std::string, int64_t>>> fresh;
  try {
    RunResult r = runCommand(o);
    if (r.started && !r.timedOut && r.exitCode == 0) {
      if (auto w = OmpWindows(r.output))
        fresh = std::make_shared<std::vector<std::pair<std::string, int64_t>>>(std::move(*w));
    }
  } catch (...) {
    fresh.reset();
  }
  std::lock_guard lk(s.mu);
  s.running = false;
  // A stopped run is not recorded as an attempt, so the next owner can list at once.
  if (st.stop_requested()) return;
  s.attempted = true;
  s.lastAttempt = nowMillis();
  if (fresh) s.windows = std::move(fresh);
}

void refreshOmpWindows() {
  OmpState& s = omp();
  std::lock_guard lk(s.mu);
  if (s.running || (s.attempted && nowMillis() - s.lastAttempt < kOmpEvery)) return;
  std::string path = firstExisting(ompPaths());
  if (path.empty()) return;
  s.running = true;
  bool started = false;
  try {
    started = ModelFetches::start([path = std::move(path)](std::stop_token st) mutable { listOmp(std::move(path), st); });
  } catch (...) {
  }
  if (!started) s.running = false;
}

// Cuts a last colon with lowercase letters after it: "a/b:high" becomes "a/b", while "a/b:8b"
// stays whole because of the digit.
std::string withoutSuffix(std::string_view model) {
  static const Pattern suffix = jsRe(":[a-z]+$");
  if (auto m = suffix.exec(model)) return std::string(model.substr(0, m->index));
  return std::string(model);
}

}  // namespace

ModelFetches::ModelFetches() {
  Owners& o = owners();
  std::lock_guard lk(o.mu);
  o.list.push_back(this);
}

ModelFetches::~ModelFetches() { stop(); }

// Leaves the list first, so no new task can arrive, then stops and joins without the owners' lock:
// a task may be waiting for a state's mutex whose holder waits for that lock in start(). For the
// same reason the caller must not hold a state's mutex. A second call finds nothing to erase.
void ModelFetches::stop() {
  {
    Owners& o = owners();
    std::lock_guard lk(o.mu);
    std::erase(o.list, this);
  }
  tasks_.stop();
  tasks_.join();
}

// Spawns under the lock, so the chosen owner cannot leave the list and join its tasks in between.
bool ModelFetches::start(std::function<void(std::stop_token)> fn) {
  Owners& o = owners();
  std::lock_guard lk(o.mu);
  if (o.list.empty()) return false;
  return o.list.back()->tasks_.spawn(std::move(fn));
}

// The list handed out never changes; a later fetch swaps the pointer in the state and callers keep
// the one they hold.
ModelChoiceList ModelChoices(std::string_view agent) {
  static const ModelChoiceList none = std::make_shared<const std::vector<ModelChoice>>();
  if (agent == "claude") {
    refreshClaudeModels();
    ClaudeState& s = claude();
    std::lock_guard lk(s.mu);
    return s.fetched ? s.fetched : defaultClaudeModels();
  }
  if (agent == "omp") {
    auto text = readFile(ompDir() + "/config.yml");
    if (!text.ok()) return none;
    return std::make_shared<const std::vector<ModelChoice>>(OmpRoles(text.value()));
  }
  return none;
}

int64_t ContextLimit(std::string_view agent, std::string_view model, int64_t used) {
  if (agent == "claude") {
    static const Pattern million = re2Pattern("(?i)1m");
    // The ending keeps longer numbers out: claude-opus-5 and claude-opus-5-1 match, claude-opus-50
    // does not.
    static const Pattern bigOpus = re2Pattern("^claude-opus-(5|4-8)(\\b|-)");
    // More than 200,000 tokens in use proves the larger window whatever the name says. The
    // settings come last and are read only when usage and name have not decided.
    if (used > 200000 || million.test(model) || bigOpus.test(model) || claudeDefaultIsLong()) return 1000000;
    return 200000;
  }
  if (agent == "agy") {
    static const Pattern big = re2Pattern("(?i)^(?:gemini-|claude-(?:opus|sonnet)-(?:5|4-8)(?:\\b|-))");
    static const Pattern claudeModel = re2Pattern("(?i)^claude-");
    if (model.empty()) return 0;
    if (big.test(model)) return 1000000;
    if (claudeModel.test(model)) return used <= 200000 ? 200000 : 1000000;
    return 0;
  }
  if (agent == "omp") {
    // Comes before the check for an empty model, so the listing can already be under way when a
    // model becomes known.
    refreshOmpWindows();
    if (model.empty()) return 0;
    std::string key = withoutSuffix(model);
    OmpState& s = omp();
    std::lock_guard lk(s.mu);
    if (!s.windows) return 0;
    for (const auto& [sel, w] : *s.windows)
      if (sel == key) return w;
    return 0;
  }
  return 0;
}

std::string ompDir() {
  if (const char* d = getenv("PI_CODING_AGENT_DIR"); d && *d) return d;
  return home() + "/.omp/agent";
}

// One entry of the wrong type voids the whole listing, which leaves the stored windows as they
// were. An empty models array is a valid listing and replaces them. A repeated selector takes the
// later size.
std::optional<std::vector<std::pair<std::string, int64_t>>> OmpWindows(std::string_view output) {
  auto v = parseJSON(output);
  if (!v || !v->isObject() || !get(*v, "models").isArray()) return std::nullopt;
  std::vector<std::pair<std::string, int64_t>> out;
  for (const value& m : arr(get(*v, "models"))) {
    value sel = opt(m, "selector"), win = opt(m, "contextWindow");
    if (!sel.isString() || !win.isNumber()) return std::nullopt;
    int64_t w = saturatingInt64(win.number());
    if (sel.sv().empty() || w == 0) continue;
    auto p = std::find_if(out.begin(), out.end(), [&](const auto& e) { return e.first == sel.sv(); });
    if (p != out.end()) {
      p->second = w;
    } else {
      out.emplace_back(std::string(sel.sv()), w);
    }
  }
  return out;
}

// Scans lines rather than parsing YAML: the block starts at a bare modelRoles: line and ends at
// the first line that is not an indented name and value, a blank one included.
std::vector<ModelChoice> OmpRoles(std::string_view text) {
  static const Pattern start = jsRe("^modelRoles:\\s*$");
  static const Pattern role = jsRe("^\\s+([\\w-]+):\\s*(\\S+)\\s*$");
  std::vector<ModelChoice> out;
  std::vector<std::string_view> lines;
  for (size_t i = 0;;) {
    size_t lf = text.find('\n', i);
    lines.push_back(text.substr(i, lf == std::string_view::npos ? std::string_view::npos : lf - i));
    if (lf == std::string_view::npos) break;
    i = lf + 1;
  }
  size_t i = 0;
  while (i < lines.size() && !start.test(lines[i])) i++;
  for (i++; i < lines.size(); i++) {
    auto m = role.exec(lines[i]);
    if (!m) break;
    std::string name = group(*m, 1).value_or(""), model = group(*m, 2).value_or("");
    if (name == "web") continue;
    std::string command = "/switch " + model;
    // Compares whole commands, so two roles with the same model and suffix show once, under the
    // first role's name, while another suffix makes its own entry.
    if (std::any_of(out.begin(), out.end(), [&](const ModelChoice& c) { return c.Command == command; })) continue;
    out.push_back({withoutSuffix(model) + " (" + name + ")", std::move(command)});
  }
  return out;
}

// The first control_response that holds a models array decides, even an empty one; lines before it
// that do not fit are skipped.
std::vector<ModelChoice> ClaudePickerModels(std::string_view output) {
  static const Pattern valid = jsRe("^[A-Za-z0-9._:\\[\\]-]{1,100}$");
  std::vector<ModelChoice> out;
  bool decided = false;
  for (size_t i = 0; i <= output.size() && !decided;) {
    size_t lf = output.find('\n', i);
    std::string_view line = output.substr(i, lf == std::string_view::npos ? std::string_view::npos : lf - i);
    i = lf == std::string_view::npos ? output.size() + 1 : lf + 1;
    auto v = lineValue(line);
    if (!v) continue;
    guard([&] {
      if (str(get(*v, "type")) != "control_response") return;
      value inner = get(get(*v, "response"), "response");
      if (!inner.isObject()) return;
      value models = get(inner, "models");
      if (!models.isArray()) return;
      decided = true;
      for (const value& m : arr(models)) {
        if (nullish(m)) continue;
        value val = get(m, "value");
        if (!val.isString() || !valid.test(val.sv())) continue;
        std::string label = jsTrim(strView(get(m, "displayName")));
        if (label.empty()) label = std::string(val.sv());
        out.push_back({std::move(label), "/model " + std::string(val.sv())});
      }
    });
  }
  return out;
}

// Keeps the lock during the read, so callers wait for one read instead of each doing their own. A
// missing, oversized or unreadable file counts as not long, and that answer is kept for the minute
// too.
bool claudeDefaultIsLong() {
  DefaultState& s = defaults();
  std::lock_guard lk(s.mu);
  int64_t now = nowMillis();
  if (s.cached && now - s.readAt < kSettingsEvery) return s.isLong;
  const char* env = getenv("LUMVANE_CLAUDE_SETTINGS");
  std::string path = env && *env ? std::string(env) : home() + "/.claude/settings.json";
  bool isLong = false;
  if (auto text = readFile(path); text.ok() && text.value().size() <= (4u << 20)) {
    if (auto v = parseJSON(text.value())) {
      guard([&] {
        value m = get(*v, "model");
        // Needs the brackets, unlike the search in ContextLimit: "opus[1M]" is long, "opus 1m" is
        // not.
        static const Pattern long1m = re2Pattern("(?i)\\[1m\\]");
        if (!nullish(m)) isLong = long1m.test(jsString(m));
      });
    }
  }
  s.cached = true;
  s.isLong = isLong;
  s.readAt = now;
  return isLong;
}

namespace detail {

// Leaves running and the fetch count alone: a run under way still clears its own flag and may
// store its answer after the reset.
void resetModelState(int64_t claudeTimeoutMs, int64_t ompTimeoutMs, int64_t firstBackoffMs) {
  {
    ClaudeState& s = claude();
    std::lock_guard lk(s.mu);
    s.fetched.reset();
    s.lastSuccess = s.notBefore = s.backoff = 0;
    s.timeoutMs = claudeTimeoutMs;
    s.firstBackoff = firstBackoffMs;
  }
  {
    DefaultState& s = defaults();
    std::lock_guard lk(s.mu);
    s.cached = false;
  }
  OmpState& s = omp();
  std::lock_guard lk(s.mu);
  s.windows.reset();
  s.attempted = false;
  s.timeoutMs = ompTimeoutMs;
}

// Turns false under the same lock as the answer is stored, so a ModelChoices call after that sees
// the outcome.
bool claudeFetchRunning() {
  std::lock_guard lk(claude().mu);
  return claude().running;
}

bool ompListingRunning() {
  std::lock_guard lk(omp().mu);
  return omp().running;
}

int64_t claudeFetches() { return claude().fetches.load(); }

}  // namespace detail

}  // namespace lumvane::chat
