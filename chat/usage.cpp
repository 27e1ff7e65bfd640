/*
 * Turns the transcripts of four coding agents into one usage report. Collect lists the files and
 * asks readCached for their content, which runs the agent's parser when the modification time or
 * size has changed. The parsers share eachObject and scanLines and give token records, and for
 * Codex also a rate limit. Collect then drops records before the period, prices the rest through
 * estimateTurnCost and sums them in total and by agent, model and local day. The cache is shared
 * between calls under a mutex, while parsing runs outside the lock.
 */
#include "chat/usage.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <ctime>
#include <set>
#include <unordered_map>

#include "base/json_out.h"
#include "base/strings.h"
#include "base/time_util.h"
#include "chat/agy.h"
#include "chat/item.h"
#include "chat/js/js.h"

namespace lumvane::chat {

using js::get;
using js::opt;
using js::Pattern;
using js::re2Pattern;
using js::str;
using js::value;

namespace {

// The first read size of scanLines, which doubles it while a long line stays unfinished.
constexpr size_t kScanStart = 64 << 10;
// The limit counts a trailing '\r' but not the newline.
constexpr size_t kMaxLine = 16 << 20;

// A token count: a finite JSON number truncated toward zero, else 0.
int64_t count(const value& v) {
  if (!v.isNumber() || !std::isfinite(v.number())) return 0;
  return saturatingInt64(v.number());
}

std::string text(const value& v, std::string_view key) { return str(opt(v, key)); }

// scale is the number of steps per unit: 10 keeps one decimal, 1e4 keeps four.
double roundTo(double x, double scale) { return std::round(x * scale) / scale; }

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// substr cuts at the end of s, so an s shorter than p compares unequal instead of reading past its
// end.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// Runs fn on each line that is a JSON object, each under its own guard.
template <class F>
void eachObject(const std::string& path, std::string_view marker, F&& fn) {
  scanLines(path, [&](std::string_view line) {
    // A plain text search spares the JSON parse for lines that cannot matter. The marker may also
    // sit in some other field, so the parsers still check the type or shape of the record. An
    // empty marker lets all lines through.
    if (!marker.empty() && !contains(line, marker)) return;
    auto v = lineValue(line);
    if (!v || !v->isObject()) return;
    guard([&] { fn(*v); });
  });
}

// Records without tokens are dropped, so they do not raise the turn count.
bool worthCounting(const turnRecord& r) {
  // Summed in double: four huge counts must not overflow.
  return static_cast<double>(r.input) + static_cast<double>(r.output) + static_cast<double>(r.cacheRead) +
             static_cast<double>(r.cacheWrite) >=
         1;
}

std::string envOr(const std::string& arg, const char* var, std::initializer_list<const char*> underHome) {
  if (!arg.empty()) return arg;
  if (const char* v = getenv(var); v && *v) return v;
  // Without HOME the parts start at the file system root, as in /.claude/projects.
  const char* home = getenv("HOME");
  std::string out = home ? home : "";
  for (const char* part : underHome) {
    out += '/';
    out += part;
  }
  return out;
}

std::string localDay(int64_t ms) {
  // Rounds down for times before the epoch as well: -1 ms gives second -1, where plain division
  // would give 0 and could land on the next day.
  time_t t = static_cast<time_t>(ms >= 0 ? ms / 1000 : -((-ms + 999) / 1000));
  struct tm tm {};
  localtime_r(&t, &tm);
  // Three ints of up to 11 characters, two dashes and the end byte need 36 bytes.
  char buf[40];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// Local midnight at the start of the day that lies back days before now's.
int64_t periodStart(int64_t nowMs, int64_t back) {
  time_t t = static_cast<time_t>(nowMs / 1000);
  struct tm tm {};
  localtime_r(&t, &tm);
  // mktime accepts a day of zero or less and carries it into earlier months: on 1 March, 6 days
  // back gives day -5, which is 23 February in a common year. Stepping by calendar day instead of
  // by 24 hours keeps the result at midnight across clock changes. The cap keeps the value within
  // an int.
  tm.tm_mday -= static_cast<int>(std::min<int64_t>(back, 1000000));
  tm.tm_hour = tm.tm_min = tm.tm_sec = 0;
  // -1 lets mktime work out whether daylight saving time holds on that day, which may differ from
  // today.
  tm.tm_isdst = -1;
  return static_cast<int64_t>(mktime(&tm)) * 1000;
}

void add(UsageTotals& t, const turnRecord& r, std::optional<double> cost) {
  t.Input += r.input;
  t.Output += r.output;
  t.CacheRead += r.cacheRead;
  t.CacheWrite += r.cacheWrite;
  t.Turns++;
  // The cost stays absent until a priced turn arrives. Turns without a price still add their
  // tokens, so a total may hold more tokens than its cost covers.
  if (cost) t.CostUSD = t.CostUSD.value_or(0) + *cost;
}

// Applied once after summing, since rounding each turn to four decimals would lose the cost of
// small ones.
void roundCost(UsageTotals& t) {
  if (t.CostUSD) t.CostUSD = roundTo(*t.CostUSD, 1e4);
}

// Appends to j, and ordered_json keeps insertion order, so callers that want their own keys first
// must set them before the call.
void totalsInto(nlohmann::ordered_json& j, const UsageTotals& t) {
  j["input"] = t.Input;
  j["output"] = t.Output;
  j["cacheRead"] = t.CacheRead;
  j["cacheWrite"] = t.CacheWrite;
  j["turns"] = t.Turns;
  if (t.CostUSD) j["costUsd"] = *t.CostUSD;
}

nlohmann::ordered_json limitJSON(const UsageLimit& l) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["agent"] = l.Agent;
  if (!l.Plan.empty()) j["plan"] = l.Plan;
  j["windows"] = nlohmann::ordered_json::array();
  for (const UsageLimitWindow& w : l.Windows) {
    nlohmann::ordered_json wj = nlohmann::ordered_json::object();
    wj["label"] = w.Label;
    wj["usedPercent"] = w.UsedPercent;
    // Zero means unknown and is left out, so a reader does not take it for a time.
    if (w.ResetsAt != 0) wj["resetsAt"] = w.ResetsAt;
    j["windows"].push_back(std::move(wj));
  }
  if (l.UpdatedAt != 0) j["updatedAt"] = l.UpdatedAt;
  return j;
}

// One rate-limit window of a Codex token count, when its share is a number.
std::optional<UsageLimitWindow> codexWindow(const value& w) {
  if (!w.isObject()) return std::nullopt;
  value used = get(w, "used_percent");
  if (!used.isNumber() || !std::isfinite(used.number())) return std::nullopt;
  UsageLimitWindow out;
  // The share is clamped first and then kept to one decimal: 45.678 gives 45.7 and 130 gives 100.
  out.UsedPercent = roundTo(std::clamp(used.number(), 0.0, 100.0), 10);
  int64_t resets = count(get(w, "resets_at"));
  // Values up to 1000000000000 are taken as seconds and turned into milliseconds, so 1700000000
  // becomes 1700000000000. Larger ones are kept as milliseconds, and 0 stays 0 for unknown.
  if (resets >= 1 && resets <= 1000000000000) resets *= 1000;
  out.ResetsAt = resets;
  out.Label = windowLabel(count(get(w, "window_minutes")));
  return out;
}

}  // namespace

// Looks for parts of the lower-cased name, and the first match wins, so the order of the tests is
// part of the result. "claude-opus-4-1" must meet the oldOpus test before the plain "opus" one, or
// it would get the lower price. A name that matches nothing returns a Rate with known false, which
// leaves its cost absent instead of zero.
Rate rateFor(std::string_view model) {
  // Static, so the patterns are built on the first call and not again for each turn.
  static const Pattern oldOpus = re2Pattern("opus-(4-0|4-1|3)");
  static const Pattern oSeries = re2Pattern("^o[134](-|$)");
  std::string m = asciiLower(model);
  if (m.empty() || m[0] == '<') return {};
  // These models are known to cost nothing, which gives a cost of 0 and not an absent one. The
  // test comes before the model families, so "ollama/codex-x" is free and does not get the codex
  // price.
  if (startsWith(m, "vllm-") || startsWith(m, "ollama/") || startsWith(m, "lmstudio/") || contains(m, "onprem"))
    return {true, 0, 0, 0, 0};
  if (contains(m, "claude")) {
    if (contains(m, "haiku")) return {true, 1, 5, 0.10, 1.25};
    if (contains(m, "sonnet")) return {true, 3, 15, 0.30, 3.75};
    if (oldOpus.test(m)) return {true, 15, 75, 1.50, 18.75};
    if (contains(m, "opus")) return {true, 5, 25, 0.50, 6.25};
  }
  // The oSeries pattern is anchored at the start, so a provider prefix has to go first:
  // "openai/o3-mini" is tested as "o3-mini". The view points into m, which lives until the return.
  size_t slash = m.rfind('/');
  std::string_view last = slash == std::string::npos ? std::string_view(m) : std::string_view(m).substr(slash + 1);
  if (contains(m, "gpt-") || contains(m, "codex") || oSeries.test(last)) {
    if (contains(m, "mini") || contains(m, "nano")) return {true, 0.25, 2, 0.025, 0.3125};
    return {true, 2, 10, 0.20, 2.50};
  }
  if (contains(m, "gemini")) {
    if (contains(m, "flash") || contains(m, "lite")) return {true, 0.30, 2.50, 0.03, 0.375};
    return {true, 2, 12, 0.20, 2.50};
  }
  return {};
}

std::optional<double> estimateTurnCost(const turnRecord& t) {
  // A cost the transcript reported wins over the price table, even when it is 0.
  if (t.hasCost) return t.costUSD;
  Rate r = rateFor(t.model);
  if (!r.known) return std::nullopt;
  // Prices are per million tokens, hence the division. At 3 dollars for input and 15 for output,
  // 2000 input and 1000 output tokens make 21000 / 1e6 = 0.021 dollars.
  return (static_cast<double>(t.input) * r.input + static_cast<double>(t.output) * r.output +
          static_cast<double>(t.cacheRead) * r.cacheRead + static_cast<double>(t.cacheWrite) * r.cacheWrite) /
         1e6;
}

int64_t parseTS(std::string_view s, int64_t def) {
  // YYYY-MM-DDTHH:MM:SS[.fraction](Z|±HH:MM)
  auto digits = [&](size_t at, size_t n, int& out) {
    // The bounds check sits here so that callers may ask for positions past the end.
    if (at + n > s.size()) return false;
    out = 0;
    for (size_t i = at; i < at + n; i++) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    return true;
  };
  int y, mo, d, h, mi, sec;
  // The length test comes before the first direct index into s, so the separators can be read
  // without further checks.
  if (!digits(0, 4, y) || s.size() < 19 || s[4] != '-' || !digits(5, 2, mo) || s[7] != '-' || !digits(8, 2, d) ||
      s[10] != 'T' || !digits(11, 2, h) || s[13] != ':' || !digits(14, 2, mi) || s[16] != ':' ||
      !digits(17, 2, sec))
    return def;
  // February has 29 days here; the leap year test below turns the 29th away in common years.
  static const int monthDays[] = {31, 29, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (mo < 1 || mo > 12 || d < 1 || d > monthDays[mo - 1] || h > 23 || mi > 59 || sec > 59) return def;
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  if (mo == 2 && d == 29 && !leap) return def;
  size_t i = 19;
  int64_t ms = 0;
  if (i < s.size() && s[i] == '.') {
    size_t start = ++i;
    // The scale reaches 0 after three digits, so finer ones are read but add nothing: ".1239"
    // gives 100 + 20 + 3 = 123 ms.
    int64_t scale = 100;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      ms += (s[i] - '0') * scale;
      scale /= 10;
      i++;
    }
    if (i == start) return def;
  }
  int64_t offsetMin = 0;
  if (i < s.size() && s[i] == 'Z') {
    i++;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int oh, om;
    if (!digits(i + 1, 2, oh) || i + 3 >= s.size() || s[i + 3] != ':' || !digits(i + 4, 2, om) || oh > 23 ||
        om > 59)
      return def;
    // The sign is kept here and the offset is subtracted at the end, since local time runs ahead
    // of UTC for '+': 12:00+02:00 gives 120 minutes and so 10:00 UTC.
    offsetMin = (oh * 60 + om) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return def;
  }
  // Text left over after the zone makes the whole time unreadable.
  if (i != s.size()) return def;
  // Days since the epoch of the civil date (Howard Hinnant's algorithm).
  int yy = y - (mo <= 2);
  // The year is counted from March, which puts the leap day at its end, and eras are blocks of 400
  // years. The shift by 399 makes the division round down for a negative year.
  int era = (yy >= 0 ? yy : yy - 399) / 400;
  int yoe = yy - era * 400;
  int doy = (153 * (mo + (mo > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // 719468 is the day number of 1970-01-01 in this count. For that date yy is 1969, era 4, yoe 369
  // and doy 306, so doe is 135080, and 584388 + 135080 - 719468 = 0.
  int64_t days = static_cast<int64_t>(era) * 146097 + doe - 719468;
  return ((days * 24 + h) * 60 + mi - offsetMin) * 60000 + sec * 1000 + ms;
}

// Picks the largest unit that divides evenly, days first: 1440 gives "1d" and not "24h", while
// 1500 gives "25h".
std::string windowLabel(int64_t minutes) {
  if (minutes < 1) return "window";
  if (minutes % 1440 == 0) return std::to_string(minutes / 1440) + "d";
  if (minutes % 60 == 0) return std::to_string(minutes / 60) + "h";
  return std::to_string(minutes) + "m";
}

void scanLines(const std::string& path, const std::function<void(std::string_view)>& fn) {
  // O_NONBLOCK keeps the open from waiting on a pipe that has no writer, and O_NOCTTY keeps a
  // terminal from becoming the controlling one. The type is then checked on the open descriptor,
  // so it belongs to the file that will be read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return;
  }
  std::string buf;
  size_t chunk = kScanStart;
  for (;;) {
    // buf starts with the unfinished line of the round before, and the new bytes go behind it.
    size_t have = buf.size();
    buf.resize(have + chunk);
    ssize_t n = ::read(fd, buf.data() + have, chunk);
    if (n < 0 && errno == EINTR) {
      // Takes back the space added for the interrupted read, or the retry would leave unread bytes
      // in the middle of the text.
      buf.resize(have);
      continue;
    }
    buf.resize(have + static_cast<size_t>(n > 0 ? n : 0));
    size_t start = 0;
    for (size_t lf; (lf = buf.find('\n', start)) != std::string::npos; start = lf + 1) {
      if (lf - start > kMaxLine) {
        ::close(fd);
        return;  // a line this long ends the file
      }
      // The view points into buf, which is changed after this loop, so fn must copy whatever it
      // wants to keep.
      std::string_view line(buf.data() + start, lf - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      fn(line);
    }
    // Drops the lines already handed out and keeps the unfinished tail for the next round.
    buf.erase(0, start);
    if (n <= 0) break;
    if (buf.size() > kMaxLine) {
      ::close(fd);
      return;  // a line this long ends the file
    }
    // A long unfinished line grows the reads, up to the line limit.
    if (buf.size() >= chunk / 2 && chunk < kMaxLine) chunk *= 2;
  }
  ::close(fd);
  // The last line may lack a newline. It is handed out here, also when a read error ended the
  // loop.
  if (!buf.empty() && buf.size() <= kMaxLine) {
    std::string_view line(buf);
    if (line.back() == '\r') line.remove_suffix(1);
    fn(line);
  }
}

// The same message id can stand on several lines, and counting them all would add its tokens more
// than once. One record is kept per id, the one with the highest output, and the later line wins a
// tie: outputs 5, 40 and 40 leave the third. Messages without an id cannot be matched, so each one
// counts.
UsageFile parseClaudeUsageFile(const std::string& path, int64_t defaultTs) {
  UsageFile out;
  std::unordered_map<std::string, size_t> byID;
  eachObject(path, "\"usage\"", [&](const value& rec) {
    value msg = get(rec, "message");
    if (!msg.isObject()) return;
    value usage = get(msg, "usage");
    std::string model = text(msg, "model");
    if (!usage.isObject() || model.empty() || model[0] == '<') return;
    turnRecord r;
    r.agent = "claude";
    r.model = std::move(model);
    r.ts = parseTS(text(rec, "timestamp"), defaultTs);
    r.input = count(get(usage, "input_tokens"));
    r.output = count(get(usage, "output_tokens"));
    r.cacheRead = count(get(usage, "cache_read_input_tokens"));
    r.cacheWrite = count(get(usage, "cache_creation_input_tokens"));
    if (!worthCounting(r)) return;
    std::string id = text(msg, "id");
    if (id.empty()) {
      out.records.push_back(std::move(r));
      return;
    }
    // Stores the index the record is about to take, so this must run before the push_back. An
    // index stays valid when the vector grows, where a pointer would not.
    auto [p, fresh] = byID.try_emplace(id, out.records.size());
    if (fresh) {
      out.records.push_back(std::move(r));
    } else if (r.output >= out.records.at(p->second).output) {
      out.records.at(p->second) = std::move(r);
    }
  });
  return out;
}

// Lines must be read in file order, since model and lastPrint carry over from one to the next: a
// token count gets the model named most recently before it. Several record types matter here, so
// no marker narrows the lines.
UsageFile parseCodexUsageFile(const std::string& path, int64_t defaultTs) {
  UsageFile out;
  std::string model = "codex";
  std::string lastPrint;
  eachObject(path, "", [&](const value& rec) {
    int64_t ts = parseTS(text(rec, "timestamp"), defaultTs);
    std::string type = text(rec, "type");
    value p = get(rec, "payload");
    if (type == "session_meta" || type == "turn_context") {
      if (std::string m = text(p, "model"); !m.empty()) model = std::move(m);
      return;
    }
    if (type != "event_msg") return;
    std::string ptype = text(p, "type");
    if (ptype == "thread_settings_applied") {
      if (std::string m = text(opt(p, "thread_settings"), "model"); !m.empty()) model = std::move(m);
      return;
    }
    if (ptype != "token_count") return;

    // Limits are handled before the checks on info and repeated totals, so a token count that adds
    // no record can still update them.
    if (value rl = get(p, "rate_limits"); rl.isObject()) {
      UsageLimit l;
      l.Agent = "codex";
      for (const char* which : {"primary", "secondary"})
        if (auto w = codexWindow(get(rl, which))) l.Windows.push_back(std::move(*w));
      // The newest report of the file wins, with ties going to the later line. One without a
      // readable window does not replace an older one that has some.
      if (!l.Windows.empty() && (!out.limit || ts >= out.limit->UpdatedAt)) {
        l.Plan = text(rl, "plan_type");
        l.UpdatedAt = ts;
        out.limit = std::move(l);
      }
    }
    value info = get(p, "info");
    if (!info.isObject()) return;
    value total = get(info, "total_token_usage");
    std::string print;
    for (const char* k : {"input_tokens", "output_tokens", "cached_input_tokens", "total_tokens"}) {
      if (!print.empty()) print += ':';
      print += std::to_string(count(opt(total, k)));
    }
    // Unchanged running totals mean that the same usage was reported again, so its
    // last_token_usage must not be added twice. The print joins the four totals, as in
    // "1200:300:1000:1500".
    if (print == lastPrint) return;
    lastPrint = std::move(print);
    value last = get(info, "last_token_usage");
    turnRecord r;
    r.agent = "codex";
    r.model = model;
    r.ts = ts;
    int64_t cached = count(opt(last, "cached_input_tokens"));
    // The input count includes the cached tokens, which have their own price, so they are taken
    // out: 1200 with 1000 cached gives 200 input and 1000 cacheRead. The result does not go below
    // 0.
    r.input = std::max<int64_t>(0, count(opt(last, "input_tokens")) - cached);
    r.output = count(opt(last, "output_tokens"));
    r.cacheRead = cached;
    r.cacheWrite = count(opt(last, "cache_write_input_tokens"));
    if (worthCounting(r)) out.records.push_back(std::move(r));
  });
  return out;
}

UsageFile parseOmpUsageFile(const std::string& path, int64_t defaultTs) {
  UsageFile out;
  eachObject(path, "\"usage\"", [&](const value& rec) {
    if (text(rec, "type") != "message") return;
    value msg = get(rec, "message");
    if (text(msg, "role") != "assistant") return;
    value usage = get(msg, "usage");
    if (!usage.isObject()) return;
    turnRecord r;
    r.agent = "omp";
    std::string provider = text(msg, "provider"), model = text(msg, "model");
    // The provider goes in front so that rateFor can see prefixes such as "ollama/". Without a
    // model the name is "omp", which has no price.
    r.model = !provider.empty() && !model.empty() ? provider + "/" + model : !model.empty() ? model : "omp";
    r.ts = parseTS(text(rec, "timestamp"), defaultTs);
    r.input = count(get(usage, "input"));
    r.output = count(get(usage, "output"));
    r.cacheRead = count(get(usage, "cacheRead"));
    r.cacheWrite = count(get(usage, "cacheWrite"));
    if (value cost = get(usage, "cost"); cost.isObject()) {
      value total = get(cost, "total");
      // A finite total sets hasCost, which makes estimateTurnCost skip the price table for this
      // turn.
      if (total.isNumber() && std::isfinite(total.number())) {
        r.hasCost = true;
        r.costUSD = total.number();
      }
    }
    if (worthCounting(r)) out.records.push_back(std::move(r));
  });
  return out;
}

UsageFile parseAgyUsageFile(const std::string& path, int64_t defaultTs) {
  UsageFile out;
  // Counts read as the transcript reader reads them: a number, or a string
  // of decimal digits.
  auto tokens = [](const value& v) {
    double n = agyInt(v);
    // A count that cannot be read as a finite number adds 0, so the other counts of the record
    // still stand.
    return std::isfinite(n) ? saturatingInt64(n) : 0;
  };
  eachObject(path, "\"PLANNER_RESPONSE\"", [&](const value& rec) {
    if (text(rec, "type") != "PLANNER_RESPONSE") return;
    turnRecord r;
    r.agent = "agy";
    r.model = text(rec, "model");
    // rateFor has no price for this name, so such turns add tokens but no cost.
    if (r.model.empty()) r.model = "antigravity";
    r.ts = parseTS(text(rec, "created_at"), defaultTs);
    r.input = tokens(get(rec, "input_tokens"));
    r.output = tokens(get(rec, "output_tokens"));
    r.cacheRead = tokens(get(rec, "cache_read_tokens"));
    r.cacheWrite = tokens(get(rec, "cache_creation_tokens"));
    if (worthCounting(r)) out.records.push_back(std::move(r));
  });
  return out;
}

namespace {

// Some file systems report no entry type, and then lstat decides. It does not follow links, so a
// link to a folder is not a folder in either case.
bool isDirEntry(const std::string& dir, const dirent* e) {
  if (e->d_type == DT_DIR) return true;
  if (e->d_type != DT_UNKNOWN) return false;
  struct stat st;
  return ::lstat((dir + "/" + e->d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Entry names of a folder, sorted; none when it cannot be read.
std::vector<std::pair<std::string, bool>> listDir(const std::string& dir) {
  std::vector<std::pair<std::string, bool>> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    out.emplace_back(std::string(name), isDirEntry(dir, e));
  }
  ::closedir(d);
  // readdir promises no order. Sorting makes ties between files, such as equally recent limits in
  // Collect, come out the same way on each run.
  std::sort(out.begin(), out.end());
  return out;
}

void walkInto(const std::string& dir, int depth, std::string_view suffix, int maxDepth,
              std::vector<std::string>& out) {
  for (const auto& [name, isDir] : listDir(dir)) {
    std::string path = dir + "/" + name;
    if (isDir) {
      // Symbolic links to folders are not followed (they report no DT_DIR).
      if (depth + 1 <= maxDepth) walkInto(path, depth + 1, suffix, maxDepth, out);
    } else if (name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0) {
      out.push_back(std::move(path));
    }
  }
}

}  // namespace

std::vector<std::string> walkSuffix(const std::string& root, std::string_view suffix, int maxDepth) {
  std::vector<std::string> out;
  if (root.empty()) return out;
  // Starting at -1 puts the folders directly below the root at depth 0, so a maxDepth of 3 reaches
  // files in root/a/b/c/d and no deeper.
  walkInto(root, -1, suffix, maxDepth, out);
  return out;
}

// The paths are built without a look at whether the transcript exists; readCached returns nullptr
// for those that do not.
std::vector<std::string> walkAgy(const std::string& root) {
  std::vector<std::string> out;
  if (root.empty()) return out;
  for (const auto& [name, isDir] : listDir(root))
    if (isDir) out.push_back(root + "/" + name + "/.system_generated/logs/transcript.jsonl");
  return out;
}

// The lock is not held while parsing, so a slow file does not block other callers. Two of them may
// then parse the same file, and the later insert replaces the earlier one. The shared pointer
// keeps content alive for a caller even after its cache entry is gone.
std::shared_ptr<const UsageFile> UsageCollector::readCached(const std::string& path, UsageParser parse) {
  struct stat st;
  bool usable = ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && st.st_size <= kMaxFile;
  if (!usable) {
    std::lock_guard lk(mu_);
    // Removes what was stored while the file was still usable.
    cache_.erase(path);
    return nullptr;
  }
  // Time and size are taken before parsing. If the file grows meanwhile, the entry carries the old
  // values and the next call parses it again.
  const int64_t mtime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  const int64_t size = st.st_size;
  {
    std::lock_guard lk(mu_);
    auto p = cache_.find(path);
    if (p != cache_.end() && p->second.mtime == mtime && p->second.size == size) return p->second.parsed;
  }
  // The modification time stands in for records whose own time is missing or unreadable.
  auto parsed = std::make_shared<const UsageFile>(parse(path, mtime));
  parsed_++;
  std::lock_guard lk(mu_);
  cache_.insert_or_assign(path, cachedUsageFile{mtime, size, parsed});
  return parsed;
}

UsageReport UsageCollector::Collect(std::string host, int64_t days, int64_t nowMs) {
  // Today counts as one of the days, hence the minus one: 7 starts at midnight six days ago.
  // INT64_MIN lets records of any time pass.
  const int64_t start = days > 0 ? periodStart(nowMs, days - 1) : INT64_MIN;

  struct Source {
    std::vector<std::string> files;
    UsageParser parse;
  } sources[] = {
      {walkSuffix(dirs_.Claude, ".jsonl", 3), parseClaudeUsageFile},
      {walkSuffix(dirs_.Codex, ".jsonl", 4), parseCodexUsageFile},
      {walkSuffix(dirs_.Omp, ".jsonl", 3), parseOmpUsageFile},
      {walkAgy(dirs_.Agy), parseAgyUsageFile},
  };

  std::set<std::string> seen;
  std::vector<std::shared_ptr<const UsageFile>> files;
  std::map<std::string, UsageLimit> limits;
  for (const Source& s : sources) {
    for (const std::string& path : s.files) {
      // Noted before the file is read, as the cleanup below goes by which paths were listed.
      seen.insert(path);
      auto f = readCached(path, s.parse);
      if (!f) continue;
      files.push_back(f);
      // Limits are taken whatever period was asked for. The newest one per agent is kept, and on a
      // tie the file read later wins.
      if (f->limit) {
        auto p = limits.find(f->limit->Agent);
        if (p == limits.end() || f->limit->UpdatedAt >= p->second.UpdatedAt) limits[f->limit->Agent] = *f->limit;
      }
    }
  }
  {
    std::lock_guard lk(mu_);
    // Forgets files that are no longer listed, so the cache does not grow with deleted
    // transcripts. erase returns the next iterator, which keeps the loop valid.
    for (auto p = cache_.begin(); p != cache_.end();) p = seen.count(p->first) ? std::next(p) : cache_.erase(p);
  }

  UsageReport r;
  r.Host = std::move(host);
  r.GeneratedAt = nowMs;
  r.Days = days;
  // Ordered maps, so the rows start out sorted by agent and model, and the days come out from
  // oldest to newest.
  std::map<std::pair<std::string, std::string>, UsageTotals> byModel;
  std::map<std::string, UsageTotals> byDay;
  for (const auto& f : files) {
    for (const turnRecord& t : f->records) {
      // The period is applied here and not in the parsers, so one cached file serves reports of
      // any length.
      if (t.ts < start) continue;
      std::optional<double> cost = estimateTurnCost(t);
      add(r.Totals, t, cost);
      add(r.ByAgent[t.agent], t, cost);
      add(byModel[{t.agent, t.model}], t, cost);
      add(byDay[localDay(t.ts)], t, cost);
    }
  }
  roundCost(r.Totals);
  for (auto& [_, t] : r.ByAgent) roundCost(t);
  for (auto& [key, t] : byModel) {
    roundCost(t);
    r.ByModel.push_back({key.first, key.second, t});
  }
  for (auto& [day, t] : byDay) {
    roundCost(t);
    r.ByDay.push_back({day, t});
  }
  // Highest cost first. The -1 puts models without a price below those that cost 0, and equal
  // costs are ordered by input, output and cache reads together. The sort is stable, so full ties
  // keep their order by agent and model.
  std::stable_sort(r.ByModel.begin(), r.ByModel.end(), [](const UsageModelRow& a, const UsageModelRow& b) {
    double ca = a.Totals.CostUSD.value_or(-1), cb = b.Totals.CostUSD.value_or(-1);
    if (ca != cb) return ca > cb;
    auto volume = [](const UsageTotals& t) {
      return static_cast<double>(t.Input) + static_cast<double>(t.Output) + static_cast<double>(t.CacheRead);
    };
    return volume(a.Totals) > volume(b.Totals);
  });
  for (auto& [_, l] : limits) r.Limits.push_back(std::move(l));
  return r;
}

nlohmann::ordered_json UsageReport::ToJSON() const {
  using oj = nlohmann::ordered_json;
  // object() and array() are set explicitly, here and below, because a default JSON value would
  // print as null when nothing is added.
  oj j = oj::object();
  j["host"] = Host;
  j["generatedAt"] = GeneratedAt;
  j["days"] = Days;
  oj totals = oj::object();
  totalsInto(totals, Totals);
  j["totals"] = std::move(totals);
  oj agents = oj::object();
  for (const auto& [agent, t] : ByAgent) {
    oj a = oj::object();
    totalsInto(a, t);
    agents[agent] = std::move(a);
  }
  j["byAgent"] = std::move(agents);
  j["byModel"] = oj::array();
  for (const UsageModelRow& m : ByModel) {
    oj row = oj::object();
    row["agent"] = m.Agent;
    row["model"] = m.Model;
    totalsInto(row, m.Totals);
    j["byModel"].push_back(std::move(row));
  }
  j["byDay"] = oj::array();
  for (const UsageDayRow& d : ByDay) {
    oj row = oj::object();
    row["day"] = d.Day;
    totalsInto(row, d.Totals);
    j["byDay"].push_back(std::move(row));
  }
  j["limits"] = oj::array();
  for (const UsageLimit& l : Limits) j["limits"].push_back(limitJSON(l));
  return j;
}

std::string UsageReport::MarshalJSON() const { return marshalCanonical(ToJSON()); }

std::unique_ptr<UsageCollector> NewUsageCollector(std::string claude, std::string codex, std::string omp,
                                                  std::string agy) {
  // The environment is read once, here. The collector keeps its folders as constants, so a later
  // change to a variable needs a new collector.
  UsageDirs d;
  d.Claude = envOr(claude, "LUMVANE_CLAUDE_DIR", {".claude", "projects"});
  d.Codex = envOr(codex, "LUMVANE_CODEX_DIR", {".codex", "sessions"});
  d.Omp = envOr(omp, "LUMVANE_OMP_DIR", {".omp", "agent", "sessions"});
  d.Agy = envOr(agy, "LUMVANE_AGY_DIR", {".gemini", "antigravity-cli", "brain"});
  return std::make_unique<UsageCollector>(std::move(d));
}

}  // namespace lumvane::chat
