/*
 * Checks the transcript reader against results written out by hand: JSON records go in through
 * Feed, and the items, as JSON text, and the Meta come out. The two big tables, of items and of
 * Meta, give each row a fresh reader through readAll, because a reader carries its items, calls,
 * queue and title from line to line and one row must not see another's. Tests that feed one reader
 * several batches look at that carried state and at the changes Feed returns. The rest check which
 * reader an agent name gives, that Take ends where Feed does, and the text helpers alone.
 */
#include "chat/claude.h"
#include "chat/reader_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace lumvane::chat {

using js::u16len;

namespace {

using Lines = std::vector<std::string>;

// Keeps the order of the list and any repeats, so comparing with it also checks where an item
// stands and that it is there once.
std::vector<std::string> ids(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& it : items) out.push_back(it.ID);
  return out;
}

// An empty list gives an empty string, which is how a case says that its lines leave no item.
std::string json(const std::vector<Item>& items) {
  std::string out;
  for (const Item& it : items) {
    // The break goes between items, not after the last, so the expected text needs none at its
    // end. Testing out for emptiness is enough because an item's JSON is at least its braces.
    if (!out.empty()) out += '\n';
    it.appendJSON(out);
  }
  return out;
}

// The items and meta that a transcript of these lines gives a fresh reader.
struct Read {
  std::string items;  // one item's JSON per line
  // Taken from the same reader after the last line, so it is the state at the end and not that of
  // any step between.
  Meta meta;
};
// All lines go in as one batch and the changes Feed returns are dropped; only the final state is
// kept. What a batch reports is checked by the tests that call Feed themselves.
Read readAll(const Lines& lines) {
  Claude c;
  c.Feed(lines);
  return {json(c.Items()), c.Meta()};
}

// A text or thinking item is named by its record's uuid and the block's place in the content list.
// Blocks that make no item still count: in the assistant case the blank text at place 1 is dropped
// and the next text is a:2. A tool call goes by its own id, or by uuid and place when it has none,
// as a:4 does. A prompt has the bare uuid.
TEST(ClaudeReader, RecordsToItems) {
  // One transcript with a record of every kind the reader handles; each case
  // is the JSON of the items it leaves.
  struct Case {
    const char* name;
    // In transcript order, which matters: a tool's result only finds a call from an earlier line,
    // and a later record under the same id takes the place of the item there.
    Lines lines;
    // Compared as exact text, so the order of the keys counts, and so does a key's absence:
    // images, output or diff appear in it only where the case has them. Fractions of a millisecond
    // are cut, not rounded, so 1234.9 becomes 1234.
    const char* want;
  } cases[] = {
      {"string prompt",
       {R"({"type":"user","uuid":"u1","message":{"role":"user","content":"  fix the bug \n"}})"},
       R"({"id":"u1","k":"user","text":"fix the bug"})"},
      {"block prompt with images",
       {R"({"type":"user","uuid":"u1","message":{"content":[{"type":"text","text":"look"},{"type":"image","source":{}},{"type":"text","text":"here "},{"type":"image"}]}})"},
       R"({"id":"u1","k":"user","text":"look\nhere","images":2})"},
      {"image only",
       {R"({"type":"user","uuid":"u1","message":{"content":[{"type":"image"}]}})"},
       R"({"id":"u1","k":"user","text":"","images":1})"},
      {"meta and compact summary records make no prompt",
       {R"({"type":"user","uuid":"u1","isMeta":true,"message":{"content":"caveat"}})",
        R"({"type":"user","uuid":"u2","isCompactSummary":true,"message":{"content":"summary"}})",
        R"({"type":"user","uuid":"u3","isMeta":"yes","message":{"content":"kept"}})"},
       R"({"id":"u3","k":"user","text":"kept"})"},
      {"interruption",
       {R"({"type":"user","uuid":"u1","message":{"content":[{"type":"text","text":"[Request interrupted by user]"}]}})"},
       R"({"id":"u1","k":"note","text":"Interrupted"})"},
      {"slash command with arguments",
       {R"({"type":"user","uuid":"u1","message":{"content":"<command-name>model</command-name>\n<command-message>model</command-message>\n<command-args> opus </command-args>"}})"},
       R"({"id":"u1","k":"note","text":"/model opus"})"},
      {"slash command without arguments",
       {R"({"type":"user","uuid":"u1","message":{"content":"<command-name> /model </command-name><command-args></command-args>"}})"},
       R"({"id":"u1","k":"note","text":"/model"})"},
      {"task notification with a summary",
       {R"({"type":"user","uuid":"u1","message":{"content":"<task-notification><summary> Build &amp; test &lt;ok&gt;\nmore</summary></task-notification>"}})"},
       R"({"id":"u1","k":"note","text":"Build & test <ok>"})"},
      {"task notification by origin, no summary",
       {R"({"type":"user","uuid":"u1","origin":{"kind":"task-notification"},"message":{"content":"done"}})"},
       R"({"id":"u1","k":"note","text":"A background task finished"})"},
      {"tagged prompt is hidden",
       {R"({"type":"user","uuid":"u1","message":{"content":"<bash-input>ls</bash-input>"}})"},
       ""},
      {"tagged prompt typed by a human",
       {R"({"type":"user","uuid":"u1","origin":{"kind":"human"},"message":{"content":"<bash-input>ls</bash-input>"}})"},
       R"({"id":"u1","k":"user","text":"<bash-input>ls</bash-input>"})"},
      {"a tag followed by a space is not a bare tag",
       {R"({"type":"user","uuid":"u1","message":{"content":"<div class=x> hi"}})"},
       R"({"id":"u1","k":"user","text":"<div class=x> hi"})"},
      {"pasted content unwrapped",
       {R"({"type":"user","uuid":"u1","message":{"content":"see <pasted_content id=\"1\">\nabc\n</pasted_content id=\"1\"> end"}})"},
       R"({"id":"u1","k":"user","text":"see abc end"})"},
      {"queued command attachment",
       {R"({"type":"attachment","uuid":"a1","attachment":{"type":"queued_command","commandMode":"prompt","prompt":"next please"}})",
        R"({"type":"attachment","uuid":"a2","attachment":{"type":"queued_command","commandMode":"bash","prompt":"ls"}})",
        R"({"type":"attachment","uuid":"a3","attachment":{"type":"queued_command","commandMode":"prompt","origin":{"kind":"agent"},"prompt":"x"}})",
        R"({"type":"attachment","uuid":"a4","attachment":{"type":"queued_command","commandMode":"prompt","prompt":[{"type":"text","text":"pic"},{"type":"image"}]}})"},
       R"({"id":"a1","k":"user","text":"next please"})"
       "\n"
       R"({"id":"a4","k":"user","text":"pic","images":1})"},
      {"assistant blocks",
       {R"({"type":"assistant","uuid":"a","thinkingDurationMs":1234.9,"message":{"model":"claude-opus-4-1","content":[{"type":"thinking","thinking":" hmm "},{"type":"text","text":"  "},{"type":"text","text":" Done. "},{"type":"tool_use","id":"toolu_1","name":"Read","input":{"file_path":"/src/app/main.c"}},{"type":"tool_use","name":"TodoWrite","input":null},{"type":"server_tool_use"}]}})"},
       R"({"id":"a:0","k":"thinking","text":"hmm","ms":1234})"
       "\n"
       R"({"id":"a:2","k":"assistant","text":"Done."})"
       "\n"
       R"({"id":"toolu_1","k":"tool","tool":"Read","title":"Read main.c","detail":"/src/app/main.c","status":"running"})"
       "\n"
       R"({"id":"a:4","k":"tool","tool":"TodoWrite","title":"Updated the to-do list","status":"running"})"},
      {"empty thinking still shows",
       {R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"thinking","thinking":""}]}})"},
       R"({"id":"a:0","k":"thinking"})"},
      {"edit call with its input diff",
       {R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"tool_use","id":"t","name":"Edit","input":{"file_path":"/x/y.go","old_string":"a\nb","new_string":"c"}}]}})"},
       R"({"id":"t","k":"tool","tool":"Edit","title":"Edited y.go","detail":"/x/y.go","status":"running","diff":["-a","-b","+c"]})"},
      {"tool result from stdout and stderr",
       {R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"make"}}]}})",
        R"({"type":"user","uuid":"r","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"ignored"}]},"toolUseResult":{"stdout":"a\n","stderr":"  "}})"},
       R"({"id":"t","k":"tool","tool":"Bash","title":"make","detail":"make","status":"ok","output":"a"})"},
      {"stdout and stderr joined untrimmed",
       {R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"make"}}]}})",
        R"({"type":"user","uuid":"r","message":{"content":[{"type":"tool_result","tool_use_id":"t"}]},"toolUseResult":{"stdout":" out ","stderr":"err\n\n"}})"},
       R"({"id":"t","k":"tool","tool":"Bash","title":"make","detail":"make","status":"ok","output":" out \nerr"})"},
      {"tool result content blocks, image first",
       {R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"tool_use","id":"t","name":"mcp__shots__take","input":{}}]}})",
        R"({"type":"user","uuid":"r","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":[{"type":"image"},{"type":"text","text":"saved"},null]}]},"toolUseResult":"text"})"},
       R"({"id":"t","k":"tool","tool":"mcp__shots__take","title":"take","status":"ok","output":"\nsaved"})"},
      {"refused call",
       {R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"rm -rf /"}}]}})",
        R"({"type":"user","uuid":"r","message":{"content":[{"type":"tool_result","tool_use_id":"t","is_error":true,"content":"Permission to use Bash with command rm -rf / has been denied."}]}})"},
       R"({"id":"t","k":"tool","tool":"Bash","title":"rm -rf /","detail":"rm -rf /","status":"error","output":"Permission to use Bash with command rm -rf / has been denied.","blocked":"A permission rule denies it"})"},
      {"structured patch replaces the input diff",
       {R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"tool_use","id":"t","name":"Edit","input":{"file_path":"f","old_string":"x","new_string":"y"}}]}})",
        R"({"type":"user","uuid":"r","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":""}]},"toolUseResult":{"structuredPatch":[{"lines":[" a","-x","+y",7]},{"lines":["+z"]}]}})"},
       R"({"id":"t","k":"tool","tool":"Edit","title":"Edited f","detail":"f","status":"ok","diff":[" a","-x","+y","@@","+z"]})"},
      {"a tool whose id another item takes goes on from its own version",
       {R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"ls"}}]}})",
        R"({"type":"user","uuid":"t","message":{"content":"hi"}})",
        R"({"type":"user","uuid":"r","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"out"}]}})"},
       R"({"id":"t","k":"tool","tool":"Bash","title":"ls","detail":"ls","status":"ok","output":"out"})"},
      {"a later result without output keeps the earlier output, also once set aside",
       {R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"ls"}}]}})",
        R"({"type":"user","uuid":"r","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"first"}]}})",
        R"({"type":"user","uuid":"t","message":{"content":"hi"}})",
        R"({"type":"user","uuid":"r2","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"","is_error":true}]}})"},
       R"({"id":"t","k":"tool","tool":"Bash","title":"ls","detail":"ls","status":"error","output":"first"})"},
      {"a result that fails part way leaves its tool as it was",
       {R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"ls"}}]}})",
        R"({"type":"user","uuid":"r","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"x","is_error":true}]},"toolUseResult":{"structuredPatch":[null]}})"},
       R"({"id":"t","k":"tool","tool":"Bash","title":"ls","detail":"ls","status":"running"})"},
      {"a call made again under its id takes the place of the item there",
       {R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"ls"}}]}})",
        R"({"type":"user","uuid":"t","message":{"content":"hi"}})",
        R"({"type":"assistant","uuid":"b","message":{"content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"pwd"}}]}})",
        R"({"type":"user","uuid":"r","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"/"}]}})"},
       R"({"id":"t","k":"tool","tool":"Bash","title":"pwd","detail":"pwd","status":"ok","output":"/"})"},
      {"result for an unknown call changes nothing",
       {R"({"type":"user","uuid":"r","message":{"content":[{"type":"tool_result","tool_use_id":"nope","content":"x"}]}})"},
       ""},
      {"a prompt beside a tool result is not a prompt",
       {R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"tool_use","id":"t","name":"Glob","input":{"pattern":"*.c"}}]}})",
        R"({"type":"user","uuid":"r","message":{"content":[{"type":"text","text":"also this"},{"type":"tool_result","tool_use_id":"t","content":"a.c"}]}})"},
       R"({"id":"t","k":"tool","tool":"Glob","title":"Found files *.c","detail":"*.c","status":"ok","output":"a.c"})"},
      {"turn end",
       {R"({"type":"system","uuid":"s","subtype":"turn_duration","durationMs":65432.7})",
        R"({"type":"system","uuid":"s2","subtype":"turn_duration","durationMs":"5"})"},
       R"({"id":"s","k":"turn","ms":65432})"},
      {"compaction",
       {R"({"type":"system","uuid":"c1","subtype":"compact_boundary","compactMetadata":{"preTokens":152340,"postTokens":31000}})",
        R"({"type":"system","uuid":"c2","subtype":"compact_boundary","compactMetadata":[1]})"},
       R"({"id":"c1","k":"note","text":"Compacted: 152k )" "\u2192" R"( 31k tokens"})"
       "\n"
       R"({"id":"c2","k":"note","text":"Compacted"})"},
      {"records without uuid share ids",
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":"one"}]}})",
        R"({"type":"assistant","message":{"content":[{"type":"text","text":"two"}]}})"},
       R"({"id":":0","k":"assistant","text":"two"})"},
      {"side chains, odd values and unknown types are ignored",
       {R"({"type":"user","uuid":"u","isSidechain":true,"message":{"content":"sub agent"}})", "42", "[1,2]",
        R"("text")", R"({"type":7,"uuid":"x"})", R"({"type":"progress","uuid":"p"})", "not json", "   ",
        R"({"type":"user","uuid":"u2","message":"oops"})"},
       ""},
  };
  // The patch case shows how hunks are joined. The lists [" a","-x","+y",7] and ["+z"] give five
  // lines: the 7 is dropped for not being a string, and @@ is put between the two hunks but not
  // before the first. This takes the place of the diff made from the call's old and new strings.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // For the case of a shared id this means one item and not two: the prompt with uuid t first
    // takes the place of call t, then the result brings the tool back from its own last version,
    // with the title and detail it had.
    EXPECT_EQ(readAll(c.lines).items, c.want);
  }
}

// A line is not undone as a whole when it fails part way. The same reader takes all four lines, so
// the last one also shows that a failure does not stop the lines after it.
TEST(ClaudeReader, AFailingLineKeepsWhatItDid) {
  Claude c;
  auto changed = c.Feed(Lines{
      // The null block aborts the line after its text block was put, before
      // the record could mark the agent working.
      R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"text","text":"kept"},null,{"type":"text","text":"lost"}]}})",
      "null",
      R"({"type":"user","uuid":"u","message":{"content":[null,{"type":"text","text":"x"}]}})",
      R"({"type":"user","uuid":"v","message":{"content":"after"}})",
  });
  // Block 0 of the first record is kept as a:0, and block 2 never comes to be a:2, as the null
  // between them ended the line. The third record fails on its null before its prompt is put, so
  // there is no u. The bare null record changes nothing.
  EXPECT_EQ(ids(changed), (std::vector<std::string>{"a:0", "v"}));
  // The items kept must match the changes reported: a change made before the failure may not be in
  // one and lost from the other.
  EXPECT_EQ(ids(c.Items()), (std::vector<std::string>{"a:0", "v"}));
}

// One reader gets three batches, so that a call and its result are seen once within a batch and
// once across two.
TEST(ClaudeReader, FeedReportsEachChangeOnceWithItsLatestContent) {
  Claude c;
  auto first = c.Feed(Lines{
      R"({"type":"user","uuid":"u","message":{"content":"go"}})",
      R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"ls"}}]}})",
      R"({"type":"assistant","uuid":"b","message":{"content":[{"type":"text","text":"listing"}]}})",
      R"({"type":"user","uuid":"r","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"a b"}]}})",
  });
  // Item t changes twice in this batch, first by its call and then by its result, yet it is listed
  // once, at the place of its first change and before b:0. The test stops here on a mismatch
  // because first[1] is read next.
  ASSERT_EQ(ids(first), (std::vector<std::string>{"u", "t", "b:0"}));
  // The reported item has the state at the end of the batch: the status running, which the call
  // gave it, is not seen by the caller.
  EXPECT_EQ(first[1].Status, "ok");
  EXPECT_EQ(first[1].Output, "a b");

  // A result in a later batch updates the same item in place.
  auto second = c.Feed(Lines{
      R"({"type":"assistant","uuid":"d","message":{"content":[{"type":"tool_use","id":"t2","name":"Read","input":{"path":"/a/b/"}}]}})",
  });
  // The call came in the batch before, so the reader has to remember t2 by id between calls of
  // Feed.
  auto third = c.Feed(Lines{
      R"({"type":"user","uuid":"r2","message":{"content":[{"type":"tool_result","tool_use_id":"t2","is_error":true,"content":"missing"}]}})",
  });
  // Only the item this batch touched is returned; u, t and b:0 are not sent again.
  ASSERT_EQ(third.size(), 1u);
  // The title uses the last part of the path and skips the slash at its end, so /a/b/ gives Read
  // b, while the detail keeps the path as it was written. The error changes status and output and
  // leaves the rest of the call alone.
  EXPECT_EQ(third[0].MarshalJSON(),
            R"({"id":"t2","k":"tool","tool":"Read","title":"Read b","detail":"/a/b/","status":"error","output":"missing"})");
  // Items stay in the order they first appeared. A result updates its tool where it stands and
  // adds no item under its own uuid, so r and r2 are not in the list.
  EXPECT_EQ(ids(c.Items()), (std::vector<std::string>{"u", "t", "b:0", "t2"}));
}

TEST(ClaudeReader, ToolOutputIsCut) {
  // Plain ASCII, so that one character is one byte and one unit of u16len, and the length checked
  // below does not depend on how characters are encoded.
  std::string big(5000, 'x');
  Claude c;
  c.Feed(Lines{
      R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"yes"}}]}})",
      R"({"type":"user","uuid":"r","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":")" + big +
          R"("}]}})",
  });
  // With at, a missing item throws and fails the test, where plain indexing would read past the
  // end.
  const Item& it = c.Items().at(0);
  EXPECT_TRUE(it.Truncated);
  // The exact length is checked, not just an upper bound: 5000 units go in and 4003 are left. A
  // change to the cut or to what is added at it has to change this number too.
  EXPECT_EQ(u16len(it.Output), 4003u);
}

// Each row compares the whole Meta, so a field its edit does not set is checked to be at its
// default. A queue row traced: one, two, three and two are added, dequeue takes one off the front,
// and remove takes the first two, leaving three and two. The empty entry is not listed, and
// removing an absent one or naming an unknown operation changes nothing.
TEST(ClaudeReader, Meta) {
  struct Case {
    const char* name;
    Lines lines;
    Meta want;
  };
  // Builds the Meta a case expects by changing only the fields the case is about, which keeps the
  // rows short when most fields stay as they were.
  auto meta = [](auto edit) {
    Meta m;
    // This reader reports its queue even when nothing is in it. An empty list is not equal to an
    // unset Queued, so without this line every case that expects no queue would fail.
    m.Queued = std::vector<std::string>{};
    // Runs last, so that a case can put its own list in place of the empty one.
    edit(m);
    return m;
  };
  Case cases[] = {
      {"nothing yet", {}, meta([](Meta&) {})},
      {"custom title beats generated ones",
       {R"({"type":"custom-title","customTitle":"A"})", R"({"type":"ai-title","aiTitle":"B"})"},
       meta([](Meta& m) { m.Title = "A"; })},
      {"a later custom title replaces it",
       {R"({"type":"custom-title","customTitle":"A"})", R"({"type":"custom-title","title":"C"})"},
       meta([](Meta& m) { m.Title = "C"; })},
      {"an empty custom title still locks out generated ones",
       {R"({"type":"ai-title","aiTitle":"B"})", R"({"type":"custom-title","customTitle":""})",
        R"({"type":"ai-title","aiTitle":"D"})"},
       meta([](Meta& m) { m.Title = "B"; })},
      {"generated title, first non-empty field",
       {R"({"type":"ai-title","aiTitle":"","customTitle":7,"title":"T"})"},
       meta([](Meta& m) { m.Title = "T"; })},
      {"permission mode",
       {R"({"type":"permission-mode","permissionMode":"plan"})", R"({"type":"permission-mode","permissionMode":1})"},
       meta([](Meta& m) { m.Mode = "plan"; })},
      {"a prompt starts a turn",
       {R"({"type":"user","uuid":"u","message":{"content":"hi"}})"},
       meta([](Meta& m) { m.Working = true; })},
      {"a turn end ends it",
       {R"({"type":"user","uuid":"u","message":{"content":"hi"}})",
        R"({"type":"system","uuid":"s","subtype":"turn_duration","durationMs":10})"},
       meta([](Meta&) {})},
      {"an interruption ends it",
       {R"({"type":"user","uuid":"u","message":{"content":"hi"}})",
        R"({"type":"user","uuid":"i","message":{"content":"[Request interrupted by user for tool use]"}})"},
       meta([](Meta&) {})},
      {"a blank reply still marks the agent busy",
       {R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"text","text":"  "}]}})"},
       meta([](Meta& m) { m.Working = true; })},
      {"an empty content list does not",
       {R"({"type":"assistant","uuid":"a","message":{"content":[]}})"}, meta([](Meta&) {})},
      {"model and context from the last usable reply",
       {R"({"type":"assistant","uuid":"a","message":{"model":"claude-sonnet-4-5","usage":{"input_tokens":10,"cache_creation_input_tokens":200,"cache_read_input_tokens":3000,"output_tokens":9}}})",
        R"({"type":"assistant","uuid":"b","message":{"model":"<synthetic>","usage":{"input_tokens":0,"cache_creation_input_tokens":0,"cache_read_input_tokens":0}}})"},
       meta([](Meta& m) {
         // The second reply names its model <synthetic> and its tokens add up to 0. Neither value
         // may replace what the first reply gave.
         m.Model = "claude-sonnet-4-5";
         // The sum of the three input counts, 10 + 200 + 3000 = 3210. The 9 output tokens are left
         // out.
         m.ContextTokens = 3210;
       })},
      {"the model echo",
       {R"({"type":"user","uuid":"u","message":{"content":"<local-command-stdout>Set model to `Opus 4.1 (1M context)`</local-command-stdout>"}})"},
       meta([](Meta& m) { m.Model = "claude-opus-4-1[1m]"; })},
      {"compaction sets the context",
       {R"({"type":"assistant","uuid":"a","message":{"usage":{"input_tokens":90000}}})",
        R"({"type":"system","uuid":"c","subtype":"compact_boundary","compactMetadata":{"postTokens":1234.5}})"},
       meta([](Meta& m) { m.ContextTokens = 1234; })},
      {"queue operations",
       {R"({"type":"queue-operation","operation":"enqueue","content":"one"})",
        R"({"type":"queue-operation","operation":"enqueue","content":""})",
        R"({"type":"queue-operation","operation":"enqueue","content":"two"})",
        R"({"type":"queue-operation","operation":"enqueue","content":"three"})",
        R"({"type":"queue-operation","operation":"enqueue","content":"two"})",
        R"({"type":"queue-operation","operation":"dequeue"})",
        R"({"type":"queue-operation","operation":"remove","content":"two"})",
        R"({"type":"queue-operation","operation":"remove","content":"absent"})",
        R"({"type":"queue-operation","operation":"shuffle","content":"x"})"},
       meta([](Meta& m) { m.Queued = std::vector<std::string>{"three", "two"}; })},
      {"popAll, then dequeue on an empty queue",
       {R"({"type":"queue-operation","operation":"enqueue","content":"a"})",
        R"({"type":"queue-operation","operation":"enqueue","content":"b"})",
        R"({"type":"queue-operation","operation":"enqueue","content":"c"})",
        R"({"type":"queue-operation","operation":"popAll"})",
        R"({"type":"queue-operation","operation":"dequeue"})"},
       meta([](Meta&) {})},
      {"tagged entries stay queued but are not listed",
       {R"({"type":"queue-operation","operation":"enqueue","content":"<system-reminder>\nnote</system-reminder>"})",
        R"({"type":"queue-operation","operation":"enqueue","content":"< not a tag"})"},
       meta([](Meta& m) { m.Queued = std::vector<std::string>{"< not a tag"}; })},
      {"a queued prompt arriving leaves the queue",
       {R"({"type":"queue-operation","operation":"enqueue","content":"later"})",
        R"({"type":"user","uuid":"u","promptSource":"queued","message":{"content":"later"}})"},
       meta([](Meta& m) { m.Working = true; })},
      {"a queued command attachment leaves the queue without starting a turn",
       {R"({"type":"queue-operation","operation":"enqueue","content":"later"})",
        R"({"type":"attachment","uuid":"a","attachment":{"type":"queued_command","commandMode":"prompt","prompt":"later"}})"},
       meta([](Meta&) {})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The items of the same lines are ignored here, so a row may make items or none without having
    // to say so.
    EXPECT_EQ(readAll(c.lines).meta, c.want);
  }
}

// A queued prompt is seen twice in a transcript: when it is added to the queue and again when it
// is sent as a user record. It must end as one item and leave the queue.
TEST(ClaudeReader, QueuedPromptItem) {
  Claude c;
  c.Feed(Lines{
      R"({"type":"queue-operation","operation":"enqueue","content":"and tests"})",
      R"({"type":"user","uuid":"u","promptSource":"queued","message":{"content":"and tests"}})",
  });
  // Stops the test when the count is off, since the next line indexes the list. One item also
  // shows that adding to the queue makes none by itself.
  ASSERT_EQ(c.Items().size(), 1u);
  // The mark queued comes from promptSource on the user record, which is how this item differs
  // from a prompt typed while nothing was running.
  EXPECT_EQ(c.Items()[0].MarshalJSON(), R"({"id":"u","k":"user","text":"and tests","queued":true})");
  // The entry was taken off by its text: both records say "and tests". The list is empty and not
  // unset, as for any reader of this kind.
  EXPECT_EQ(c.Queued(), std::vector<std::string>{});
}

// A name no other reader claims gets the default reader, the one claude gets. Upper and lower case
// count, so Codex is such a name while codex is not, and neither the empty name nor an unknown one
// is an error.
TEST(ClaudeReader, NewTranscriptPicksByExactName) {
  const char* line = R"({"type":"user","uuid":"u","message":{"content":"hi"}})";
  for (const char* agent : {"claude", "", "Codex", "CLAUDE", "pi"}) {
    SCOPED_TRACE(agent);
    auto t = NewTranscript(agent);
    // One item from the user record is the sign that the default reader was picked, as the readers
    // in the second loop make none of the same line.
    EXPECT_EQ(t->Feed(Lines{line}).size(), 1u);
    // The second sign: the default reader sets Queued even with nothing queued, where those in the
    // second loop leave it unset.
    EXPECT_TRUE(t->Meta().Queued.has_value());
  }
  // Readers of their own: a Claude Code record means nothing to them.
  for (const char* agent : {"codex", "agy", "omp"}) {
    SCOPED_TRACE(agent);
    auto t = NewTranscript(agent);
    EXPECT_TRUE(t->Feed(Lines{line}).empty());
    EXPECT_TRUE(t->Items().empty());
    // Equal to a Meta with nothing set, Queued included, so the foreign record has not started a
    // turn either.
    EXPECT_EQ(t->Meta(), Meta{});
  }
}

// Take, which the history index feeds a copy through, leaves every reader
// where Feed does: over the transcript seeds of the fuzzer (each names its
// agent on its first line), whole and cut into batches.
TEST(TranscriptReaders, TakeEndsAsFeed) {
  const std::filesystem::path seeds = std::filesystem::path(LUMVANE_SOURCE_DIR) / "fuzz/corpus/transcript";
  size_t read = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    Lines lines = testutil::fileLines(entry.path());
    // The first line is read next, so an empty file has to end the test here.
    ASSERT_FALSE(lines.empty());
    // A copy, not a reference: after the erase below, the first place in lines holds the first
    // record instead of the name.
    const std::string agent = lines[0];
    // The name is no part of the transcript. It has to go before the views are made, because
    // erasing moves the strings they would point at.
    lines.erase(lines.begin());
    SCOPED_TRACE(entry.path().filename().string());
    std::vector<std::string_view> views(lines.begin(), lines.end());
    // Everything at once, line by line, and in threes, so that calls and their results fall now
    // into one batch and now into different ones.
    for (size_t batch : {views.size(), size_t{1}, size_t{3}}) {
      auto fed = NewTranscript(agent), taken = NewTranscript(agent);
      // The step is kept to at least one. A seed with nothing after its agent line gives a batch
      // of 0; the loop then does not run, and two untouched readers are compared.
      for (size_t i = 0; i < views.size(); i += std::max<size_t>(batch, 1)) {
        // The last part may be short: 7 lines in threes are cut at 0, 3 and 6, and the part at 6
        // holds min(3, 7 - 6) = 1 line.
        std::span<const std::string_view> part(views.data() + i, std::min(batch, views.size() - i));
        (void)fed->Feed(part);
        // Both readers get the same part at the same step, so the call used is all that differs
        // between them.
        taken->Take(part);
      }
      // Compared by the items' own equality and not as JSON, so the check does not depend on what
      // is written out.
      EXPECT_EQ(taken->Items(), fed->Items()) << "batch " << batch;
      EXPECT_EQ(taken->Meta(), fed->Meta()) << "batch " << batch;
    }
    read++;
  }
  // Without a floor the test would pass on an empty folder.
  EXPECT_GE(read, 4u);
}

// The form is picked from the value before it is rounded, so 9999 gives 10.0k and not 10k, and
// 999999 gives 1000k and not 1M. Halves go up: 1250 is 1.25k and gives 1.3k, 10500 gives 11k.
// Thousands below ten keep their decimal even when it is 0, but millions drop it: 15960000 is
// 15.96M, rounds to 16.0 and gives 16M.
TEST(ClaudeHelpers, Tokens) {
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {0, "0"},          {999, "999"},       {999.5, "999.5"},    {1000, "1.0k"},
      {1250, "1.3k"},    {9999, "10.0k"},    {10000, "10k"},      {10500, "11k"},
      {152340, "152k"},  {999999, "1000k"},  {1000000, "1M"},     {1234567, "1.2M"},
      {2000000, "2M"},   {15960000, "16M"},
  };
  for (const Case& c : cases) EXPECT_EQ(tokens(c.x), c.want) << c.x;
}

// A name of the form word and version is put in lower case with dashes and a prefix; any other
// comes back unchanged, so a full id can be passed through again. The suffix [1m] needs 1M as a
// word of its own, in either case: 11M does not give it.
TEST(ClaudeHelpers, ModelID) {
  struct Case {
    const char* name;
    const char* want;
  } cases[] = {
      {"Opus 4.1 (1M context)", "claude-opus-4-1[1m]"},
      {"Sonnet 4.5", "claude-sonnet-4-5"},
      {"Sonnet 4.5 (1m)", "claude-sonnet-4-5[1m]"},
      {"Haiku 4.5 with 11M", "claude-haiku-4-5"},
      {"Opus 4.12x", "Opus 4.12x"},  // no word boundary after the minor number
      {"default", "default"},
      {"claude-opus-4-1", "claude-opus-4-1"},
  };
  for (const Case& c : cases) EXPECT_EQ(claudeModelID(c.name), c.want) << c.name;
}

// A tag pair is removed only when both ends carry the same id; an open, mismatched or malformed
// tag stays as text. The two pairs in a row come out as if each lost one line break at either side
// and the whole were then trimmed: x, then a break and y. Text with the start of a tag is trimmed
// even if no pair is found, as the last case shows.
TEST(ClaudeHelpers, PasteTags) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"  no tags  ", "  no tags  "},  // untouched, not even trimmed
      {"see <pasted_content id=\"1\">\nabc\n</pasted_content id=\"1\"> end", "see abc end"},
      {"<pasted_content id=\"a\">x</pasted_content id=\"a\"><pasted_content id=\"b\">\n\ny\n\n</pasted_content id=\"b\">",
       "x\ny"},
      {"open <pasted_content id=\"1\">abc", "open <pasted_content id=\"1\">abc"},
      {"wrong <pasted_content id=\"1\">abc</pasted_content id=\"2\">",
       "wrong <pasted_content id=\"1\">abc</pasted_content id=\"2\">"},
      {"bad <pasted_content id=\"1\" x>abc", "bad <pasted_content id=\"1\" x>abc"},
      {" <pasted_content id=\"", "<pasted_content id=\""},
  };
  for (const Case& c : cases) EXPECT_EQ(withoutPasteTags(c.in), c.want) << c.in;
}

TEST(ClaudeHelpers, EntitiesDecodeOnce) {
  // The last entity is the point of the test: &amp;lt; must give &lt; and not <. Decoding &amp;
  // before the others would make a new &lt; and decode the text a second time.
  EXPECT_EQ(decodeEntities("&lt;a&gt; &quot;b&quot; &#39;c&#39; &amp;lt;"), "<a> \"b\" 'c' &lt;");
}

}  // namespace
}  // namespace lumvane::chat
