/*
 * Builds session lines by hand, feeds them to the reader and compares the items as JSON or by id.
 * The first tests drive Omp directly: a table of small transcripts, then a branch switch over
 * several Feed calls, then Meta. The helpers' titles and names are checked without a reader, and
 * the last tests go through the Follower and NewTranscript. Order matters within a test, since
 * each entry has to name its parent and the last one stored decides the branch.
 */
#include "chat/omp.h"

#include <gtest/gtest.h>

#include "chat/reader_test_util.h"

#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "chat/follower.h"
#include "chat/turn_text.h"

namespace lumvane::chat {

using js::parseJSON;

namespace {

using testutil::ids;
using testutil::json;
using testutil::Lines;

// A null pointer gives a bare JSON null, which makes the entry a root; an id is put in quotes.
std::string parentOf(const char* parent) { return parent ? std::string("\"") + parent + "\"" : "null"; }

// A message entry.
std::string msg(const char* id, const char* parent, const std::string& message,
                const char* ts = "2025-06-01T10:00:00.000Z") {
  // The pieces are pasted in unescaped, so callers pass text that is already valid inside JSON,
  // and message must be a whole JSON value.
  return R"({"type":"message","id":")" + std::string(id) + R"(","parentId":)" + parentOf(parent) +
         R"(,"timestamp":")" + ts + R"(","message":)" + message + "}";
}
// Gives the content as a plain string; cases that need text parts or images call msg themselves.
std::string user(const char* id, const char* parent, const char* text, const char* ts = "2025-06-01T10:00:00.000Z") {
  return msg(id, parent, R"({"role":"user","content":")" + std::string(text) + "\"}", ts);
}
// The default time is 2.5 seconds after that of user, so a default prompt and reply make a turn of
// 2500 ms.
std::string reply(const char* id, const char* parent, const char* text, const char* stop = "stop",
                  const char* ts = "2025-06-01T10:00:02.500Z") {
  return msg(id, parent,
             R"({"role":"assistant","content":[{"type":"text","text":")" + std::string(text) +
                 R"("}],"stopReason":")" + stop + "\"}",
             ts);
}

TEST(OmpReader, MessagesToItems) {
  // The expected text holds one JSON object per item, in order, joined by line feeds. It pins the
  // field order and which fields are left out when empty, so a change in the item's JSON form
  // breaks these cases too.
  struct Case {
    const char* name;
    Lines lines;
    const char* want;
  } cases[] = {
      {"prompt, reply and the turn's duration",
       {user("a", nullptr, " hi "), reply("b", "a", "hello")},
       "{\"id\":\"a\",\"k\":\"user\",\"text\":\"hi\"}\n{\"id\":\"b:0\",\"k\":\"assistant\",\"text\":\"hello\"}\n"
       "{\"id\":\"b:turn\",\"k\":\"turn\",\"ms\":2500}"},
      {"image-only prompt and a steering one",
       {msg("a", nullptr, R"({"role":"user","content":[null,{"type":"image"}]})"),
        msg("b", "a", R"({"role":"user","steering":true,"content":[{"type":"text","text":"also"}]})")},
       "{\"id\":\"a\",\"k\":\"user\",\"text\":\"\",\"images\":1}\n{\"id\":\"b\",\"k\":\"user\",\"text\":\"also\",\"queued\":true}"},
      {"a prompt attributed to another gives nothing and starts no turn",
       {msg("a", nullptr, R"({"role":"user","attribution":"agent","content":"x"})"), reply("b", "a", "r")},
       R"({"id":"b:0","k":"assistant","text":"r"})"},
      {"thinking, tool call and its result with a diff",
       {user("a", nullptr, "go"),
        msg("b", "a", R"({"role":"assistant","stopReason":"toolUse","content":[{"type":"thinking","thinking":""},{"type":"toolCall","id":"t1","name":"edit","arguments":{"path":"/src/x.c"}}]})"),
        msg("c", "b", R"({"role":"toolResult","toolCallId":"t1","content":[{"type":"text","text":"  done\n\n"}],"details":{"diff":"+12|new\n-12|old\n\n 13|same\n\n"}})")},
       "{\"id\":\"a\",\"k\":\"user\",\"text\":\"go\"}\n{\"id\":\"b:0\",\"k\":\"thinking\"}\n"
       "{\"id\":\"t1\",\"k\":\"tool\",\"tool\":\"Edit\",\"title\":\"Edited x.c\",\"detail\":\"/src/x.c\",\"status\":\"ok\",\"output\":\"  done\",\"diff\":[\"+new\",\"-old\",\"@@\",\" same\"]}"},
      {"a result before its call, and one for a call without an id, change nothing",
       {msg("r", nullptr, R"({"role":"toolResult","toolCallId":"t1","content":"early"})"),
        msg("b", "r", R"({"role":"assistant","content":[{"type":"toolCall","name":"bash","arguments":{"command":"ls"}}]})"),
        msg("c", "b", R"({"role":"toolResult","toolCallId":"","isError":true,"content":"x"})")},
       R"({"id":"b:0","k":"tool","tool":"Bash","title":"ls","detail":"ls","status":"running"})"},
      {"error and abort notes",
       {msg("a", nullptr, R"({"role":"assistant","stopReason":"error","errorMessage":"rate limited\nretry"})"),
        msg("b", "a", R"({"role":"assistant","stopReason":"error"})"),
        msg("c", "b", R"({"role":"assistant","stopReason":"aborted"})")},
       "{\"id\":\"a:end\",\"k\":\"note\",\"text\":\"Error: rate limited\"}\n{\"id\":\"b:end\",\"k\":\"note\",\"text\":\"The model returned an error\"}\n"
       "{\"id\":\"c:end\",\"k\":\"note\",\"text\":\"Interrupted\"}"},
      {"an abort keeps the turn start for the next stop",
       {user("a", nullptr, "go", "2025-06-01T10:00:00.000Z"), reply("b", "a", "x", "aborted", "2025-06-01T10:00:01.000Z"),
        reply("c", "b", "y", "stop", "2025-06-01T10:00:04.000Z")},
       "{\"id\":\"a\",\"k\":\"user\",\"text\":\"go\"}\n{\"id\":\"b:0\",\"k\":\"assistant\",\"text\":\"x\"}\n"
       "{\"id\":\"b:end\",\"k\":\"note\",\"text\":\"Interrupted\"}\n{\"id\":\"c:0\",\"k\":\"assistant\",\"text\":\"y\"}\n"
       "{\"id\":\"c:turn\",\"k\":\"turn\",\"ms\":4000}"},
      {"a parent never stored ends the walk",
       {user("a", nullptr, "lost"), user("c", "missing", "kept")}, R"({"id":"c","k":"user","text":"kept"})"},
      {"a loop in the parent chain stops at the first id seen twice",
       {user("a", "b", "one"), user("b", "a", "two")},
       "{\"id\":\"a\",\"k\":\"user\",\"text\":\"one\"}\n{\"id\":\"b\",\"k\":\"user\",\"text\":\"two\"}"},
      {"entries without an id or a parentId join no tree; bad lines are skipped",
       {user("a", nullptr, "one"), R"({"type":"message","id":"x","message":{"role":"user","content":"no parent"}})",
        "not json", R"({"type":"message","id":"y","parentId":"a","message":null})", user("b", "y", "two")},
       "{\"id\":\"a\",\"k\":\"user\",\"text\":\"one\"}\n{\"id\":\"b\",\"k\":\"user\",\"text\":\"two\"}"},
  };
  // Each case gets a fresh reader and feeds its lines as one batch. Items is compared rather than
  // Feed's return value, so these cases check the final state and not the change list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Omp r;
    r.Feed(c.lines);
    EXPECT_EQ(json(r.Items()), c.want);
  }
}

// Follows one reader through growth, a switch and an idle batch. The steps share its state, so
// they can't be reordered.
TEST(OmpReader, BranchSwitchResets) {
  Omp r;
  // Nothing was shown before, so no id can have vanished: all three items are new and Reset stays
  // down.
  std::vector<Item> got = r.Feed(Lines{user("a", nullptr, "one"), user("b", "a", "two"), user("c", "b", "three")});
  EXPECT_EQ(ids(got), (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(r.Meta().Reset);

  // Only what changed comes back while the branch grows.
  got = r.Feed(Lines{reply("d", "c", "ok")});
  // The prompts a, b and c are replayed too, but their JSON is the same as before, so they are not
  // returned.
  EXPECT_EQ(ids(got), (std::vector<std::string>{"d:0", "d:turn"}));

  // Back to a: b, c and d leave the branch.
  got = r.Feed(Lines{user("e", "a", "instead")});
  EXPECT_TRUE(r.Meta().Reset);
  // The prompt a is unchanged, yet it comes again, because a reset returns the whole list.
  EXPECT_EQ(ids(got), (std::vector<std::string>{"a", "e"}));
  EXPECT_EQ(ids(r.Items()), (std::vector<std::string>{"a", "e"}));

  // A batch that stores nothing clears it.
  got = r.Feed(Lines{R"({"type":"session","title":"t"})"});
  // The session line changes the title only, and a title is no item.
  EXPECT_TRUE(got.empty());
  EXPECT_FALSE(r.Meta().Reset);
}

// Checks which source wins for each field, and that title, model and context follow later entries.
TEST(OmpReader, Meta) {
  Omp r;
  // The reply's provider and model override the model_change before it. The cacheWrite of "x" is
  // no number and counts as 0, so the context is 100 + 50 = 150.
  r.Feed(Lines{R"({"type":"session","id":"s","title":"Session one"})",
               R"({"type":"model_change","id":"m","parentId":null,"model":"anthropic/claude-opus-4-5"})",
               R"({"type":"thinking_level_change","id":"t","parentId":"m","thinkingLevel":"high"})",
               user("a", "t", "go"),
               msg("b", "a", R"({"role":"assistant","provider":"openai","model":"gpt-5:thinking","usage":{"input":100,"cacheRead":50,"cacheWrite":"x"},"content":[]})")});
  Meta m = r.Meta();
  EXPECT_EQ(m.Title, "Session one");
  EXPECT_EQ(m.Model, "openai/gpt-5:thinking");
  EXPECT_EQ(m.Thinking, "high");
  EXPECT_EQ(m.ContextTokens, 150);
  EXPECT_TRUE(m.Working);  // no stop reason
  // This reader sets neither the limit nor the queue, so both must be absent; for Queued that
  // differs from an empty list.
  EXPECT_FALSE(m.ContextLimit.has_value());
  EXPECT_FALSE(m.Queued.has_value());
  EXPECT_TRUE(r.Items().size() == 1);  // the session header joined no tree

  // The snapshot's 900 wins over the usage input of 1. The title_change becomes the leaf with c as
  // its parent, so the branch still runs through c and the stop stays in effect.
  r.Feed(Lines{msg("c", "b", R"({"role":"assistant","contextSnapshot":{"promptTokens":900},"usage":{"input":1},"content":[],"stopReason":"stop"})"),
               R"({"type":"title_change","id":"tc","parentId":"c","title":"Renamed"})"});
  m = r.Meta();
  EXPECT_EQ(m.ContextTokens, 900);
  EXPECT_FALSE(m.Working);
  EXPECT_EQ(m.Title, "Renamed");
  // Both replies have empty content, so b leaves no item and c leaves only its turn. The settings
  // entries on the path leave none either.
  EXPECT_EQ(ids(r.Items()), (std::vector<std::string>{"a", "c:turn"}));
}

// Covers the title and detail of each tool with a rule of its own, plus the fallbacks: no
// arguments, a given intent, and a tool name without a rule.
TEST(OmpHelpers, Describe) {
  struct Case {
    const char* name;
    const char* args;
    const char* title;
    const char* detail;  // nullptr: absent
  } cases[] = {
      {"bash", R"({"command":"make test\nmore"})", "make test", "make test\nmore"},
      {"bash", R"({})", "Ran a command", nullptr},
      {"read", R"({"path":"/a/b.c","i":"Reading the parser"})", "Reading the parser", "/a/b.c"},
      {"write", R"({"path":"/a/b.c"})", "Wrote b.c", "/a/b.c"},
      {"edit", R"({"path":"b.c"})", "Edited b.c", "b.c"},
      {"web_search", R"({"query":"libvterm"})", "Searched the web for libvterm", "libvterm"},
      {"eval", R"({"language":"python","code":"1+1"})", "Ran python", "1+1"},
      {"eval", R"({"title":"Sum"})", "Sum", nullptr},
      {"eval", R"({})", "Ran code", nullptr},
      {"find", R"({"pattern":"*.c"})", "Found files *.c", "*.c"},
      {"glob", R"({"pattern":"*.h"})", "Found files *.h", "*.h"},
      {"grep", R"({"pattern":"TODO"})", "Searched for TODO", "TODO"},
      {"todo", R"({})", "Updated the to-do list", nullptr},
      {"other", R"({"query":"q"})", "other", "q"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    // The parse result is dereferenced unchecked, so args in the table must be valid JSON.
    ToolDescription d = ompDescribe(c.name, *parseJSON(c.args));
    EXPECT_EQ(d.Title, c.title);
    EXPECT_EQ(d.Detail, c.detail ? std::optional<std::string>(c.detail) : std::nullopt);
  }
  // Two names can share one display name, as find and glob do; a name outside the table, such as
  // eval, comes back as it is.
  EXPECT_EQ(ompToolName("find"), "Glob");
  EXPECT_EQ(ompToolName("fetch"), "WebFetch");
  EXPECT_EQ(ompToolName("eval"), "eval");
}

// A branch switch seen by a follower: one full resend, then changes again,
// even while the file stays as it is and the reader's Reset stays up.
TEST(OmpReader, FollowerResendsOncePerSwitch) {
  // mkstemp fills in the X's and creates the file, so the array must be writable. The descriptor
  // is closed at once because append opens the file by its path.
  char tmpl[] = "/tmp/lv-omp-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  std::string path = tmpl;
  // The stream is a temporary that closes at the end of the statement, so the line is in the file
  // before the next Update reads it.
  auto append = [&](const std::string& line) { std::ofstream(path, std::ios::app) << line << "\n"; };
  auto f = NewFollower(1, path, "omp");
  append(user("a", nullptr, "one"));
  append(user("b", "a", "two"));
  // The first read finds two new prompts, which is growth and not a switch, so no resend is due.
  EXPECT_EQ(f->Update().size(), 2u);
  EXPECT_FALSE(f->TakeChanges().Resend);

  // A second child of a takes b off the branch, which is what raises Reset.
  append(user("c", "a", "other"));
  EXPECT_EQ(ids(f->Update()), (std::vector<std::string>{"a", "c"}));
  EXPECT_TRUE(f->ReaderMeta().Reset);
  // Taking the changes uses up the resend: the next take must give none, although the reader's
  // Reset is still up.
  EXPECT_TRUE(f->TakeChanges().Resend);
  f->Update();  // unchanged file: the reader is not fed, its Reset stays
  EXPECT_TRUE(f->ReaderMeta().Reset);
  Follower::Pending p = f->TakeChanges();
  EXPECT_FALSE(p.Resend);
  EXPECT_TRUE(p.Items.empty());

  // Growth on the new branch must come as single changes again, with the reply and its turn only.
  append(reply("d", "c", "done"));
  f->Update();
  p = f->TakeChanges();
  EXPECT_FALSE(p.Resend);
  EXPECT_EQ(ids(p.Items), (std::vector<std::string>{"d:0", "d:turn"}));
  // The text shows the prompt of the current branch and not b's "two". It says idle because the
  // reply ended with stop.
  EXPECT_EQ(TurnText(f->TurnItems(), f->Agent(), 1, f->Working()), "oh-my-pi in pane 1 \u00b7 idle\n\n> other\n\ndone");
  unlink(path.c_str());
}

// Goes through the base class and the overload for whole strings, so it also checks that the name
// "omp" leads to a reader that understands these lines.
TEST(OmpReader, NewTranscriptMakesIt) {
  auto t = NewTranscript("omp");
  EXPECT_EQ(t->Feed(Lines{user("a", nullptr, "hi")}).size(), 1u);
}

}  // namespace
}  // namespace lumvane::chat
