// Phone messages on an in-process daemon record: every type from a full
// and a view-only device, malformed fields, typing with its limits and its
// order, decisions, push registrations, usage and layout requests. What
// the phone link sends is watched through its tap, without a relay.
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/time_util.h"
#include "daemon/daemon.h"
#include "testing/daemon_fixture.h"
#include "testing/in_process_daemon.h"

using namespace lumvane;
using lumvane::testing::eventually;
using lumvane::testing::TempDir;
using nlohmann::json;
using namespace std::chrono_literals;

namespace {

const char* kKey = "oMUfq1NxFSOMt6hDs2uuulrhyvGvSmw3SVhM4J6zeU8";

PairedClient device(const std::string& cid, const std::string& role = "") {
  PairedClient c;
  c.CID = cid;
  c.Pub = "pub";
  c.Name = "phone " + cid.substr(0, 4);
  c.PairedAt = 1000;
  c.Role = role;
  return c;
}

class PhoneMessagesTest : public ::testing::Test {
 protected:
  PhoneMessagesTest() : d(lumvane::testing::newTestDaemon(home.path())) {}
  void SetUp() override {
    unsetenv("LUMVANE_RELAY");
    setenv("SHELL", "/bin/sh", 1);
    // The usage report reads empty folders.
    for (const char* v : {"LUMVANE_CLAUDE_DIR", "LUMVANE_CODEX_DIR", "LUMVANE_OMP_DIR", "LUMVANE_AGY_DIR"})
      setenv(v, home.path().c_str(), 1);
    d.approvals = std::make_unique<Approvals>(d);
    Identity id;
    id.Key = kKey;
    id.Relay = "http://127.0.0.1:9";
    id.Clients = std::vector<PairedClient>{full, view, other};
    ASSERT_TRUE(writeFileAtomic(home.path() + "/identity.json", id.encode()));
    d.remote = std::move(newRemote(d).value());
    log = lumvane::testing::tapSent(*d.remote);
  }
  void TearDown() override {
    d.remote->setTap(nullptr);
    lumvane::testing::stopTestDaemon(d);
  }

  // Sends one message as a record's plain text (padded like one).
  void msg(const PairedClient& c, const json& m, int64_t conn = 1) {
    d.remote->onMessage(conn, c, m.dump() + std::string(40, ' '));
  }
  std::vector<json> answers(int64_t conn = 1) {
    std::lock_guard lk(log->mu);
    std::vector<json> out;
    for (const auto& [c, m] : log->msgs)
      if (c == conn) out.push_back(m);
    return out;
  }
  // Waits for n answers on conn and takes them.
  std::vector<json> take(size_t n, int64_t conn = 1) {
    EXPECT_TRUE(eventually([&] { return answers(conn).size() >= n; })) << n;
    std::lock_guard lk(log->mu);
    auto& sent = log->msgs;
    std::vector<json> out;
    for (auto it = sent.begin(); it != sent.end();) {
      if (it->first == conn) {
        out.push_back(it->second);
        it = sent.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }
  std::vector<json> audit() {
    d.remote->auditLog().flush();
    std::vector<json> out;
    auto text = readFile(home.path() + "/remote-audit.log");
    if (!text) return out;
    std::string s = text.value();
    for (size_t at = 0, nl; (nl = s.find('\n', at)) != std::string::npos; at = nl + 1)
      out.push_back(json::parse(s.substr(at, nl - at)));
    return out;
  }
  json identity() { return json::parse(readFile(home.path() + "/identity.json").value()); }

  // A tab with a shell; its pane's id.
  int64_t shell() {
    auto made = d.newTab("work", "", home.path(), "", "");
    EXPECT_TRUE(made) << (made ? "" : made.error());
    return made ? made->pane : 0;
  }
  // The pane's shell copies what is typed into a file, byte for byte and
  // without a line limit; the file's path.
  std::string capture(int64_t pane, const std::string& name) {
    std::string path = home.path() + "/" + name;
    EXPECT_TRUE(d.sendText(pane, "stty -icanon -echo; cat > " + path, true, false));
    EXPECT_TRUE(eventually([&] { return std::filesystem::exists(path); }));
    std::this_thread::sleep_for(200ms);
    return path;
  }
  std::string file(const std::string& path) {
    auto r = readFile(path);
    return r ? r.value() : "";
  }
  // Finishes an upload of data from device c; its path.
  std::string uploaded(const PairedClient& c, const std::string& id, const std::string& name, const std::string& data) {
    msg(c, {{"t", "upload"}, {"id", id}, {"seq", 0}, {"size", data.size()}, {"name", name},
            {"data", base64Std(data)}, {"last", true}});
    auto a = take(1);
    EXPECT_EQ(a.at(0), json({{"t", "uploaded"}, {"id", id}}));
    return d.remote->uploads().path(c.CID, id);
  }

  TempDir home;
  Daemon& d;
  PairedClient full = device("ffffffffffffffff");
  PairedClient view = device("vvvvvvvvvvvvvvvv", "view");
  PairedClient other = device("oooooooooooooooo");
  std::shared_ptr<lumvane::testing::SentLog> log;  // what the phone link sent
};

}  // namespace

// Every type, from a full and from a view-only device: the answers, and
// which ones leave an audit line.
TEST_F(PhoneMessagesTest, EveryTypeFromAFullAndAViewOnlyDevice) {
  const std::string viewOnly = "This device is view only.";
  struct Case {
    json msg;
    std::vector<json> full;  // answers to a full device
    std::vector<json> view;  // and to a view-only one
    bool acting;
  } cases[] = {
      {{{"t", "ping"}}, {{{"t", "pong"}}}, {{{"t", "pong"}}}, false},
      {{{"t", "broadcast"}}, {{{"t", "broadcasted"}, {"sent", 0}, {"skipped", 0}}}, {}, true},
      {{{"t", "layout"}, {"rid", 7}, {"op", "mode"}},
       {{{"t", "result"}, {"rid", "7"}, {"error", "Switch modes with Shift-Tab on this server."}}},
       {{{"t", "result"}, {"rid", "7"}, {"error", viewOnly}}},
       true},
      {{{"t", "upload"}, {"id", "short"}, {"seq", 0}},
       {{{"t", "uploaded"}, {"id", "short"}, {"error", "bad id"}}},
       {{{"t", "uploaded"}, {"id", "short"}, {"error", viewOnly}}},
       true},
      {{{"t", "http"}, {"id", "h1"}, {"port", 0}, {"path", "/"}},
       {{{"t", "http-res"}, {"id", "h1"}, {"last", true}, {"error", "Bad request."}}},
       {{{"t", "http-res"}, {"id", "h1"}, {"last", true}, {"error", viewOnly}}},
       true},
      {{{"t", "text"}, {"pane", 999}, {"text", "ls"}}, {}, {}, true},
      {{{"t", "key"}, {"pane", 999}, {"key", "enter"}}, {}, {}, true},
      {{{"t", "decide"}, {"id", "nope"}, {"allow", true}}, {}, {}, true},
      {{{"t", "unqueue"}}, {}, {}, true},
      {{{"t", "web"}}, {}, {}, true},
      {{{"t", "subscribe"}, {"pane", 999}}, {}, {}, false},
      {{{"t", "push"}}, {}, {}, false},
      {{{"t", "nonsense"}}, {}, {}, false},
  };
  for (const auto& c : cases) {
    for (bool isView : {false, true}) {
      const PairedClient& dev = isView ? view : full;
      const auto& want = isView ? c.view : c.full;
      size_t lines = audit().size();
      msg(dev, c.msg);
      auto got = take(want.size());
      std::this_thread::sleep_for(50ms);  // nothing more comes
      auto more = answers();
      got.insert(got.end(), more.begin(), more.end());
      take(0);
      EXPECT_EQ(json(got), json(want)) << c.msg << (isView ? " view" : " full");
      EXPECT_EQ(audit().size(), lines + (c.acting && !isView ? 1 : 0)) << c.msg << (isView ? " view" : " full");
    }
  }
  auto last = audit().back();
  EXPECT_EQ(last["action"], "web");
  EXPECT_EQ(last["cid"], full.CID);
  EXPECT_EQ(last["device"], full.Name);

  // Usage works for both; every message marks its device as seen.
  msg(view, {{"t", "usage"}, {"days", 2}});
  auto usage = take(1);
  EXPECT_EQ(usage[0]["t"], "usage");
  EXPECT_EQ(usage[0]["report"]["days"], 2);
  auto seen = d.remote->devices()["devices"];
  for (const auto& dev : seen)
    if (dev["cid"] != other.CID) {
      EXPECT_GT(dev["lastSeen"].get<int64_t>(), 0) << dev;
    }
}

TEST_F(PhoneMessagesTest, MalformedMessagesAndFields) {
  // Not an object, or no known type: dropped without an answer or a line.
  for (const std::string& text : std::vector<std::string>{"", "{", "[1]", "3", "\"ping\"", "null", "{\"t\": 5}", "{\"t\": [\"ping\"]}",
                           "{\"t\": \"PING\"}", std::string(100, '[') + std::string(100, ']')}) {
    d.remote->onMessage(1, full, text);
  }
  d.remote->onMessage(1, full, "   {\"t\": \"ping\"}   \n  ");
  EXPECT_EQ(json(take(1)), json::array({{{"t", "pong"}}}));
  EXPECT_TRUE(audit().empty());

  // Fields of the wrong type, missing or too long.
  msg(full, {{"t", "layout"}});
  msg(full, {{"t", "layout"}, {"rid", json::array()}, {"op", 5}});
  msg(full, {{"t", "layout"}, {"rid", "r"}, {"op", "settle"}, {"tab", "abc"}});
  msg(full, {{"t", "http"}, {"port", "abc"}, {"path", "/"}});
  msg(full, {{"t", "http"}, {"id", "x"}, {"port", 80}, {"path", "index.html"}});
  msg(full, {{"t", "upload"}, {"id", std::string(65, 'a')}, {"seq", 0}, {"size", 1}});
  msg(full, {{"t", "upload"}, {"id", "abcdefgh"}, {"seq", "x"}, {"size", "1"}});
  auto got = take(7);
  std::set<std::string> texts;
  for (const auto& a : got) texts.insert(a.dump());
  EXPECT_EQ(texts, (std::set<std::string>{
                       json({{"t", "result"}, {"rid", ""}, {"error", "Not available on this server."}}).dump(),
                       json({{"t", "result"}, {"rid", ""}, {"error", "Not available on this server."}}).dump(),
                       json({{"t", "result"}, {"rid", "r"}, {"error", "That tab is gone."}}).dump(),
                       json({{"t", "http-res"}, {"id", ""}, {"last", true}, {"error", "Bad request."}}).dump(),
                       json({{"t", "http-res"}, {"id", "x"}, {"last", true}, {"error", "Bad request."}}).dump(),
                       json({{"t", "uploaded"}, {"id", std::string(65, 'a')}, {"error", "bad id"}}).dump(),
                       json({{"t", "uploaded"}, {"id", "abcdefgh"}, {"error", "too large"}}).dump(),
                   }));
}

TEST_F(PhoneMessagesTest, RoleChangesCountAtTheNextMessage) {
  // The session's copy says full; the stored device now says view.
  ASSERT_TRUE(d.remote->deviceOp("role", full.CID, "view"));
  msg(full, {{"t", "layout"}, {"rid", "1"}, {"op", "mode"}});
  EXPECT_EQ(take(1)[0]["error"], "This device is view only.");
  ASSERT_TRUE(d.remote->deviceOp("role", full.CID, "full"));
  msg(view, {{"t", "layout"}, {"rid", "2"}, {"op", "mode"}});  // the stored view device
  EXPECT_EQ(take(1)[0]["error"], "This device is view only.");
  msg(full, {{"t", "layout"}, {"rid", "3"}, {"op", "mode"}});
  EXPECT_EQ(take(1)[0]["error"], "Switch modes with Shift-Tab on this server.");
}

// Text is cut to its limits on a whole character before any typing; typed
// text goes character by character, pasted text at once, and the files
// named come first, quoted.
TEST_F(PhoneMessagesTest, TextIsBoundedAndTypedInOrder) {
  int64_t pane = shell();
  std::string out = capture(pane, "typed.txt");
  std::string pasted(150000, 'p');
  msg(full, {{"t", "text"}, {"pane", pane}, {"text", pasted}});
  ASSERT_TRUE(eventually([&] { return file(out).size() >= 100000; }, 30s));
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(file(out), std::string(100000, 'p'));

  // 1 + 2*1500 bytes, cut at 2000: the last whole character ends at 1999.
  std::string typed = "a";
  for (int i = 0; i < 1500; i++) typed += "\xC3\xA9";
  msg(full, {{"t", "text"}, {"pane", pane}, {"text", typed}, {"typed", "1"}, {"submit", true}});
  std::string want = std::string(100000, 'p') + typed.substr(0, 1999) + "\n";
  ASSERT_TRUE(eventually([&] { return file(out).size() >= want.size(); }, 40s)) << file(out).size();
  EXPECT_EQ(file(out), want);
  // "typed" "yes" is no flag: pasted whole.
  msg(full, {{"t", "text"}, {"pane", pane}, {"text", "x y"}, {"typed", "yes"}, {"submit", "1"}});
  want += "x y\n";
  ASSERT_TRUE(eventually([&] { return file(out) == want; }, 20s)) << file(out).substr(want.size() - 10);

  // A key name longer than any key is not even queued; unknown ones write
  // nothing; known ones their bytes.
  msg(full, {{"t", "key"}, {"pane", pane}, {"key", std::string(100000, 'k')}});
  msg(full, {{"t", "key"}, {"pane", pane}, {"key", "f13"}});
  msg(full, {{"t", "key"}, {"pane", pane}, {"key", "tab"}});
  msg(full, {{"t", "key"}, {"pane", pane}, {"key", "enter"}});
  want += "\t\n";
  ASSERT_TRUE(eventually([&] { return file(out) == want; }, 20s));

  // Files: this device's finished uploads, quoted, in order, then a space;
  // another device's id resolves to nothing.
  std::string a = uploaded(full, "first-01", "one.txt", "1");
  std::string b = uploaded(full, "second-1", "two.txt", "2");
  uploaded(other, "theirs-1", "three.txt", "3");
  msg(full, {{"t", "text"}, {"pane", pane}, {"text", "done"}, {"submit", true},
             {"files", {"second-1", 7, "theirs-1", "first-01", "missing1"}}});
  want += "'" + b + "' '" + a + "' done\n";
  ASSERT_TRUE(eventually([&] { return file(out) == want; }, 20s)) << file(out).substr(want.size() - 200);
  // Every entry counts, not only the first twenty.
  json many = json::array();
  for (int i = 0; i < 25; i++) many.push_back("missing" + std::to_string(i));
  many.push_back("first-01");
  msg(full, {{"t", "text"}, {"pane", pane}, {"text", "late"}, {"submit", true}, {"files", many}});
  want += "'" + a + "' late\n";
  ASSERT_TRUE(eventually([&] { return file(out) == want; }, 20s)) << file(out).substr(want.size() - 200);
  // A tab's id is no pane: nothing is typed.
  auto snap = d.layoutSnapshot();
  msg(full, {{"t", "text"}, {"pane", snap.streams[0].tabs[0].id}, {"text", "tab"}, {"submit", true}});
  msg(full, {{"t", "text"}, {"pane", pane}, {"text", ""}, {"submit", true}});
  want += "\n";
  ASSERT_TRUE(eventually([&] { return file(out) == want; }, 20s));
  auto lines = audit();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]["action"], "text");
  EXPECT_EQ(lines[0]["chars"], 150000);
  EXPECT_EQ(lines[0]["text"], std::string(199, 'p') + "\u2026");
}

// Phone typing and a command line's send never mix within one another.
TEST_F(PhoneMessagesTest, PhoneTypingAndSendDoNotInterleave) {
  int64_t pane = shell();
  std::string out = capture(pane, "mixed.txt");
  std::string phone(400, 'A');
  msg(full, {{"t", "text"}, {"pane", pane}, {"text", phone}, {"typed", true}, {"submit", true}});
  // The phone's typing has begun.
  ASSERT_TRUE(eventually([&] { return file(out).find('A') != std::string::npos; }));
  std::thread cli([&] { EXPECT_TRUE(d.sendText(pane, std::string(50, 'B'), true, false)); });
  cli.join();
  msg(full, {{"t", "text"}, {"pane", pane}, {"text", "CCC"}, {"submit", true}});
  ASSERT_TRUE(eventually([&] { return file(out).find("CCC\n") != std::string::npos; }, 30s)) << file(out);
  std::string text = file(out);
  // Each line is one typing, whole.
  std::vector<std::string> lines;
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1)
    lines.push_back(text.substr(at, nl - at));
  EXPECT_EQ(lines, (std::vector<std::string>{phone, std::string(50, 'B'), "CCC"}));
}

TEST_F(PhoneMessagesTest, DecisionsAndAttachments) {
  int fds[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  Conn asker{fds[0], {}, {}};
  auto ask = [&](const std::string& name) {
    return std::async(std::launch::async, [&, name] { return d.approvals->secret(asker, 5, name, "why"); });
  };
  auto pendingID = [&](size_t n) {
    std::string id;
    EXPECT_TRUE(eventually([&] {
      auto items = d.approvals->items();
      if (items.size() != n) return false;
      id = items.back().ID;
      return true;
    }));
    return id;
  };

  // A string "true" denies.
  auto first = ask("TOKEN");
  std::string id = pendingID(1);
  msg(full, {{"t", "decide"}, {"id", id}, {"allow", "true"}, {"answers", {{"TOKEN", "s3cret-one"}}}});
  EXPECT_EQ(first.get(), json({{"error", "Declined."}}));

  // The value reaches the asker; a second decision for the settled id is
  // refused, and never settles the request filed after it.
  auto second = ask("TOKEN");
  id = pendingID(1);
  msg(full, {{"t", "decide"}, {"id", id}, {"allow", true}, {"answers", {{"TOKEN", "s3cret-two"}}}});
  EXPECT_EQ(second.get(), json({{"value", "s3cret-two"}}));
  auto third = ask("TOKEN");
  std::string thirdID = pendingID(1);
  msg(full, {{"t", "decide"}, {"id", id}, {"allow", true}, {"answers", {{"TOKEN", "s3cret-late"}}}});
  std::this_thread::sleep_for(200ms);
  ASSERT_EQ(d.approvals->items().size(), 1u);
  EXPECT_EQ(d.approvals->items()[0].ID, thirdID);
  EXPECT_TRUE(d.approvals->decide(thirdID, false, std::nullopt, "test"));
  EXPECT_EQ(third.get(), json({{"error", "Declined."}}));

  // No secret value in the audit log, nor in the approvals log.
  auto lines = audit();
  std::string logs = file(home.path() + "/remote-audit.log") + file(home.path() + "/approvals.log");
  EXPECT_EQ(logs.find("s3cret"), std::string::npos) << logs;
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1]["action"], "decide");
  EXPECT_EQ(lines[1]["id"], id);
  EXPECT_NE(file(home.path() + "/approvals.log").find("device " + full.Name + " (" + full.CID + ")"),
            std::string::npos);
  ::close(fds[0]);
  ::close(fds[1]);
}

TEST_F(PhoneMessagesTest, WithAttachments) {
  std::string a = uploaded(full, "shot-001", "a.png", "a");
  std::string b = uploaded(full, "shot-002", "b.png", "b");
  std::string theirs = uploaded(other, "shot-003", "c.png", "c");
  Remote& r = *d.remote;
  json answers = {{"q1", "Yes"}, {"q2", "No"}, {"q3", 5}};
  auto with = [&](const json& files) { return r.withAttachments(full.CID, &answers, &files); };
  EXPECT_EQ(with(json::array({"shot-001"})), answers);
  EXPECT_EQ(r.withAttachments(full.CID, nullptr, nullptr), json());
  json list = {{"q1", {"shot-002", 3, "shot-003", "shot-001"}}, {"q3", {"shot-001"}}, {"q9", {"shot-001"}},
               {"q2", "shot-001"}};
  json got = with(list);
  EXPECT_EQ(got["q1"], "Yes (attached: " + b + ", " + a + ")");
  EXPECT_EQ(got["q2"], "No");
  EXPECT_EQ(got["q3"], 5);
  EXPECT_FALSE(got.contains("q9"));
  // Only the first 20 ids count.
  json many = json::array();
  for (int i = 0; i < 20; i++) many.push_back("nothing" + std::to_string(i));
  many.push_back("shot-001");
  EXPECT_EQ(with(json{{"q1", many}})["q1"], "Yes");
  (void)theirs;
}

TEST_F(PhoneMessagesTest, PushRegistration) {
  std::string key43(43, 'K');
  auto stored = [&] { return identity().value("push", json::object()).value(full.CID, json()); };
  msg(full, {{"t", "push"}, {"id", "reg-0001"}, {"service", "https://push.example/base"}, {"key", key43}});
  EXPECT_EQ(stored(), json({{"id", "reg-0001"}, {"service", "https://push.example/base"}, {"key", key43}}));
  // Refused ids and services leave it as it was.
  for (json bad : {json{{"id", "seven77"}, {"service", "https://push.example"}},
                   json{{"id", "reg.0002"}, {"service", "https://push.example"}},
                   json{{"id", "reg-0002"}, {"service", "http://push.example"}},
                   json{{"id", "reg-0002"}, {"service", "https://user@push.example"}},
                   json{{"id", "reg-0002"}, {"service", "https://push.example?x=1"}},
                   json{{"id", "reg-0002"}}}) {
    bad["t"] = "push";
    msg(full, bad);
    EXPECT_EQ(stored()["id"], "reg-0001") << bad;
  }
  // A key of 42 characters: stored without one; loopback http is allowed.
  msg(full, {{"t", "push"}, {"id", "reg-0003"}, {"service", "http://127.0.0.1:8080"}, {"key", std::string(42, 'K')}});
  EXPECT_EQ(stored(), json({{"id", "reg-0003"}, {"service", "http://127.0.0.1:8080"}}));
  // A view-only device registers too; no id (or null) forgets.
  msg(view, {{"t", "push"}, {"id", "reg-view"}, {"service", "https://push.example"}});
  EXPECT_TRUE(identity()["push"].contains(view.CID));
  msg(full, {{"t", "push"}, {"id", nullptr}});
  EXPECT_EQ(stored(), json());
  EXPECT_TRUE(identity()["seen"].contains(full.CID));
  EXPECT_TRUE(audit().empty());
}

TEST_F(PhoneMessagesTest, UsageDays) {
  struct Case {
    json days;
    int64_t want;
  } cases[] = {{nullptr, 30}, {-1, 30}, {"abc", 30}, {5000, 3650}, {0, 0}, {"7", 7}, {2.9, 2}};
  for (const auto& c : cases) {
    json m = {{"t", "usage"}};
    if (!c.days.is_null()) m["days"] = c.days;
    msg(full, m);
    auto got = take(1);
    EXPECT_EQ(got[0]["report"]["days"], c.want) << c.days;
  }
}

TEST_F(PhoneMessagesTest, LayoutRequests) {
  int64_t pane = shell();
  int64_t second = shell();
  auto tabOf = [&](int64_t p) -> std::optional<TabView> {
    for (const auto& s : d.layoutSnapshot().streams)
      for (const auto& t : s.tabs)
        if (t.pane.id == p) return t;
    return std::nullopt;
  };
  int64_t tab = tabOf(pane)->id;
  auto layout = [&](json m) {
    m["t"] = "layout";
    m["rid"] = "r";
    msg(full, m);
    json a = take(1).at(0);
    EXPECT_EQ(a["t"], "result");
    EXPECT_EQ(a["rid"], "r");
    a.erase("t");
    a.erase("rid");
    return a;
  };
  const json gone = {{"error", "That tab is gone."}};

  // Settle by the pane's id answers with that id; "on" false unsettles and
  // keeps the mark; "yes" is no flag.
  d.setAttention(pane, std::make_shared<Attention>(Attention{"done", "Finished"}));
  EXPECT_EQ(layout({{"op", "settle"}, {"tab", pane}}), json({{"tab", pane}}));
  EXPECT_TRUE(tabOf(pane)->settled);
  EXPECT_FALSE(tabOf(pane)->pane.attention);
  d.setAttention(pane, std::make_shared<Attention>(Attention{"approval", "Waiting"}));
  EXPECT_EQ(layout({{"op", "settle"}, {"tab", tab}, {"on", "yes"}}), json({{"tab", tab}}));
  EXPECT_FALSE(tabOf(pane)->settled);
  EXPECT_EQ(layout({{"op", "settle"}, {"tab", tab}, {"on", "1"}}), json({{"tab", tab}}));
  EXPECT_TRUE(tabOf(pane)->settled);
  EXPECT_EQ(tabOf(pane)->pane.attention->Kind, "approval");
  EXPECT_EQ(layout({{"op", "mark-unread"}, {"tab", tab}}), json({{"tab", tab}}));
  EXPECT_EQ(tabOf(pane)->pane.attention->Kind, "approval");
  EXPECT_EQ(layout({{"op", "mark-unread"}, {"tab", second}}), json({{"tab", second}}));
  EXPECT_EQ(tabOf(second)->pane.attention->Text, "Marked unread");

  // Snooze: a time to come, or in the past (ends it); background.
  int64_t until = nowMillis() + 3600000;
  EXPECT_EQ(layout({{"op", "snooze"}, {"tab", tab}, {"until", until}}), json({{"tab", tab}}));
  EXPECT_EQ(tabOf(pane)->snoozedUntil, until);
  EXPECT_EQ(layout({{"op", "snooze"}, {"tab", tab}, {"until", 5}}), json({{"tab", tab}}));
  EXPECT_EQ(tabOf(pane)->snoozedUntil, 0);
  EXPECT_EQ(layout({{"op", "background"}, {"tab", tab}}), json({{"tab", tab}}));
  EXPECT_TRUE(tabOf(pane)->background);
  EXPECT_EQ(layout({{"op", "background"}, {"tab", tab}, {"on", false}}), json({{"tab", tab}}));
  EXPECT_FALSE(tabOf(pane)->background);
  for (const char* op : {"settle", "snooze", "background", "mark-unread", "close-tab"})
    EXPECT_EQ(layout({{"op", op}, {"tab", 99999}}), gone) << op;
  EXPECT_EQ(layout({{"op", "close-pane"}, {"pane", 99999}}), gone);
  d.saver.flush();
  json state = json::parse(readFile(home.path() + "/state.json").value());
  EXPECT_EQ(state["streams"][0]["tabs"][0]["settled"], true);

  // New tabs and streams.
  EXPECT_EQ(layout({{"op", "new-tab"}, {"stream", "WORK"}, {"url", "https://x"}}),
            json({{"error", "Web tabs need the Mac app: this server has no browser."}}));
  EXPECT_EQ(layout({{"op", "new-tab"}, {"stream", "elsewhere"}}), json({{"error", "That stream is gone."}}));
  EXPECT_EQ(layout({{"op", "new-tab"}}), json({{"error", "That stream is gone."}}));
  json made = layout({{"op", "new-tab"}, {"stream", "WORK"}, {"title", "logs"}});
  ASSERT_TRUE(made.contains("pane")) << made;
  EXPECT_EQ(made["stream"], d.layoutSnapshot().streams[0].id);
  EXPECT_EQ(tabOf(made["pane"])->pane.title, "logs");
  EXPECT_EQ(layout({{"op", "new-stream"}, {"name", "   "}}), json({{"error", "A stream needs a name."}}));
  json fresh = layout({{"op", "new-stream"}, {"name", " phone "}});
  ASSERT_TRUE(fresh.contains("tab")) << fresh;
  EXPECT_EQ(d.layoutSnapshot().streams.back().name, "phone");
  EXPECT_EQ(d.layoutSnapshot().streams.back().id, fresh["stream"]);

  // Closing the last tab of a stream removes it.
  EXPECT_EQ(layout({{"op", "close-pane"}, {"pane", fresh["pane"]}}), json::object());
  EXPECT_EQ(d.layoutSnapshot().streams.size(), 1u);
  EXPECT_EQ(layout({{"op", "close-tab"}, {"tab", made["tab"]}}), json::object());
  EXPECT_FALSE(tabOf(made["pane"]));

  // A tab whose shell cannot start is the phone's error, with the program
  // and the reason, and no tab is added.
  {
    const size_t streams = d.layoutSnapshot().streams.size();
    const size_t tabs = d.layoutSnapshot().streams[0].tabs.size();
    setenv("SHELL", "/no/such/shell", 1);
    const json refused = {{"error", "fork/exec /no/such/shell: No such file or directory"}};
    EXPECT_EQ(layout({{"op", "new-tab"}, {"stream", "WORK"}}), refused);
    EXPECT_EQ(layout({{"op", "new-stream"}, {"name", "never"}}), refused);
    setenv("SHELL", "/bin/sh", 1);
    EXPECT_EQ(d.layoutSnapshot().streams[0].tabs.size(), tabs);
    // The stream made for the tab stays, empty.
    ASSERT_EQ(d.layoutSnapshot().streams.size(), streams + 1);
    EXPECT_EQ(d.layoutSnapshot().streams.back().name, "never");
    EXPECT_TRUE(d.layoutSnapshot().streams.back().tabs.empty());
  }

  // Agents: only the four names; the command is typed.
  EXPECT_EQ(layout({{"op", "start-agent"}, {"pane", pane}, {"agent", "Claude"}}),
            json({{"error", "Unknown agent Claude"}}));
  EXPECT_EQ(layout({{"op", "start-agent"}, {"pane", 99999}, {"agent", "codex"}}),
            json({{"error", "That terminal is gone."}}));
  std::string out = capture(pane, "agent.txt");
  EXPECT_EQ(layout({{"op", "start-agent"}, {"pane", pane}, {"agent", "omp"}}), json({{"pane", pane}}));
  EXPECT_TRUE(eventually([&] { return file(out) == "omp\n"; }));

  for (const char* op : {"", "rename", "split", "mode2"})
    EXPECT_EQ(layout({{"op", op}}), json({{"error", "Not available on this server."}})) << op;
  auto lines = audit();
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0]["action"], "layout");
  EXPECT_EQ(lines[0]["op"], "settle");
  EXPECT_FALSE(lines[0].contains("tab"));  // not a key the log copies
}
