/*
 * Feeds Codex event records, written as JSON text, to a reader and compares the items it holds,
 * printed as JSON, with literal text. ev wraps a payload in an event record and done wraps a
 * completed item in ev, so a row spells out just the part that varies. Record rows each get a
 * reader of their own, whereas the Meta test feeds one reader twice to see which values survive a
 * second batch. The helper tests call shellCommand and codexBase directly, and the last test
 * reaches the reader through NewTranscript.
 */
#include "chat/codex.h"

#include <gtest/gtest.h>

#include "chat/reader_test_util.h"

#include <string>
#include <vector>

namespace lumvane::chat {

using js::parseJSON;

namespace {

using testutil::ids;
using testutil::json;
using testutil::Lines;

// An event record around a payload.
std::string ev(const std::string& payload) { return R"({"type":"event_msg","payload":)" + payload + "}"; }
// A completed item.
std::string done(const std::string& item) { return ev(R"({"type":"item_completed","item":)" + item + "}"); }

// The expected text fixes which fields are written as well as their values: reasoning without a
// summary has no "text" at all, while a prompt of one image has an empty "text" beside its image
// count.
TEST(CodexReader, RecordsToItems) {
  // In the row with two files, the first "@@" adds nothing because no line has been kept yet, the
  // second separates the hunks of "a", and the one opening "b" separates the files. The "---" and
  // "+++" headers and the "No newline" line leave no trace, which makes six entries.
  struct Case {
    const char* name;
    // Fed in one call and in this order, which matters where IDs repeat. In the row on aborts,
    // turn "t" is stopped, then "u" is interrupted, then "t" fails: the error takes over the note
    // of "t" but keeps its place ahead of "u".
    Lines lines;
    // One JSON object for each item, separated by "\n" with none after the last; "" means that the
    // lines gave no items.
    const char* want;
  } cases[] = {
      {"other records and a payload-less event change nothing",
       {R"({"type":"response_item","payload":{"type":"item_completed","item":{"id":"a","type":"AgentMessage","content":[{"type":"text","text":"x"}]}}})",
        R"({"type":"session_meta","payload":{}})", R"({"type":"event_msg"})"},
       ""},
      {"prompt and reply",
       {done(R"({"id":"u","type":"UserMessage","content":[{"type":"text","text":" fix "},{"type":"Text","text":"it"}]})"),
        done(R"({"id":"a","type":"AgentMessage","content":[null,{"type":"text","text":"done"}]})")},
       "{\"id\":\"u\",\"k\":\"user\",\"text\":\"fix \\nit\"}\n{\"id\":\"a\",\"k\":\"assistant\",\"text\":\"done\"}"},
      {"image-only prompt",
       {done(R"({"id":"u","type":"UserMessage","content":[{"type":"InputImage","url":"x"}]})")},
       R"({"id":"u","k":"user","text":"","images":1})"},
      {"empty reply and item without id give nothing",
       {done(R"({"id":"a","type":"AgentMessage","content":[]})"),
        done(R"({"type":"AgentMessage","content":[{"type":"text","text":"x"}]})")},
       ""},
      {"reasoning without summary",
       {done(R"({"id":"r","type":"Reasoning"})"), done(R"({"id":"s","type":"Reasoning","summary_text":["a",3,"b "]})")},
       "{\"id\":\"r\",\"k\":\"thinking\"}\n{\"id\":\"s\",\"k\":\"thinking\",\"text\":\"a\\n\\nb\"}"},
      {"shell script command",
       {done(R"({"id":"c","type":"CommandExecution","command":["bash","-lc","make test"],"status":"completed","exit_code":0,"aggregated_output":"ok\n\n"})")},
       R"({"id":"c","k":"tool","tool":"Bash","title":"make test","detail":"make test","status":"ok","output":"ok"})"},
      {"failed, exitless and declined commands",
       {done(R"({"id":"c1","type":"CommandExecution","command":"false","status":"completed","exit_code":2})"),
        done(R"({"id":"c2","type":"CommandExecution","command":["ls","-la"],"status":"completed"})"),
        done(R"({"id":"c3","type":"CommandExecution","command":7,"status":"declined","exit_code":0})")},
       "{\"id\":\"c1\",\"k\":\"tool\",\"tool\":\"Bash\",\"title\":\"false\",\"detail\":\"false\",\"status\":\"error\"}\n"
       "{\"id\":\"c2\",\"k\":\"tool\",\"tool\":\"Bash\",\"title\":\"ls -la\",\"detail\":\"ls -la\",\"status\":\"ok\"}\n"
       "{\"id\":\"c3\",\"k\":\"tool\",\"tool\":\"Bash\",\"title\":\"Ran a command\",\"detail\":\"\",\"status\":\"error\"}"},
      {"one created file",
       {done(R"({"id":"f","type":"FileChange","changes":{"/src/a.c":{"type":"add","unified_diff":"--- /dev/null\n+++ b/a.c\n@@ -0,0 +1 @@\n+int x;\n"}},"status":"completed"})")},
       R"({"id":"f","k":"tool","tool":"Edit","title":"Created a.c","detail":"/src/a.c","status":"ok","diff":["+int x;"]})"},
      {"two files, hunks and headers",
       {done(R"({"id":"f","type":"FileChange","changes":{"a":{"type":"update","unified_diff":"diff --git a b\nindex 1..2\n--- a\n+++ b\n@@ -1 +1 @@\n-a\n+b\n@@ -9 +9 @@\n ctx\n\\ No newline at end of file"},"b":{"unified_diff":"@@ -1 +1 @@\n+c"}},"status":"failed"})")},
       R"({"id":"f","k":"tool","tool":"Edit","title":"Edited 2 files","detail":"a\nb","status":"error","diff":["-a","+b","@@"," ctx","@@","+c"]})"},
      {"change without entries",
       {done(R"({"id":"f","type":"FileChange","changes":null,"status":"completed"})")},
       R"({"id":"f","k":"tool","tool":"Edit","title":"Edited 0 files","detail":"","status":"ok"})"},
      {"web search from queries, camel-case kind ignored",
       {done(R"({"id":"w","type":"Extension","kind":"web_search","query":"","action":{"queries":["libvterm docs"]}})"),
        done(R"({"id":"x","type":"Extension","kind":"webSearch","query":"q"})")},
       R"({"id":"w","k":"tool","tool":"WebSearch","title":"Searched the web for libvterm docs","detail":"libvterm docs","status":"ok"})"},
      {"Codex's own web searches: the query, else the action's",
       {done(R"({"id":"w1","type":"WebSearch","query":"tmux copy mode","action":{"type":"search","query":"other"}})"),
        done(R"({"id":"w2","type":"WebSearch","query":"","action":{"type":"search","query":"vterm resize"}})"),
        done(R"({"id":"w3","type":"WebSearch","action":null})"),
        done(R"({"type":"WebSearch","query":"no id"})")},
       "{\"id\":\"w1\",\"k\":\"tool\",\"tool\":\"WebSearch\",\"title\":\"Searched the web for tmux copy mode\",\"detail\":\"tmux copy mode\",\"status\":\"ok\"}\n"
       "{\"id\":\"w2\",\"k\":\"tool\",\"tool\":\"WebSearch\",\"title\":\"Searched the web for vterm resize\",\"detail\":\"vterm resize\",\"status\":\"ok\"}\n"
       "{\"id\":\"w3\",\"k\":\"tool\",\"tool\":\"WebSearch\",\"title\":\"Searched the web for \",\"detail\":\"\",\"status\":\"ok\"}"},
      {"image view of a file URL",
       {done(R"({"id":"i","type":"ImageView","path":"file:///tmp/shot.png"})")},
       R"({"id":"i","k":"tool","tool":"Read","title":"Viewed shot.png","detail":"/tmp/shot.png","status":"ok"})"},
      {"notes",
       {done(R"({"id":"n1","type":"ContextCompaction"})"), done(R"({"id":"n2","type":"EnteredReviewMode"})"),
        done(R"({"id":"n3","type":"ExitedReviewMode"})")},
       "{\"id\":\"n1\",\"k\":\"note\",\"text\":\"Context compacted\"}\n{\"id\":\"n2\",\"k\":\"note\",\"text\":\"Reviewing\"}\n"
       "{\"id\":\"n3\",\"k\":\"note\",\"text\":\"Review finished\"}"},
      {"turn ends",
       {ev(R"({"type":"task_complete","turn_id":"t1","error":{"message":"first\nsecond"}})"),
        ev(R"({"type":"task_complete","turn_id":"t2","error":true})"),
        ev(R"({"type":"task_complete","turn_id":"t3","error":null,"duration_ms":5400})"),
        ev(R"({"type":"task_complete","turn_id":"t4","duration_ms":0})")},
       "{\"id\":\"t1:end\",\"k\":\"note\",\"text\":\"Error: first\"}\n{\"id\":\"t2:end\",\"k\":\"note\",\"text\":\"Error: the turn failed\"}\n"
       "{\"id\":\"t3:turn\",\"k\":\"turn\",\"ms\":5400}"},
      {"aborts; the later note of a turn wins",
       {ev(R"({"type":"turn_aborted","turn_id":"t","reason":"replaced"})"),
        ev(R"({"type":"turn_aborted","turn_id":"u","reason":"interrupted"})"),
        ev(R"({"type":"task_complete","turn_id":"t","error":{"message":"boom"}})")},
       "{\"id\":\"t:end\",\"k\":\"note\",\"text\":\"Error: boom\"}\n{\"id\":\"u:end\",\"k\":\"note\",\"text\":\"Interrupted\"}"},
      {"bad lines are skipped and the next line still reads",
       {"not json", "[1,2]", "null", ev(R"({"type":"item_completed","item":null})"),
        done(R"({"id":"a","type":"AgentMessage","content":[{"type":"text","text":"still here"}]})")},
       R"({"id":"a","k":"assistant","text":"still here"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for every row, because the rows reuse IDs such as "a", "c" and "f", and an item
    // left from an earlier row would be replaced or listed too.
    Codex r;
    r.Feed(c.lines);
    // Compares the full list held by the reader rather than what Feed returned, so replaced items
    // are seen in their final form and place.
    EXPECT_EQ(json(r.Items()), c.want);
  }
}

// The limit keeps both ends of a long output: of 5000 characters the first 2000 and the last 2000
// stay, and the 1000 between them give way to an ellipsis on a line of its own.
TEST(CodexReader, LongOutputIsCut) {
  Codex r;
  std::string out(5000, 'x');
  // The letters need no JSON escaping, so they can be spliced in as they are. The record has no
  // exit code, which does not affect the cut.
  r.Feed(Lines{done(R"({"id":"c","type":"CommandExecution","command":"cat","status":"completed","aggregated_output":")" +
                    out + "\"}")});
  // Ends the test here if there is no item, since the next lines index the first one.
  ASSERT_EQ(r.Items().size(), 1u);
  EXPECT_TRUE(r.Items()[0].Truncated);
  EXPECT_EQ(r.Items()[0].Output, std::string(2000, 'x') + "\n\u2026\n" + std::string(2000, 'x'));
}

// The first batch sets every value the reader tracks; the second mixes values that must replace
// those with empty ones that must not.
TEST(CodexReader, Meta) {
  Codex r;
  // The token count has a fraction on purpose: 1200.7 must come out as the whole number 1200.
  r.Feed(Lines{ev(R"({"type":"task_started","turn_id":"t"})"),
               ev(R"({"type":"thread_settings_applied","thread_settings":{"model":"gpt-5-codex","reasoning_effort":"high"}})"),
               ev(R"({"type":"token_count","info":{"last_token_usage":{"input_tokens":1200.7},"model_context_window":272000}})")});
  // A copy of the state at this moment. Later records do not change it, so it has to be fetched
  // again after the second batch.
  Meta m = r.Meta();
  EXPECT_TRUE(m.Working);
  EXPECT_EQ(m.Model, "gpt-5-codex");
  EXPECT_EQ(m.Thinking, "high");
  EXPECT_EQ(m.ContextTokens, 1200);
  EXPECT_EQ(m.ContextLimit, 272000);
  // Codex records supply neither of these, so the title stays empty and Queued stays unset rather
  // than false.
  EXPECT_EQ(m.Title, "");
  EXPECT_FALSE(m.Queued.has_value());

  // The empty model, the null info and the zero token count must leave the earlier values alone,
  // while the new effort and the new window size take effect. The last record ends the turn and
  // clears Working.
  r.Feed(Lines{ev(R"({"type":"thread_settings_applied","thread_settings":{"model":"","reasoning_effort":"low"}})"),
               ev(R"({"type":"token_count","info":null})"),
               ev(R"({"type":"token_count","info":{"last_token_usage":{"input_tokens":0},"model_context_window":258400}})"),
               ev(R"({"type":"task_complete","turn_id":"t"})")});
  m = r.Meta();
  EXPECT_FALSE(m.Working);
  EXPECT_EQ(m.Model, "gpt-5-codex");
  EXPECT_EQ(m.Thinking, "low");
  // Still the count from the first batch, although the record with the zero also carried the new
  // limit: one unusable number does not hold back the other.
  EXPECT_EQ(m.ContextTokens, 1200);
  EXPECT_EQ(m.ContextLimit, 258400);
}

// An option is dropped together with its shell only when all conditions hold. "python" does not
// end in "sh", and ["sh","run"] has just two parts. In ["bash",null,"x"] the null becomes an empty
// part, which is no option, so everything is kept and two spaces stand between the words. An
// object is no command and gives "".
TEST(CodexHelpers, ShellCommand) {
  struct Case {
    const char* command;
    const char* want;
  } cases[] = {
      {R"(["bash","-lc","git status && make"])", "git status && make"},
      {R"(["zsh","-c","make","test"])", "make test"},
      {R"(["ls","-la"])", "ls -la"},
      {R"(["python","-c","x"])", "python -c x"},
      {R"(["sh","run"])", "sh run"},
      {R"(["bash",null,"x"])", "bash  x"},
      {R"("echo hi")", "echo hi"},
      {R"({"a":1})", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    // The parse result is dereferenced unchecked, so each command in the table has to be valid
    // JSON.
    EXPECT_EQ(shellCommand(*parseJSON(c.command)), c.want);
  }
}

TEST(CodexHelpers, CodexBase) {
  // Removing the scheme leaves "/a/b/c.txt", whose third slash belongs to the path.
  EXPECT_EQ(codexBase("file:///a/b/c.txt"), "c.txt");
  // The slash at the end would make the last part empty, so the last part that is not empty is
  // used.
  EXPECT_EQ(codexBase("/a/b/"), "b");
  EXPECT_EQ(codexBase("x"), "x");
  EXPECT_EQ(codexBase("file://file:///a"), "a");
}

TEST(CodexReader, NewTranscriptMakesIt) {
  auto t = NewTranscript("codex");
  // Calls Feed through the pointer that NewTranscript returns and counts the items reported as
  // changed, where the tests above look at Items().
  EXPECT_EQ(t->Feed(Lines{done(R"({"id":"a","type":"AgentMessage","content":[{"type":"text","text":"hi"}]})")}).size(), 1u);
}

}  // namespace
}  // namespace lumvane::chat
