/*
 * Checks the text made from Claude Code tool calls, results and screens against tables of literal
 * expectations. Each description row takes three routes to its title: claudeDescribe, claudeTitle
 * over InputValueFields, and a full transcript line read by a turns reader, so a route that
 * disagrees with the others shows up. The diff tests check small shapes by table and then the cut
 * at 400 lines with larger inputs. The refusal and screen tests pass plain strings, with no JSON
 * involved.
 */
#include "chat/claude_tools.h"

#include <gtest/gtest.h>

#include "chat/transcript.h"

#include <optional>
#include <string>
#include <vector>

namespace lumvane::chat {

using js::jsThrow;
using js::newObject;
using js::parseJSON;
using js::value;

namespace {

// A text that does not parse is recorded as a failure along with its JSON, and a default value is
// returned so that the empty optional is not dereferenced.
value input(const char* json) {
  auto v = parseJSON(json);
  EXPECT_TRUE(v) << json;
  return v ? *v : value();
}

using Lines = std::vector<std::string>;
// Lets a row tell "no detail" from an empty one: an empty optional and one holding "" compare
// unequal, so {"Skill", ...} and {"Bash", {}} pin different results.
constexpr std::nullopt_t absent = std::nullopt;

TEST(ClaudeDescribe, Table) {
  // Longer than a title may be: the expected title is 119 of these letters plus an ellipsis, 120
  // characters in all, and the second line of the description is dropped.
  std::string longDescription(130, 'd');
  struct Case {
    std::string name;
    std::string in;
    std::string title;
    std::optional<std::string> detail;
  } cases[] = {
      {"Bash", R"({"description":"List files","command":"ls -la"})", "List files", "ls -la"},
      {"Bash", R"({"command":"make test\nmake bench"})", "make test", "make test\nmake bench"},
      {"Bash", R"({})", "Ran a command", ""},
      {"Bash", R"({"description":"   ","command":"ls"})", "Ran a command", "ls"},
      {"Bash", R"({"description":")" + longDescription + R"(\nsecond line"})",
       std::string(119, 'd') + "\u2026", ""},
      {"Read", R"({"file_path":"/src/app/main.c"})", "Read main.c", "/src/app/main.c"},
      {"Read", R"({"file_path":"/src/app/"})", "Read app", "/src/app/"},
      {"Read", R"({"file_path":7})", "Read ", ""},
      {"Write", R"({"file_path":"","path":"notes.md"})", "Wrote notes.md", "notes.md"},
      {"Edit", R"({"file_path":"/a/b.go"})", "Edited b.go", "/a/b.go"},
      {"MultiEdit", R"({"file_path":"/a/c.go"})", "Edited c.go", "/a/c.go"},
      {"NotebookEdit", R"({"notebook_path":"/n/book.ipynb"})", "Edited book.ipynb", "/n/book.ipynb"},
      {"Glob", R"({"pattern":"**/*.cpp"})", "Found files **/*.cpp", "**/*.cpp"},
      {"Grep", R"({"pattern":"TODO"})", "Searched for TODO", "TODO"},
      {"Grep", R"({"pattern":"TODO","path":"src"})", "Searched for TODO", "TODO in src"},
      {"Grep", R"({"path":"src"})", "Searched for ", "src"},
      {"Task", R"({"description":"Find the bug","prompt":"Look at main"})", "Agent: Find the bug", "Look at main"},
      {"Agent", R"({"prompt":"p"})", "Agent: subtask", "p"},
      {"Skill", R"({"skill":"pdf"})", "Used skill pdf", absent},
      {"Monitor", R"({"command":"tail -f log"})", "Watching", "tail -f log"},
      {"Monitor", R"({"description":"Build log","command":"tail"})", "Build log", "tail"},
      {"WebFetch", R"({"url":"https://Example.COM:443/x"})", "Fetched example.com", "https://Example.COM:443/x"},
      {"WebFetch", R"({"url":"http://example.com:8080/"})", "Fetched example.com:8080", "http://example.com:8080/"},
      {"WebFetch", R"({"url":"not a url"})", "Fetched a page", "not a url"},
      {"WebSearch", R"({"query":"ecmascript toFixed"})", "Searched the web for ecmascript toFixed",
       "ecmascript toFixed"},
      {"TodoWrite", R"({"todos":[]})", "Updated the to-do list", absent},
      {"mcp__notes__create_page", R"({"title":"x"})", "create_page", "{\n \"title\": \"x\"\n}"},
      {"mcp__my_srv__t", R"({})", "mcp__my_srv__t", absent},
      {"mcp__srv__", R"({"a":[1,{}]})", "", "{\n \"a\": [\n  1,\n  {}\n ]\n}"},
      {"Unknown", R"([])", "Unknown", "[]"},
      {"bash", R"({"command":"ls"})", "bash", "{\n \"command\": \"ls\"\n}"},  // names are exact
  };
  for (const Case& c : cases) {
    // Tool names repeat across rows, so the trace carries the input as well to identify a failing
    // one.
    SCOPED_TRACE(c.name + " " + c.in);
    // Kept in a named variable because InputValueFields stores a reference to it, not a copy.
    const value in = input(c.in.c_str());
    ToolDescription d = claudeDescribe(c.name, in);
    EXPECT_EQ(d.Title, c.title);
    EXPECT_EQ(d.Detail, c.detail);
    // The title alone, as a reader without details makes it.
    EXPECT_EQ(claudeTitle(c.name, InputValueFields(in)), c.title);
    // And as the turns reader makes it from the fields its scan keeps of a
    // call in a line: a title that reads a field the scan passes over shows.
    auto turns = NewTurnsReader("claude");
    // The name and input are spliced in unescaped, so a row's input must be valid JSON and its
    // name must need no escaping. A new reader for each row lets the id "t" be reused.
    turns->Feed(std::vector<std::string>{R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"tool_use","id":"t","name":")" +
                                         c.name + R"(","input":)" + c.in + "}]}}"});
    // Stops the test before Items()[0] is read from an empty list.
    ASSERT_EQ(turns->Items().size(), 1u);
    EXPECT_EQ(turns->Items()[0].Title, c.title);
  }
  // A call without input: the reader passes an empty object; undefined has
  // no detail either.
  EXPECT_EQ(claudeDescribe("Custom", value()).Detail, absent);
}

// An empty string still counts as one line, so an old_string of "" gives "-", and "x\n" gives "+x"
// and "+". If either string is null the whole diff is empty, not just that half.
TEST(ClaudeDiff, FromInput) {
  struct Case {
    const char* name;
    const char* in;
    Lines want;
  } cases[] = {
      {"Edit", R"({"old_string":"a\nb","new_string":"c"})", {"-a", "-b", "+c"}},
      {"Edit", R"({"old_string":"","new_string":"x\n"})", {"-", "+x", "+"}},
      {"Edit", R"({"old_string":"a","new_string":null})", {}},
      {"Write", R"({"content":"one\ntwo"})", {"+one", "+two"}},
      {"Write", R"({"content":5})", {}},
      {"MultiEdit", R"({"old_string":"a","new_string":"b"})", {}},
      {"NotebookEdit", R"({"content":"a"})", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(inputDiff(c.name, input(c.in)), c.want) << c.name << " " << c.in;

  std::string many;
  for (int i = 0; i < 300; i++) many += "l\n";
  // Without the last line feed the text splits into exactly 300 lines; with it there would be an
  // empty 301st.
  many.pop_back();
  value big = newObject();
  // Setting the fields on the object directly avoids having to escape 299 line feeds as JSON.
  big.asObject()->set("old_string", many);
  big.asObject()->set("new_string", many);
  Lines d = inputDiff("Edit", big);
  // 300 removed and 300 added lines make 600, cut to the first 400: indexes 0 to 299 are removals
  // and 300 to 399 the first hundred additions.
  ASSERT_EQ(d.size(), 400u);
  EXPECT_EQ(d[299], "-l");
  EXPECT_EQ(d[300], "+l");
}

// A separator is due for each hunk that follows some collected line, even if the hunk itself is
// empty. So "+a", an empty hunk and "+b" give two "@@" in a row, while an empty first hunk gives
// none. Entries of the wrong type are passed over.
TEST(ClaudeDiff, FromPatch) {
  struct Case {
    const char* patch;
    Lines want;
  } cases[] = {
      {R"([{"lines":["-a","+b"]},{"lines":[" c"]}])", {"-a", "+b", "@@", " c"}},
      {R"([{"lines":[]},{"lines":["+a"]}])", {"+a"}},
      {R"([{"lines":["+a"]},{"lines":[]},{"lines":["+b"]}])", {"+a", "@@", "@@", "+b"}},
      {R"([{"lines":["+a"]},{}])", {"+a", "@@"}},
      {R"([{"lines":"x"},7,{"lines":[1,"+a"]}])", {"+a"}},
      {R"([])", {}},
      {R"({"lines":["+a"]})", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(patchLines(input(c.patch)), c.want) << c.patch;
  // The good hunk before the null one does not help: the call throws instead of returning the
  // lines it has.
  EXPECT_THROW(patchLines(input(R"([{"lines":["+a"]},null])")), jsThrow);

  // Three hunks of 200 lines come to 602 entries with their two separators. The separator at index
  // 200 counts towards the 400, leaving room for 199 lines of the second hunk.
  std::string hunks = "[";
  for (int h = 0; h < 3; h++) {
    hunks += h ? ",{\"lines\":[" : "{\"lines\":[";
    for (int i = 0; i < 200; i++) hunks += i ? ",\"+x\"" : "\"+x\"";
    hunks += "]}";
  }
  hunks += "]";
  Lines d = patchLines(input(hunks.c_str()));
  ASSERT_EQ(d.size(), 400u);
  EXPECT_EQ(d[200], "@@");
}

TEST(ClaudeBlocked, Reasons) {
  // Shared by two rows. One puts "Error: " in front, so the sentence must be found anywhere in the
  // output, not just at its start.
  const std::string classifier =
      "Permission for this action was denied by the Claude Code auto mode classifier. Reason: ";
  // A reason in brackets is taken from between them and trimmed; one without brackets ends at its
  // first sentence. The rule wording must stand on one line, so the row with a line feed inside it
  // gives "".
  struct Case {
    std::string output;
    std::string want;
  } cases[] = {
      {classifier + "[ Deleting files outside the project ] More text.", "Auto mode: Deleting files outside the project"},
      {"Error: " + classifier + "It pushes to a shared branch. Try again.", "Auto mode: It pushes to a shared branch"},
      {"Permission to use Bash with command git push has been denied.", "A permission rule denies it"},
      {"Permission to use Bash\nhas been denied", ""},
      {"command not found", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BlockedReason(c.output), c.want) << c.output;
}

TEST(ClaudeScreen, Mode) {
  auto screen = [](std::vector<std::string> lines) {
    std::string s;
    for (size_t i = 0; i < lines.size(); i++) {
      if (i) s += '\n';
      s += lines[i];
    }
    return s;
  };
  // n lines of ordinary screen content.
  auto filler = [](int n) { return std::vector<std::string>(static_cast<size_t>(n), "  some output"); };
  // Puts the given number of filler lines under top: 11 leaves the mode line twelfth from the
  // bottom, the last place where it counts, and 12 pushes it out of range.
  auto with = [&](std::vector<std::string> top, int below) {
    auto f = filler(below);
    top.insert(top.end(), f.begin(), f.end());
    return screen(top);
  };
  const std::string accept = "  \u23f5\u23f5 accept edits on (shift+tab to cycle)";
  // A marker must precede the words and " on" must follow them. A plain ">" serves as a marker
  // too, yet a numbered choice gives nothing although it ends in "on this session".
  struct Case {
    const char* name;
    std::string screen;
    std::string want;
  } cases[] = {
      {"accept edits", screen({"> ", accept}), "acceptEdits"},
      {"plan", screen({"\u23f8 plan mode on"}), "plan"},
      {"bypass", screen({"\u23f5\u23f5 bypass permissions on"}), "bypassPermissions"},
      {"auto", screen({"\u23f5\u23f5 auto mode on", ""}), "auto"},
      {"manual", screen({"\u23f5\u23f5 Manual Mode on"}), "default"},
      {"default", screen({"\u23f5\u23f5 default mode on"}), "default"},
      {"other words", screen({"\u23f5\u23f5 safe edits on"}), "safe edits"},
      {"any marker", screen({"> turn it on"}), "turn it"},
      {"line 12 from the bottom", with({accept}, 11), "acceptEdits"},
      {"line 13 from the bottom", with({accept}, 12), ""},
      {"the lowest line wins", screen({"\u23f8 plan mode on", accept}), "acceptEdits"},
      {"numbered choice", screen({"\u276f 1. Yes, allow all edits on this session"}), ""},
      {"no marker", screen({"accept edits on"}), ""},
      {"no space before on", screen({"\u23f5\u23f5 accept editson"}), ""},
      {"empty", "", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(ClaudeScreenMode(c.screen), c.want) << c.name;
}

}  // namespace
}  // namespace lumvane::chat
