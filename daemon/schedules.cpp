/*
 * Works out when each schedule is next due, in Unix milliseconds, and runs the ones that are. Text
 * goes through parseDuration or parseTimeOfDay, check() refuses a bad new record, and nextAfter
 * turns a good one into a moment. runDueSchedules moves due records on under the daemon lock and
 * hands copies to tasks that call runSchedule, which the run request also calls directly.
 * runSchedule holds schedMu for its whole length and the daemon lock just to read and to record,
 * so schedMu is taken first.
 */
#include "daemon/schedules.h"

#include <ctime>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/log.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/time_util.h"
#include "daemon/requests.h"

namespace lumvane {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr int64_t kMinuteNs = 60'000'000'000;
constexpr int64_t kHourMs = 3'600'000;
constexpr int64_t kDayMs = 24 * kHourMs;
constexpr uint64_t kMaxMagnitude = uint64_t{1} << 63;  // of a negative duration

// Takes a negative char, as the bytes of a UTF-8 unit may be, which std::isdigit does not allow.
bool isDigit(char c) { return c >= '0' && c <= '9'; }

// A wall-clock reading to the minute, ordered as time goes.
struct Wall {
  // The defaulted comparison goes by declaration order, so the largest unit must stay first for
  // localInstant's search to work.
  int year, month, day, hour, minute;
  auto operator<=>(const Wall&) const = default;
};

Wall wallOf(time_t t) {
  struct tm lt {};
  localtime_r(&t, &lt);
  return {lt.tm_year + 1900, lt.tm_mon + 1, lt.tm_mday, lt.tm_hour, lt.tm_min};
}

// Rounds down where plain division rounds toward zero: -1 ms over 1000 is second -1, not 0.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

// Eats number and unit pairs from the front and sums them unsigned; the sign is applied at the
// end. 1h30m is 3.6e12 + 30 * 6e10 = 5.4e12 ns.
Result<std::chrono::nanoseconds> parseDuration(std::string_view text) {
  const std::string orig(text);
  auto invalid = [&] { return errorf("time: invalid duration " + quote(orig)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign, so -0 and +0 are zero too; the loop below would refuse a number without
  // a unit.
  if (s == "0") return std::chrono::nanoseconds(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (s[0] != '.' && !isDigit(s[0])) return invalid();
    // The whole part; past 2^63 nothing is representable.
    size_t i = 0;
    while (i < s.size() && isDigit(s[i])) i++;
    bool whole = i > 0;
    uint64_t v = 0;
    if (whole) {
      auto n = decimal<uint64_t>(s.substr(0, i));
      if (!n || *n > kMaxMagnitude) return invalid();
      v = *n;
    }
    s.remove_prefix(i);
    // The fraction: digits beyond what 63 bits hold are dropped.
    uint64_t frac = 0;
    // Ten to the number of digits kept in frac: .25 gives frac 25 and scale 100.
    double scale = 1;
    bool fraction = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool full = false;
      for (; j < s.size() && isDigit(s[j]); j++) {
        // Digits past the limit are still stepped over, so that the unit is found after them, but
        // they change neither frac nor scale.
        if (full) continue;
        if (frac > (kMaxMagnitude - 1) / 10) {
          full = true;
          continue;
        }
        uint64_t y = frac * 10 + static_cast<uint64_t>(s[j] - '0');
        // The test above lets 922337203685477580 by, and a 9 after it gives 9223372036854775809,
        // one past 2^63.
        if (y > kMaxMagnitude) {
          full = true;
          continue;
        }
        frac = y;
        scale *= 10;
      }
      fraction = j > 0;
      s.remove_prefix(j);
    }
    if (!whole && !fraction) return invalid();
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !isDigit(s[u])) u++;
    // A unit runs up to the next digit or dot, so a space becomes part of it and "1h " is an
    // unknown unit.
    if (u == 0) return errorf("time: missing unit in duration " + quote(orig));
    std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = 0;
    if (unitName == "ns") {
      unit = 1;
    } else if (unitName == "us" || unitName == "\xc2\xb5s" || unitName == "\xce\xbcs") {
      unit = 1'000;
    } else if (unitName == "ms") {
      unit = 1'000'000;
    } else if (unitName == "s") {
      unit = 1'000'000'000;
    } else if (unitName == "m") {
      unit = 60'000'000'000;
    } else if (unitName == "h") {
      unit = 3'600'000'000'000;
    } else {
      return errorf("time: unknown unit " + quote(unitName) + " in duration " + quote(orig));
    }
    // Dividing first keeps the product within 2^63: for hours the quotient is 2562047, so 2562048h
    // stops here.
    if (v > kMaxMagnitude / unit) return invalid();
    v *= unit;
    if (frac > 0) {
      // Adds less than one unit, cut to whole nanoseconds: 1.5h adds 5 * (3.6e12 / 10) = 1.8e12.
      v += static_cast<uint64_t>(static_cast<double>(frac) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalid();
    }
    total += v;
    if (total > kMaxMagnitude) return invalid();
  }
  // 2^63 has no positive int64_t to negate, so it maps to INT64_MIN by hand; a positive total ends
  // one lower.
  if (neg) return std::chrono::nanoseconds(total == kMaxMagnitude ? INT64_MIN : -static_cast<int64_t>(total));
  if (total > kMaxMagnitude - 1) return invalid();
  return std::chrono::nanoseconds(static_cast<int64_t>(total));
}

std::optional<std::pair<int, int>> parseTimeOfDay(std::string_view t) {
  size_t colon = t.find(':');
  if (colon == std::string_view::npos || colon == 0 || colon > 2 || t.size() != colon + 3) return std::nullopt;
  for (size_t i = 0; i < t.size(); i++)
    if (i != colon && !isDigit(t[i])) return std::nullopt;
  // At most two digits on each side, all checked above, so both results can be dereferenced.
  int hour = *decimal<int>(t.substr(0, colon)), minute = *decimal<int>(t.substr(colon + 1));
  if (hour > 23 || minute > 59) return std::nullopt;
  return std::pair{hour, minute};
}

int64_t localInstant(int year, int month, int day, int hour, int minute) {
  const Wall want{year, month, day, hour, minute};
  // mktime reads a time that is there twice, or not at all, by the DST flag
  // it is given: ask with each and keep the readings that show that time.
  time_t found[3];
  int n = 0;
  for (int dst : {-1, 0, 1}) {
    // Filled anew on each pass, because mktime rewrites the struct it is given.
    struct tm t {};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    t.tm_isdst = dst;
    time_t at = mktime(&t);
    if (at != static_cast<time_t>(-1)) found[n++] = at;
  }
  if (n == 0) return 0;
  std::optional<time_t> first;
  time_t lo = found[0], hi = found[0];
  for (int i = 0; i < n; i++) {
    lo = std::min(lo, found[i]);
    hi = std::max(hi, found[i]);
    // A skipped time comes back as another one, so it never matches; of two matches the earlier
    // wins.
    if (wallOf(found[i]) == want && (!first || found[i] < *first)) first = found[i];
  }
  if (first) return *first;
  // Skipped by a clock change: the readings fall on either side of the
  // gap, and the clock goes on at the first second that shows a later time.
  while (lo < hi) {
    // New York skips 02:30 on 2026-03-08: the readings are 06:30 UTC (shows 01:30) and 07:30 UTC
    // (shows 03:30), and halving between them ends at 07:00 UTC.
    time_t mid = lo + (hi - lo) / 2;
    if (wallOf(mid) >= want) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  return lo;
}

// --- Schedule and Model ------------------------------------------------------

std::optional<std::string> Schedule::check() const {
  // Equal means both are missing or both are given.
  if (Every.empty() == At.empty()) return "a schedule needs --every DURATION or --at HH:MM (one of them)";
  if (trimSpace(Run).empty()) return "a schedule needs --run CMD";
  if (Run.find_first_of("\r\n") != std::string::npos) return "--run is one line (put several commands in a script)";
  if (!Every.empty()) {
    auto d = parseDuration(Every);
    if (!d) return "--every takes a duration like 30m, 1h or 1h30m (not " + quote(Every) + ")";
    // The count is signed, so negative durations are refused here as well.
    if (d.value().count() < kMinuteNs) return "--every is at least 1m0s";
  }
  if (!At.empty() && !parseTimeOfDay(At)) return "--at takes a time of day, HH:MM (not " + quote(At) + ")";
  return std::nullopt;
}

// The result lies after now, never at it. An interval counts from now, not from the last due time,
// and loses its part below a millisecond.
int64_t Schedule::nextAfter(int64_t now) const {
  if (!Every.empty()) {
    auto d = parseDuration(Every);
    // A record that would not pass check() gets an hour, so a tiny or negative interval cannot
    // keep it due all the time.
    int64_t ns = d && d.value().count() >= kMinuteNs ? d.value().count() : 3600 * int64_t{1'000'000'000};
    return now + ns / 1'000'000;
  }
  auto at = parseTimeOfDay(At);
  if (!at) return now + kDayMs;
  using namespace std::chrono;
  const Wall today = wallOf(static_cast<time_t>(floorDiv(now, 1000)));
  // Steps by calendar date, since a local day with a clock change is not 24 hours long.
  const sys_days date{year{today.year} / today.month / today.day};
  // Today's time when it is still to come, else the next day's; a day that
  // a zone skips whole is passed over.
  for (int k = 0; k < 3; k++) {
    year_month_day d{date + days{k}};
    int64_t t = localInstant(int(d.year()), int(unsigned(d.month())), int(unsigned(d.day())), at->first, at->second);
    if (t * 1000 > now) return t * 1000;
  }
  return now + kDayMs;
}

std::string Schedule::title() const { return Name.empty() ? "schedule " + std::to_string(ID) : Name; }

void Model::resumeSchedules(int64_t now) {
  for (Schedule& s : Schedules)
    if (s.Next <= now) s.Next = s.nextAfter(now);
}

// --- Running them ------------------------------------------------------------

void Daemon::runDueSchedules(int64_t now) {
  // Copies, because the records may be changed or erased once the lock is gone.
  std::vector<Schedule> due;
  {
    Lock lk(*this);
    if (closing) return;
    for (Schedule& s : model.Schedules) {
      if (s.Next > now) continue;
      // Moved on at once, so a run that takes long is not started twice.
      s.Next = s.nextAfter(now);
      due.push_back(s);
    }
  }
  for (Schedule& s : due) (void)tasks.spawn([this, s = std::move(s)](std::stop_token) { runSchedule(s); });
}

ScheduleRun Daemon::runSchedule(const Schedule& given) {
  // One run at a time, over all schedules. A caller must not hold the daemon lock: a run in
  // progress needs it to finish.
  std::lock_guard sched(schedMu);
  Schedule s = given;
  TermPtr last;
  {
    Lock lk(*this);
    // A run that waited for another reads the record as that one left it.
    if (const Schedule* current = model.schedule(s.ID)) s = *current;
    // A pane that is no longer in the model leaves last null, which leads to a new tab.
    if (s.Pane != 0 && model.locate(s.Pane)) last = termLocked(s.Pane);
  }
  std::string result;
  int64_t pane = s.Pane;
  bool failed = false;
  if (last) {
    pid_t fg = last->Foreground();
    // The shell itself in front, or 0, counts as idle.
    if (fg != 0 && fg != last->Pid()) {
      result = "skipped: the last run (pane " + std::to_string(pane) + ") is still going";
    } else {
      // What a run reports is that it was typed into the pane, not how the
      // program there took it.
      (void)sendText(pane, s.Run, true, false);
      result = "ran in pane " + std::to_string(pane);
    }
  } else {
    auto made = newTab(s.Stream, s.title(), s.Cwd, "", s.Run);
    if (made) {
      pane = made.value().pane;
      result = "ran in a new tab (pane " + std::to_string(pane) + ")";
    } else {
      // pane keeps its old value here, so a failure does not make the record forget its pane.
      result = "failed: " + made.error();
      failed = true;
    }
  }
  {
    Lock lk(*this);
    // A schedule removed meanwhile records nothing.
    if (Schedule* current = model.schedule(s.ID)) {
      // Next is left alone, so a run by request does not shift the timetable. A skipped or failed
      // run is recorded too.
      current->Pane = pane;
      current->Last = nowMillis();
      current->LastResult = result;
      saveLocked();
    }
  }
  logLine("schedule " + std::to_string(s.ID) + " (" + s.title() + "): " + result);
  return {result, pane, failed};
}

namespace {

Result<Answer> add(Daemon& d, Conn&, const Req& r) {
  Schedule s;
  s.Name = trimSpace(r.str("name"));
  s.Every = trimSpace(r.str("every"));
  s.At = trimSpace(r.str("at"));
  s.Stream = trimSpace(r.str("stream"));
  s.Run = trimSpace(r.str("run"));
  s.Cwd = r.str("cwd");
  if (s.Stream.empty()) s.Stream = "scheduled";
  // Comes before newID, so a refused schedule uses up no id.
  if (auto bad = s.check()) return errorf(*bad);
  Daemon::Lock lk(d);
  s.ID = d.model.newID();
  s.Next = s.nextAfter(nowMillis());
  d.model.Schedules.push_back(s);
  d.saveLocked();
  ordered_json a;
  a["schedule"] = scheduleJSON(s);
  return Answer{std::move(a)};
}

Result<Answer> list(Daemon& d, Conn&, const Req&) {
  ordered_json list = ordered_json::array();
  {
    Daemon::Lock lk(d);
    for (const Schedule& s : d.model.Schedules) list.push_back(scheduleJSON(s));
  }
  ordered_json a;
  a["schedules"] = std::move(list);
  return Answer{std::move(a)};
}

Result<Answer> remove(Daemon& d, Conn&, const Req& r) {
  const int64_t id = r.num("id").first;
  Daemon::Lock lk(d);
  for (auto it = d.model.Schedules.begin(); it != d.model.Schedules.end(); ++it) {
    if (it->ID != id) continue;
    // Erasing invalidates the iterator, so the loop must not go on after it.
    d.model.Schedules.erase(it);
    d.saveLocked();
    return Answer{json{{"ok", true}}};
  }
  return errorf("no schedule " + r.str("id"));
}

Result<Answer> run(Daemon& d, Conn&, const Req& r) {
  const auto [id, given] = r.num("id");
  std::optional<Schedule> found;
  {
    Daemon::Lock lk(d);
    // Copied out, because runSchedule takes the daemon lock itself.
    if (const Schedule* s = given ? d.model.schedule(id) : nullptr) found = *s;
  }
  if (!found) return errorf("no schedule " + r.str("id"));
  auto [result, pane, failed] = d.runSchedule(*found);
  // A skipped run is still ok; just a tab that could not be made is not.
  return Answer{json{{"ok", !failed}, {"result", result}, {"pane", pane}}};
}

const Request kScheduleRequests[] = {
    {"add", add},
    {"ls", list},
    {"list", list},
    {"rm", remove},
    {"remove", remove},
    // Waits for a run going on, and may type into a pane.
    {"run", run, Serving::Blocks},
};

}  // namespace

RequestTable scheduleRequests() { return kScheduleRequests; }

}  // namespace lumvane
