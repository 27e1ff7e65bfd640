// Approvals and secret requests with a phone session that can answer,
// on a socket pair standing in for the hook's connection.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json_out.h"
#include "daemon/answer_watcher.h"
#include "daemon/daemon.h"
#include "testing/daemon_fixture.h"
#include "testing/in_process_daemon.h"

using namespace lumvane;
using lumvane::chat::toolEvents;
using lumvane::testing::eventually;
using lumvane::testing::TempDir;
using nlohmann::json;

namespace {

// A full device with a live session, so that the real phone link can
// answer; every "approvals" message it would send is counted.
PairedClient fullDevice() {
  PairedClient c;
  c.CID = "abcdefghijklmnop";
  c.Name = "phone";
  return c;
}

// Runs real Approvals and a real remote against a temporary home directory. A test files a request
// on a second thread, settles it from the test thread, joins, and then checks the reply, the log
// file, the pane's mark and the messages recorded by the tap.
class ApprovalsTest : public ::testing::Test {
 protected:
  ApprovalsTest() : d(lumvane::testing::newTestDaemon(home.path())) {}
  void SetUp() override {
    d.approvals = std::make_unique<Approvals>(d);
    d.remote = std::move(newRemote(d).value());
    PairedClient c = fullDevice();
    // This session is what makes canAnswer true. NoPhoneMarksAndAnswersAtOnce takes it away again
    // by passing a null client for the same number.
    d.remote->onSession(1, &c);
    log = lumvane::testing::tapSent(*d.remote);
    // Down from two seconds, so a closed connection is noticed after about 100 ms. The watcher's
    // interval drops from one second to 50 ms for the same reason.
    d.approvals->keepAliveEvery = std::chrono::milliseconds(100);
    d.approvals->watchEvery = std::chrono::milliseconds(50);
    // One tab whose pane gets the marks.
    Stream s{"s1", "main", {}, ""};
    Tab t;
    t.ID = 3;
    // The requests in these tests name pane 2, and mark() looks up the same number. The tab has a
    // different id, so mixing up the two would show.
    t.pane.ID = 2;
    s.Tabs.push_back(t);
    d.model.Streams.push_back(s);
    // fds[0] is the daemon's end, where the keep-alive spaces are written. fds[1] plays the hook:
    // a test reads from it, or closes it to make the hook go away.
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    conn.fd = fds[0];
  }
  void TearDown() override {
    close(fds[0]);
    // Tests that close this end themselves set it to -1, so the descriptor is not closed twice.
    if (fds[1] >= 0) close(fds[1]);
  }

  // Files a request in its own thread and waits until it is listed. The
  // listing is what the phone was sent, so a request that is settled before
  // the next look (a short time-out on a busy machine) is seen all the same.
  std::thread file(const json& payload, nlohmann::ordered_json& reply) {
    // Counted before the thread starts. Taken later, the count could already include the new
    // request, and the wait below would look for a second one.
    size_t before = listedCount();
    // payload is copied into the thread, but reply is written by reference, so the caller must
    // keep it alive and read it only after the join.
    std::thread t([this, payload, &reply] { reply = d.approvals->request(conn, 2, "claude", payload); });
    // EXPECT and not ASSERT, because ASSERT returns without a value and this function must hand
    // back the thread to be joined.
    EXPECT_TRUE(eventually([&] { return listedCount() > before; }));
    return t;
  }
  // The "approvals" messages the phone was sent.
  std::vector<json> approvalsSent() {
    // Messages can be recorded from a request's thread while the test reads, so the list is copied
    // under its lock.
    std::lock_guard lk(log->mu);
    std::vector<json> out;
    for (const auto& [conn, m] : log->msgs)
      if (m.value("t", "") == "approvals") out.push_back(m);
    return out;
  }
  // Every request id the phone was shown, in order.
  std::vector<std::string> listed() {
    std::vector<std::string> ids;
    for (const auto& m : approvalsSent())
      for (const auto& it : m["items"]) {
        std::string id = it.value("id", "");
        // A request that is still pending appears again in later messages, so only the first
        // sighting of an id is kept. That makes the size of the result a count of distinct
        // requests.
        if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(id);
      }
    return ids;
  }
  size_t listedCount() { return listed().size(); }
  // The id of the request listed last, pending or not.
  std::string lastListedID() {
    auto ids = listed();
    return ids.empty() ? "" : ids.back();
  }
  std::string onlyID() {
    // Reads the live list, so it gives "" once the request has settled. Items are sorted by age,
    // which makes the last one the newest.
    auto items = d.approvals->items();
    return items.empty() ? "" : items.back().ID;
  }
  std::string logText() {
    // A log that cannot be read gives "", which is also what a test sees when nothing has been
    // logged yet.
    auto r = readFile(home.path() + "/approvals.log");
    return r ? r.value() : "";
  }
  json lastLog() {
    std::string l = logText();
    if (l.empty()) return nullptr;
    // Drops the final newline so that rfind finds the one before the last line. For "a\nb\n" the
    // text becomes "a\nb", the newline is at 1 and the line starts at 2; with a single line there
    // is none and the start is 0.
    l.pop_back();
    return json::parse(l.substr(l.rfind('\n') == std::string::npos ? 0 : l.rfind('\n') + 1));
  }
  std::string mark() {
    return d.whileLocked([&] {
      auto& a = d.model.locate(2).tab->pane.live.attention;
      // Kind and text are joined as "approval:Waiting...", and a pane without a mark gives "".
      return a ? a->Kind + ":" + a->Text : "";
    });
  }

  // Must stay above d: members are initialised in the order of declaration, and the daemon is
  // built from this path.
  TempDir home;
  Daemon& d;
  std::shared_ptr<lumvane::testing::SentLog> log;  // what the phone link sent
  int fds[2] = {-1, -1};
  Conn conn;
};

// There is no transcript_path here, so no watcher starts unless a test adds one.
json bash(const std::string& cmd) {
  return {{"tool_name", "Bash"}, {"tool_input", {{"command", cmd}}}};
}

json question() {
  // The second question has no header and an empty options array, which parseQuestions accepts;
  // leaving "options" out would reject the set.
  return json::parse(R"({"tool_name":"AskUserQuestion","tool_input":{"questions":[
    {"question":"Which colour?","header":"Colour","options":[{"label":"red"},{"label":"blue"}]},
    {"question":"Why?","options":[]}]}})");
}

}  // namespace

TEST(ApprovalText, SummariesAndWaitingTexts) {
  // 200 characters exceed the limit of 140 and are cut to 139 plus the ellipsis, while the case
  // with exactly 140 stays whole. The limit applies to the command and not to the "Run: " before
  // it.
  std::string longCmd(200, 'x');
  struct Case {
    std::string tool;
    json input;
    std::string summary;
  } cases[] = {
      {"Bash", {{"command", "ls"}}, "Run: ls"},
      {"Bash", {{"command", longCmd}}, "Run: " + std::string(139, 'x') + "\u2026"},
      {"Bash", {{"command", std::string(140, 'y')}}, "Run: " + std::string(140, 'y')},
      {"Write", {{"file_path", "/a"}}, "Write /a"},
      {"WebFetch", {{"url", "http://x"}}, "Fetch http://x"},
      {"WebSearch", {{"query", "q"}}, "Search the web: q"},
      {"NotebookEdit", {{"file_path", "/f"}, {"notebook_path", "/n"}}, "Edit /f/n"},
      {"Edit", {{"file_path", 5}}, "Edit "},
      {"tool", json::object(), "Use tool"},
      {"Mystery", {{"command", "ls"}}, "Use Mystery"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize(c.tool, c.input), c.summary) << c.tool;
  EXPECT_EQ(waitingText("tool", json::object()), "Waiting for your approval: Use tool");
  EXPECT_EQ(waitingText("AskUserQuestion", question()["tool_input"]), "Asking: Which colour?");
  EXPECT_EQ(waitingText("AskUserQuestion", json::object()), "Asking you a question");
  auto qs = parseQuestions(question()["tool_input"]);
  ASSERT_TRUE(qs);
  EXPECT_EQ(questionsSummary(*qs), "Which colour? (and 1 more)");
  // Both questions are well formed on their own; the repeated text alone makes the set invalid.
  json dup = {{"questions", {{{"question", "a"}, {"options", json::array()}}, {{"question", "a"}, {"options", json::array()}}}}};
  EXPECT_FALSE(parseQuestions(dup));
  // Here "options" is missing altogether, and in the next check an option has an empty label.
  // Either one is enough to reject everything.
  EXPECT_FALSE(parseQuestions({{"questions", {{{"question", "a"}}}}}));
  EXPECT_FALSE(parseQuestions({{"questions", {{{"question", "a"}, {"options", {{{"label", ""}}}}}}}}));
}

TEST(ApprovalText, AnswersAndReplies) {
  auto qs = *parseQuestions(question()["tool_input"]);
  // The spaces around "because" are deliberate: they must pass validation and come back untrimmed
  // in the reply below.
  json good = {{"Which colour?", "red"}, {"Why?", " because "}};
  struct Case {
    const char* name;
    json answers;
    bool valid;
  } cases[] = {{"good", good, true},
               {"one fewer", {{"Which colour?", "red"}}, false},
               {"one more", {{"Which colour?", "red"}, {"Why?", "x"}, {"Other", "y"}}, false},
               {"only spaces", {{"Which colour?", "  "}, {"Why?", "x"}}, false},
               {"4000 bytes", {{"Which colour?", std::string(4000, 'a')}, {"Why?", "x"}}, true},
               {"4001 bytes", {{"Which colour?", std::string(4001, 'a')}, {"Why?", "x"}}, false},
               {"not a string", {{"Which colour?", 1}, {"Why?", "x"}}, false},
               {"not an object", json::array(), false}};
  // The table covers both sides of each rule: one answer too few and one too many, and 4000 bytes
  // against 4001.
  for (const auto& c : cases) EXPECT_EQ(validAnswers(qs, c.answers).has_value(), c.valid) << c.name;

  json input = question()["tool_input"];
  EXPECT_EQ(writeJSON(hookReply(std::nullopt, {}, input, std::nullopt)), "{}");
  // The replies are compared as text, so the order of the keys is checked as well as their values.
  EXPECT_EQ(writeJSON(hookReply(true, {}, input, std::nullopt)),
            R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"allow"}}})");
  EXPECT_EQ(writeJSON(hookReply(false, {}, input, std::nullopt)),
            R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"Denied from Lumvane"}}})");
  EXPECT_EQ(writeJSON(hookReply(false, qs, input, std::nullopt)),
            R"({"hookSpecificOutput":{"hookEventName":"PermissionRequest","decision":{"behavior":"deny","message":"The user skipped this question"}}})");
  // Allowing questions without answers must not turn into a plain allow, so the reply carries no
  // decision.
  EXPECT_EQ(writeJSON(hookReply(true, qs, input, std::nullopt)), "{}");
  auto allowed = hookReply(true, qs, input, good);
  EXPECT_EQ(allowed["hookSpecificOutput"]["decision"]["updatedInput"]["answers"]["Why?"], " because ");
  // The original questions must still be in the updated input, since the answers are added to it
  // and do not replace it.
  EXPECT_EQ(allowed["hookSpecificOutput"]["decision"]["updatedInput"]["questions"].size(), 2u);
}

TEST_F(ApprovalsTest, NoPhoneMarksAndAnswersAtOnce) {
  d.remote->onSession(1, nullptr);
  // Called directly on the test thread, which works only because request returns without waiting
  // when no phone can answer. The payload has no tool_name, so the name falls back to "tool".
  auto reply = d.approvals->request(conn, 2, "claude", {{"tool_input", json::object()}});
  EXPECT_EQ(writeJSON(reply), "{}");
  EXPECT_EQ(mark(), "approval:Waiting for your approval: Use tool");
  EXPECT_TRUE(d.approvals->items().empty());
  // A request that was never filed leaves no log line either, although the mark above was set.
  EXPECT_EQ(logText(), "");
  EXPECT_EQ(writeJSON(d.approvals->itemsJSON()), "[]");
}

TEST_F(ApprovalsTest, FirstDecisionWinsAndIsLogged) {
  nlohmann::ordered_json reply;
  std::thread t = file(bash("rm -rf /tmp/x"), reply);
  auto items = d.approvals->items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Summary, "Run: rm -rf /tmp/x");
  EXPECT_EQ(items[0].Detail, "{\n  \"command\": \"rm -rf /tmp/x\"\n}");
  // 32 hex digits and four dashes.
  EXPECT_EQ(items[0].ID.size(), 36u);
  std::string id = items[0].ID;
  EXPECT_TRUE(d.approvals->decide(id, true, std::nullopt, "lumvane approve"));
  // Refused whether the waiting thread has already removed the entry or not: settled covers the
  // time before that and the missing id the time after.
  EXPECT_FALSE(d.approvals->decide(id, false, std::nullopt, "lumvane approve"));
  t.join();
  EXPECT_EQ(reply["hookSpecificOutput"]["decision"]["behavior"], "allow");
  json line = lastLog();
  EXPECT_EQ(line["by"], "lumvane approve");
  EXPECT_EQ(line["decision"], "allow");
  EXPECT_EQ(line["tool"], "Bash");
  // After the join the entry is certainly gone from the map, so this checks the unknown-id path.
  EXPECT_FALSE(d.approvals->decide(id, true, std::nullopt, "x"));
  EXPECT_TRUE(d.approvals->items().empty());
  // One message when the request was filed and one when it was withdrawn; the refused decision
  // sends nothing.
  EXPECT_EQ(approvalsSent().size(), 2u);
}

TEST_F(ApprovalsTest, QuestionsAllowDenyAndBadAnswers) {
  struct Case {
    const char* name;
    bool allow;
    std::optional<json> answers;
    std::string decision;
  } cases[] = {{"deny", false, std::nullopt, "deny"},
               {"approve without answers", true, std::nullopt, "none"},
               {"bad answers", true, json{{"Which colour?", "red"}}, "none"},
               {"good answers", true, json{{"Which colour?", "red"}, {"Why?", "x"}}, "allow"}};
  for (const auto& c : cases) {
    nlohmann::ordered_json reply;
    std::thread t = file(question(), reply);
    // decide returns true even in the cases with missing or bad answers, because it only delivers
    // them. The rejection happens in hookReply and shows up as "none" in the log.
    ASSERT_TRUE(d.approvals->decide(onlyID(), c.allow, c.answers, "device phone (abc)"));
    t.join();
    EXPECT_EQ(lastLog()["decision"], c.decision) << c.name;
    EXPECT_EQ(lastLog()["summary"], "Which colour? (and 1 more)");
  }
}

TEST_F(ApprovalsTest, TimeOutHookGoneAndOldestFirst) {
  // Long enough for both requests to be listed together, short enough for the test to wait for
  // them to run out.
  d.approvals->timeout = std::chrono::milliseconds(300);
  nlohmann::ordered_json r1, r2;
  std::thread t1 = file(bash("one"), r1);
  std::thread t2 = file(bash("two"), r2);
  auto items = d.approvals->items();
  ASSERT_EQ(items.size(), 2u);
  // Not strictly less, because both requests may be filed in the same millisecond.
  EXPECT_LE(items[0].CreatedAt, items[1].CreatedAt);
  t1.join();
  t2.join();
  EXPECT_EQ(writeJSON(r1), "{}");
  EXPECT_EQ(lastLog()["by"], "timeout");
  EXPECT_EQ(lastLog()["decision"], "none");
  // The pane keeps its mark until the agent moves on.
  EXPECT_EQ(mark().rfind("approval:", 0), 0u);
  d.approvals->waiting(2, "");
  EXPECT_EQ(mark(), "");

  // The hook goes away: the next keep-alive write fails.
  d.approvals->timeout = std::chrono::seconds(30);
  // The limit is now 30 seconds, so the quick end of this request has to come from the closed
  // connection.
  nlohmann::ordered_json r3;
  std::thread t3 = file(bash("three"), r3);
  char sp;
  // Blocks until a keep-alive arrives, which proves that the thread is writing before the
  // connection is closed.
  ASSERT_EQ(read(fds[1], &sp, 1), 1);
  EXPECT_EQ(sp, ' ');
  close(fds[1]);
  fds[1] = -1;
  t3.join();
  EXPECT_EQ(lastLog()["by"], "hook gone");
}

TEST_F(ApprovalsTest, AnsweredInTheTerminal) {
  std::string transcript = home.path() + "/t.jsonl";
  // The transcript starts with an open call, c1, so the watcher has something whose result it can
  // wait for.
  std::ofstream(transcript) << R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"c1","name":"Bash"}]}})"
                            << "\n";
  json payload = bash("ls");
  payload["transcript_path"] = transcript;
  nlohmann::ordered_json reply;
  // file returns after the listing was sent, and wait notes the end of the transcript before that.
  // The result appended next therefore lies past the noted offset and counts as new.
  std::thread t = file(payload, reply);
  std::ofstream(transcript, std::ios::app)
      << R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"c1"}]}})" << "\n";
  t.join();
  // An answer in the terminal yields no decision for the hook, and only the log tells it apart
  // from a time-out.
  EXPECT_EQ(writeJSON(reply), "{}");
  EXPECT_EQ(lastLog()["by"], "answered in the terminal");
}

TEST_F(ApprovalsTest, SecretsNeverShowTheValue) {
  struct Case {
    std::string name;
    bool ok;
  } names[] = {{std::string(100, 'a'), true}, {std::string(101, 'a'), false}, {"1abc", false},
               {"a-b", false},                {"", false},                    {"_A9", true}};
  // The limit is inclusive: 100 characters pass and 101 do not. A digit is allowed, but not in
  // first place.
  for (const auto& c : names) EXPECT_EQ(validSecretName(c.name), c.ok) << c.name;
  // Can run on the test thread, because a rejected name returns before anything is filed.
  EXPECT_EQ(d.approvals->secret(conn, 2, "bad-name", ""),
            json({{"error", "lumvane secret needs a NAME (letters, digits, _)"}}));

  // One code point over the limit of 500, so 499 are kept and the ellipsis brings the text back to
  // 500.
  std::string why(501, 'w');
  json answer;
  std::thread t([&] { answer = d.approvals->secret(conn, 2, "API_KEY", why); });
  // file() only starts request, so the test polls the live list here. That is enough because the
  // default limit is ten minutes.
  ASSERT_TRUE(eventually([&] { return !d.approvals->items().empty(); }));
  Approval a = d.approvals->items()[0];
  EXPECT_EQ(a.Tool, "secret");
  EXPECT_EQ(a.Agent, "terminal");
  EXPECT_EQ(a.Summary, "Wants a secret: API_KEY");
  EXPECT_EQ(a.Detail, std::string(499, 'w') + "\u2026");
  EXPECT_EQ(a.Secret->Why, a.Detail);
  // A secret request does not touch the pane's mark, unlike a permission request.
  EXPECT_EQ(mark(), "");
  ASSERT_TRUE(d.approvals->decide(a.ID, true, json{{"API_KEY", "s3cr3t-value"}}, "device phone (abc)"));
  t.join();
  EXPECT_EQ(answer, json({{"value", "s3cr3t-value"}}));
  EXPECT_EQ(lastLog()["decision"], "allow");
  // Searches the whole log and not just the last line, so the value may not turn up in any field.
  EXPECT_EQ(logText().find("s3cr3t"), std::string::npos);

  struct Outcome {
    const char* name;
    std::optional<bool> allow;
    std::optional<json> answers;
    json want;
  } outcomes[] = {{"declined", false, std::nullopt, {{"error", "Declined."}}},
                  {"approve without value", true, std::nullopt, {{"error", "Not given."}}},
                  {"empty value", true, json{{"API_KEY", ""}}, {{"error", "Not given."}}}};
  for (const auto& o : outcomes) {
    std::thread t2([&] { answer = d.approvals->secret(conn, 2, "API_KEY", ""); });
    // The previous round has been joined and its entry erased, so a non-empty list can only mean
    // the new request.
    ASSERT_TRUE(eventually([&] { return !d.approvals->items().empty(); }));
    ASSERT_TRUE(d.approvals->decide(onlyID(), *o.allow, o.answers, "lumvane approve"));
    t2.join();
    EXPECT_EQ(answer, o.want) << o.name;
    // Two of these outcomes were approvals, yet they are logged as "deny" because no value was
    // handed over.
    EXPECT_EQ(lastLog()["decision"], "deny") << o.name;
  }
  d.approvals->secretTimeout = std::chrono::milliseconds(200);
  EXPECT_EQ(d.approvals->secret(conn, 2, "API_KEY", ""), json({{"error", "No answer in time."}}));
  // The asker goes away.
  d.approvals->secretTimeout = std::chrono::seconds(30);
  close(fds[1]);
  fds[1] = -1;
  // The hook's end is already closed when the request starts, so the first keep-alive, about 100
  // ms in, ends the wait well before the 30 seconds.
  EXPECT_EQ(d.approvals->secret(conn, 2, "API_KEY", ""), json({{"error", "Not given."}}));
  EXPECT_EQ(lastLog()["by"], "asker gone");
}

TEST(AnswerWatcher, ToolEventsForms) {
  // The second call has an empty id and must be dropped, since no result could be matched to it.
  auto cc = toolEvents(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"a","name":"Bash"},{"type":"tool_use","id":""}]}})");
  EXPECT_EQ(cc.opened, (std::map<std::string, std::string>{{"a", "Bash"}}));
  auto res = toolEvents(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"a"},{"type":"text","text":"[Request interrupted by user]"}]}})");
  EXPECT_EQ(res.answered, std::vector<std::string>{"a"});
  EXPECT_TRUE(res.interrupted);
  // Content may also be a plain string instead of a list of parts, and it then yields no results.
  EXPECT_TRUE(toolEvents(R"({"type":"user","message":{"content":"plain"}})").answered.empty());
  // The other transcript form nests the call under "payload" and names its id "call_id"; both
  // forms must end up in the same maps.
  auto cx = toolEvents(R"({"type":"response_item","payload":{"type":"function_call","call_id":"k","name":"shell"}})");
  EXPECT_EQ(cx.opened, (std::map<std::string, std::string>{{"k", "shell"}}));
  auto cxo = toolEvents(R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"k"}})");
  EXPECT_EQ(cxo.answered, std::vector<std::string>{"k"});
  EXPECT_TRUE(toolEvents(R"({"type":"event_msg","payload":{"type":"turn_aborted"}})").interrupted);
  // Broken JSON and a type that is not a string must give empty events, not an exception.
  EXPECT_TRUE(toolEvents("not json").opened.empty());
  EXPECT_TRUE(toolEvents(R"({"type":5})").opened.empty());
}

// An answer written between the request being shown and the watcher's
// first look is an answer, not part of what was asked.
TEST(AnswerWatcher, AnswerBeforeTheFirstLookCounts) {
  TempDir dir;
  std::string path = dir.path() + "/t.jsonl";
  std::ofstream(path) << R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"c1","name":"Bash"}]}})"
                      << "\n";
  // Taken between the call and its result: the call lies before this offset and was part of the
  // asking, the result lies after it and must count as the answer.
  int64_t asked = transcriptEnd(path);
  std::ofstream(path, std::ios::app)
      << R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"c1"}]}})" << "\n";
  Event stop, fired;
  std::thread w([&] {
    watchForAnswer(path, "Bash", stop, [&] { fired.fire(); }, std::chrono::milliseconds(20), asked);
  });
  EXPECT_TRUE(fired.waitFor(std::chrono::seconds(5)));
  stop.fire();
  w.join();
}

TEST(AnswerWatcher, BacklogSplitLinesAndWatchSets) {
  TempDir dir;
  std::string path = dir.path() + "/t.jsonl";
  // Each append uses its own stream, whose destructor flushes, so the watcher can see the text as
  // soon as the call returns.
  auto append = [&](const std::string& s) { std::ofstream(path, std::ios::app) << s; };
  auto run = [&](const std::string& tool, const std::function<void()>& during) {
    Event stop, fired;
    std::thread w([&] { watchForAnswer(path, tool, stop, [&] { fired.fire(); }, std::chrono::milliseconds(20)); });
    // Three intervals of 20 ms give the watcher time for its first look, so what during() writes
    // comes after the backlog.
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    during();
    // A run that is expected not to fire costs the full two seconds, while the others return as
    // soon as the callback comes.
    bool got = fired.waitFor(std::chrono::seconds(2));
    stop.fire();
    w.join();
    return got;
  };
  const std::string open1 = R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"c1","name":"Bash"}]}})";
  const std::string open2 = R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"c2","name":"Bash"}]}})";
  auto result = [](const char* id) {
    return std::string(R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":")") + id + "\"}]}}\n";
  };
  const std::string interrupt = R"({"type":"user","message":{"content":[{"type":"text","text":"[Request interrupted by user]"}]}})";

  // An interruption in the backlog does not count; a new one does.
  append(interrupt + "\n");
  EXPECT_FALSE(run("Bash", [] {}));
  // The file now starts with the interruption from the previous run, so only the one appended here
  // can make the watcher fire.
  EXPECT_TRUE(run("Bash", [&] { append(interrupt + "\n"); }));

  // Two open calls of the tool: both results are needed; a line split
  // across two reads counts once it is whole.
  std::ofstream(path, std::ios::trunc) << open1 << "\n" << open2 << "\n";
  // c1 is answered but c2 is still open, so the callback must not come.
  EXPECT_FALSE(run("Bash", [&] { append(result("c1")); }));
  std::ofstream(path, std::ios::trunc) << open1 << "\n" << open2 << "\n" << result("c1");
  // The result of c1 is already in the backlog, which leaves c2 as the only call to wait for.
  EXPECT_TRUE(run("Bash", [&] {
    std::string r = result("c2");
    // 20 bytes end in the middle of the line. The pause of 80 ms spans several looks, so the
    // watcher meets the incomplete line before the rest arrives.
    append(r.substr(0, 20));
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    append(r.substr(20));
  }));

  // The call is not in the file yet: the watch set fills once it arrives.
  std::ofstream(path, std::ios::trunc) << "";
  EXPECT_TRUE(run("Bash", [&] {
    append(open1 + "\n");
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    append(result("c1"));
  }));

  // A Codex call under another name is watched through all open calls.
  std::ofstream(path, std::ios::trunc)
      << R"({"type":"response_item","payload":{"type":"function_call","call_id":"k","name":"shell"}})" << "\n";
  EXPECT_TRUE(run("Bash", [&] {
    append(R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"k"}})" "\n");
  }));

  // A result seen before its call never opens it.
  std::ofstream(path, std::ios::trunc) << result("c9");
  EXPECT_FALSE(run("Bash", [&] { append(R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"c9","name":"Bash"}]}})" "\n"); }));
}

TEST_F(ApprovalsTest, DecideNeverSucceedsForARequestSettledOtherwise) {
  // Decisions raced against the time-out: whenever decide says it was
  // delivered, the request must have acted on it.
  d.approvals->timeout = std::chrono::milliseconds(40);
  // The pause grows from 30 ms to 50.3 ms in steps of 0.7 ms, so the decisions fall on both sides
  // of the 40 ms time-out and some come close to it.
  for (int i = 0; i < 30; i++) {
    nlohmann::ordered_json reply;
    std::thread t = file(bash("race"), reply);
    // The id comes from the messages sent, because on a slow machine the request may have left the
    // live list by now.
    std::string id = lastListedID();
    std::this_thread::sleep_for(std::chrono::microseconds(30000 + 700 * i));
    bool delivered = d.approvals->decide(id, true, std::nullopt, "lumvane approve");
    t.join();
    // Either outcome is fine in a given round. What must hold is that the return value of decide,
    // the log and the reply agree.
    EXPECT_EQ(lastLog()["by"], delivered ? "lumvane approve" : "timeout") << i;
    EXPECT_EQ(reply.contains("hookSpecificOutput"), delivered) << i;
  }
}
