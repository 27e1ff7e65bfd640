// The MCP tools: their argument readers, the request each sends and the
// text it gives back (against a stand-in daemon), the history tools on a
// real store, and the acting tools against a real daemon.
#include "cmd/lumvane/mcp_tools.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/cli_test_util.h"
#include "cmd/lumvane/mcp_test_util.h"
#include "testing/line_peer.h"

namespace lumvane::cli {
namespace {

using namespace lumvane::cli::testing;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// One object holds a value of each JSON type plus awkward strings, and the three tables below ask
// each reader about them. Note that -3.0 and 1e30 are parsed as floating point, while 12 and 0 are
// parsed as unsigned integers.
TEST(McpArgs, Readers) {
  mcpArgs a(json::parse(R"({"s":"7","f":7.5,"i":12,"neg":-3.0,"big":1e30,"t":true,"n":null,"o":{},"l":[1],
    "sp":" 42 ","bad":"4x","huge":"99999999999999999999","tt":"true","one":"1","no":"no","zero":0})"));
  struct Str {
    std::string name, want;
  };
  // The long number for "big" is the exact value of the double nearest to 1e30, written out
  // without an exponent. The whole float -3.0 loses its fraction and reads as "-3".
  for (const Str& c : std::vector<Str>{{"s", "7"}, {"f", "7.5"}, {"i", "12"}, {"neg", "-3"}, {"t", ""}, {"n", ""},
                                       {"o", ""}, {"l", ""}, {"missing", ""}, {"big", "1000000000000000019884624838656"}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a.str(c.name), c.want);
  }
  struct Num {
    std::string name;
    int64_t value;
    bool ok;
  };
  // The default passed is 99, a value found nowhere in the object, so rows "n" and "missing" show
  // that the default itself came back and not a failure's 0.
  for (const Num& c : std::vector<Num>{{"s", 7, true},
                                       {"f", 7, false},
                                       {"i", 12, true},
                                       {"neg", -3, true},
                                       {"n", 99, true},
                                       {"missing", 99, true},
                                       {"sp", 42, true},
                                       {"bad", 0, false},
                                       {"huge", 0, false},
                                       {"big", 0, false},
                                       {"t", 0, false},
                                       {"o", 0, false}}) {
    SCOPED_TRACE(c.name);
    auto [v, ok] = a.num(c.name, 99);
    EXPECT_EQ(ok, c.ok);
    // A refused number makes no promise about its value, so the value column matters only in rows
    // where ok is true.
    if (ok) {
      EXPECT_EQ(v, c.value);
    }
  }
  struct Flag {
    std::string name;
    bool def, want;
  };
  // Where a value decides, the default is its opposite, so a reader that merely returned the
  // default would fail: "no" is asked with true and must give false. "zero" is asked with both
  // defaults to show that a number decides nothing.
  for (const Flag& c : std::vector<Flag>{{"t", false, true},
                                         {"tt", false, true},
                                         {"one", false, true},
                                         {"no", true, false},
                                         {"s", true, false},
                                         {"zero", true, true},
                                         {"zero", false, false},
                                         {"n", true, true},
                                         {"missing", false, false},
                                         {"o", true, true}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(a.flag(c.name, c.def), c.want);
  }
  // Null is the one case where has() and given() differ.
  EXPECT_TRUE(a.has("n"));
  EXPECT_FALSE(a.given("n"));
  EXPECT_FALSE(a.has("missing"));
}

TEST(McpResults, SocketAndRead) {
  struct Case {
    std::string answer;
    ToolOutcome socket, read;
  };
  const std::vector<Case> cases = {
      {R"({"error":"no terminal 9"})", {"no terminal 9", true}, {"no terminal 9", true}},
      {R"({"pane":3,"stream":"s1","tab":2,"title":"a<b"})",
       {R"({"pane":3,"stream":"s1","tab":2,"title":"a\u003cb"})", false},
       {"", true}},
      {R"({"ok":true,"out":"the turn","working":true})",
       {R"({"ok":true,"out":"the turn","working":true})", false},
       {"the turn\n\n(The agent is still working.)", false}},
      {R"({"ok":true,"out":"done","working":false})", {R"({"ok":true,"out":"done","working":false})", false},
       {"done", false}},
      {R"({"ok":false,"out":"No pane 4."})", {R"({"ok":false,"out":"No pane 4."})", false}, {"No pane 4.", true}},
      {R"({"ok":false,"out":"Still working","timedOut":true})",
       {R"({"ok":false,"out":"Still working","timedOut":true})", false},
       {"Still working", false}},
      {R"({"ok":"true","out":"x","working":"true"})", {R"({"ok":"true","out":"x","working":"true"})", false},
       {"x", true}},
      {R"({"error":{"text":"not a string"}})", {R"({"error":{"text":"not a string"}})", false}, {"", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.answer);
    json answer = json::parse(c.answer);
    ToolOutcome s = socketResult(answer), r = readResult(answer);
    EXPECT_EQ(s.text, c.socket.text);
    EXPECT_EQ(s.isError, c.socket.isError);
    EXPECT_EQ(r.text, c.read.text);
    EXPECT_EQ(r.isError, c.read.isError);
  }
}

// The reference points into the vector passed in, so that vector must outlive it. An unknown name
// throws instead of returning an empty tool, so a misspelt name in a table fails with that name in
// the message.
const mcpTool& tool(const std::vector<mcpTool>& tools, const std::string& name) {
  for (const auto& t : tools)
    if (t.Name == name) return t;
  throw std::runtime_error("no tool " + name);
}

// What each tool sends and gives back. A request of null: none is sent.
TEST(McpTools, Requests) {
  // Panes 404 and 9 are the ones that fail, one with "ok" false and the other with an "error"
  // text. The 404 test has to stand before the general read. The pane is looked up only once cmd
  // or op shows the request carries one, because [] on a const JSON object needs the key to exist.
  FakeDaemon daemon([](const json& req) -> json {
    std::string cmd = req.value("cmd", ""), op = req.value("op", "");
    if (cmd == "read" && req["pane"] == 404) return {{"ok", false}, {"out", "No pane 404."}};
    if (cmd == "read") return {{"ok", true}, {"out", "asked and answered"}, {"working", true}};
    if (op == "tree")
      return json::parse(R"({"activeStream":"s1","streams":[{"id":"s1","name":"a&b","tabs":[]}]})");
    if (op == "send" && req["pane"] == 9) return {{"error", "no terminal 9"}};
    return {{"ok", true}};
  });
  setenv("LUMVANE_SOCKET", daemon.path().c_str(), 1);
  struct Case {
    std::string tool, args, request, text;
    bool isError;
  };
  // The messages are spelled out again rather than taken from the tools, so a change to the
  // wording there has to be made here too.
  const std::string kPaneMax = "pane and max_chars are numbers.";
  const std::string kTimeout = "pane is a number; timeout_seconds is 1 to 3600.";
  const std::string kTarget = "Name a pane, a tab or a stream.";
  const std::vector<Case> cases = {
      {"list_streams", "{}", R"({"cmd":"layout","op":"tree"})",
       "{\n  \"activeStream\": \"s1\",\n  \"streams\": [\n    {\n      \"id\": \"s1\",\n      \"name\": \"a\\u0026b\",\n"
       "      \"tabs\": []\n    }\n  ]\n}",
       false},
      {"read_agent", R"({"pane":"7"})", R"({"cmd":"read","pane":7,"screen":false,"max":8000})",
       "asked and answered\n\n(The agent is still working.)", false},
      {"read_agent", R"({"pane":7,"screen":"1","max_chars":300})", R"({"cmd":"read","pane":7,"screen":true,"max":300})",
       "asked and answered\n\n(The agent is still working.)", false},
      {"read_agent", R"({"pane":7.5})", "null", kPaneMax, true},
      {"read_agent", R"({"pane":7,"max_chars":"lots"})", "null", kPaneMax, true},
      {"read_agent", R"({"pane":404})", R"({"cmd":"read","pane":404,"screen":false,"max":8000})", "No pane 404.", true},
      {"wait_agent", R"({"pane":3,"timeout_seconds":0})", "null", kTimeout, true},
      {"wait_agent", R"({"pane":3,"timeout_seconds":3601})", "null", kTimeout, true},
      {"wait_agent", R"({"pane":"x"})", "null", kTimeout, true},
      {"wait_agent", R"({"pane":3,"timeout_seconds":1})", R"({"cmd":"wait","pane":3,"timeout":1})",
       "Still working after 1 s (lumvane wait 3 --timeout N to wait longer, 0 for no limit).", false},
      {"send_text", R"({"pane":5,"text":"ls"})", R"({"cmd":"layout","op":"send","pane":5,"text":"ls","submit":true})",
       R"({"ok":true})", false},
      {"send_text", R"({"pane":5,"text":"ls","submit":"no"})",
       R"({"cmd":"layout","op":"send","pane":5,"text":"ls","submit":false})", R"({"ok":true})", false},
      {"send_text", R"({"pane":5,"text":"ls","submit":"false"})",
       R"({"cmd":"layout","op":"send","pane":5,"text":"ls","submit":false})", R"({"ok":true})", false},
      {"send_text", R"({"pane":5,"text":12,"submit":0})",
       R"({"cmd":"layout","op":"send","pane":5,"text":"12","submit":true})", R"({"ok":true})", false},
      {"send_text", R"({"pane":9,"text":"x"})", R"({"cmd":"layout","op":"send","pane":9,"text":"x","submit":true})",
       "no terminal 9", true},
      {"send_text", R"({"pane":[5],"text":"x"})", "null", "pane is a number.", true},
      {"new_stream", R"({"name":"work"})", R"({"cmd":"layout","op":"new-stream","name":"work"})", R"({"ok":true})",
       false},
      {"new_tab", R"({"title":"","stream":"work","cwd":"/tmp","run":"claude","command":null})",
       R"({"cmd":"layout","op":"new-tab","stream":"work","cwd":"/tmp","run":"claude"})", R"({"ok":true})", false},
      {"new_tab", "{}", R"({"cmd":"layout","op":"new-tab"})", R"({"ok":true})", false},
      {"settle_tab", R"({"pane":4,"snooze_minutes":0})", R"({"cmd":"layout","op":"unsnooze","pane":"4"})",
       R"({"ok":true})", false},
      {"settle_tab", R"({"pane":4,"snooze_minutes":30,"settle":false})",
       R"({"cmd":"layout","op":"snooze","pane":"4","minutes":30})", R"({"ok":true})", false},
      {"settle_tab", R"({"pane":4,"snooze_minutes":2.5})", R"({"cmd":"layout","op":"unsnooze","pane":"4"})",
       R"({"ok":true})", false},
      {"settle_tab", R"({"pane":4,"snooze_minutes":null,"settle":"false"})",
       R"({"cmd":"layout","op":"unsettle","pane":"4"})", R"({"ok":true})", false},
      {"settle_tab", R"({"stream":"work","pane":4})", R"({"cmd":"layout","op":"settle","stream":"work"})",
       R"({"ok":true})", false},
      {"settle_tab", R"({"stream":"","pane":null,"tab":12})", R"({"cmd":"layout","op":"settle","tab":"12"})",
       R"({"ok":true})", false},
      {"settle_tab", R"({"settle":false})", "null", kTarget, true},
      {"set_background", R"({"tab":2,"background":"0"})", R"({"cmd":"layout","op":"foreground","tab":"2"})",
       R"({"ok":true})", false},
      {"set_background", R"({"pane":6})", R"({"cmd":"layout","op":"background","pane":"6"})", R"({"ok":true})", false},
      {"set_background", R"({"background":true})", "null", kTarget, true},
  };
  std::vector<mcpTool> tools = mcpTools();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    // One daemon serves all the cases and its list of requests keeps growing, so each case is
    // judged by the growth since this count.
    size_t before = daemon.requests().size();
    ToolOutcome o = tool(tools, c.tool).run(std::stop_token{}, mcpArgs(json::parse(c.args)));
    EXPECT_EQ(o.text, c.text);
    EXPECT_EQ(o.isError, c.isError);
    auto reqs = daemon.requests();
    if (c.request == "null") {
      // Refused arguments must be caught before anything reaches the daemon, not answered by it.
      EXPECT_EQ(reqs.size(), before);
    } else {
      // Exactly one request per call. This has to be an ASSERT because back() on an empty list is
      // undefined.
      ASSERT_EQ(reqs.size(), before + 1);
      EXPECT_EQ(reqs.back(), json::parse(c.request));
    }
  }
}

// The history tools on a store of this test's own.
class McpHistory : public ::testing::Test {
 protected:
  void SetUp() override {
    // Only the path is set; the directory below it doesn't exist yet. The variable must be in
    // place before a tool runs, since the tools look up the store's place on each call.
    setenv("LUMVANE_HISTORY", (t.path() + "/store").c_str(), 1);
    setenv("TZ", "UTC", 1);
  }
  ToolOutcome run(const std::string& name, const std::string& args) {
    // A default stop token can't be stopped, so these calls run to their end.
    return tool(tools, name).run(std::stop_token{}, mcpArgs(json::parse(args)));
  }
  // The framework makes a new fixture object for each test, so each test has a directory, and with
  // it a store, of its own.
  TempDir t;
  std::vector<mcpTool> tools = mcpTools();
};

TEST_F(McpHistory, RefusalsAndAnEmptyStore) {
  struct Case {
    std::string tool, args, text;
    bool isError;
  };
  // The rows with a blank query, "3x", "ten" and "two" end at the argument checks. The other two
  // reach the store: a search without hits is a success, while showing an unknown session is an
  // error.
  const std::vector<Case> cases = {
      {"search_history", R"({"query":"   "})", "query is empty.", true},
      {"search_history", R"({"query":"x","since":"3x"})", "since takes 12h, 7d, 2w or a date (2026-11-01).", true},
      {"search_history", R"({"query":"x","limit":"ten"})", "limit is a number.", true},
      {"search_history", R"({"query":"anything","since":"7d","words_only":true})", "Nothing found.", false},
      {"show_history", R"({"ref":"K#1","around":"two"})", "around is a number.", true},
      {"show_history", R"({"ref":"nope#2"})", "no session nope", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool + " " + c.args);
    ToolOutcome o = run(c.tool, c.args);
    EXPECT_EQ(o.text, c.text);
    EXPECT_EQ(o.isError, c.isError);
  }
  // access() gives 0 when the path exists. Looking into a store that isn't there yet creates it
  // instead of failing.
  EXPECT_EQ(access((t.path() + "/store/transcripts").c_str(), F_OK), 0) << "the store was made";
}

TEST_F(McpHistory, FindsAndShowsATurn) {
  std::string path = t.path() + "/s.jsonl";
  // Two questions, each followed by its reply, make two turns. The stream is a temporary,
  // destroyed at the end of this statement, so the file is flushed and closed before the program
  // below reads it.
  std::ofstream(path) << R"({"type":"user","uuid":"u1","message":{"role":"user","content":"how do lighthouses work"}})"
                      << "\n"
                      << R"({"type":"assistant","uuid":"a1","message":{"content":[{"type":"text","text":"A lamp & lens."}]}})"
                      << "\n"
                      << R"({"type":"user","uuid":"u2","message":{"role":"user","content":"and foghorns"}})" << "\n"
                      << R"({"type":"assistant","uuid":"a2","message":{"content":[{"type":"text","text":"Air."}]}})"
                      << "\n";
  // The child program is handed the same store path that SetUp put into this process, so what it
  // records is what the tools called here search.
  std::vector<std::string> env = {"LUMVANE_HISTORY=" + t.path() + "/store", "TZ=UTC"};
  // Recording and syncing are ASSERTs because the searches below would otherwise fail for reasons
  // that have nothing to do with the tools.
  ASSERT_EQ(runLumvane({"history", "record", "--agent", "claude", "--transcript", path, "--session", "S1", "--stream",
                        "main", "--cwd", "/src"},
                       env)
                .status,
            0);
  ASSERT_EQ(runLumvane({"history", "sync"}, env).status, 0);

  ToolOutcome found = run("search_history", R"({"query":"lighthouses","words_only":true})");
  ASSERT_FALSE(found.isError) << found.text;
  json hits = json::parse(found.text);
  ASSERT_EQ(hits.size(), 1u) << found.text;
  std::vector<std::string> keys;
  // A JSON object here keeps its keys sorted, so the expected list is in alphabetical order. It is
  // compared whole: a key added to a hit fails the test just as a missing one does.
  for (auto& [k, v] : hits[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"agent", "at", "by", "cwd", "ref", "snippet", "stream", "title"}));
  EXPECT_EQ(hits[0]["agent"], "claude");
  EXPECT_EQ(hits[0]["stream"], "main");
  // Checked on the raw text, because parsing would hide the two-space indentation that the tool
  // promises by writing indented JSON.
  EXPECT_THAT(found.text, StartsWith("[\n  {\n    \"agent\": \"claude\","));
  std::string ref = hits[0]["ref"];
  // The word stands in the first question only, so the hit must be turn 1.
  EXPECT_THAT(ref, ::testing::EndsWith("#1"));

  // The same query that just succeeded, now with another agent, so only the filter can explain the
  // missing hit.
  EXPECT_EQ(run("search_history", R"({"query":"lighthouses","agent":"codex","words_only":true})").text,
            "Nothing found.");
  // "around" is given as a string on purpose. Turn 1 has no neighbour before it, so one turn
  // either side shows turns 1 and 2.
  ToolOutcome shown = run("show_history", R"({"ref":")" + ref + R"(","around":"1"})");
  ASSERT_FALSE(shown.isError) << shown.text;
  EXPECT_THAT(shown.text, HasSubstr("── turn 1 ──\n"));
  EXPECT_THAT(shown.text, HasSubstr("── turn 2 ──\n"));
  EXPECT_THAT(shown.text, HasSubstr("A lamp & lens."));
  // Keeps the session's key up to the "#" and asks for turn 9 of two, which must fail and name the
  // range that exists.
  ToolOutcome bad = run("show_history", R"({"ref":")" + ref.substr(0, ref.find('#')) + R"(#9"})");
  EXPECT_TRUE(bad.isError);
  EXPECT_THAT(bad.text, ::testing::EndsWith(" has turns 1 to 2"));
}

// The acting tools against a real daemon, through the real program, which
// starts that daemon itself.
TEST(McpTools, DriveARealDaemon) {
  TempDir home;
  // Both homes point into the temporary directory, so the daemon started here works apart from the
  // one the user may have running.
  std::vector<std::string> env = {"LUMVANE_HOME=" + home.path(), "HOME=" + home.path(), "LUMVANE_SOCKET=",
                                  "LUMVANE_PANE_ID=", "LUMVANE_HISTORY_OFF=1", "SHELL=/bin/bash",
                                  "ZDOTDIR=", "LUMVANE_SKIP_SYSRC=1", "HISTFILE=/dev/null"};
  std::string in;
  // Appends one request line to the input of the next run. The input must be cleared between runs,
  // or the earlier calls would be sent and carried out again.
  auto call = [&](int id, const std::string& tool, const json& args) { in += callLine(std::to_string(id), tool, args) + "\n"; };
  call(1, "new_stream", {{"name", "mcp work"}});
  // Each run is a new server process, while the daemon it starts stays up between runs. That is
  // why the stream and pane ids from one run can be used in the next.
  RunResult made = runLumvane({"mcp"}, env, in);
  // Stops the daemon the server started, whatever happens below.
  struct Stop {
    std::vector<std::string> env;
    // A failed ASSERT returns from the test at once, and a destructor still runs on that path. As
    // stop is declared after home, it is destroyed first, so the daemon is told to stop before its
    // directory goes.
    ~Stop() { runLumvane({"stop"}, env); }
  } stop{env};
  ASSERT_EQ(made.status, 0) << made.err;
  json r = json::parse(made.out)["result"];
  ASSERT_EQ(r["isError"], false) << made.out;
  // Parsed twice: the reply is JSON, and the text inside it is a string that itself holds the
  // daemon's JSON answer.
  std::string stream = json::parse(r["content"][0]["text"].get<std::string>())["stream"];

  in.clear();
  call(2, "new_tab", {{"stream", stream}, {"title", "tools"}});
  RunResult tab = runLumvane({"mcp"}, env, in);
  json tabAnswer = json::parse(json::parse(tab.out)["result"]["content"][0]["text"].get<std::string>());
  int64_t pane = tabAnswer["pane"];

  in.clear();
  call(3, "settle_tab", {{"pane", pane}, {"snooze_minutes", 30}});
  // The first call names the tab by its pane and this one by its stream's name; both must reach
  // the same tab, as the listing further down confirms.
  call(4, "set_background", {{"stream", "mcp work"}});
  RunResult acted = runLumvane({"mcp"}, env, in);
  EXPECT_EQ(acted.status, 0);
  // Two calls give two replies, which together aren't one JSON document, so the output is searched
  // as text rather than parsed.
  EXPECT_THAT(acted.out, ::testing::Not(HasSubstr("\"isError\":true"))) << acted.out;

  in.clear();
  call(5, "list_streams", json::object());
  // list_streams is marked ReadOnly, so it must still answer when the server is started with
  // --read-only.
  RunResult listed = runLumvane({"mcp", "--read-only"}, env, in);
  json tree = json::parse(json::parse(listed.out)["result"]["content"][0]["text"].get<std::string>());
  // The checks in the loop run only for the stream made above. Without this mark a listing that
  // lacked it would pass with nothing checked.
  bool seen = false;
  for (const auto& s : tree["streams"]) {
    if (s["id"] != stream) continue;
    EXPECT_EQ(s["name"], "mcp work");
    // Must stop the test on a mismatch, since the next line takes the first tab. One tab also
    // shows that making the stream added none of its own.
    ASSERT_EQ(s["tabs"].size(), 1u);
    const json& t = s["tabs"][0];
    EXPECT_EQ(t["panes"][0]["id"], pane);
    EXPECT_EQ(t["panes"][0]["title"], "tools");
    EXPECT_EQ(t["background"], true);
    // The exact time depends on the clock, so only the presence of a snooze is checked.
    EXPECT_GT(t["snoozedUntil"].get<double>(), 0);
    seen = true;
  }
  EXPECT_TRUE(seen) << listed.out;
}

// The official TypeScript SDK's stdio client drives the real program
// against a real daemon (testing/mcp/sdk_client.mjs).
TEST(McpTools, OfficialSDKClient) {
  std::string dir = std::string(LUMVANE_SOURCE_DIR) + "/testing/mcp";
  std::string node = lumvane::testing::findProgram("node");
  // A missing package or node is a failure that names the setup script, not a skipped test. Both
  // checks come before the daemon object is made.
  ASSERT_EQ(access((dir + "/node_modules/@modelcontextprotocol/sdk/package.json").c_str(), F_OK), 0)
      << "testing/mcp/node_modules missing: run scripts/setup.sh";
  ASSERT_FALSE(node.empty()) << "node missing: run scripts/setup.sh";
  DaemonUnderTest d;
  RunResult r = runProgram({node, dir + "/sdk_client.mjs", LUMVANE_BIN}, d.env(), "", std::chrono::seconds(50));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  // The exit status alone isn't enough: a client that ended early with 0 would pass, so its
  // closing line must appear as well.
  EXPECT_THAT(r.out, HasSubstr("sdk client: all checks passed\n")) << r.err;
}

}  // namespace
}  // namespace lumvane::cli
