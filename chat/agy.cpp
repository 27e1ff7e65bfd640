/*
 * Turns each transcript step into chat items, in order, with state carried from step to step. Feed
 * and Take both run step(), which picks a handler by the step's type. planner() puts running tool
 * items and queues them in pending_; result() later takes one out and puts it again under the same
 * ID as ok or error. A new prompt or a checkpoint closes whatever still waits as an error. The
 * free functions below clean result text and pick the waiting call it belongs to.
 */
#include "chat/agy.h"

#include <algorithm>

#include "base/time_util.h"

namespace lumvane::chat {

using js::arr;
using js::ArrayView;
using js::dateParse;
using js::get;
using js::group;
using js::jsRe;
using js::jsSlice;
using js::jsTrim;
using js::jsTrimStart;
using js::numToString;
using js::orObj;
using js::Pattern;
using js::str;
using js::strView;
using js::value;

namespace {

std::string text(const value& v, std::string_view key) { return str(get(v, key)); }

bool isResultType(std::string_view t) {
  return t == "GENERIC" || t == "VIEW_FILE" || t == "CODE_ACTION" || t == "GREP_SEARCH" || t == "RUN_COMMAND" ||
         t == "LIST_DIRECTORY";
}

// Milliseconds between two stamps, never negative: from 5000 to 4000 gives 0.
int64_t elapsed(int64_t from, int64_t to) {
  int64_t d = to - from;
  return d < 1 ? 0 : d;
}

}  // namespace

std::unique_ptr<Transcript> NewAgy() { return std::make_unique<Agy>(); }

std::vector<Item> Agy::Feed(std::span<const std::string_view> lines) {
  return feedLines(lines, [&](const value& rec, changes& ch) { step(rec, ch); });
}

void Agy::Take(std::span<const std::string_view> lines) {
  (void)feedLines(lines, [&](const value& rec, changes& ch) { step(rec, ch); }, false);
}

chat::Meta Agy::Meta() const {
  chat::Meta m;
  m.Title = title_;
  m.Working = working_;
  m.Model = model_;
  m.ContextTokens = context_;
  return m;
}

// Summed as a double, so a very long string loses precision instead of overflowing an integer.
// "12" becomes 1 * 10 + 2 = 12; "-3", "1.5" and "" fail the pattern and give 0.
double agyInt(const value& v) {
  if (v.isNumber()) return v.number();
  static const Pattern digits = jsRe("^\\d+$");
  if (v.isString() && digits.test(v.sv())) {
    double n = 0;
    for (char c : v.sv()) n = n * 10 + (c - '0');
    return n;
  }
  return 0;
}

void Agy::step(const value& rec, changes& ch) {
  // Step 7 gives "agy:7". planner() adds a suffix such as ":t" or ":c0", because one step can make
  // several items.
  std::string id = "agy:" + numToString(agyInt(get(rec, "step_index")));
  std::optional<int64_t> at;
  if (value c = get(rec, "created_at"); c.isString()) at = dateParse(c.sv());
  std::string type = text(rec, "type");
  if (isResultType(type)) {
    result(rec, type, ch);
  } else if (type == "CHECKPOINT") {
    failPending(ch);
    Item it;
    it.ID = id;
    it.K = "note";
    it.Text = "Context compacted";
    items_.put(ch, std::move(it));
  } else if (type == "USER_INPUT") {
    userInput(rec, id, at, ch);
  } else if (type == "ERROR_MESSAGE") {
    std::string msg = text(rec, "error");
    if (msg.empty()) msg = agyResult(strView(get(rec, "content")));
    std::string line = agyFirstLine(msg, 160);
    if (line.empty()) return;
    Item it;
    it.ID = id;
    it.K = "note";
    it.Text = "Error: " + line;
    items_.put(ch, std::move(it));
  } else if (type == "PLANNER_RESPONSE") {
    planner(rec, id, at, ch);
  }
}

void Agy::failPending(changes& ch) {
  // The items are moved out, so the queue must be cleared straight after.
  for (agyPending& p : pending_) {
    p.tool.Status = "error";
    items_.put(ch, std::move(p.tool));
  }
  pending_.clear();
}

void Agy::result(const value& rec, std::string_view type, changes& ch) {
  // Must come first: agyMatchPending returns 0 for an empty queue too, and at(0) would then throw.
  if (pending_.empty()) return;
  std::string out = agyResult(strView(get(rec, "content")));
  size_t at = agyMatchPending(pending_, type, out);
  Item it = std::move(pending_.at(at).tool);
  pending_.erase(pending_.begin() + static_cast<std::ptrdiff_t>(at));
  if (auto q = questions_.find(it.ID); q != questions_.end()) out = agyAnswers(q->second, out);
  // A non-zero code only: "exited with code 127" marks the call as failed, "exited with code 0"
  // does not. The text may stand anywhere in the output.
  static const Pattern failed = jsRe("exited with code [1-9]\\d*");
  std::string status = text(rec, "status");
  it.Status = failed.test(out) || status == "ERROR" || status == "FAILED" ? "error" : "ok";
  if (!out.empty()) it = withOutput(std::move(it), out);
  items_.put(ch, std::move(it));
}

void Agy::userInput(const value& rec, const std::string& id, std::optional<int64_t> at, changes& ch) {
  value source = get(rec, "source");
  // A step without a source passes; one that is present must be exactly USER_EXPLICIT.
  if (!source.isUndefined() && !(source.isString() && source.sv() == "USER_EXPLICIT")) return;
  static const Pattern request = jsRe("<USER_REQUEST>\\n?([\\s\\S]*?)\\n?<\\/USER_REQUEST>");
  std::string content = text(rec, "content");
  std::string prompt;
  if (auto m = request.exec(content)) {
    prompt = group(*m, 1).value_or("");
  } else {
    std::string lead = jsTrimStart(content);
    // Untagged content that opens with some other tag is not taken as a prompt.
    if (!lead.empty() && lead[0] == '<') return;
    prompt = std::move(content);
  }
  prompt = jsTrim(prompt);
  if (prompt.empty()) return;
  // Done only once the prompt is accepted, so a skipped input leaves the waiting calls waiting.
  failPending(ch);
  Item it;
  it.ID = id;
  it.K = "user";
  it.Text = prompt;
  items_.put(ch, std::move(it));
  // The first prompt names the conversation and later ones leave it alone. The prompt is already
  // trimmed, so its first line is not empty.
  if (title_.empty()) {
    size_t lf = prompt.find('\n');
    title_ = jsSlice(lf == std::string::npos ? prompt : prompt.substr(0, lf), 0, 80);
  }
  working_ = true;
  turnStart_ = at;
}

void Agy::planner(const value& rec, const std::string& id, std::optional<int64_t> at, changes& ch) {
  if (std::string m = text(rec, "model"); !m.empty()) model_ = std::move(m);
  double used = agyInt(get(rec, "input_tokens")) + agyInt(get(rec, "cache_read_tokens"));
  // With no token counts in the step, the last known context size stays.
  if (used > 0) context_ = saturatingInt64(used);
  if (std::string t = jsTrim(strView(get(rec, "thinking"))); !t.empty()) {
    Item it;
    it.ID = id + ":t";
    it.K = "thinking";
    it.Text = std::move(t);
    items_.put(ch, std::move(it));
  }
  std::string answer = jsTrim(strView(get(rec, "content")));
  if (!answer.empty()) {
    Item it;
    it.ID = id + ":a";
    it.K = "assistant";
    it.Text = answer;
    items_.put(ch, std::move(it));
  }
  ArrayView calls = arr(get(rec, "tool_calls"));
  for (size_t j = 0; j < calls.size(); j++) {
    const value call = calls[j];
    std::string name = text(call, "name");
    value args = orObj(get(call, "args"));
    Item it = agyDescribe(name, args);
    it.ID = id + ":c" + std::to_string(j);
    it.K = "tool";
    it.Status = "running";
    if (it.Detail && it.Detail->empty()) it.Detail.reset();
    if (name == "ask_question") {
      // Keyed by the item's ID, which must be set by now, as result() looks the questions up by
      // it.
      if (auto qs = agyQuestions(args); !qs.empty()) questions_.insert_or_assign(it.ID, std::move(qs));
    }
    // Queued as a copy before the item is moved into the list below.
    pending_.push_back({it, name});
    items_.put(ch, std::move(it));
  }
  // Calls keep the turn going even beside an answer; an answer without calls ends it; a step with
  // neither leaves the state as it was.
  if (!calls.empty()) {
    working_ = true;
  } else if (!answer.empty()) {
    working_ = false;
    if (turnStart_ && at) {
      Item it;
      it.ID = id + ":end";
      it.K = "turn";
      it.Ms = elapsed(*turnStart_, *at);
      items_.put(ch, std::move(it));
    }
    // Cleared so that a further answer before the next prompt makes no second turn item.
    turnStart_.reset();
  }
}

// For questions "Size?" and "Colour?", "A1: big\nA2: red" becomes each question followed by an
// arrow line with its answer. A single question yields the bare answer. If any question's marker
// is missing, not just the first, the whole text comes back unchanged.
std::string agyAnswers(const std::vector<AgyQuestion>& questions, std::string_view text) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < questions.size(); i++) {
    std::string marker = "A" + std::to_string(i + 1) + ": ";
    size_t start;
    if (text.substr(0, marker.size()) == marker) {
      start = marker.size();
    } else {
      size_t p = text.find("\n" + marker);
      if (p == std::string_view::npos) return std::string(text);
      start = p + 1 + marker.size();
    }
    // An answer runs up to the next number's marker at a line start, so it may span several lines.
    size_t end = text.find("\nA" + std::to_string(i + 2) + ": ", start);
    std::string answer = jsTrim(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
    lines.push_back(questions.size() == 1 ? answer : questions[i].Question + "\n\u2192 " + answer);
  }
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string agyResult(std::string_view content) {
  static const Pattern stamps = jsRe("^(?:(?:Created|Completed) At: [^\\n]*\\n)+");
  if (auto m = stamps.exec(content)) content.remove_prefix(m->index + group(*m, 0).value_or("").size());
  return jsTrim(content);
}

// Falls back to 0, the oldest call, when fewer than two wait or none fits. The step's type decides
// if it names a tool; only other types, such as GENERIC, are judged by their text.
size_t agyMatchPending(const std::vector<agyPending>& pending, std::string_view type, std::string_view result) {
  if (pending.size() < 2) return 0;
  auto first = [&](auto fits) -> size_t {
    auto p = std::find_if(pending.begin(), pending.end(), fits);
    return p == pending.end() ? 0 : static_cast<size_t>(p - pending.begin());
  };
  auto tool = [&](std::string_view a, std::string_view b = {}) {
    return first([=](const agyPending& p) { return p.tool.Tool == a || (!b.empty() && p.tool.Tool == b); });
  };
  auto raw = [&](std::string_view n) { return first([=](const agyPending& p) { return p.rawName == n; }); };
  if (type == "VIEW_FILE") return tool("Read");
  if (type == "CODE_ACTION") return tool("Edit", "Write");
  if (type == "GREP_SEARCH") return tool("Grep");
  if (type == "RUN_COMMAND") return tool("Bash");
  if (type == "LIST_DIRECTORY")
    return first([](const agyPending& p) { return p.rawName == "list_dir" || p.tool.Tool == "Glob"; });

  struct Rule {
    Pattern re;
    const char* tool;
    const char* raw;
  };
  // Each rule sets either tool or raw, and the first pattern that matches decides, even if no such
  // call waits. "Wrote 3 lines" picks the oldest Write call.
  static const Rule rules[] = {
      {jsRe("^(?:Showing lines \\d+|File Path: |The file .* is empty|Read image )"), "Read", nullptr},
      {jsRe("^(?:Made \\d+ replacement|Target not found)"), "Edit", nullptr},
      {jsRe("^(?:Wrote |Created file |Appended )"), "Write", nullptr},
      {jsRe("^(?:Command exited with code |Tool is running as a background task)"), "Bash", nullptr},
      {jsRe("^OK$"), nullptr, "update_steps"},
      {jsRe("^(?:Task: |No running tasks|Running tasks)"), nullptr, "manage_task"},
      {jsRe("^(?:A1: |User Skipped|User declined)"), "AskUserQuestion", nullptr},
  };
  for (const Rule& r : rules) {
    if (!r.re.test(result)) continue;
    return r.tool ? tool(r.tool) : raw(r.raw);
  }
  return 0;
}

}  // namespace lumvane::chat
