/*
 * Tests the layout model, its id index and its saved text, together with the paths and settings
 * taken from the environment. Environment tests set variables through ScopedEnv, which puts the
 * old values back. Index tests compare the model's answers with walked, a plain scan that uses no
 * index, after changes made through the model's methods and directly in its vectors. Saved text is
 * compared byte for byte, so key order, escapes and omitted fields are all part of what is
 * checked. Tests of time pass in fixed values and so do not depend on the clock.
 */
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

#include <gtest/gtest.h>

#include "base/files.h"
#include "daemon/model.h"
#include "daemon/paths.h"
#include "testing/daemon_fixture.h"

using namespace lumvane;

namespace {

// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // A null value unsets the variable. Several guards on one name may stack: they are destroyed in
  // reverse order, so each restores what it found.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied before setenv runs, because a change to the environment may
    // invalidate the pointer from getenv.
    if (const char* old = getenv(name)) old_ = old, had_ = true;
    if (value) setenv(name, value, 1);
    else unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) setenv(name_.c_str(), old_.c_str(), 1);
    else unsetenv(name_.c_str());
  }

 private:
  std::string name_, old_;
  // Tells a variable that was set to empty text from one that was not set at all.
  bool had_ = false;
};

constexpr int64_t kMinute = 60000;

// What locate answers by definition: the first tab, in stream order then
// tab order, holding the id as its own or its pane's.
Model::Located walked(Model& m, int64_t id) {
  for (auto& s : m.Streams)
    for (auto& t : s.Tabs)
      if (t.ID == id || t.pane.ID == id) return {&s, &t};
  return {};
}

// Every id from 0 to top: the index alone, and locate, give the tab the
// walk gives.
void expectLocateAsWalk(Model& m, int64_t top, const std::string& where) {
  for (int64_t id = 0; id <= top; id++) {
    // Neither indexed nor locate moves tabs, so these pointers stay good for the comparisons
    // below.
    Model::Located want = walked(m, id);
    std::optional<std::pair<size_t, size_t>> at;
    if (want) at = std::pair{static_cast<size_t>(want.stream - m.Streams.data()),
                             static_cast<size_t>(want.tab - want.stream->Tabs.data())};
    // The index is asked before locate, which may rebuild it and so hide a missing or stale entry.
    ASSERT_EQ(m.indexed(id), at) << where << ", id " << id;
    Model::Located got = m.locate(id);
    ASSERT_EQ(got.tab, want.tab) << where << ", id " << id;
    ASSERT_EQ(got.stream, want.stream) << where << ", id " << id;
  }
}

}  // namespace

TEST(Paths, SocketFor) {
  ScopedEnv tmp("TMPDIR", nullptr);
  EXPECT_EQ(socketFor("/srv/x"), "/srv/x/control.sock");
  EXPECT_EQ(socketFor("/srv//x/"), "/srv/x/control.sock");
  // 5 + 90 bytes of folder and 13 of "/control.sock" make 108, which pushes the socket into the
  // temporary folder.
  std::string longDir = "/srv/" + std::string(90, 'd');
  std::string got = socketFor(longDir);
  std::string prefix = "/tmp/lumvane-" + std::to_string(getuid()) + "-";
  ASSERT_EQ(got.rfind(prefix, 0), 0u) << got;
  std::string hex = got.substr(prefix.size());
  // Twelve hex digits and the five characters of ".sock".
  ASSERT_EQ(hex.size(), 12u + 5);
  EXPECT_EQ(hex.substr(12), ".sock");
  // The first character that is not a hex digit is the dot at 12, so all twelve before it are.
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), 12u);
  // 88 bytes of folder + "/control.sock" is 101 bytes: over the limit.
  EXPECT_NE(socketFor("/" + std::string(86, 'e')).find("/tmp/"), std::string::npos);
  // 1 + 85 + 13 is 99 bytes, and the socket stays in its own folder.
  EXPECT_EQ(socketFor("/" + std::string(85, 'e')), "/" + std::string(85, 'e') + "/control.sock");
  ScopedEnv tmp2("TMPDIR", "/var/tmp");
  EXPECT_EQ(socketFor(longDir).rfind("/var/tmp/lumvane-", 0), 0u);
}

TEST(Paths, DirAndSocketPath) {
  ScopedEnv home("HOME", "/home/u");
  ScopedEnv lh("LUMVANE_HOME", nullptr);
  ScopedEnv ls("LUMVANE_SOCKET", nullptr);
  EXPECT_EQ(Dir(), "/home/u/.lumvane");
  EXPECT_EQ(SocketPath(), "/home/u/.lumvane/control.sock");
  // With both variables set, LUMVANE_HOME wins over HOME; below, LUMVANE_SOCKET in turn wins over
  // the folder.
  ScopedEnv lh2("LUMVANE_HOME", "/srv/x");
  EXPECT_EQ(Dir(), "/srv/x");
  ScopedEnv ls2("LUMVANE_SOCKET", "/run/other.sock");
  EXPECT_EQ(SocketPath(), "/run/other.sock");
}

// Unset, empty and unreadable values give 7 days. Zero and negative numbers come through as they
// are, and Model::autoSettle does nothing for them.
TEST(Paths, AutoSettleDays) {
  struct Case {
    const char* value;
    double want;
  } cases[] = {{nullptr, 7}, {"", 7}, {"x", 7}, {"3", 3}, {"0.5", 0.5}, {"0", 0}, {"-1", -1}};
  for (const auto& c : cases) {
    ScopedEnv e("LUMVANE_AUTO_SETTLE_DAYS", c.value);
    EXPECT_EQ(autoSettleDays(), c.want) << (c.value ? c.value : "(unset)");
  }
  ScopedEnv e("LUMVANE_AUTO_SETTLE_DAYS", "NaN");
  // NaN is unequal even to itself, so it cannot be a row in the table above.
  EXPECT_TRUE(std::isnan(autoSettleDays()));
}

TEST(Model, EmptyModelSavesExactBytes) {
  Model m;
  // nextId is written even at 0, and the text ends without a line feed.
  EXPECT_EQ(m.encode(), "{\n  \"streams\": null,\n  \"nextId\": 0\n}");
}

TEST(Model, RoundTripKeepsKeysAndOrder) {
  Model m;
  Stream s;
  s.ID = "s1";
  s.Name = "main <&>";
  Tab t;
  t.pane.ID = 2;
  t.pane.Cwd = "/srv";
  t.ID = 3;
  t.Settled = true;
  t.ActiveAt = 5;
  // Pushed directly, past the index, which is fine here because encode reads only the streams.
  s.Tabs.push_back(t);
  m.Streams.push_back(s);
  m.NextID = 3;
  m.ActiveStream = "s1";
  std::string text = m.encode();
  EXPECT_EQ(text,
            "{\n  \"streams\": [\n    {\n      \"id\": \"s1\",\n      \"name\": \"main \\u003c\\u0026\\u003e\",\n"
            "      \"tabs\": [\n        {\n          \"id\": 3,\n          \"pane\": {\n            \"id\": 2,\n"
            "            \"cwd\": \"/srv\"\n          },\n          \"settled\": true,\n          \"activeAt\": 5\n"
            "        }\n      ]\n    }\n  ],\n  \"nextId\": 3,\n  \"activeStream\": \"s1\"\n}");
  Model back = decodeModel(text);
  // Encoding a second time shows that decoding lost no saved field and kept the order.
  EXPECT_EQ(back.encode(), text);
}

// Every key state.json may hold, in the order the file keeps, with the
// escapes of its strings.
TEST(Model, SavesEveryKeyInOrder) {
  Model m;
  Tab t;
  t.ID = 3;
  t.pane = Pane{2, "t\u2028<", "/c", "make", "ls\n"};
  t.Background = t.Settled = true;
  t.SnoozedUntil = 9;
  // A negative time is still saved: the writer leaves out only zero.
  t.ActiveAt = -4;
  m.Streams.push_back(Stream{"s1", "a\x80\"", {t, Tab{5, Pane{4}}}, "/l"});
  // An empty name is written all the same, while an empty lastCwd is left out.
  m.Streams.push_back(Stream{"s6", "", {}, ""});
  m.NextID = 7;
  m.ActiveStream = "s6";
  m.ActiveTab = 5;
  // The two schedules complement each other: each optional key is set in exactly one of them, so
  // both its presence and its absence are checked.
  m.Schedules = {
      Schedule{.ID = 8, .Name = "n", .Every = "1h", .Stream = "s1", .Run = "r", .Pane = 2, .Next = 10, .LastResult = "ok"},
      Schedule{.ID = 9, .At = "09:00", .Stream = "s6", .Run = "q", .Cwd = "/w", .Next = 11, .Last = 12},
  };
  EXPECT_EQ(m.encode(), R"({
  "streams": [
    {
      "id": "s1",
      "name": "a\ufffd\"",
      "tabs": [
        {
          "id": 3,
          "pane": {
            "id": 2,
            "title": "t\u2028\u003c",
            "cwd": "/c",
            "command": "make",
            "run": "ls\n"
          },
          "background": true,
          "settled": true,
          "snoozedUntil": 9,
          "activeAt": -4
        },
        {
          "id": 5,
          "pane": {
            "id": 4
          }
        }
      ],
      "lastCwd": "/l"
    },
    {
      "id": "s6",
      "name": "",
      "tabs": null
    }
  ],
  "nextId": 7,
  "activeStream": "s6",
  "activeTab": 5,
  "schedules": [
    {
      "id": 8,
      "name": "n",
      "every": "1h",
      "stream": "s1",
      "run": "r",
      "pane": 2,
      "next": 10,
      "lastResult": "ok"
    },
    {
      "id": 9,
      "at": "09:00",
      "stream": "s6",
      "run": "q",
      "cwd": "/w",
      "next": 11,
      "last": 12
    }
  ]
})");
}

TEST(Model, LiveFieldsAreNotSaved) {
  Model m;
  m.Streams.push_back(Stream{"s1", "main", {Tab{}}, ""});
  Pane& p = m.Streams[0].Tabs[0].pane;
  p.ID = 2;
  p.Title = "build";
  // Taken before the live fields are filled, so any of them leaking into the text would break the
  // comparison.
  std::string saved = m.encode();
  p.live = {"claude", "/t/1.jsonl", std::make_shared<Attention>(Attention{"approval", "Bash"}), true, true};
  EXPECT_EQ(m.encode(), saved);
  Pane back = decodeModel(saved).Streams.at(0).Tabs.at(0).pane;
  EXPECT_EQ(back.Title, "build");
  EXPECT_TRUE(back.live.agent.empty());
  EXPECT_FALSE(back.live.attention);
}

TEST(Model, LoadRepairs) {
  // bad is expected only where the text does not parse or its root is an array. Damage inside an
  // object drops or zeroes the part concerned and is not reported.
  struct Case {
    const char* name;
    const char* text;
    size_t streams;
    size_t tabsInFirst;
    int64_t nextID;
    bool bad;
  } cases[] = {
      {"null pane dropped", R"({"streams":[{"id":"s1","name":"a","tabs":[{"id":3,"pane":null},{"id":5,"pane":{"id":4}}]}],"nextId":5})", 1, 1, 5, false},
      {"null stream and tab", R"({"streams":[null,{"id":"s1","tabs":[null]}],"nextId":2})", 1, 0, 2, false},
      {"wrong types zeroed", R"({"streams":5,"nextId":"x"})", 0, 0, 0, false},
      {"not json", "{oops", 0, 0, 0, true},
      {"array", "[1,2]", 0, 0, 0, true},
      {"tabs null", R"({"streams":[{"id":"s1","name":"a","tabs":null}],"nextId":1})", 1, 0, 1, false},
  };
  for (const auto& c : cases) {
    // Must start as false, since decodeModel leaves it alone on success.
    bool bad = false;
    Model m = decodeModel(c.text, &bad);
    EXPECT_EQ(m.Streams.size(), c.streams) << c.name;
    if (!m.Streams.empty()) {
      EXPECT_EQ(m.Streams[0].Tabs.size(), c.tabsInFirst) << c.name;
    }
    EXPECT_EQ(m.NextID, c.nextID) << c.name;
    EXPECT_EQ(bad, c.bad) << c.name;
  }
  // A missing file is just an empty model, not a bad one.
  bool bad = true;
  // The flag goes in as true to show that loadModel clears it.
  Model m = loadModel("/nonexistent/state.json", &bad);
  EXPECT_FALSE(bad);
  EXPECT_TRUE(m.Streams.empty());
}

TEST(Model, LookupsAndIds) {
  Model m;
  // The two ids differ only in case, so "s1" and "S1" must each find their own stream, while names
  // match in any case.
  m.Streams.push_back(Stream{"s1", "Work", {}, ""});
  m.Streams.push_back(Stream{"S1", "main", {}, ""});
  m.Streams[0].Tabs.push_back(Tab{});
  m.Streams[0].Tabs[0].ID = 3;
  m.Streams[0].Tabs[0].pane.ID = 2;
  EXPECT_EQ(m.stream("work"), &m.Streams[0]);
  EXPECT_EQ(m.stream("S1"), &m.Streams[1]);
  EXPECT_EQ(m.stream("s1"), &m.Streams[0]);
  EXPECT_EQ(m.stream("MAIN"), &m.Streams[1]);
  EXPECT_EQ(m.stream("none"), nullptr);
  EXPECT_EQ(m.locate(2).tab, m.locate(3).tab);
  EXPECT_FALSE(m.locate(4));
  EXPECT_TRUE(equalFold("ÉCOLE", "école"));
  EXPECT_EQ(m.newID(), 1);
}

// Random layouts built by every way a model changes, over ids drawn from a
// small range so that tabs share ids (as a hand-made state.json may):
// after each change the index finds what the walk finds.
TEST(Model, LocateAgreesWithTheWalk) {
  // With 24 ids and up to two per tab, shared ids turn up often, which exercises the counts and
  // the search for a new first holder.
  constexpr int64_t kIds = 24;
  // A fixed seed, so a failure comes back on the next run.
  std::mt19937 rng(20261218);
  // n must not be 0; the callers rule out empty vectors first or add one to the size.
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % n); };
  auto tab = [&] {
    Tab t;
    // Ids run from 1 to 24, so 0 and 25, which the check also asks for, must be found nowhere.
    t.ID = static_cast<int64_t>(pick(kIds)) + 1;
    // Now and then a pane id equal to its tab's.
    t.pane.ID = pick(8) == 0 ? t.ID : static_cast<int64_t>(pick(kIds)) + 1;
    return t;
  };
  for (int round = 0; round < 40; round++) {
    Model m;
    for (int step = 0; step < 150; step++) {
      std::string what;
      switch (pick(9)) {
        case 0: {
          Stream s{"s" + std::to_string(step), "n", {}, ""};
          for (size_t i = pick(3); i > 0; i--) s.Tabs.push_back(tab());
          m.addStream(std::move(s));
          what = "addStream";
          break;
        }
        case 1:
        case 2:
        case 3:
          // Nothing changed in this step, so the check after the switch is skipped too.
          if (m.Streams.empty()) continue;
          m.addTab(m.Streams[pick(m.Streams.size())], tab());
          what = "addTab";
          break;
        case 4:
        case 5:
        case 6:
          // A miss removes nothing, and the check still runs.
          if (auto loc = m.locate(static_cast<int64_t>(pick(kIds)) + 1)) m.removeTab(loc);
          what = "removeTab";
          break;
        case 7:
          // Through state.json and back, or a copy: the index comes along.
          if (pick(2) == 0) m = decodeModel(m.encode());
          else m = Model(m);
          what = "reload";
          break;
        case 8: {
          // Changed in place, then indexed afresh.
          if (m.Streams.empty()) continue;
          auto& tabs = m.Streams[pick(m.Streams.size())].Tabs;
          if (!tabs.empty() && pick(2) == 0) tabs.erase(tabs.begin() + static_cast<long>(pick(tabs.size())));
          else tabs.insert(tabs.begin() + static_cast<long>(pick(tabs.size() + 1)), tab());
          // An edit in place can leave an entry that points at a tab holding the id but no longer
          // the first to do so. locate would accept it, so the index has to be rebuilt.
          m.reindex();
          what = "reindex";
          break;
        }
      }
      expectLocateAsWalk(m, kIds + 1, "round " + std::to_string(round) + " step " + std::to_string(step) + " " + what);
      // ASSERT_EQ in the helper returns only from the helper; without this the rounds would go on
      // after the first failure.
      if (::testing::Test::HasFatalFailure()) return;
    }
  }
}

// Removing tabs keeps the places of those after them, within the stream and
// in later streams once an emptied stream goes.
TEST(Model, RemoveTabMovesLaterTabsUp) {
  Model m;
  for (int s = 0; s < 3; s++) {
    // The reference is used only until the next addStream, which may move the streams.
    Stream& st = m.addStream(Stream{"s" + std::to_string(s), "n", {}, ""});
    for (int64_t i = 0; i < 3; i++) {
      Tab t;
      // Stream 0 gets tabs 101, 103 and 105 with panes 102, 104 and 106; the next streams start at
      // 201 and 301.
      t.ID = 100 * (s + 1) + 2 * i + 1;
      t.pane.ID = t.ID + 1;
      m.addTab(st, t);
    }
  }
  ASSERT_EQ(m.removeTab(m.locate(104)).ID, 103);  // the middle tab of stream 0, by its pane
  // These were the last two tabs of stream 0, so the stream goes as well and the others move up
  // one position.
  for (int64_t id : {101, 105}) m.removeTab(m.locate(id));
  ASSERT_EQ(m.Streams.size(), 2u);
  EXPECT_EQ(m.Streams[0].ID, "s1");
  expectLocateAsWalk(m, 306, "removed");
  // Tab 305 was third in stream 2 and is now third in stream 1.
  EXPECT_EQ(m.locate(305).tab, &m.Streams[1].Tabs[2]);
  EXPECT_FALSE(m.locate(103));
}

// A layout changed in place without the index (as the tests' set-ups do)
// is still found, and what is found after it too.
TEST(Model, LocateFindsTabsAddedInPlace) {
  Model m;
  m.addStream(Stream{"s1", "main", {}, ""});
  Tab t;
  t.ID = 3;
  t.pane.ID = 2;
  m.Streams[0].Tabs.push_back(t);
  // Inserting in front moves s1 from position 0 to 1 without the index being told.
  m.Streams.insert(m.Streams.begin(), Stream{"s4", "ops", {}, ""});
  t.ID = 6;
  t.pane.ID = 5;
  m.Streams[0].Tabs.push_back(t);
  auto locateAsWalk = [&](const char* where) {
    // Only locate is compared here, because the index itself is allowed to be behind.
    for (int64_t id = 0; id <= 7; id++) EXPECT_EQ(m.locate(id).tab, walked(m, id).tab) << where << ", id " << id;
  };
  locateAsWalk("in place");
  // The walk that found a tab the index did not know made it whole again.
  expectLocateAsWalk(m, 7, "after the walk");
  // The index still places ids 2 and 3 at {1, 0}, now past the end of an empty list, so locate
  // must check the bounds before reading.
  m.Streams[1].Tabs.clear();
  locateAsWalk("cleared");
}

TEST(Tab, StirAndSettle) {
  int64_t now = 1000 * kMinute;
  Tab t;
  t.ActiveAt = now - 10 * kMinute;
  // Ten minutes is under the hour, so nothing changes; 51 minutes later the age is 61 and the
  // clock moves.
  EXPECT_FALSE(t.stir(false, now));
  EXPECT_EQ(t.ActiveAt, now - 10 * kMinute);
  EXPECT_TRUE(t.stir(false, now + 51 * kMinute));
  EXPECT_EQ(t.ActiveAt, now + 51 * kMinute);

  Tab s;
  s.ActiveAt = now;
  s.SnoozedUntil = now + 100;
  // ActiveAt equals now and the tab is not settled, so the snooze alone makes this true.
  EXPECT_TRUE(s.stir(true, now));
  EXPECT_EQ(s.SnoozedUntil, 0);

  Tab a;
  a.pane.live.attention = std::make_shared<Attention>(Attention{"approval", "x"});
  a.settle(true);
  EXPECT_TRUE(a.pane.live.attention);
  a.pane.live.attention = std::make_shared<Attention>(Attention{"done", "x"});
  a.settle(true);
  EXPECT_FALSE(a.pane.live.attention);
}

TEST(Model, AutoSettle) {
  int64_t now = 100LL * 86400000;
  // One millisecond more than seven days old, just past the limit used below.
  int64_t old = now - 7 * 86400000LL - 1;
  auto mk = [&](int64_t id) {
    Tab t;
    t.ID = id;
    t.pane.ID = id - 1;
    t.ActiveAt = old;
    return t;
  };
  Model m;
  Stream s{"s1", "a", {}, ""};
  s.Tabs.push_back(mk(3));                                     // settles
  s.Tabs.back().pane.live.attention = std::make_shared<Attention>(Attention{"done", "Finished"});
  s.Tabs.push_back(mk(5));                                     // approval mark
  s.Tabs.back().pane.live.attention = std::make_shared<Attention>(Attention{"approval", "x"});
  s.Tabs.push_back(mk(7));                                     // working
  s.Tabs.back().pane.live.working = true;
  s.Tabs.push_back(mk(9));                                     // active
  s.Tabs.push_back(mk(11));                                    // background
  s.Tabs.back().Background = true;
  s.Tabs.push_back(mk(13));                                    // never stirred
  s.Tabs.back().ActiveAt = 0;
  // The model gets a copy, so the checks below must read m.Streams and not s.
  m.Streams.push_back(s);
  m.ActiveTab = 9;
  // Zero days turns settling off, even for tabs old enough.
  EXPECT_FALSE(m.autoSettle(now, 0));
  EXPECT_TRUE(m.autoSettle(now, 7));
  auto& tabs = m.Streams[0].Tabs;
  EXPECT_TRUE(tabs[0].Settled);
  EXPECT_FALSE(tabs[0].pane.live.attention);
  // Positions 1 to 4 are the tabs with ids 5, 7, 9 and 11, each held back by a different rule.
  for (int i = 1; i <= 4; i++) EXPECT_FALSE(tabs[static_cast<size_t>(i)].Settled) << i;
  EXPECT_FALSE(tabs[5].Settled);
  EXPECT_EQ(tabs[5].ActiveAt, now);
  // NaN days never settle but still start clocks.
  Model n;
  n.Streams.push_back(Stream{"s1", "a", {mk(3)}, ""});
  n.Streams[0].Tabs.push_back(mk(5));
  n.Streams[0].Tabs.back().ActiveAt = 0;
  // The true comes from the second tab, whose clock starts; the first is over seven days old, but
  // no age compares as reaching NaN.
  EXPECT_TRUE(n.autoSettle(now, std::nan("")));
  EXPECT_FALSE(n.Streams[0].Tabs[0].Settled);
}
