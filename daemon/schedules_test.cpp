// Schedules: durations, times of day and the next run across midnight and
// clock changes (with TZ set), the checks of a new schedule, and the real
// daemon running schedules in real shell panes.
#include "daemon/schedules.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <ctime>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/time_util.h"
#include "daemon/model.h"
#include "testing/daemon_fixture.h"

namespace lumvane {
namespace {

using lumvane::testing::DaemonUnderTest;
using lumvane::testing::eventually;
using lumvane::testing::TempDir;
using nlohmann::json;
using std::chrono::nanoseconds;

// Each row gives a text and either its exact nanoseconds or nullopt for a refusal. The rows near
// 2^63 check both ends of the range: INT64_MAX is accepted, one more is refused, and INT64_MIN is
// accepted with a minus sign.
TEST(ParseDuration, Table) {
  struct Case {
    std::string text;
    std::optional<int64_t> ns;  // nullopt: refused
  };
  // Built from one another so that the sums in the table can be read: 1h0.5m1s is h plus 30 s plus
  // 1 s, so h + 31 * s.
  const int64_t s = 1'000'000'000, m = 60 * s, h = 60 * m;
  const std::vector<Case> cases = {
      {"0", 0},
      {"-0", 0},
      {"90s", 90 * s},
      {"1h30m", h + 30 * m},
      {"1.5h", h + 30 * m},
      {".5s", s / 2},
      {"1.s", s},
      {"+5m", 5 * m},
      {"-5m", -5 * m},
      {"1h0.5m1s", h + 31 * s},
      {"100ns", 100},
      {"3us", 3'000},
      {"3\xc2\xb5s", 3'000},
      {"3\xce\xbcs", 3'000},
      {"7ms", 7'000'000},
      {"0.000000001s", 1},
      {"1.0000000000000000000001s", s},
      {"2562047h47m16.854775807s", INT64_MAX},
      {"9223372036854775807ns", INT64_MAX},
      {"-9223372036854775808ns", INT64_MIN},
      // Beyond 64-bit nanoseconds: refused, never wrapped.
      {"9223372036854775808ns", std::nullopt},
      {"2562048h", std::nullopt},
      {"2562047h47m16.854775808s", std::nullopt},
      {"99999999999999999999s", std::nullopt},
      {"5124095h5124095h", std::nullopt},
      {"", std::nullopt},
      {"1", std::nullopt},
      {"h", std::nullopt},
      {".s", std::nullopt},
      {"1x", std::nullopt},
      {"1e3s", std::nullopt},
      {"--1s", std::nullopt},
      {"1h ", std::nullopt},
      {" 1h", std::nullopt},
      {"1H", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto d = parseDuration(c.text);
    // An assertion, since the value below is dereferenced on the strength of it. On a mismatch it
    // prints the value or the error that came instead, and the rows after it do not run.
    ASSERT_EQ(d.ok(), c.ns.has_value()) << (d ? std::to_string(d.value().count()) : d.error());
    if (d) {
      EXPECT_EQ(d.value().count(), *c.ns);
    }
  }
  // The exact wording is checked here, because Schedule::check() replaces it with a message of its
  // own.
  EXPECT_EQ(parseDuration("1x").error(), "time: unknown unit \"x\" in duration \"1x\"");
}

// The hour may have one digit but the minute needs two, so 9:05 passes and 9:5 does not. Spaces
// and signs are refused, which is why the add request trims its text before the check.
TEST(ParseTimeOfDay, Table) {
  const std::vector<std::pair<std::string, std::optional<std::pair<int, int>>>> cases = {
      {"9:05", std::pair{9, 5}},   {"09:05", std::pair{9, 5}}, {"0:00", std::pair{0, 0}},
      {"23:59", std::pair{23, 59}}, {"9:5", std::nullopt},      {"24:00", std::nullopt},
      {"12:60", std::nullopt},      {"", std::nullopt},         {"12:000", std::nullopt},
      {"009:05", std::nullopt},     {"a:00", std::nullopt},     {"12:0a", std::nullopt},
      {" 9:05", std::nullopt},      {"9:05 ", std::nullopt},    {":05", std::nullopt},
      {"-1:05", std::nullopt},      {"12.30", std::nullopt},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(parseTimeOfDay(text), want) << text;
}

// Several rows break more than one rule and so fix which message wins: "bad" with no command
// reports the missing command, not the duration.
TEST(ScheduleCheck, RulesInOrder) {
  struct Case {
    std::string every, at, run;
    std::string err;  // empty: accepted
  };
  const std::vector<Case> cases = {
      {"", "", "x", "a schedule needs --every DURATION or --at HH:MM (one of them)"},
      {"1h", "09:00", "x", "a schedule needs --every DURATION or --at HH:MM (one of them)"},
      {"", "", "", "a schedule needs --every DURATION or --at HH:MM (one of them)"},
      {"1h", "", " \t ", "a schedule needs --run CMD"},
      {"bad", "", "", "a schedule needs --run CMD"},
      {"1h", "", "make\nbackup", "--run is one line (put several commands in a script)"},
      {"1h", "", "make\rbackup", "--run is one line (put several commands in a script)"},
      {"soon\"ish", "", "x", "--every takes a duration like 30m, 1h or 1h30m (not \"soon\\\"ish\")"},
      {"9999999999h", "", "x", "--every takes a duration like 30m, 1h or 1h30m (not \"9999999999h\")"},
      {"30s", "", "x", "--every is at least 1m0s"},
      {"-1h", "", "x", "--every is at least 1m0s"},
      {"59.999s", "", "x", "--every is at least 1m0s"},
      {"", "9:5", "x", "--at takes a time of day, HH:MM (not \"9:5\")"},
      {"", "24:00", "x", "--at takes a time of day, HH:MM (not \"24:00\")"},
      {"1m", "", "x", ""},
      {"60s", "", "x", ""},
      {"", "9:05", "x", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.every + "|" + c.at + "|" + c.run);
    Schedule s;
    s.Every = c.every;
    s.At = c.at;
    s.Run = c.run;
    // check() gives nullopt for a good schedule; value_or turns that into the empty string the
    // accepted rows hold.
    EXPECT_EQ(s.check().value_or(""), c.err);
  }
}

// TZ for one test; the POSIX rule needs no zone files: New York's offsets,
// summer time from the second Sunday of March to the first of November.
class ScopedTZ {
 public:
  // Changes the zone of the whole process until the object goes, so it must be a named local that
  // outlives the times computed under it. The old value is copied, because setenv may invalidate
  // the pointer getenv gave.
  explicit ScopedTZ(const char* tz) {
    if (const char* old = getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // localtime_r is not required to look at TZ again by itself, so the new value has to be loaded
    // here, and the old one again in the destructor.
    tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      // A variable that was not set is removed again; setting it to an empty string would not be
      // the same state.
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Holds nullopt when TZ was not set before.
  std::optional<std::string> old_;
};

// Unix milliseconds of a UTC time "2026-03-08 07:00:00" plus ms.
int64_t utc(const std::string& text, int64_t ms = 0) {
  // Zeroed first, because strptime fills in just the fields its format names.
  struct tm t {};
  EXPECT_NE(strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &t), nullptr) << text;
  // timegm ignores TZ, so the expected moments do not rest on the local time code under test.
  return static_cast<int64_t>(timegm(&t)) * 1000 + ms;
}

// Under this rule winter is five hours behind UTC and summer four, so 09:00 is 14:00 UTC in
// January and 13:00 UTC in July. Rows come in pairs around a due time, to show that the moment
// itself already belongs to the next day.
TEST(NextAfter, DailyAcrossMidnightAndClockChanges) {
  ScopedTZ tz("EST5EDT,M3.2.0,M11.1.0");
  struct Case {
    std::string name, at;
    int64_t now, want;
  };
  // Two rows traced. At 07:00:00.500 UTC on 8 March the run for the skipped 02:30 has just passed,
  // so the next is 02:30 summer time on the 9th, 06:30 UTC. At 05:45 UTC on 1 November the second
  // 01:30, at 06:30 UTC, is still ahead, yet localInstant answers with the first, 05:30, so the
  // day is passed over.
  const std::vector<Case> cases = {
      {"a second before: today", "09:00", utc("2026-01-10 13:59:59"), utc("2026-01-10 14:00:00")},
      {"exactly then: tomorrow", "09:00", utc("2026-01-10 14:00:00"), utc("2026-01-11 14:00:00")},
      {"a millisecond after: tomorrow", "09:00", utc("2026-01-10 14:00:00", 1), utc("2026-01-11 14:00:00")},
      {"past midnight", "0:30", utc("2026-01-11 04:50:00"), utc("2026-01-11 05:30:00")},
      {"into the new year", "23:59", utc("2027-01-01 04:59:30"), utc("2027-01-02 04:59:00")},
      {"summer time", "09:00", utc("2026-07-01 12:00:00"), utc("2026-07-01 13:00:00")},
      // Spring: 02:00 EST is followed by 03:00 EDT. A time in the gap runs
      // when the clock goes on, once.
      {"in the gap", "02:30", utc("2026-03-08 06:00:00"), utc("2026-03-08 07:00:00")},
      {"in the gap, from the day before", "02:30", utc("2026-03-07 08:00:00"), utc("2026-03-08 07:00:00")},
      {"in the gap, just run", "02:30", utc("2026-03-08 07:00:00", 500), utc("2026-03-09 06:30:00")},
      {"the gap's end", "03:00", utc("2026-03-08 06:00:00"), utc("2026-03-08 07:00:00")},
      {"the gap's end, just run", "03:00", utc("2026-03-08 07:00:00"), utc("2026-03-09 07:00:00")},
      {"the day after the change", "09:00", utc("2026-03-08 14:00:00"), utc("2026-03-09 13:00:00")},
      // Autumn: 01:00 to 02:00 happens twice. The first time counts, once.
      {"twice: the first", "01:30", utc("2026-11-01 04:00:00"), utc("2026-11-01 05:30:00")},
      {"twice: just run", "01:30", utc("2026-11-01 05:30:00", 200), utc("2026-11-02 06:30:00")},
      {"twice: between them", "01:30", utc("2026-11-01 05:45:00"), utc("2026-11-02 06:30:00")},
      {"after the change", "09:00", utc("2026-11-01 13:00:00"), utc("2026-11-01 14:00:00")},
      {"not a time: a day on", "24:00", utc("2026-01-10 12:00:00"), utc("2026-01-11 12:00:00")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Schedule s;
    s.At = c.at;
    // The difference is printed in minutes, so a wrong clock offset shows up at once as 60 or -60.
    EXPECT_EQ(s.nextAfter(c.now), c.want) << (s.nextAfter(c.now) - c.want) / 60000 << " minutes off";
  }
}

TEST(NextAfter, EveryAndTheUTCZone) {
  ScopedTZ tz("UTC0");
  // The odd 123 ms show that an interval keeps them, while a daily time lands on the whole second.
  const int64_t now = utc("2026-05-01 08:00:00", 123);
  struct Case {
    std::string every;
    int64_t add;
  };
  // 90.0009s is 90000.9 ms and is cut to 90000. The last row is close to the largest duration that
  // parses and checks that adding it to now does not overflow.
  const std::vector<Case> cases = {
      {"1m", 60'000}, {"1h30m", 5'400'000}, {"90.0009s", 90'000},
      // Not a duration, or under a minute: an hour.
      {"30s", 3'600'000}, {"soon", 3'600'000}, {"-2h", 3'600'000},
      {"2562047h", int64_t{2562047} * 3'600'000},
  };
  for (const auto& c : cases) {
    Schedule s;
    s.Every = c.every;
    EXPECT_EQ(s.nextAfter(now), now + c.add) << c.every;
  }
  Schedule daily;
  daily.At = "9:00";
  EXPECT_EQ(daily.nextAfter(now), utc("2026-05-01 09:00:00"));
}

// Three records differ in how Next stands to now: ten minutes behind, equal, and one millisecond
// ahead. The first two must move and the third must not.
TEST(ResumeSchedules, OnlyPassedTimesMoveAndNothingElseChanges) {
  ScopedTZ tz("UTC0");
  const int64_t now = utc("2026-05-01 08:00:00");
  Model m;
  Schedule passed;
  passed.ID = 1;
  passed.Every = "1h";
  passed.Stream = "s";
  passed.Run = "x";
  passed.Pane = 4;
  passed.Next = now - 600'000;
  passed.Last = 5;
  passed.LastResult = "ran in pane 4";
  Schedule due = passed;
  due.ID = 2;
  // A time equal to now counts as passed and is moved on as well.
  due.Next = now;
  Schedule later = passed;
  later.ID = 3;
  later.At = "07:00";
  later.Every = "";
  // 07:00 is already over at 08:00, so working this record out anew would give tomorrow; that it
  // keeps its value shows it was not touched.
  later.Next = now + 1;
  m.Schedules = {passed, due, later};
  m.resumeSchedules(now);
  // An hour from now, not an hour from the missed time, which would be in just 50 minutes.
  EXPECT_EQ(m.Schedules[0].Next, now + 3'600'000);
  EXPECT_EQ(m.Schedules[1].Next, now + 3'600'000);
  EXPECT_EQ(m.Schedules[2].Next, now + 1);
  for (const auto& s : m.Schedules) {
    EXPECT_EQ(s.Last, 5);
    EXPECT_EQ(s.LastResult, "ran in pane 4");
    EXPECT_EQ(s.Pane, 4);
  }
}

// --- A real daemon -----------------------------------------------------------

json scheduleReq(DaemonUnderTest& d, json req) {
  // req is this function's own copy, so adding the command does not change the caller's object.
  req["cmd"] = "schedule";
  return d.request(req);
}

using lumvane::testing::slurp;

json savedSchedules(const std::string& home) {
  // With exceptions off, text that is not JSON gives a discarded value, which is no object, so the
  // result is null. This lets callers poll the file without catching anything.
  json state = json::parse(slurp(home + "/state.json"), nullptr, false);
  return state.is_object() && state.contains("schedules") ? state["schedules"] : json();
}

std::string screen(DaemonUnderTest& d, int64_t pane) {
  // An answer without "out" reads as an empty screen, so a poll just goes on.
  return d.request({{"cmd", "read"}, {"pane", pane}, {"screen", true}}).value("out", "");
}

// The tabs of a stream, by name: their pane ids and titles.
std::vector<std::pair<int64_t, std::string>> tabsOf(DaemonUnderTest& d, const std::string& stream) {
  // Adds one entry per pane, so a split tab would appear more than once. A stream that is not in
  // the tree gives an empty list.
  std::vector<std::pair<int64_t, std::string>> out;
  json tree = d.request({{"cmd", "layout"}, {"op", "tree"}});
  for (const auto& s : tree["streams"])
    if (s["name"] == stream)
      for (const auto& t : s["tabs"])
        for (const auto& p : t["panes"]) out.emplace_back(p["id"].get<int64_t>(), p.value("title", ""));
  return out;
}

TEST(ScheduleRequests, AddListRemoveAndTheirErrors) {
  DaemonUnderTest d;
  // The texts repeat those of check(), now through the request. "make\nbackup\n" loses its last
  // line feed to the trimming but keeps the inner one, so it is still refused.
  const std::vector<std::pair<json, std::string>> refused = {
      {{{"op", "add"}, {"every", "30s"}, {"run", "x"}}, "--every is at least 1m0s"},
      {{{"op", "add"}, {"every", "1h"}, {"at", "09:00"}, {"run", "x"}},
       "a schedule needs --every DURATION or --at HH:MM (one of them)"},
      {{{"op", "add"}, {"run", "x"}}, "a schedule needs --every DURATION or --at HH:MM (one of them)"},
      {{{"op", "add"}, {"every", "1h"}, {"run", "make\nbackup\n"}},
       "--run is one line (put several commands in a script)"},
      {{{"op", "add"}, {"every", "99999999999h"}, {"run", "x"}},
       "--every takes a duration like 30m, 1h or 1h30m (not \"99999999999h\")"},
      {{{"op", "rm"}, {"id", 99}}, "no schedule 99"},
      {{{"op", "rm"}, {"id", "x"}}, "no schedule x"},
      {{{"op", "run"}, {"id", "99"}}, "no schedule 99"},
      {{{"op", "pause"}}, "unknown schedule op pause (add, ls, rm, run)"},
      {json::object(), "unknown schedule op  (add, ls, rm, run)"},
  };
  // Compares the whole answer, so a refusal may carry nothing besides its error.
  for (const auto& [req, err] : refused) EXPECT_EQ(scheduleReq(d, req), json({{"error", err}})) << req.dump();
  EXPECT_EQ(scheduleReq(d, {{"op", "ls"}}), json({{"schedules", json::array()}}));

  // Taken before the request, so that the next time can be held between two clock readings without
  // knowing the exact moment of the add.
  const int64_t before = nowMillis();
  // The spaces show what is trimmed: the interval and command are, a name of blanks becomes no
  // name at all, and the folder stays as it is.
  json a = scheduleReq(d, {{"op", "add"}, {"every", " 1m "}, {"run", "  echo hi\n"}, {"name", " "}, {"cwd", " /tmp "}});
  ASSERT_TRUE(a.contains("schedule")) << a.dump();
  json s = a["schedule"];
  EXPECT_EQ(s["every"], "1m");
  EXPECT_EQ(s["run"], "echo hi") << "trimmed, the final line feed too";
  EXPECT_EQ(s["stream"], "scheduled");
  EXPECT_EQ(s["cwd"], " /tmp ") << "the folder as sent";
  EXPECT_FALSE(s.contains("name"));
  EXPECT_GE(s["next"].get<int64_t>(), before + 60'000);
  EXPECT_LE(s["next"].get<int64_t>(), nowMillis() + 60'000);
  // A refused add uses no id: the next one follows at once.
  EXPECT_TRUE(scheduleReq(d, {{"op", "add"}, {"every", "1s"}, {"run", "x"}}).contains("error"));
  json b = scheduleReq(d, {{"op", "add"}, {"at", "9:05"}, {"run", "date"}, {"stream", "ops"}, {"name", "morning"}});
  ASSERT_TRUE(b.contains("schedule")) << b.dump();
  // Holds because add checks the record before it asks for an id; the refusal just above would
  // otherwise leave a gap.
  EXPECT_EQ(b["schedule"]["id"], s["id"].get<int64_t>() + 1);
  // The answer's record keeps the field order of state.json.
  EXPECT_EQ(d.rawRequest(R"({"v":1,"cmd":"schedule","op":"ls"})").rfind(
                "{\"schedules\":[{\"id\":" + std::to_string(s["id"].get<int64_t>()) +
                    ",\"every\":\"1m\",\"stream\":\"scheduled\",\"run\":\"echo hi\",\"cwd\":\" /tmp \",\"next\":",
                0),
            0u);

  json listed = scheduleReq(d, {{"op", "list"}})["schedules"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0], s);
  EXPECT_EQ(listed[1], b["schedule"]);
  // Needs no waiting: add saves before it answers.
  EXPECT_EQ(savedSchedules(d.home()), listed);

  // The id goes in once as a number and once as text; both must find their record.
  EXPECT_EQ(scheduleReq(d, {{"op", "rm"}, {"id", s["id"]}}), json({{"ok", true}}));
  EXPECT_EQ(scheduleReq(d, {{"op", "remove"}, {"id", std::to_string(b["schedule"]["id"].get<int64_t>())}}),
            json({{"ok", true}}));
  EXPECT_EQ(scheduleReq(d, {{"op", "ls"}}), json({{"schedules", json::array()}}));
  EXPECT_TRUE(savedSchedules(d.home()).is_null()) << slurp(d.home() + "/state.json");
}

// A schedule due a second after start-up: its first run opens a tab in its
// stream and types the command there; the next runs type into that pane
// while its shell is idle, are skipped while the last is still going, and
// open a new tab once that tab is closed.
TEST(ScheduleRuns, NewTabThenItsPaneThenSkippedThenANewTabAgain) {
  // Declared before the daemon, so the folders are removed after it is gone.
  TempDir home, work;
  // The schedule must still be ahead when the daemon has started, or it is
  // moved on unrun: a slow start (a loaded machine, the sanitizers) tries
  // again with more time to spare.
  std::unique_ptr<DaemonUnderTest> daemon;
  int64_t due = 0;
  // Tries margins of 2, 6, 18 and 54 seconds. The loop ends when a daemon is kept or the margin
  // passes its limit.
  for (int64_t margin = 2000; margin <= 54000 && !daemon; margin *= 3) {
    due = nowMillis() + margin;
    // The shell shows the typed line too, so the command computes its 42: tick-42 can come from
    // the output alone. The folder after it tells which directory the shell was in.
    ASSERT_TRUE(writeFileAtomic(home.path() + "/state.json",
                                R"({"streams":[],"nextId":10,"schedules":[{"id":7,"name":"counter","every":"1h",)"
                                R"js("stream":"night jobs","run":"echo tick-$((6*7))-$(pwd)","cwd":")js" +
                                    work.path() + R"(","next":)" + std::to_string(due) + "}]}"));
    daemon = std::make_unique<DaemonUnderTest>(std::vector<std::string>{}, home.path());
    json listed = daemon->request({{"cmd", "schedule"}, {"op", "ls"}})["schedules"];
    // An unchanged next time shows that the start did not move it on, so this daemon can be used.
    if (listed.size() == 1 && listed[0]["next"] == due) break;
    // Stopped before the next pass writes state.json again, so that two daemons never share the
    // folder.
    daemon->stop();
    daemon.reset();
  }
  ASSERT_TRUE(daemon) << "the daemon never started in time";
  DaemonUnderTest& d = *daemon;

  std::vector<std::pair<int64_t, std::string>> tabs;
  // Waits for what is left of the margin plus 20 seconds; the time left is negative when the run
  // is already due.
  ASSERT_TRUE(eventually([&] { return !(tabs = tabsOf(d, "night jobs")).empty(); },
                         std::chrono::milliseconds(due - nowMillis() + 20000)))
      << d.log();
  ASSERT_EQ(tabs.size(), 1u);
  const int64_t pane = tabs[0].first;
  EXPECT_EQ(tabs[0].second, "counter");
  EXPECT_TRUE(eventually([&] { return screen(d, pane).find("tick-42-" + work.path()) != std::string::npos; }))
      << screen(d, pane);
  json saved;
  // The tab is there before its result is: runSchedule records and saves after newTab has
  // returned, so the file is polled.
  EXPECT_TRUE(eventually([&] {
    saved = savedSchedules(home.path());
    return saved.is_array() && saved.size() == 1 && saved[0].contains("lastResult");
  })) << slurp(home.path() + "/state.json");
  EXPECT_EQ(saved[0]["lastResult"], "ran in a new tab (pane " + std::to_string(pane) + ")");
  EXPECT_EQ(saved[0]["pane"], pane);
  EXPECT_GE(saved[0]["last"].get<int64_t>(), due);
  // The next time is counted from the tick that found the schedule due, which cannot be before the
  // due time itself.
  EXPECT_GE(saved[0]["next"].get<int64_t>(), due + 3'600'000);
  // The line is logged after the save.
  EXPECT_TRUE(eventually([&] {
    return d.log().find("schedule 7 (counter): ran in a new tab (pane " + std::to_string(pane) + ")") !=
           std::string::npos;
  })) << d.log();

  // Idle: typed into the same pane; a control run leaves the next time alone.
  ASSERT_EQ(d.request({{"cmd", "layout"}, {"op", "send"}, {"pane", pane}, {"text", "cd " + work.path() + "/.."}})
                .value("error", ""),
            "");
  // The shell's prompt hooks run as short jobs of their own after the cd:
  // until they are done the pane counts as busy, and a run is skipped.
  json ran;
  // Repeats the request until it is not skipped. A skipped run types nothing, so the command goes
  // into the pane once.
  EXPECT_TRUE(eventually([&] {
    ran = scheduleReq(d, {{"op", "run"}, {"id", 7}});
    return ran.value("result", "").rfind("skipped", 0) != 0;
  }));
  EXPECT_EQ(ran, json({{"ok", true}, {"result", "ran in pane " + std::to_string(pane)}, {"pane", pane}}));
  const std::string parent = work.path().substr(0, work.path().rfind('/'));
  // The shell was moved to the parent folder, and a new tab would have started in the schedule's
  // own, so this output proves the old pane was used. The line feed matters: the first run's
  // output begins with the same text but goes on with the folder's name.
  EXPECT_TRUE(eventually([&] { return screen(d, pane).find("tick-42-" + parent + "\n") != std::string::npos; }))
      << screen(d, pane);
  // The run request leaves the next time as the first run had set it.
  EXPECT_EQ(savedSchedules(home.path())[0]["next"], saved[0]["next"]);

  // Busy: the foreground is a job of the shell's, not the shell.
  const std::string started = work.path() + "/started";
  ASSERT_EQ(d.request({{"cmd", "layout"},
                       {"op", "send"},
                       {"pane", pane},
                       {"text", "sh -c 'touch " + started + "; exec sleep 30'"}})
                .value("error", ""),
            "");
  // The file is made by the job itself, so once it exists the job is running and holds the
  // foreground. Asking sooner could find the shell still idle.
  ASSERT_TRUE(eventually([&] { return access(started.c_str(), F_OK) == 0; }));
  json skipped = scheduleReq(d, {{"op", "run"}, {"id", "7"}});
  EXPECT_EQ(skipped, json({{"ok", true},
                           {"result", "skipped: the last run (pane " + std::to_string(pane) + ") is still going"},
                           {"pane", pane}}));
  // A skip is recorded like a run, and saved before the answer is sent.
  EXPECT_EQ(savedSchedules(home.path())[0]["lastResult"], skipped["result"]);

  // Closed: a new tab in the stream, which comes back for it.
  ASSERT_EQ(d.request({{"cmd", "layout"}, {"op", "close"}, {"pane", pane}}).value("error", ""), "");
  // While the pane is still in the model a run would go to it, so the tab must be gone before the
  // next request.
  ASSERT_TRUE(eventually([&] { return tabsOf(d, "night jobs").empty(); }));
  json reopened = scheduleReq(d, {{"op", "run"}, {"id", 7}});
  ASSERT_TRUE(reopened["pane"].is_number_integer()) << reopened.dump();
  const int64_t again = reopened["pane"];
  EXPECT_NE(again, pane);
  EXPECT_EQ(reopened, json({{"ok", true}, {"result", "ran in a new tab (pane " + std::to_string(again) + ")"},
                            {"pane", again}}));
  // One tab and no more: the closed one is not back, and the run did not open two.
  EXPECT_EQ(tabsOf(d, "night jobs"), (std::vector<std::pair<int64_t, std::string>>{{again, "counter"}}));
  // The new shell starts in the schedule's folder again, not in the one the closed shell had moved
  // to.
  EXPECT_TRUE(eventually([&] { return screen(d, again).find("tick-42-" + work.path()) != std::string::npos; }));
}

// Missed runs are not made up: a daemon started after the due times moves
// them on and runs nothing.
TEST(ScheduleRuns, TimesPassedWhileStoppedMoveOnWithoutRunning) {
  TempDir home;
  // Ten minutes ago, for both schedules, so each of them is overdue when the daemon comes up.
  const int64_t past = nowMillis() - 600'000;
  ASSERT_TRUE(writeFileAtomic(home.path() + "/state.json",
                              R"({"streams":[],"nextId":5,"schedules":[)"
                              R"({"id":1,"every":"1h","stream":"scheduled","run":"touch ran1","next":)" +
                                  std::to_string(past) +
                                  R"(},{"id":2,"at":"00:00","stream":"scheduled","run":"touch ran2","next":)" +
                                  std::to_string(past) + "}]}"));
  // Read before the daemon starts, so it is a lower bound for the time from which it counts on.
  const int64_t start = nowMillis();
  DaemonUnderTest d({}, home.path());
  json listed = scheduleReq(d, {{"op", "ls"}})["schedules"];
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_GE(listed[0]["next"].get<int64_t>(), start + 3'600'000);
  EXPECT_GT(listed[1]["next"].get<int64_t>(), start);
  // This test runs in the machine's own zone, where a day with a clock change may have 25 hours;
  // hence the extra hour.
  EXPECT_LE(listed[1]["next"].get<int64_t>(), nowMillis() + 86'400'000 + 3'600'000);
  // A few ticks later still nothing ran.
  std::this_thread::sleep_for(std::chrono::milliseconds(2500));
  json tree = d.request({{"cmd", "layout"}, {"op", "tree"}});
  // Had either command run, its tab would have brought the stream "scheduled" into the tree.
  EXPECT_TRUE(tree["streams"].empty()) << tree.dump();
  json later = scheduleReq(d, {{"op", "ls"}});
  // "last" appears in a record once a run has been recorded, so its absence shows that not even a
  // failed or skipped one took place.
  for (const auto& s : later["schedules"]) EXPECT_FALSE(s.contains("last")) << s.dump();
}

// Every saved field of every schedule survives a stop and a start.
TEST(ScheduleRuns, ARestartKeepsEverySchedule) {
  TempDir home;
  json before;
  {
    // The inner scope ends this daemon before a second one starts on the same folder.
    DaemonUnderTest d({}, home.path());
    ASSERT_TRUE(scheduleReq(d, {{"op", "add"}, {"every", "2h"}, {"run", "true"}, {"cwd", "/"}, {"name", "first"},
                                {"stream", "jobs"}})
                    .contains("schedule"));
    json second = scheduleReq(d, {{"op", "add"}, {"at", "23:59"}, {"run", "true"}});
    ASSERT_TRUE(second.contains("schedule"));
    // Run once so that the second record also has a pane, a time and a result; the first keeps
    // none, and both forms must survive.
    json ran = scheduleReq(d, {{"op", "run"}, {"id", second["schedule"]["id"]}});
    ASSERT_EQ(ran["ok"], true) << ran.dump();
    before = scheduleReq(d, {{"op", "ls"}})["schedules"];
    ASSERT_EQ(before.size(), 2u);
    EXPECT_TRUE(before[1].contains("pane") && before[1].contains("last") && before[1].contains("lastResult"));
    EXPECT_EQ(d.stop(), 0);
  }
  // Read after the stop, so the file holds all that the daemon had listed.
  EXPECT_EQ(savedSchedules(home.path()), before);
  DaemonUnderTest again({}, home.path());
  // The new daemon has to read the file back without moving times that are still ahead.
  EXPECT_EQ(scheduleReq(again, {{"op", "ls"}})["schedules"], before);
}

}  // namespace
}  // namespace lumvane
