// The phone link on an in-process daemon record: identity.json, host names,
// device operations, who can answer, and the layout state a phone gets.
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "daemon/daemon.h"
#include "daemon/remote/remote_messages.h"
#include "testing/daemon_fixture.h"
#include "testing/in_process_daemon.h"

using namespace lumvane;
using lumvane::testing::TempDir;
using nlohmann::json;

namespace {

// withDevices writes this key into its identities, so the device tests do not depend on a new key
// being made.
const char* kKey = "oMUfq1NxFSOMt6hDs2uuulrhyvGvSmw3SVhM4J6zeU8";

// The default empty role has full rights, as canAnswer refuses only "view".
PairedClient device(const std::string& cid, bool pending = false, const std::string& role = "") {
  PairedClient c;
  c.CID = cid;
  c.Pub = "pub";
  c.Name = "phone " + cid;
  c.PairedAt = 1000;
  c.Pending = pending;
  c.Role = role;
  return c;
}

class RemoteTest : public ::testing::Test {
 protected:
  RemoteTest() : d(lumvane::testing::newTestDaemon(home.path())) {}
  void SetUp() override {
    // Values from the developer's own shell would otherwise end up in the relay and host name
    // under test.
    unsetenv("LUMVANE_RELAY");
    unsetenv("LUMVANE_NAME");
    // Remote::onSession reads the pending approvals, so they must exist before a test opens a
    // session.
    d.approvals = std::make_unique<Approvals>(d);
  }
  std::string path() { return home.path() + "/identity.json"; }
  std::string file() {
    auto r = readFile(path());
    return r ? r.value() : "";
  }
  // The temporary stream is closed at the end of the statement, so the text is on disk before the
  // next load() reads it.
  void write(const std::string& text) { std::ofstream(path()) << text; }
  // An identity with these devices (and optionally push registrations).
  void withDevices(const std::vector<PairedClient>& list, const std::map<std::string, DevicePush>& push = {}) {
    // The devices go through the file rather than straight into a Remote, so each test also covers
    // reading them back.
    Identity id;
    id.Key = kKey;
    id.Relay = "http://127.0.0.1:9";
    id.Clients = list;
    id.Push = push;
    write(id.encode());
  }
  // Replaces d.remote, so a reference from an earlier load() must not be used afterwards. The
  // check is EXPECT because ASSERT cannot be used in a function that returns a value.
  Remote& load() {
    auto r = newRemote(d);
    EXPECT_TRUE(r) << (r ? "" : r.error());
    d.remote = std::move(r.value());
    return *d.remote;
  }

  // Declared before d: members are initialised in this order, and the constructor passes
  // home.path() to newTestDaemon.
  TempDir home;
  Daemon& d;
};

}  // namespace

TEST_F(RemoteTest, IdentityIsMadeKeptAndRewritten) {
  // Missing: a new key, the default relay, "clients" null, mode 0600.
  load();
  std::string first = file();
  json v = json::parse(first);
  EXPECT_EQ(v["key"].get<std::string>().size(), 43u);
  EXPECT_EQ(v["relay"], std::string(kDefaultRelay));
  EXPECT_TRUE(v["clients"].is_null());
  EXPECT_FALSE(v.contains("name"));
  // These two checks pin the layout of the file: no newline at the end and an indent of two
  // spaces. The first 10 characters are the brace, the newline, two spaces and the six of "key":
  // with its quotes.
  EXPECT_NE(first.back(), '\n');
  EXPECT_EQ(first.substr(0, 10), "{\n  \"key\":");
  struct stat st {};
  ASSERT_EQ(stat(path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string fp = d.remote->fingerprint();

  // Reloaded: the same key; LUMVANE_RELAY replaces the relay and stays once
  // it is unset; a key the record does not have is dropped.
  json edited = v;
  edited["extra"] = "x";
  write(edited.dump());
  // Set before load(), which takes the variable into the file. The third load() runs without it,
  // so the relay found then can only have come from what the second one saved.
  setenv("LUMVANE_RELAY", "http://relay.test", 1);
  load();
  EXPECT_EQ(d.remote->fingerprint(), fp);
  unsetenv("LUMVANE_RELAY");
  load();
  v = json::parse(file());
  EXPECT_EQ(v["relay"], "http://relay.test");
  EXPECT_FALSE(v.contains("extra"));
  EXPECT_EQ(d.remote->status()["status"], "off (no paired devices)");
  EXPECT_EQ(d.remote->status()["connected"], 0);
}

// The texts fail at different depths: not JSON at all, a list instead of an object, fields of the
// wrong type, and key strings that are not accepted as keys.
TEST_F(RemoteTest, BrokenIdentityIsAnErrorNamingTheFileAndLeftAlone) {
  for (std::string text : {"{not json", "[1]", "{\"key\": 5}", "{\"clients\": {}}", "{\"key\": \"!!\"}",
                           "{\"key\": \"AAAA\"}", "{\"seen\": {\"a\": \"x\"}}"}) {
    write(text);
    auto r = newRemote(d);
    ASSERT_FALSE(r) << text;
    // rfind from position 0 tests for a prefix, so the message has to begin with the path.
    EXPECT_EQ(r.error().rfind(path() + ": ", 0), 0u) << r.error();
    // A failed load must not write, or the user would lose a file that could still be mended by
    // hand.
    EXPECT_EQ(file(), text);
  }
}

TEST_F(RemoteTest, HostNames) {
  // The identity's own name wins over the environment, which wins over the system name. The system
  // name is cut at its first dot, so "box.example.com" gives "box"; ".hidden.lan" would be cut to
  // nothing and is kept whole. With all three empty the answer is "Server".
  struct Case {
    std::string own, env, system, want;
  } cases[] = {
      {"", "", "box.example.com", "box"}, {"", "", ".hidden.lan", ".hidden.lan"}, {"", "", "", "Server"},
      {"", "env", "box.lan", "env"},      {"mine", "env", "box", "mine"},         {"", "", "plain", "plain"},
  };
  for (const auto& c : cases) EXPECT_EQ(hostNameFrom(c.own, c.env, c.system), c.want) << c.system;
  setenv("LUMVANE_NAME", "named", 1);
  load();
  EXPECT_EQ(d.remote->hostName(), "named");
  unsetenv("LUMVANE_NAME");
}

// A device is found by the start of its cid. "ab" fits two devices and is refused; "qr" fits one
// and is still refused, while the three letters of "qrs" are enough. The device is looked up
// before the operation is checked, so rename with "nothere" reports the device and rename with
// "qrs" reports the operation.
TEST_F(RemoteTest, DeviceOperationsFindOneDevice) {
  withDevices({device("abcdef0123456789", true), device("abzzzz0123456789"), device("qrstuv0123456789")});
  Remote& r = load();
  struct Case {
    std::string op, query, role, error;
  } cases[] = {
      {"approve", "ab", "", "no single device ab (lumvane devices lists them)"},
      {"approve", "qr", "", "no single device qr (lumvane devices lists them)"},
      {"approve", "nothere", "", "no single device nothere (lumvane devices lists them)"},
      {"rename", "nothere", "", "no single device nothere (lumvane devices lists them)"},
      {"rename", "qrs", "", "unknown device op rename"},
      {"role", "qrs", "admin", "role is full or view"},
  };
  for (const auto& c : cases) {
    auto a = r.deviceOp(c.op, c.query, c.role);
    ASSERT_FALSE(a) << c.op << " " << c.query;
    EXPECT_EQ(a.error(), c.error);
  }
  // "abc" fits only the first device, and the answer gives its full cid. A full cid works as a
  // query too, as the role change below shows.
  auto ok = r.deviceOp("approve", "abc", "");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok.value(), json({{"ok", true}, {"cid", "abcdef0123456789"}}));
  ASSERT_TRUE(r.deviceOp("role", "qrstuv0123456789", "view"));
  ASSERT_TRUE(r.deviceOp("remove", "abz", ""));
  auto list = r.devices()["devices"];
  // Three devices less the removed "abz" one leaves two, still in the order they were written.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["cid"], "abcdef0123456789");
  EXPECT_EQ(list[0]["pending"], false);
  EXPECT_EQ(list[0]["lastSeen"], 0);
  EXPECT_EQ(list[0]["connected"], false);
  EXPECT_EQ(list[1]["role"], "view");
  // Saved at once.
  EXPECT_EQ(json::parse(file())["clients"].size(), 2u);
  // A code never made, and the marker, are not paired.
  EXPECT_EQ(r.pairStatus("nope").dump(), "{\"paired\":false}");
  EXPECT_EQ(r.pairStatus(std::string(kPairingMarker)).dump(), "{\"paired\":false}");
}

TEST_F(RemoteTest, WhoCanAnswer) {
  DevicePush push{"push-id-123", "https://push.test", ""};
  struct Case {
    std::string name;
    PairedClient dev;
    bool pushed;
    bool session;
    bool want;
  } cases[] = {
      {"nobody", device("aaaaaaaaaaaaaaaa"), false, false, false},
      {"full session", device("aaaaaaaaaaaaaaaa"), false, true, true},
      {"view session", device("aaaaaaaaaaaaaaaa", false, "view"), false, true, false},
      {"full with push", device("aaaaaaaaaaaaaaaa"), true, false, true},
      {"pending with push", device("aaaaaaaaaaaaaaaa", true), true, false, false},
      {"view with push", device("aaaaaaaaaaaaaaaa", false, "view"), true, false, false},
  };
  // Each case loads a new Remote, so session 7 of one case is not left open in the next.
  for (const auto& c : cases) {
    std::map<std::string, DevicePush> p;
    // Keyed by cid, which is how canAnswer matches a registration to its device.
    if (c.pushed) p[c.dev.CID] = push;
    withDevices({c.dev}, p);
    Remote& r = load();
    if (c.session) r.onSession(7, &c.dev);
    EXPECT_EQ(r.canAnswer(), c.want) << c.name;
  }
  // A full session switched to view no longer counts.
  withDevices({device("aaaaaaaaaaaaaaaa")});
  Remote& r = load();
  PairedClient dev = device("aaaaaaaaaaaaaaaa");
  r.onSession(7, &dev);
  ASSERT_TRUE(r.canAnswer());
  // The session table holds its own copy of the device, so the role change has to reach that copy
  // as well as the identity. canAnswer would stay true if only the identity changed.
  ASSERT_TRUE(r.deviceOp("role", "aaa", "view"));
  EXPECT_FALSE(r.canAnswer());
  EXPECT_TRUE(r.devices()["devices"][0]["connected"]);
  // A null device ends session 7; until then the device counted as connected, even with the view
  // role.
  r.onSession(7, nullptr);
  EXPECT_FALSE(r.devices()["devices"][0]["connected"]);
}

TEST_F(RemoteTest, StateMessage) {
  Remote& r = load();
  // The texts can be compared whole because nlohmann::json sorts its keys by name.
  EXPECT_EQ(r.stateMessage("").dump(),
            "{\"active\":{\"stream\":\"\",\"tab\":null},\"features\":[\"server\"],\"host\":" +
                json(r.hostName()).dump() + ",\"streams\":[],\"t\":\"state\"}");
  // Tabs 3 and 5 hold panes 2 and 4, so a message that mixed up tab and pane ids would fail. No
  // active stream is set, which makes "s1" the active one by falling back to the first.
  d.whileLocked([&] {
    Stream s{"s1", "main", {}, ""};
    Tab shell;
    shell.ID = 3;
    shell.pane.ID = 2;
    shell.pane.Title = "shell";
    shell.Settled = true;
    Tab agent;
    agent.ID = 5;
    agent.pane.ID = 4;
    agent.pane.Title = "agent";
    agent.pane.live.agent = "codex";
    agent.pane.Cwd = "/tmp";
    agent.pane.live.attention = std::make_shared<Attention>(Attention{"done", "Finished"});
    agent.SnoozedUntil = 99;
    s.Tabs = {shell, agent};
    d.model.Streams.push_back(s);
    d.model.ActiveTab = 5;
  });
  json st = r.stateMessage("view");
  EXPECT_EQ(st["role"], "view");
  EXPECT_EQ(st["active"], json({{"stream", "s1"}, {"tab", 5}}));
  const json& tabs = st["streams"][0]["tabs"];
  EXPECT_EQ(tabs[0].dump(),
            "{\"focused\":2,\"id\":3,\"panes\":[{\"id\":2,\"kind\":\"terminal\",\"title\":\"shell\"}],"
            "\"settled\":true}");
  EXPECT_EQ(tabs[1].dump(),
            "{\"focused\":4,\"id\":5,\"panes\":[{\"agent\":\"codex\",\"attention\":{\"kind\":\"done\",\"text\":"
            "\"Finished\"},\"cwd\":\"/tmp\",\"id\":4,\"kind\":\"terminal\",\"title\":\"agent\"}],"
            "\"snoozedUntil\":99}");
  // Working shows only on an agent's pane.
  ASSERT_TRUE(d.setPaneWorking(4, true));
  // Pane 2 has no agent, so its flag is set but must not appear in the message.
  ASSERT_TRUE(d.setPaneWorking(2, true));
  st = r.stateMessage("");
  EXPECT_FALSE(st.contains("role"));
  EXPECT_EQ(st["streams"][0]["tabs"][1]["panes"][0]["working"], true);
  EXPECT_FALSE(st["streams"][0]["tabs"][0]["panes"][0].contains("working"));
}

// The phone's slower jobs: at most `running` at once on tasks of their own,
// the rest waiting in order up to `queued`, then refused; a task that cannot
// start refuses its job and frees its place.
TEST(PhoneJobs, BoundedRunningWaitingAndRefused) {
  // Two jobs may run and two may wait, so the fifth is refused.
  PhoneJobs jobs(2, 2);
  std::vector<std::function<void()>> tasks;  // started, not yet run
  bool canStart = true;
  // Tasks are only stored here and run when the test calls them. A job therefore holds its place
  // for as long as the test wants, with no threads or timing involved.
  PhoneJobs::Spawn spawn = [&](std::function<void()> fn) {
    if (!canStart) return false;
    tasks.push_back(std::move(fn));
    return true;
  };
  std::vector<int> ran;
  auto job = [&](int n) { return [&ran, n] { ran.push_back(n); }; };

  EXPECT_TRUE(jobs.submit(spawn, job(1)));
  EXPECT_TRUE(jobs.submit(spawn, job(2)));
  EXPECT_EQ(tasks.size(), 2u);
  EXPECT_TRUE(jobs.submit(spawn, job(3)));  // waits
  EXPECT_TRUE(jobs.submit(spawn, job(4)));  // waits
  EXPECT_FALSE(jobs.submit(spawn, job(5)));  // the queue is full
  EXPECT_EQ(tasks.size(), 2u);

  // The first task runs its job and then the waiting ones, in order.
  tasks[0]();
  // The first task takes up the waiting jobs before the second has run at all, which is why 2
  // comes last in the next check.
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 4}));
  tasks[1]();
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 4, 2}));

  // Both places are free again; a task that cannot start gives its back.
  canStart = false;
  // Three refusals for two places: if a failed start kept its place, 6 and 7 would fill both and 8
  // would be queued and accepted.
  EXPECT_FALSE(jobs.submit(spawn, job(6)));
  EXPECT_FALSE(jobs.submit(spawn, job(7)));
  EXPECT_FALSE(jobs.submit(spawn, job(8)));
  canStart = true;
  EXPECT_TRUE(jobs.submit(spawn, job(9)));
  EXPECT_TRUE(jobs.submit(spawn, job(10)));
  // The two earlier tasks and two new ones: jobs 9 and 10 each got a task, so neither had to wait
  // for a place.
  EXPECT_EQ(tasks.size(), 4u);
  tasks[2]();
  tasks[3]();
  EXPECT_EQ(ran, (std::vector<int>{1, 3, 4, 2, 9, 10}));
}
