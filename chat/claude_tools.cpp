/*
 * Turns Claude tool calls and their output into short text for display. One table, keyed by exact
 * tool name, supplies titles and details to both claudeDescribe and claudeTitle, and a name it
 * lacks goes through unknownTitle. Separately, inputDiff and patchLines make capped lists of diff
 * lines, one from a call's input and the other from a patch's hunks. BlockedReason and
 * ClaudeScreenMode search plain text with patterns and return an empty string when nothing
 * matches. The only state kept between calls is the table and the patterns, each built on first
 * use.
 */
#include "chat/claude_tools.h"

#include <unordered_map>

#include "base/strings.h"
#include "chat/item.h"

namespace lumvane::chat {

using js::arr;
using js::base;
using js::filterJoin;
using js::firstLine;
using js::get;
using js::group;
using js::jsRe;
using js::jsStringify;
using js::jsTrim;
using js::Pattern;
using js::re2Pattern;
using js::str;
using js::urlHost;
using js::value;

namespace {

std::string orText(std::string s, std::string_view fallback) {
  if (s.empty()) return std::string(fallback);
  return s;
}

// The path a call names: its first of these fields that is not empty.
std::string pathOf(const InputFields& in) {
  std::string p = in.text("file_path");
  if (p.empty()) p = in.text("path");
  if (p.empty()) p = in.text("notebook_path");
  return p;
}

// Every line of s (split at "\n"; "" is one empty line) with sign in front,
// appended to out while it holds fewer than the diff limit.
void prefixed(std::vector<std::string>& out, char sign, std::string_view s) {
  size_t p = 0;
  // The limit counts what out already holds, so two calls on the same vector share one allowance
  // and the first takes its room first. Text ending in a newline yields a last line of just the
  // sign: "a\n" with '-' gives "-a" and "-".
  while (out.size() < kDiffLines) {
    size_t lf = s.find('\n', p);
    std::string_view line = s.substr(p, lf == std::string_view::npos ? std::string_view::npos : lf - p);
    std::string l(1, sign);
    l += line;
    out.push_back(std::move(l));
    if (lf == std::string_view::npos) break;
    p = lf + 1;
  }
}


// A tool's title and detail, each from the input's fields and the path the
// call names; the title apart, for a reader that makes only titles. The
// title is given the path when the caller has it already, else reads it
// itself if it needs it: most calls (Bash above all) name none.
struct Describer {
  std::string (*title)(const InputFields& in, const std::string* path);
  std::optional<std::string> (*detail)(const InputFields& in, const std::string& path);
};

std::string pathIn(const InputFields& in, const std::string* path) { return path ? *path : pathOf(in); }

// No detail at all, unlike pathDetail and commandDetail, which always return a value even if its
// text is empty.
std::optional<std::string> noDetail(const InputFields&, const std::string&) { return std::nullopt; }
std::optional<std::string> pathDetail(const InputFields&, const std::string& p) { return p; }
std::optional<std::string> commandDetail(const InputFields& in, const std::string&) { return in.text("command"); }

// The keys are views, so they must point at text that outlives the table, as these literals do.
// The lambdas must stay free of captures, or they would not convert to the plain function pointers
// in Describer.
const std::unordered_map<std::string_view, Describer>& describers() {
  static const std::unordered_map<std::string_view, Describer> table = [] {
    std::unordered_map<std::string_view, Describer> t;
    t["Bash"] = {[](const InputFields& in, const std::string*) {
                   // The command is read only when there is no description.
                   std::string d = in.text("description");
                   if (d.empty()) d = in.text("command");
                   // The fallback is applied after the cut to one line, so it also covers text
                   // whose first line comes out empty.
                   return orText(firstLine(d, 120), "Ran a command");
                 },
                 commandDetail};
    t["Read"] = {[](const InputFields& in, const std::string* p) { return "Read " + base(pathIn(in, p)); },
                 pathDetail};
    t["Write"] = {[](const InputFields& in, const std::string* p) { return "Wrote " + base(pathIn(in, p)); },
                  pathDetail};
    // NotebookEdit can share this entry because pathOf also tries notebook_path.
    const Describer edited = {
        [](const InputFields& in, const std::string* p) { return "Edited " + base(pathIn(in, p)); }, pathDetail};
    t["Edit"] = edited;
    t["MultiEdit"] = edited;
    t["NotebookEdit"] = edited;
    t["Glob"] = {[](const InputFields& in, const std::string*) { return "Found files " + firstLine(in.text("pattern"), 60); },
                 [](const InputFields& in, const std::string&) -> std::optional<std::string> { return in.text("pattern"); }};
    t["Grep"] = {[](const InputFields& in, const std::string*) { return "Searched for " + firstLine(in.text("pattern"), 60); },
                 [](const InputFields& in, const std::string&) -> std::optional<std::string> {
                   // Reads "path" directly instead of the call's path from pathOf, so a file_path
                   // field has no effect here.
                   return filterJoin(" in ", {in.text("pattern"), in.text("path")});
                 }};
    const Describer agent = {
        [](const InputFields& in, const std::string*) {
          return "Agent: " + firstLine(orText(in.text("description"), "subtask"), 80);
        },
        [](const InputFields& in, const std::string&) -> std::optional<std::string> { return in.text("prompt"); }};
    t["Task"] = agent;
    t["Agent"] = agent;
    t["Skill"] = {[](const InputFields& in, const std::string*) { return "Used skill " + in.text("skill"); }, noDetail};
    t["Monitor"] = {[](const InputFields& in, const std::string*) {
                      return firstLine(orText(in.text("description"), "Watching"), 120);
                    },
                    commandDetail};
    t["WebFetch"] = {[](const InputFields& in, const std::string*) {
                       auto host = urlHost(in.text("url"));
                       return host ? "Fetched " + *host : std::string("Fetched a page");
                     },
                     [](const InputFields& in, const std::string&) -> std::optional<std::string> { return in.text("url"); }};
    t["WebSearch"] = {[](const InputFields& in, const std::string*) {
                        return "Searched the web for " + firstLine(in.text("query"), 60);
                      },
                      [](const InputFields& in, const std::string&) -> std::optional<std::string> { return in.text("query"); }};
    t["TodoWrite"] = {[](const InputFields&, const std::string*) { return std::string("Updated the to-do list"); },
                      noDetail};
    return t;
  }();
  return table;
}

// An MCP tool's name without its server, any other unknown name as it is.
std::string unknownTitle(std::string_view name) {
  // The server part may not contain an underscore: "mcp__files__read_page" becomes "read_page",
  // while "mcp__my_files__read" does not match and stays whole. The match is anchored at the
  // start, so the length of group 0 is exactly what to erase.
  static const Pattern mcpPrefix = re2Pattern("^mcp__[^_]+__");
  std::string title(name);
  if (auto m = mcpPrefix.exec(name)) title.erase(0, m->groups.at(0)->size());
  return title;
}

}  // namespace

std::string InputValueFields::text(std::string_view key) const { return str(get(input_, key)); }

ToolDescription claudeDescribe(std::string_view name, const value& input) {
  auto& table = describers();
  if (auto d = table.find(name); d != table.end()) {
    const InputValueFields in(input);
    // Read once here, since both the title and the detail may need it.
    const std::string p = pathOf(in);
    return ToolDescription{d->second.title(in, &p), d->second.detail(in, p)};
  }
  ToolDescription out;
  out.Title = unknownTitle(name);
  // An unknown tool shows its whole input as JSON; an empty object leaves Detail unset.
  if (auto json = jsStringify(input, " "); json && *json != "{}") out.Detail = std::move(*json);
  return out;
}

std::string claudeTitle(std::string_view name, const InputFields& in) {
  auto& table = describers();
  if (auto d = table.find(name); d != table.end()) return d->second.title(in, nullptr);
  return unknownTitle(name);
}

// Old and new text are listed whole, with no matching of common lines: an Edit from "a\nb" to
// "a\nc" gives "-a", "-b", "+a", "+c". Other tool names give an empty list.
std::vector<std::string> inputDiff(std::string_view name, const value& input) {
  std::vector<std::string> out;
  if (name == "Edit") {
    value oldS = get(input, "old_string"), newS = get(input, "new_string");
    // Both must be strings; if either is not, the Edit yields no lines rather than half a diff.
    if (oldS.isString() && newS.isString()) {
      prefixed(out, '-', oldS.sv());
      prefixed(out, '+', newS.sv());
      return out;
    }
  }
  if (name == "Write") {
    if (value content = get(input, "content"); content.isString()) prefixed(out, '+', content.sv());
  }
  return out;
}

std::vector<std::string> patchLines(const value& patch) {
  std::vector<std::string> out;
  if (!patch.isArray()) return out;
  bool any = false;
  // Lines past the limit are not kept, but every hunk is still read: a null
  // one ends the transcript line however many lines came before it.
  for (const value& hunk : arr(patch)) {
    // A separator goes in only once some earlier hunk has given a string line, so the result never
    // opens with "@@". Hunks [" a", "-b"] and ["+c"] collect as " a", "-b", "@@", "+c".
    if (any && out.size() < kDiffLines) out.emplace_back("@@");
    for (const value& line : arr(get(hunk, "lines"))) {
      if (!line.isString()) continue;
      any = true;
      if (out.size() < kDiffLines) out.emplace_back(line.sv());
    }
  }
  return headDiff(std::move(out));
}

// Makes the same read of each hunk as patchLines but builds nothing. The value is discarded, so
// what matters is how get reacts to a bad hunk, such as the null one noted there; keep the two
// loops in step.
void checkPatch(const value& patch) {
  for (const value& hunk : arr(patch)) (void)get(hunk, "lines");
}

std::string BlockedReason(std::string_view output) {
  // Group 1 is a bracketed label; otherwise group 2 takes text up to the first full stop or line
  // end, at most 120 characters. "Reason: [Data Loss] more" gives "Auto mode: Data Loss", and
  // "Reason: Deletes files. Ask first" gives "Auto mode: Deletes files".
  static const Pattern classifier = jsRe(
      "Permission for this action was denied by the Claude Code auto mode classifier\\. "
      "Reason: (?:\\[([^\\]\\n]{1,80})\\]|([^.\\n]{1,120}))");
  static const Pattern rule = jsRe("Permission to use .{1,200}? has been denied");
  if (auto m = classifier.exec(output)) {
    auto reason = group(*m, 1);
    if (!reason) reason = group(*m, 2);
    return "Auto mode: " + jsTrim(reason.value_or(""));
  }
  if (rule.test(output)) return "A permission rule denies it";
  return {};
}

std::string ClaudeScreenMode(std::string_view screen) {
  // Expects one to three symbols, a space, the mode's words, then " on" followed by a space or the
  // end: ">> Plan mode on" captures "Plan mode". Case is ignored, so capital letters do not count
  // as symbols either.
  static const Pattern modeLine =
      jsRe("^\\s*[^\\sa-z0-9]{1,3}\\s+([a-z][a-z ]{2,40}?) on(?:\\s|$)", "i");
  constexpr size_t kWindow = 12;
  // Walk the lines from the bottom up, at most kWindow of them.
  size_t end = screen.size();
  for (size_t seen = 0; seen < kWindow; seen++) {
    // end is the newline that closed the current line, so the search starts one before it to avoid
    // finding it again. At 0 that subtraction would wrap round and search the whole screen, hence
    // the test. Blank lines, including one after a trailing newline, use up the window too.
    size_t lf = end == 0 ? std::string_view::npos : screen.rfind('\n', end - 1);
    size_t start = lf == std::string_view::npos ? 0 : lf + 1;
    if (auto m = modeLine.exec(screen.substr(start, end - start))) {
      // Lowered because the pattern ignores case but the table's keys are all lower case.
      std::string words = asciiLower(group(*m, 1).value_or(""));
      static const std::unordered_map<std::string_view, std::string_view> names = {
          {"auto mode", "auto"},
          {"plan mode", "plan"},
          {"accept edits", "acceptEdits"},
          {"bypass permissions", "bypassPermissions"},
          {"default mode", "default"},
          {"manual mode", "default"},
      };
      if (auto n = names.find(words); n != names.end()) return std::string(n->second);
      // A mode the table does not know is returned as its lower-case words, so callers can receive
      // values outside the table.
      return words;
    }
    // No newline was found before this line, so it was the top one.
    if (lf == std::string_view::npos) break;
    end = lf;
  }
  return {};
}

}  // namespace lumvane::chat
