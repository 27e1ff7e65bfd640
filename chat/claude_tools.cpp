#include "chat/claude_tools.h"

#include <functional>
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

std::string text(const value& input, std::string_view key) { return str(get(input, key)); }

std::string orText(std::string s, std::string_view fallback) {
  return s.empty() ? std::string(fallback) : s;
}

// Every line of s (split at "\n"; "" is one empty line) with sign in front,
// appended to out while it holds fewer than the diff limit.
void prefixed(std::vector<std::string>& out, char sign, std::string_view s) {
  size_t p = 0;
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


using Describer = std::function<ToolDescription(const value& input, const std::string& path)>;

const std::unordered_map<std::string_view, Describer>& describers() {
  static const std::unordered_map<std::string_view, Describer> table = [] {
    std::unordered_map<std::string_view, Describer> t;
    t["Bash"] = [](const value& in, const std::string&) {
      std::string title = firstLine(orText(text(in, "description"), text(in, "command")), 120);
      return ToolDescription{orText(std::move(title), "Ran a command"), text(in, "command")};
    };
    t["Read"] = [](const value&, const std::string& p) { return ToolDescription{"Read " + base(p), p}; };
    t["Write"] = [](const value&, const std::string& p) { return ToolDescription{"Wrote " + base(p), p}; };
    auto edited = [](const value&, const std::string& p) { return ToolDescription{"Edited " + base(p), p}; };
    t["Edit"] = edited;
    t["MultiEdit"] = edited;
    t["NotebookEdit"] = edited;
    t["Glob"] = [](const value& in, const std::string&) {
      std::string pat = text(in, "pattern");
      return ToolDescription{"Found files " + firstLine(pat, 60), pat};
    };
    t["Grep"] = [](const value& in, const std::string&) {
      std::string pat = text(in, "pattern");
      return ToolDescription{"Searched for " + firstLine(pat, 60),
                             filterJoin(" in ", {pat, text(in, "path")})};
    };
    auto agent = [](const value& in, const std::string&) {
      return ToolDescription{"Agent: " + firstLine(orText(text(in, "description"), "subtask"), 80),
                             text(in, "prompt")};
    };
    t["Task"] = agent;
    t["Agent"] = agent;
    t["Skill"] = [](const value& in, const std::string&) {
      return ToolDescription{"Used skill " + text(in, "skill"), std::nullopt};
    };
    t["Monitor"] = [](const value& in, const std::string&) {
      return ToolDescription{firstLine(orText(text(in, "description"), "Watching"), 120),
                             text(in, "command")};
    };
    t["WebFetch"] = [](const value& in, const std::string&) {
      std::string url = text(in, "url");
      auto host = urlHost(url);
      return ToolDescription{host ? "Fetched " + *host : std::string("Fetched a page"), url};
    };
    t["WebSearch"] = [](const value& in, const std::string&) {
      std::string q = text(in, "query");
      return ToolDescription{"Searched the web for " + firstLine(q, 60), q};
    };
    t["TodoWrite"] = [](const value&, const std::string&) {
      return ToolDescription{"Updated the to-do list", std::nullopt};
    };
    return t;
  }();
  return table;
}

}  // namespace

ToolDescription claudeDescribe(std::string_view name, const value& input) {
  auto& table = describers();
  if (auto d = table.find(name); d != table.end()) {
    std::string p = text(input, "file_path");
    if (p.empty()) p = text(input, "path");
    if (p.empty()) p = text(input, "notebook_path");
    return d->second(input, p);
  }
  static const Pattern mcpPrefix = re2Pattern("^mcp__[^_]+__");
  ToolDescription out;
  out.Title = std::string(name);
  if (auto m = mcpPrefix.exec(name)) out.Title.erase(0, m->groups.at(0)->size());
  if (auto json = jsStringify(input, " "); json && *json != "{}") out.Detail = std::move(*json);
  return out;
}

std::vector<std::string> inputDiff(std::string_view name, const value& input) {
  std::vector<std::string> out;
  if (name == "Edit") {
    value oldS = get(input, "old_string"), newS = get(input, "new_string");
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
    if (any && out.size() < kDiffLines) out.emplace_back("@@");
    for (const value& line : arr(get(hunk, "lines"))) {
      if (!line.isString()) continue;
      any = true;
      if (out.size() < kDiffLines) out.emplace_back(line.sv());
    }
  }
  return headDiff(std::move(out));
}

std::string BlockedReason(std::string_view output) {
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
  static const Pattern modeLine =
      jsRe("^\\s*[^\\sa-z0-9]{1,3}\\s+([a-z][a-z ]{2,40}?) on(?:\\s|$)", "i");
  constexpr size_t kWindow = 12;
  // Walk the lines from the bottom up, at most kWindow of them.
  size_t end = screen.size();
  for (size_t seen = 0; seen < kWindow; seen++) {
    size_t lf = end == 0 ? std::string_view::npos : screen.rfind('\n', end - 1);
    size_t start = lf == std::string_view::npos ? 0 : lf + 1;
    if (auto m = modeLine.exec(screen.substr(start, end - start))) {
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
      return words;
    }
    if (lf == std::string_view::npos) break;
    end = lf;
  }
  return {};
}

}  // namespace lumvane::chat
