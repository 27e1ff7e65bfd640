/*
 * Feeds hand-written transcript lines to the reader and compares the items and metadata it builds
 * with exact expected values, then calls the helpers behind it directly. The reader tests build
 * their lines with three small functions, one per kind of step, so that a case shows only what
 * matters to it. Most of the other tests are tables whose rows are traced by name or input and
 * don't depend on each other. The metadata test is different: it feeds one reader several times,
 * and each check relies on the lines fed before it.
 */
#include "chat/agy.h"

#include <gtest/gtest.h>

#include "chat/reader_test_util.h"

#include <string>
#include <vector>

#include "chat/agy_tools.h"

namespace lumvane::chat {

using js::jsQuote;
using js::parseJSON;

namespace {

using testutil::ids;
using testutil::json;
using testutil::Lines;

// The text goes through jsQuote, so line breaks and quotes in a case stay valid JSON inside the
// one-line step. No "source" is written, and the cases expect such a prompt to be shown, like one
// with "USER_EXPLICIT". Prompts share one default time, so only a case about durations has to care
// about it.
std::string prompt(int step, const std::string& text, const char* at = "2025-06-01T10:00:00.000Z") {
  std::string q;
  jsQuote(q, text);
  return R"({"step_index":)" + std::to_string(step) + R"(,"type":"USER_INPUT","created_at":")" + at +
         R"(","content":)" + q + "}";
}
// The list is pasted in unquoted and must itself be valid JSON. The place of a call in the list
// shows up in its item's id: the second call of step 2 becomes "agy:2:c1".
std::string calls(int step, const std::string& toolCalls) {
  return R"({"step_index":)" + std::to_string(step) + R"(,"type":"PLANNER_RESPONSE","tool_calls":)" + toolCalls + "}";
}
// A result names no call; it carries only its type, status and text, and the reader has to find
// the waiting call it belongs to. The status "DONE" doesn't settle success: a text starting
// "Command exited with code 2" is expected to give an item with status "error".
std::string result(int step, const char* type, const std::string& content, const char* status = "DONE") {
  std::string q;
  jsQuote(q, content);
  return R"({"step_index":)" + std::to_string(step) + R"(,"type":")" + type + R"(","status":")" + status +
         R"(","content":)" + q + "}";
}

// The matching of results to calls is the least obvious part. With a read and a command waiting, a
// GENERIC result that tells of an exit code goes to the command, though the read came first. With
// a grep and a find waiting, LIST_DIRECTORY goes to the find; with two greps, to the first. A
// single waiting call takes a result of whatever type. Calls still waiting turn to "error" at the
// next prompt or at a checkpoint.
TEST(AgyReader, StepsToItems) {
  // The duration case works out as 1500 ms: the prompt is at 10:00:00.000 and the answer at
  // 10:00:01.500. The thinking step between them, at 10:00:01.000, doesn't end the turn.
  struct Case {
    const char* name;
    // One transcript line per entry, in file order. A result has to come after the step with its
    // calls, or it finds nothing waiting and changes nothing.
    Lines lines;
    // One JSON object per item, joined by line breaks and compared as a whole, so key order and
    // left-out keys count too. An empty string means no items. Ids are the step number plus a
    // suffix: ":t" for thinking, ":a" for an answer, ":c0" for a call, ":end" for the turn.
    const char* want;
  } cases[] = {
      {"prompt in request tags; tagged and non-explicit prompts hidden",
       {prompt(1, "<USER_REQUEST>\nfix it\n</USER_REQUEST>\n<ADDITIONAL_METADATA>x</ADDITIONAL_METADATA>"),
        prompt(2, "  <system>hidden</system>"),
        R"({"step_index":3,"type":"USER_INPUT","source":"SYSTEM","content":"no"})",
        R"({"step_index":4,"type":"USER_INPUT","source":null,"content":"no"})",
        R"({"step_index":5,"type":"USER_INPUT","source":"USER_EXPLICIT","content":"yes"})"},
       "{\"id\":\"agy:1\",\"k\":\"user\",\"text\":\"fix it\"}\n{\"id\":\"agy:5\",\"k\":\"user\",\"text\":\"yes\"}"},
      {"step numbers as digits only",
       {R"({"step_index":"7","type":"USER_INPUT","content":"a"})", R"({"step_index":"7a","type":"USER_INPUT","content":"b"})",
        R"({"type":"ERROR_MESSAGE","error":" quota\nmore"})"},
       "{\"id\":\"agy:7\",\"k\":\"user\",\"text\":\"a\"}\n{\"id\":\"agy:0\",\"k\":\"note\",\"text\":\"Error: quota\"}"},
      {"a result while nothing waits changes nothing",
       {result(2, "GENERIC", "OK")}, ""},
      {"one waiting call takes any result",
       {calls(2, R"([{"name":"view_file","args":{"AbsolutePath":"\"/src/main.c\""}}])"),
        result(3, "GREP_SEARCH", "Created At: 2025\nCompleted At: 2025\nsome text\n")},
       R"({"id":"agy:2:c0","k":"tool","tool":"Read","title":"main.c","detail":"/src/main.c","status":"ok","output":"some text"})"},
      {"a failed command by its text, the read still waiting",
       {calls(2, R"([{"name":"read_file","args":{"Path":"a.txt"}},{"name":"run_command","args":{"CommandLine":"make","Cwd":"/w"}}])"),
        result(3, "GENERIC", "Command exited with code 2\nerr")},
       "{\"id\":\"agy:2:c0\",\"k\":\"tool\",\"tool\":\"Read\",\"title\":\"a.txt\",\"detail\":\"a.txt\",\"status\":\"running\"}\n"
       "{\"id\":\"agy:2:c1\",\"k\":\"tool\",\"tool\":\"Bash\",\"title\":\"make\",\"detail\":\"/w\",\"status\":\"error\",\"output\":\"Command exited with code 2\\nerr\"}"},
      {"a listing goes to the finder",
       {calls(2, R"([{"name":"grep_search","args":{"Query":"x"}},{"name":"find_by_name","args":{"Pattern":"*.c"}}])"),
        result(3, "LIST_DIRECTORY", "a.c")},
       "{\"id\":\"agy:2:c0\",\"k\":\"tool\",\"tool\":\"Grep\",\"title\":\"x\",\"detail\":\"x\",\"status\":\"running\"}\n"
       "{\"id\":\"agy:2:c1\",\"k\":\"tool\",\"tool\":\"Glob\",\"title\":\"*.c\",\"detail\":\"*.c\",\"status\":\"ok\",\"output\":\"a.c\"}"},
      {"a listing with two searches waiting takes the first",
       {calls(2, R"([{"name":"grep_search","args":{"Query":"x"}},{"name":"grep_search","args":{"Query":"y"}}])"),
        result(3, "LIST_DIRECTORY", "r", "ERROR")},
       "{\"id\":\"agy:2:c0\",\"k\":\"tool\",\"tool\":\"Grep\",\"title\":\"x\",\"detail\":\"x\",\"status\":\"error\",\"output\":\"r\"}\n"
       "{\"id\":\"agy:2:c1\",\"k\":\"tool\",\"tool\":\"Grep\",\"title\":\"y\",\"detail\":\"y\",\"status\":\"running\"}"},
      {"a call whose result never comes fails at the next prompt",
       {prompt(1, "go"), calls(2, R"([{"name":"run_command","args":{"CommandLine":"sleep 99"}}])"), prompt(3, "stop")},
       "{\"id\":\"agy:1\",\"k\":\"user\",\"text\":\"go\"}\n"
       "{\"id\":\"agy:2:c0\",\"k\":\"tool\",\"tool\":\"Bash\",\"title\":\"sleep 99\",\"status\":\"error\"}\n"
       "{\"id\":\"agy:3\",\"k\":\"user\",\"text\":\"stop\"}"},
      {"a checkpoint fails what waits and notes the compaction",
       {calls(2, R"([{"name":"unknown_tool","args":{"first":"line one\nline two"}}])"),
        R"({"step_index":3,"type":"CHECKPOINT"})"},
       "{\"id\":\"agy:2:c0\",\"k\":\"tool\",\"tool\":\"unknown_tool\",\"title\":\"line one\",\"status\":\"error\"}\n"
       "{\"id\":\"agy:3\",\"k\":\"note\",\"text\":\"Context compacted\"}"},
      {"two questions and their answers",
       {calls(2, R"([{"name":"ask_question","args":{"questions":"[{\"question\":\"Proceed?\",\"options\":[\"Yes\",\"No\"]},{\"question\":\"Colour?\",\"options\":[]}]"}},{"name":"view_file","args":{"Path":"x"}}])"),
        result(3, "GENERIC", "A1: Yes\nA2: Blue")},
       "{\"id\":\"agy:2:c0\",\"k\":\"tool\",\"tool\":\"AskUserQuestion\",\"title\":\"Proceed? (and 1 more)\",\"detail\":\"Proceed?\\n- Yes\\n- No\\nColour?\",\"status\":\"ok\",\"output\":\"Proceed?\\n\u2192 Yes\\nColour?\\n\u2192 Blue\"}\n"
       "{\"id\":\"agy:2:c1\",\"k\":\"tool\",\"tool\":\"Read\",\"title\":\"x\",\"detail\":\"x\",\"status\":\"running\"}"},
      {"one question answered; a declined one unchanged",
       {calls(2, R"([{"name":"ask_question","args":{"questions":[{"question":"Go?","options":["Yes"]}]}}])"),
        result(3, "GENERIC", "A1: Yes"),
        calls(4, R"([{"name":"ask_question","args":{"questions":[{"question":"Go?","options":["Yes"]}]}}])"),
        result(5, "GENERIC", "User declined")},
       "{\"id\":\"agy:2:c0\",\"k\":\"tool\",\"tool\":\"AskUserQuestion\",\"title\":\"Go?\",\"detail\":\"Go?\\n- Yes\",\"status\":\"ok\",\"output\":\"Yes\"}\n"
       "{\"id\":\"agy:4:c0\",\"k\":\"tool\",\"tool\":\"AskUserQuestion\",\"title\":\"Go?\",\"detail\":\"Go?\\n- Yes\",\"status\":\"ok\",\"output\":\"User declined\"}"},
      {"thinking, answer and the turn's duration",
       {prompt(1, "hi", "2025-06-01T10:00:00.000Z"),
        R"({"step_index":2,"type":"PLANNER_RESPONSE","created_at":"2025-06-01T10:00:01.000Z","thinking":" hmm "})",
        R"({"step_index":3,"type":"PLANNER_RESPONSE","created_at":"2025-06-01T10:00:01.500Z","content":"hello"})"},
       "{\"id\":\"agy:1\",\"k\":\"user\",\"text\":\"hi\"}\n{\"id\":\"agy:2:t\",\"k\":\"thinking\",\"text\":\"hmm\"}\n"
       "{\"id\":\"agy:3:a\",\"k\":\"assistant\",\"text\":\"hello\"}\n{\"id\":\"agy:3:end\",\"k\":\"turn\",\"ms\":1500}"},
      {"bad lines skipped; tool_calls of the wrong shape end that line only",
       {"{", R"({"step_index":2,"type":"PLANNER_RESPONSE","content":"kept","tool_calls":[null]})", prompt(3, "next")},
       "{\"id\":\"agy:2:a\",\"k\":\"assistant\",\"text\":\"kept\"}\n{\"id\":\"agy:3\",\"k\":\"user\",\"text\":\"next\"}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reader for each case: step numbers such as 2 come back in many cases, and calls left
    // waiting by one case would catch the results of the next.
    Agy r;
    r.Feed(c.lines);
    // EXPECT rather than ASSERT, so one failing case doesn't hide those after it; the trace above
    // tells which one it was.
    EXPECT_EQ(json(r.Items()), c.want);
  }
}

// One reader is fed three times here, so the order of the checks matters: each one sees the state
// after the lines fed so far.
TEST(AgyReader, Meta) {
  Agy r;
  r.Feed(Lines{prompt(1, "first line of the prompt that is long enough to be cut at eighty units of text, yes\nmore")});
  // The first line of the prompt has 83 units; the title keeps 80, including the space at its end,
  // and gets no ellipsis. The second line is dropped.
  EXPECT_EQ(r.Meta().Title, "first line of the prompt that is long enough to be cut at eighty units of text, ");
  // A prompt alone, with no answer yet, already counts as working.
  EXPECT_TRUE(r.Meta().Working);
  // One token count is a string and the other a number, and both have to be read: 1000 + 500 gives
  // the 1500 checked below.
  r.Feed(Lines{R"({"step_index":2,"type":"PLANNER_RESPONSE","model":"gemini-3-pro","input_tokens":"1000","cache_read_tokens":500,"thinking":"x"})"});
  EXPECT_TRUE(r.Meta().Working);  // thinking only
  EXPECT_EQ(r.Meta().Model, "gemini-3-pro");
  EXPECT_EQ(r.Meta().ContextTokens, 1500);
  // The answer and a second prompt arrive in the same feed. The title must stay with the first
  // prompt.
  r.Feed(Lines{R"({"step_index":3,"type":"PLANNER_RESPONSE","content":"done"})", prompt(4, "second")});
  EXPECT_EQ(r.Meta().Title.substr(0, 5), "first");
  EXPECT_FALSE(r.Meta().Queued.has_value());
  EXPECT_FALSE(r.Meta().Reset);
}

// Calls agyDescribe without a reader, so the id and status stay empty. The rows also tell an empty
// detail from a missing one: search_web without arguments sets "detail" to "", while manage_task
// never sets it and the key is absent.
TEST(AgyTools, Describe) {
  struct Case {
    const char* name;
    // Arguments as the transcript stores them, often JSON text within JSON. "\"src/ma" is a string
    // literal cut short: it doesn't parse, so it is decoded as far as it goes to src/ma, and the
    // title becomes ma.
    const char* args;
    const char* want;  // the item's JSON with id "" and kind "tool", status ""
  } cases[] = {
      {"write_to_file", R"({"TargetFile":"/a/b.txt","CodeContent":"x\ny\n"})",
       R"({"id":"","k":"tool","tool":"Write","title":"b.txt","detail":"/a/b.txt","status":"","diff":["+x","+y"]})"},
      {"edit_file", R"({"Path":"f","Target":"","Replacement":"x"})",
       R"({"id":"","k":"tool","tool":"Edit","title":"f","detail":"f","status":"","diff":["-","+x"]})"},
      {"replace_file_content", R"({"TargetFile":"f","TargetContent":"a\nb","ReplacementContent":"c"})",
       R"({"id":"","k":"tool","tool":"Edit","title":"f","detail":"f","status":"","diff":["-a","-b","+c"]})"},
      {"read_file", R"({"Path":"\"src/ma"})", R"({"id":"","k":"tool","tool":"Read","title":"ma","detail":"src/ma","status":""})"},
      {"read_file", R"({"Path":"\"caf\\u00e9"})", R"({"id":"","k":"tool","tool":"Read","title":"café","detail":"café","status":""})"},
      {"search_web", R"({"Query":"how to"})", R"({"id":"","k":"tool","tool":"WebSearch","title":"how to","detail":"how to","status":""})"},
      {"search_web", R"({})", R"({"id":"","k":"tool","tool":"WebSearch","title":"search_web","detail":"","status":""})"},
      {"grep_search", R"({"Query":"foo","SearchPath":"/src"})", R"({"id":"","k":"tool","tool":"Grep","title":"foo","detail":"foo in /src","status":""})"},
      {"list_dir", R"({"DirectoryPath":"/src/lib/"})", R"({"id":"","k":"tool","tool":"Glob","title":"lib","detail":"/src/lib/","status":""})"},
      {"list_dir", R"({})", R"({"id":"","k":"tool","tool":"Glob","title":"list_dir","detail":"","status":""})"},
      {"manage_task", R"({"Action":"kill","TaskId":"a/b/"})", R"({"id":"","k":"tool","tool":"manage_task","title":"kill b","status":""})"},
      {"manage_task", R"({"TaskId":"a/b/"})", R"({"id":"","k":"tool","tool":"manage_task","title":"manage b","status":""})"},
      {"invoke_subagent", R"({"TypeName":"reviewer","Prompt":"check"})", R"({"id":"","k":"tool","tool":"Agent","title":"reviewer","detail":"check","status":""})"},
      {"invoke_subagent", R"({})", R"({"id":"","k":"tool","tool":"Agent","title":"subagent","detail":"","status":""})"},
      {"update_steps", R"({"steps":"[{\"title\":\"Plan\",\"status\":\"done\"},{\"title\":\" Build \",\"status\":\"in_progress\"},{\"title\":\"Ship\"},{\"title\":\"  \"}]"})",
       R"j({"id":"","k":"tool","tool":"TodoWrite","title":"Build (1/3)","detail":"[x] Plan\n[~] Build\n[ ] Ship","status":""})j"},
      {"update_steps", R"({"steps":[{"status":"done"}]})", R"({"id":"","k":"tool","tool":"TodoWrite","title":"Updated steps","status":""})"},
      {"mystery", R"({})", R"({"id":"","k":"tool","tool":"mystery","title":"mystery","status":""})"},
      {"mystery", R"({"n":12,"o":"x"})", R"({"id":"","k":"tool","tool":"mystery","title":"12","status":""})"},
      {"mystery", R"({"o":{"a":[1,null]}})", R"({"id":"","k":"tool","tool":"mystery","title":"{\"a\":[1,null]}","status":""})"},
  };
  for (const Case& c : cases) {
    // Several rows share a tool name, so the arguments are needed to tell them apart.
    SCOPED_TRACE(std::string(c.name) + " " + c.args);
    Item it = agyDescribe(c.name, *parseJSON(c.args));
    // agyDescribe leaves the kind to its caller, so the test fills it in before comparing the
    // JSON.
    it.K = "tool";
    EXPECT_EQ(it.MarshalJSON(), c.want);
  }
}

TEST(AgyTools, RunCommandTitle) {
  // One unit over the 120 that a command may have to serve as its own title. It holds only
  // letters, so it can be pasted into the JSON below unescaped.
  std::string longCmd(121, 'x');
  Item it = agyDescribe("run_command", *parseJSON(R"({"CommandLine":")" + longCmd + R"(","toolSummary":"Build it","Cwd":"/w"})"));
  EXPECT_EQ(it.Title, "Build it");
  EXPECT_EQ(it.Detail, "/w\n" + longCmd);
  // Short enough, but the line break rules it out as a title: the first line becomes the title and
  // the whole command goes into the detail.
  it = agyDescribe("run_command", *parseJSON(R"({"CommandLine":"a\nb"})"));
  EXPECT_EQ(it.Title, "a");
  EXPECT_EQ(it.Detail, "a\nb");
  // With neither command nor summary the title falls back to a fixed word.
  it = agyDescribe("run_command", *parseJSON(R"({})"));
  EXPECT_EQ(it.Title, "command");
}

// A single bad entry empties the whole result. The rows with 0 cover cut-off JSON text, an empty
// list, nine options where eight are allowed, a repeated question, an empty option, missing
// options and a null entry.
TEST(AgyTools, Questions) {
  struct Case {
    const char* args;
    size_t want;
  } cases[] = {
      {R"({"questions":[{"question":"a","options":["1","2"]},{"question":"b","options":[]}]})", 2},
      {R"({"questions":"[{\"question\":\"a\",\"options\":[]}]"})", 1},
      {R"({"questions":"[{\"question\":"})", 0},
      {R"({"questions":[]})", 0},
      {R"({"questions":[{"question":"a","options":["1","2","3","4","5","6","7","8","9"]}]})", 0},
      {R"({"questions":[{"question":"a","options":[]},{"question":"a","options":[]}]})", 0},
      {R"({"questions":[{"question":"a","options":[""]}]})", 0},
      {R"({"questions":[{"question":"a"}]})", 0},
      {R"({"questions":[null]})", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    EXPECT_EQ(agyQuestions(*parseJSON(c.args)).size(), c.want);
  }
  // Picks the row with nine options by its index, so rows added before it would change what is
  // tested here.
  Item nine = agyDescribe("ask_question", *parseJSON(cases[4].args));
  EXPECT_EQ(nine.Title, "Asked a question");
  // Not set at all, rather than set to an empty text.
  EXPECT_FALSE(nine.Detail.has_value());
}

// The inputs are raw literals, so their escapes reach the decoder as typed, while those in the
// expected texts are resolved by C++. Two escaped surrogate halves give two U+FFFD, since each
// escape is decoded by itself.
TEST(AgyTools, TruncatedStrings) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {R"("src/ma)", "src/ma"},          {R"("a\"b" tail)", "a\"b"},     {R"("\n\t\/\\)", "\n\t/\\"},
      {R"("caf\u00e9)", "caf\u00e9"},    {R"("x\u00)", "x"},             {R"("x\)", "x"},
      {R"("\ud83d\ude00)", "\uFFFD\uFFFD"}, {R"("\q)", "q"},             {R"("\u00zz)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(decodeTruncatedJSONString(c.in), c.want);
  }
  // The ellipsis counts towards the limit: five characters and the ellipsis make six units.
  EXPECT_EQ(agyFirstLine("  a long line \n two", 6), "a lon\u2026");
  EXPECT_EQ(agyFirstLine(" x \ny", 6), "x");
}

// With several questions each answer is put under its question; text before "A1:" is dropped and
// the answers are trimmed. Text without numbered answers comes back unchanged, and for a single
// question only the answer remains.
TEST(AgyHelpers, Answers) {
  std::vector<AgyQuestion> two = {{"Q1", {}}, {"Q2", {}}};
  EXPECT_EQ(agyAnswers(two, "A1: Yes\nA2: Blue"), "Q1\n\u2192 Yes\nQ2\n\u2192 Blue");
  EXPECT_EQ(agyAnswers(two, "pre\nA1: a b \nA2:  c"), "Q1\n\u2192 a b\nQ2\n\u2192 c");
  EXPECT_EQ(agyAnswers(two, "User Skipped"), "User Skipped");
  EXPECT_EQ(agyAnswers({{"Q", {}}}, "A1: Yes"), "Yes");
}

// Checks that the name "agy" yields a working reader: one prompt fed through the common interface
// returns one entry.
TEST(AgyReader, NewTranscriptMakesIt) {
  auto t = NewTranscript("agy");
  EXPECT_EQ(t->Feed(Lines{prompt(1, "hi")}).size(), 1u);
}

}  // namespace
}  // namespace lumvane::chat
