// The reader's scan against its whole reading, on lines of every shape the
// scan takes and of the shapes it must leave alone: the same changed items
// batch by batch, the same items and meta.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "chat/claude.h"
#include "chat/reader_test_util.h"

namespace lumvane::chat {

namespace {

using testutil::json;
using testutil::Lines;

// Every line fed to a scanning and a whole reader, one batch per line and
// then all at once: what each gives must be the same. The number of lines
// the scan handled itself.
size_t sameReading(const Lines& lines) {
  // This reader tries the scan on a line first and falls back to the whole reading. The other is
  // built with the scan off, so each line goes through lineValue and entry. Whatever differs
  // between the two therefore comes from the scan.
  Claude scan, whole(false);
  // One line to a batch pins a difference to the line that made it. Both readers still carry their
  // state from line to line, as a tool's result needs the call from an earlier line.
  for (const std::string& l : lines) {
    std::vector<std::string> one{l};
    EXPECT_EQ(json(scan.Feed(one)), json(whole.Feed(one))) << l;
    EXPECT_EQ(scan.Meta(), whole.Meta()) << l;
  }
  // The batches above show only what changed. The full lists also catch a wrong order, or an item
  // altered without being reported.
  EXPECT_EQ(json(scan.Items()), json(whole.Items()));
  // A second pair gets the same lines through Take in a single call, and here the state at the end
  // is what is compared.
  Claude taken, takenWhole(false);
  // The views point into the strings of lines, which outlive every Take below.
  std::vector<std::string_view> views(lines.begin(), lines.end());
  taken.Take(views);
  takenWhole.Take(views);
  EXPECT_EQ(json(taken.Items()), json(takenWhole.Items()));
  EXPECT_EQ(taken.Meta(), takenWhole.Meta());
  // Ties the two pairs together: one line at a time through Feed and everything at once through
  // Take must end with the same items, so the size of a batch may not show in the result.
  EXPECT_EQ(json(taken.Items()), json(scan.Items()));
  // The turns reader: the same, less what the turns leave out, by its scan
  // as by its whole reading.
  auto turns = NewTurnsReader("claude");
  turns->Take(views);
  // The expected list is made from the full reader's items, cut down by asTurnsReads. Titles that
  // the turns scan reads in place through SpanFields are thus held against titles made from inputs
  // the parser built.
  EXPECT_EQ(json(turns->Items()), json(testutil::asTurnsReads(takenWhole.Items())));
  // Meta is compared without being cut down: what the turns leave out of items must not alter the
  // model, the context or the working state.
  EXPECT_EQ(turns->Meta(), takenWhole.Meta());
  // With the scan off, this reader reaches the turns' items through entry alone. If the comparison
  // with the reduced items fails and the one below holds, the difference lies in what the turns
  // leave out, not in their scan.
  Claude turnsWhole(false, Claude::Makes::Turns);
  turnsWhole.Take(views);
  EXPECT_EQ(json(turns->Items()), json(turnsWhole.Items()));
  EXPECT_EQ(turns->Meta(), turnsWhole.Meta());
  // Counts the lines for which scanLine returned true or had already begun its effects when it
  // failed. Lines handed on to the whole reading are not in it, and the counts of the other
  // readers are not looked at.
  return scan.scanned();
}

// Tool calls the cases answer.
const char* const kCalls =
    R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"tool_use","id":"t1","name":"Bash","input":{"command":"ls"}},{"type":"tool_use","id":"t2","name":"Edit","input":{"file_path":"/x/y.cc","old_string":"a","new_string":"b"}}]}})";

// Each line follows kCalls in fresh readers, so t1 is a known Bash call and t2 a known Edit call,
// while the id nope belongs to none. No expected items are written down, since agreement of the
// readings is the test: in the reply case both must add the usage up to 5 + 1000 = 1005 tokens.
TEST(ClaudeScan, ReadsAsTheWholeReading) {
  struct Case {
    const char* name;
    const char* line;
    // True also for lines that change nothing, such as a side chain or an ignored type, and for a
    // patch with a null hunk, where scanLine returns early. False where scanLine gives the line up
    // before applying is set: text the Scanner refuses, a null block, or a record type in its
    // handled list.
    bool scanned;  // the scan takes it, rather than the whole reading
  } cases[] = {
      {"prompt", R"({"type":"user","uuid":"u","message":{"role":"user","content":" fix it \n"}})", true},
      {"prompt of blocks", R"({"type":"user","uuid":"u","message":{"content":[{"type":"text","text":"a"},{"type":"image"},7,"s",{"type":"text","text":" b "}]}})", true},
      {"reply", R"({"type":"assistant","uuid":"r","message":{"model":"claude-x","usage":{"input_tokens":5,"cache_read_input_tokens":1e3},"content":[{"type":"thinking","thinking":" t "},{"type":"text","text":"  "},{"type":"text","text":"ok"}]},"thinkingDurationMs":12.7})", true},
      {"result of a command", R"({"type":"user","uuid":"x","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"out\n"}]},"toolUseResult":{"stdout":"a\n","stderr":"  ","stdout":"b"}})", true},
      {"result with a patch", R"({"type":"user","uuid":"x","message":{"content":[{"type":"tool_result","tool_use_id":"t2","content":[{"type":"image"},{"type":"text","text":"done"}],"is_error":true}]},"toolUseResult":{"structuredPatch":[{"lines":[" a","-b","+c"]}]}})", true},
      {"result whose patch fails part way", R"({"type":"user","uuid":"x","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"one"},{"type":"tool_result","tool_use_id":"t2","content":"two"}]},"toolUseResult":{"structuredPatch":[null]}})", true},
      {"result of a call refused", R"({"type":"user","uuid":"x","message":{"content":[{"type":"tool_result","tool_use_id":"t1","is_error":true,"content":"Permission to use Bash with command ls has been denied."}]}})", true},
      {"result of an unknown call", R"({"type":"user","uuid":"x","message":{"content":[{"type":"tool_result","tool_use_id":"nope","content":"x"}]}})", true},
      {"result list of another kind", R"({"type":"user","uuid":"x","message":{"content":[{"type":"tool_result","tool_use_id":"t1"}]},"toolUseResult":[1]})", true},
      {"keys twice, the last wins", R"({"type":"system","uuid":"a","type":"assistant","message":{"content":"x"},"message":{"content":[{"type":"text","text":"second","text":"third"}]}})", true},
      {"escaped keys and texts", R"({"\u0074ype":"user","uuid":"\u00e9\ud83d\ude00","message":{"content":"a\"b\\c\u0001\ud800z"}})", true},
      {"bytes that are not UTF-8", "{\"type\":\"user\",\"uuid\":\"u\xff\",\"message\":{\"content\":\"caf\xc3\xa9 \xe2\x28\xa1\"}}", true},
      {"white space around, and a carriage return", " \t{\"type\":\"assistant\",\"uuid\":\"w\",\"message\":{\"content\":[{\"type\":\"text\",\"text\":\"hi\"}]}} \r", true},
      {"a side chain", R"({"type":"user","isSidechain":true,"uuid":"s","message":{"content":"hidden"}})", true},
      {"a side chain undone", R"({"isSidechain":true,"type":"user","isSidechain":"yes","uuid":"s","message":{"content":"shown"}})", true},
      {"a type that is no string", R"({"type":7,"uuid":"n","message":{"content":"x"}})", true},
      {"a type the reader ignores", R"({"type":"file-history-snapshot","snapshot":{"a":[1,2,{"b":null}]}})", true},
      {"meta prompt", R"({"type":"user","uuid":"m","isMeta":true,"message":{"content":"hidden"}})", true},
      {"tagged prompt", R"({"type":"user","uuid":"t","message":{"content":"<bash-input>ls</bash-input>"}})", true},
      {"tagged prompt a person typed", R"({"type":"user","uuid":"t","origin":{"kind":"human","kind":"human"},"message":{"content":"<bash-input>ls</bash-input>"}})", true},
      {"origin of another kind", R"({"type":"user","uuid":"t","origin":["human"],"message":{"content":"<b>x</b>"}})", true},
      {"task notification", R"({"type":"user","uuid":"n","origin":{"kind":"task-notification"},"message":{"content":"<summary>Built &amp; ran</summary>"}})", true},
      {"interruption", R"({"type":"user","uuid":"i","message":{"content":[{"type":"text","text":"[Request interrupted by user]"}]}})", true},
      {"model echo", R"({"type":"user","uuid":"e","message":{"content":"<local-command-stdout>Set model to `Opus 4.1 (1M context)`</local-command-stdout>"}})", true},
      {"command", R"({"type":"user","uuid":"c","message":{"content":"<command-name>model</command-name><command-args> opus </command-args>"}})", true},
      {"queued prompt", R"({"type":"user","uuid":"q","promptSource":"queued","message":{"content":"next"}})", true},
      {"tool call without an id", R"({"type":"assistant","uuid":"b","message":{"content":[{"type":"tool_use","name":"mcp__s__take","input":{"z":1,"a":[true,null]}},{"type":"tool_use","name":"Write","input":null}]}})", true},
      {"a call's input before its type", R"({"type":"assistant","uuid":"ib","message":{"content":[{"input":{"description":"Lists \u0066iles","command":"ls"},"type":"tool_use","id":"t3","name":"Bash"}]}})", true},
      {"a call's input twice", R"({"type":"assistant","uuid":"i2","message":{"content":[{"type":"tool_use","id":"t4","name":"Read","input":{"file_path":"/a/b"},"input":{"path":"c/d","file_path":""}}]}})", true},
      {"inputs of other kinds", R"({"type":"assistant","uuid":"ik","message":{"content":[{"type":"tool_use","id":"t5","name":"Grep","input":["pattern"]},{"type":"tool_use","id":"t6","name":"Skill","input":"skill"},{"type":"tool_use","id":"t7","name":"Bash","input":7}]}})", true},
      {"title fields of other kinds", R"({"type":"assistant","uuid":"if","message":{"content":[{"type":"tool_use","id":"t8","name":"Bash","input":{"description":5,"command":"a\nb","command":"c\td\ne"}},{"type":"tool_use","id":"t9","name":"WebFetch","input":{"url":{"x":"https://a.b/"},"prompt":"p"}}]}})", true},
      {"reasoning that takes a call's id", R"({"type":"assistant","uuid":"z","message":{"content":[{"type":"tool_use","id":"z:1","name":"Bash","input":{"command":"ls"}},{"type":"thinking","thinking":"hm","signature":"s"}]},"thinkingDurationMs":3})", true},
      {"reasoning of another kind", R"({"type":"assistant","uuid":"rk","message":{"content":[{"type":"thinking","thinking":["x"]},{"type":"thinking"}]}})", true},
      {"a null hunk after a good one", R"({"type":"user","uuid":"x","message":{"content":[{"type":"tool_result","tool_use_id":"nope"},{"type":"tool_result","tool_use_id":"t2"}]},"toolUseResult":{"structuredPatch":[{"lines":["+a"]},null]}})", true},
      {"a patch twice, the last wins", R"({"type":"user","uuid":"x","message":{"content":[{"type":"tool_result","tool_use_id":"t2","content":"ok"}]},"toolUseResult":{"structuredPatch":[null],"structuredPatch":[{"lines":["-a","+b"]}],"stdout":"out"}})", true},
      {"no message", R"({"type":"assistant","uuid":"nm"})", true},
      {"null message", R"({"type":"user","uuid":"nm","message":null,"origin":{"kind":"task-notification"}})", true},
      {"message of another kind", R"({"type":"user","uuid":"o","message":"text"})", false},
      {"a null block", R"({"type":"assistant","uuid":"nb","message":{"model":"m2","content":[{"type":"text","text":"before"},null]}})", false},
      {"a null block among results", R"({"type":"user","uuid":"nr","message":{"content":[{"type":"tool_result","tool_use_id":"t1","content":"x"},null]}})", false},
      {"another record type", R"({"type":"system","uuid":"s","subtype":"turn_duration","durationMs":1500})", false},
      {"not an object", R"(["type","user"])", false},
      {"trailing bytes", R"({"type":"user","uuid":"g","message":{"content":"x"}} x)", false},
      {"cut short", R"({"type":"user","uuid":"g","message":{"content":"x"})", false},
      {"a bad escape where nothing is read", R"({"type":"user","uuid":"g","cwd":"\q","message":{"content":"x"}})", false},
      {"a control byte where nothing is read", "{\"type\":\"user\",\"uuid\":\"g\",\"cwd\":\"a\tb\",\"message\":{\"content\":\"x\"}}", false},
      {"a bad number where nothing is read", R"({"type":"user","uuid":"g","n":01,"message":{"content":"x"}})", false},
      {"a blank line", " \t ", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The calls go first because a result whose call the reader has not seen changes nothing, and
    // two readers that both do nothing would agree without the result rules having run.
    size_t n = sameReading({kCalls, c.line});
    // The scan takes kCalls in every case and that counts one, so 2 means the case's line was
    // taken as well and 1 that it was left. Without this check a scan that refused every line
    // would still pass all the comparisons.
    EXPECT_EQ(n, c.scanned ? 2u : 1u);
  }
}

TEST(ClaudeScan, NestingAsDeepAsTheParserTakes) {
  // Nesting in a member nothing reads: within the parser's limit the line
  // counts, beyond it the line is skipped.
  for (int depth : {510, 511, 512, 600}) {
    SCOPED_TRACE(depth);
    // As many closing brackets follow as opening ones, so the text is valid JSON at any depth:
    // lists inside each other, the innermost empty.
    std::string deep(static_cast<size_t>(depth), '[');
    deep += std::string(static_cast<size_t>(depth), ']');
    // The member x is passed over and never built, so skipping has to keep to the same limit as
    // building. The record's own brace adds one level: 511 lists here make 512 levels.
    std::string line = R"({"type":"user","uuid":"d","x":)" + deep + R"(,"message":{"content":"deep"}})";
    // Here the nesting lies five levels down, inside the record, message, content list, block and
    // input, so 510 lists make 515 levels. The type stands before the input, so the full scan
    // builds the value as it reads it, while the turns scan walks the same input for title fields.
    std::string inInput = R"({"type":"assistant","uuid":"d","message":{"content":[{"type":"tool_use","id":"i","name":"X","input":{"a":)" +
                          deep + "}}]}}";
    // The count of scanned lines is left unchecked. A line the scan refuses goes on to the whole
    // reading, and on either side of the limit it is the equal result that counts.
    sameReading({line, inInput});
  }
}

TEST(ClaudeScan, TranscriptsReadTheSame) {
  // Every Claude Code transcript the fuzzers start from.
  size_t files = 0;
  // The macro has to be a string literal, as it is joined to the path when compiled. A folder that
  // does not exist makes directory_iterator throw, which fails the test.
  for (const char* dir : {LUMVANE_SOURCE_DIR "/fuzz/corpus/claude_scan", LUMVANE_SOURCE_DIR "/fuzz/corpus/transcript"}) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      // Seeds for other agents are left out by file name. The iterator gives files in no set
      // order, which does not matter because sameReading starts fresh readers for each.
      if (!e.is_regular_file() || e.path().filename().string().find("claude") == std::string::npos) continue;
      SCOPED_TRACE(e.path().string());
      // Where a seed opens with a bare agent name, that line is fed like the others. The scan
      // leaves it, since it takes nothing that does not begin with a brace.
      sameReading(testutil::fileLines(e.path()));
      files++;
    }
  }
  // Keeps the test from passing on nothing: if the folders were emptied or the files renamed, the
  // loop would compare no transcript at all. At least four must have been read.
  EXPECT_GT(files, 3u);
}

}  // namespace

}  // namespace lumvane::chat
