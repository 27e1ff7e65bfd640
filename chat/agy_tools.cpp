/*
 * Turns a tool call, given as a name and its stored arguments, into the item that is shown.
 * agyDescribe picks a branch by the name and reads the arguments through agyArg, which relies on
 * agyArgValue to undo the extra layer of JSON text, with decodeTruncatedJSONString as the fallback
 * for a literal that was cut off. Longer branches have a function of their own that fills in the
 * same item. Nothing here keeps state between calls, so each result depends on the arguments
 * alone.
 */
#include "chat/agy_tools.h"

#include "base/utf8.h"
#include "chat/codex.h"

namespace lumvane::chat {

using js::arr;
using js::base;
using js::filterJoin;
using js::firstLine;
using js::get;
using js::isObj;
using js::jsSlice;
using js::jsString;
using js::jsTrim;
using js::keysOf;
using js::numToString;
using js::opt;
using js::parseJSON;
using js::Pattern;
using js::str;
using js::stringifyTo;
using js::u16len;
using js::value;

namespace {

// The first of two arguments that is not empty.
std::string either(const value& args, std::string_view a, std::string_view b) {
  std::string v = agyArg(args, a);
  // An argument that is present but empty counts as missing, so the second name still gets its
  // turn.
  return v.empty() ? agyArg(args, b) : v;
}

// Gives one part more than there are line breaks: "a\n" becomes "a" and "", and an empty text one
// empty part. The result is therefore never empty, which agyWriteDiff relies on when it reads the
// last part.
std::vector<std::string> splitLF(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t lf = s.find('\n', start);
    if (lf == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, lf - start));
    start = lf + 1;
  }
}

std::string joinLF(const std::vector<std::string>& lines) {
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Returns -1 for anything that is not a hex digit, which ends the decoding of a literal.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A short command of one line is its own title, with the folder as detail. Otherwise the title is
// the summary, then the first line of the command, then a fixed word, and the full command moves
// to the detail so that nothing of it is lost.
void runCommand(const value& args, Item& it) {
  std::string command = agyArg(args, "CommandLine");
  std::string summary = agyArg(args, "toolSummary");
  std::string folder = agyArg(args, "Cwd");
  if (!command.empty() && command.find('\n') == std::string::npos && u16len(command) <= 120) {
    it.Title = command;
    it.Detail = folder;
    return;
  }
  if (!summary.empty()) it.Title = agyFirstLine(summary, 120);
  // Tests the title rather than the summary, because a summary of blanks only is trimmed to
  // nothing.
  if (it.Title.empty()) it.Title = agyFirstLine(command, 120);
  if (it.Title.empty()) it.Title = "command";
  if (!folder.empty() && !command.empty()) {
    it.Detail = folder + "\n" + command;
  } else {
    it.Detail = folder.empty() ? command : folder;
  }
}

void askQuestion(const value& args, Item& it) {
  std::vector<AgyQuestion> qs = agyQuestions(args);
  // No questions also means malformed ones; the detail then stays unset.
  if (qs.empty()) {
    it.Title = "Asked a question";
    return;
  }
  it.Title = qs[0].Question;
  // The first question is already in the title, so two questions give "(and 1 more)".
  if (qs.size() > 1) it.Title += " (and " + numToString(static_cast<double>(qs.size() - 1)) + " more)";
  std::vector<std::string> lines;
  for (const AgyQuestion& q : qs) {
    lines.push_back(q.Question);
    for (const std::string& o : q.Options) lines.push_back("- " + o);
  }
  it.Detail = joinLF(lines);
}

void updateSteps(const value& args, Item& it) {
  // Read with agyArgValue because the list may be stored as JSON text rather than as a list.
  value steps = agyArgValue(args, "steps");
  std::vector<std::string> lines;
  int done = 0, total = 0;
  std::string current;
  for (const value& s : arr(steps)) {
    // Entries without a usable title are skipped before counting, so they don't show up in the
    // total either.
    if (!s.isObject()) continue;
    value title = get(s, "title");
    if (!title.isString()) continue;
    std::string t = jsTrim(title.sv());
    if (t.empty()) continue;
    std::string status = str(get(s, "status"));
    if (status.empty()) status = "pending";
    // An unknown status gets the same mark as a pending one.
    const char* mark = status == "done"          ? "[x]"
                       : status == "failed"      ? "[!]"
                       : status == "skipped"     ? "[-]"
                       : status == "in_progress" ? "[~]"
                                                 : "[ ]";
    if (status == "done") done++;
    // Only the first step in progress names the title; later ones show just by their mark.
    if (status == "in_progress" && current.empty()) current = t;
    total++;
    lines.push_back(std::string(mark) + " " + t);
  }
  if (total == 0) {
    it.Title = "Updated steps";
    return;
  }
  // With Plan done, Build in progress, Ship without a status and a fourth step with a blank title,
  // this gives "Build (1/3)".
  it.Title = agyFirstLine((current.empty() ? std::string("Updated steps") : current) + " (" +
                              std::to_string(done) + "/" + std::to_string(total) + ")",
                          120);
  it.Detail = joinLF(lines);
}

}  // namespace

// Undoes one layer of JSON text. Values that are not strings, a missing one included, come back as
// they are.
value agyArgValue(const value& args, std::string_view key) {
  value v = get(args, key);
  if (!v.isString()) return v;
  // Plain text that happens to be valid JSON changes its type here: "12" becomes the number 12,
  // which agyArg turns into text again.
  if (auto parsed = parseJSON(v.sv())) return *parsed;
  // Only text that starts with a quote is taken for a literal cut short; a bare a.txt falls
  // through and is returned unchanged.
  if (!v.sv().empty() && v.sv()[0] == '"') return value(decodeTruncatedJSONString(v.sv()));
  return v;
}

std::string agyArg(const value& args, std::string_view key) {
  value v = agyArgValue(args, key);
  if (v.isUndefined()) return {};
  if (v.isString()) return std::string(v.sv());
  if (isObj(v)) {
    std::string out;
    stringifyTo(out, v, "");
    return out;
  }
  return jsString(v);
}

std::string decodeTruncatedJSONString(std::string_view text) {
  std::string out;
  size_t i = text.empty() || text[0] != '"' ? 0 : 1;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') break;
    if (c != '\\') {
      // Copying byte by byte keeps multi-byte UTF-8 whole, as none of its bytes can equal a quote
      // or a backslash.
      out += c;
      i++;
      continue;
    }
    // A backslash as the very last character has lost what it escaped and is dropped.
    if (i + 1 >= text.size()) break;
    char e = text[i + 1];
    i += 2;
    switch (e) {
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        if (i + 4 > text.size()) return out;
        uint32_t cp = 0;
        for (size_t k = 0; k < 4; k++) {
          int d = hexDigit(text[i + k]);
          if (d < 0) return out;
          cp = cp * 16 + static_cast<uint32_t>(d);
        }
        // Each escape is decoded on its own, and the halves of a surrogate pair are not joined.
        appendUTF8(out, cp);
        i += 4;
        break;
      }
      default:
        // The escaped character itself: quote, slash, backslash and any
        // other (a multi-byte one copies on over the next loop turns).
        out += e;
    }
  }
  return out;
}

std::string agyFirstLine(std::string_view text, int64_t n) {
  // Trimmed before the search for a line break, so that blank lines at the start don't give an
  // empty result.
  std::string t = jsTrim(text);
  size_t lf = t.find('\n');
  if (lf != std::string::npos) t.resize(lf);
  return firstLine(t, n);
}

std::vector<std::string> agyWriteDiff(std::string_view content) {
  if (content.empty()) return {};
  std::vector<std::string> parts = splitLF(content);
  // A line break at the end closes the last line and doesn't start another: "x\ny\n" gives +x and
  // +y, not a third, empty line.
  if (parts.back().empty()) parts.pop_back();
  for (std::string& p : parts) p.insert(0, "+");
  return headDiff(std::move(parts));
}

// Lists all old lines and then all new ones without matching them, so a line that stays the same
// appears on both sides. If only one side is empty it still gives one bare "-" or "+".
std::vector<std::string> agyEditDiff(std::string_view oldText, std::string_view newText) {
  if (oldText.empty() && newText.empty()) return {};
  std::vector<std::string> out;
  for (std::string& p : splitLF(oldText)) out.push_back("-" + p);
  for (std::string& p : splitLF(newText)) out.push_back("+" + p);
  return headDiff(std::move(out));
}

// All or nothing: the first malformed entry discards the questions already collected. JSON text
// must parse in full here; a list cut short gives no questions.
std::vector<AgyQuestion> agyQuestions(const value& args) {
  value qs = get(args, "questions");
  if (qs.isString()) {
    auto parsed = parseJSON(qs.sv());
    if (!parsed) return {};
    qs = *parsed;
  }
  if (!qs.isArray() || arr(qs).empty()) return {};
  std::vector<AgyQuestion> out;
  for (const value& e : arr(qs)) {
    AgyQuestion q;
    q.Question = str(opt(e, "question"));
    value options = opt(e, "options");
    // An empty list of options is accepted, a missing one is not.
    if (q.Question.empty() || !options.isArray() || arr(options).size() > 8) return {};
    // Question texts must differ within one call.
    for (const AgyQuestion& earlier : out)
      if (earlier.Question == q.Question) return {};
    for (const value& o : arr(options)) {
      if (!o.isString() || o.sv().empty()) return {};
      q.Options.emplace_back(o.sv());
    }
    out.push_back(std::move(q));
  }
  return out;
}

Item agyDescribe(std::string_view name, const value& args) {
  Item it;
  // Branches that don't set a display name, such as manage_task and the one for unknown tools,
  // keep this raw name. The id, kind and status are left to the caller.
  it.Tool = std::string(name);
  if (name == "read_file" || name == "view_file") {
    std::string path = either(args, "Path", "AbsolutePath");
    it.Tool = "Read";
    it.Title = codexBase(path);
    it.Detail = path;
  } else if (name == "search_web") {
    std::string q = either(args, "query", "Query");
    it.Tool = "WebSearch";
    it.Title = agyFirstLine(q, 80);
    if (it.Title.empty()) it.Title = "search_web";
    it.Detail = q;
  } else if (name == "grep_search") {
    it.Tool = "Grep";
    it.Title = agyFirstLine(agyArg(args, "Query"), 80);
    if (it.Title.empty()) it.Title = "grep_search";
    // Empty parts are skipped together with the joining word: "foo in /src" with a folder, just
    // "foo" without.
    it.Detail = filterJoin(" in ", {agyArg(args, "Query"), agyArg(args, "SearchPath")});
  } else if (name == "list_dir" || name == "find_by_name") {
    std::string pattern = agyArg(args, "Pattern");
    std::string folder = either(args, "DirectoryPath", "SearchDirectory");
    if (folder.empty()) folder = agyArg(args, "Path");
    it.Tool = "Glob";
    // A pattern says more than the folder and wins; codexBase gives "lib" for "/src/lib/".
    it.Title = !pattern.empty() ? agyFirstLine(pattern, 80) : codexBase(folder);
    if (it.Title.empty()) it.Title = std::string(name);
    it.Detail = filterJoin(" in ", {pattern, folder});
  } else if (name == "manage_task") {
    std::string action = agyArg(args, "Action");
    it.Title = filterJoin(" ", {action.empty() ? std::string("manage") : action, base(agyArg(args, "TaskId"))});
  } else if (name == "run_command") {
    it.Tool = "Bash";
    runCommand(args, it);
  } else if (name == "ask_question") {
    it.Tool = "AskUserQuestion";
    askQuestion(args, it);
  } else if (name == "write_to_file" || name == "write_file") {
    std::string path = either(args, "Path", "TargetFile");
    it.Tool = "Write";
    it.Title = codexBase(path);
    it.Detail = path;
    it.Diff = agyWriteDiff(either(args, "Content", "CodeContent"));
  } else if (name == "replace_file_content" || name == "edit_file") {
    std::string path = either(args, "Path", "TargetFile");
    it.Tool = "Edit";
    it.Title = codexBase(path);
    it.Detail = path;
    it.Diff = agyEditDiff(either(args, "Target", "TargetContent"), either(args, "Replacement", "ReplacementContent"));
  } else if (name == "multi_replace_file_content") {
    // Prefers TargetFile, the other way round from the two branches above, and sets no diff.
    std::string path = either(args, "TargetFile", "Path");
    it.Tool = "Edit";
    it.Title = codexBase(path);
    it.Detail = path;
  } else if (name == "invoke_subagent") {
    std::string role = either(args, "Role", "TypeName");
    it.Tool = "Agent";
    it.Title = agyFirstLine(role.empty() ? std::string("subagent") : role, 80);
    it.Detail = agyArg(args, "Prompt");
  } else if (name == "update_steps") {
    it.Tool = "TodoWrite";
    updateSteps(args, it);
  } else {
    // For an unknown tool the first argument stands in for a title, whatever its name:
    // {"n":12,"o":"x"} gives "12". It is cut at 120 units without an ellipsis, and the tool's name
    // is used if it turns out empty.
    std::vector<std::string> keys = keysOf(args);
    if (!keys.empty() && !keys[0].empty()) {
      std::string first = agyArg(args, keys[0]);
      size_t lf = first.find('\n');
      if (lf != std::string::npos) first.resize(lf);
      it.Title = jsSlice(first, 0, 120);
    }
    if (it.Title.empty()) it.Title = std::string(name);
  }
  return it;
}

}  // namespace lumvane::chat
