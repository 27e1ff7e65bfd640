#include <unistd.h>

#include <cstdlib>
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
  ScopedEnv(const char* name, const char* value) : name_(name) {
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
  bool had_ = false;
};

constexpr int64_t kMinute = 60000;

}  // namespace

TEST(Paths, SocketFor) {
  ScopedEnv tmp("TMPDIR", nullptr);
  EXPECT_EQ(socketFor("/srv/x"), "/srv/x/control.sock");
  EXPECT_EQ(socketFor("/srv//x/"), "/srv/x/control.sock");
  std::string longDir = "/srv/" + std::string(90, 'd');
  std::string got = socketFor(longDir);
  std::string prefix = "/tmp/lumvane-" + std::to_string(getuid()) + "-";
  ASSERT_EQ(got.rfind(prefix, 0), 0u) << got;
  std::string hex = got.substr(prefix.size());
  ASSERT_EQ(hex.size(), 12u + 5);
  EXPECT_EQ(hex.substr(12), ".sock");
  EXPECT_EQ(hex.find_first_not_of("0123456789abcdef"), 12u);
  // 88 bytes of folder + "/control.sock" is 101 bytes: over the limit.
  EXPECT_NE(socketFor("/" + std::string(86, 'e')).find("/tmp/"), std::string::npos);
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
  ScopedEnv lh2("LUMVANE_HOME", "/srv/x");
  EXPECT_EQ(Dir(), "/srv/x");
  ScopedEnv ls2("LUMVANE_SOCKET", "/run/other.sock");
  EXPECT_EQ(SocketPath(), "/run/other.sock");
}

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
  EXPECT_TRUE(std::isnan(autoSettleDays()));
}

TEST(Model, EmptyModelSavesExactBytes) {
  Model m;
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
  EXPECT_EQ(back.encode(), text);
}

TEST(Model, LiveFieldsAreNotSaved) {
  Model m;
  m.Streams.push_back(Stream{"s1", "main", {Tab{}}, ""});
  Pane& p = m.Streams[0].Tabs[0].pane;
  p.ID = 2;
  p.Title = "build";
  std::string saved = m.encode();
  p.live = {"claude", "/t/1.jsonl", std::make_shared<Attention>(Attention{"approval", "Bash"}), true, true};
  EXPECT_EQ(m.encode(), saved);
  Pane back = decodeModel(saved).Streams.at(0).Tabs.at(0).pane;
  EXPECT_EQ(back.Title, "build");
  EXPECT_TRUE(back.live.agent.empty());
  EXPECT_FALSE(back.live.attention);
}

TEST(Model, LoadRepairs) {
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
  Model m = loadModel("/nonexistent/state.json", &bad);
  EXPECT_FALSE(bad);
  EXPECT_TRUE(m.Streams.empty());
}

TEST(Model, LookupsAndIds) {
  Model m;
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

TEST(Tab, StirAndSettle) {
  int64_t now = 1000 * kMinute;
  Tab t;
  t.ActiveAt = now - 10 * kMinute;
  EXPECT_FALSE(t.stir(false, now));
  EXPECT_EQ(t.ActiveAt, now - 10 * kMinute);
  EXPECT_TRUE(t.stir(false, now + 51 * kMinute));
  EXPECT_EQ(t.ActiveAt, now + 51 * kMinute);

  Tab s;
  s.ActiveAt = now;
  s.SnoozedUntil = now + 100;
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
  m.Streams.push_back(s);
  m.ActiveTab = 9;
  EXPECT_FALSE(m.autoSettle(now, 0));
  EXPECT_TRUE(m.autoSettle(now, 7));
  auto& tabs = m.Streams[0].Tabs;
  EXPECT_TRUE(tabs[0].Settled);
  EXPECT_FALSE(tabs[0].pane.live.attention);
  for (int i = 1; i <= 4; i++) EXPECT_FALSE(tabs[static_cast<size_t>(i)].Settled) << i;
  EXPECT_FALSE(tabs[5].Settled);
  EXPECT_EQ(tabs[5].ActiveAt, now);
  // NaN days never settle but still start clocks.
  Model n;
  n.Streams.push_back(Stream{"s1", "a", {mk(3)}, ""});
  n.Streams[0].Tabs.push_back(mk(5));
  n.Streams[0].Tabs.back().ActiveAt = 0;
  EXPECT_TRUE(n.autoSettle(now, std::nan("")));
  EXPECT_FALSE(n.Streams[0].Tabs[0].Settled);
}
