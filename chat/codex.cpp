/*
 * Turns Codex session records into transcript items and a small running state. feedLines passes
 * each record to entry, which ignores everything but "event_msg" and then either updates the
 * fields that Meta reports or puts an item into items_, through turnEnd for a finished turn and
 * item for a completed piece of work. Items are keyed by ID, so a later put under the same ID
 * replaces the earlier item. codexToolEvents stands apart from the reader: it keeps no state and
 * mostly reads "response_item" records, which entry skips.
 */
#include "chat/codex.h"

#include "base/time_util.h"

namespace lumvane::chat {

using js::arr;
using js::base;
using js::firstLine;
using js::get;
using js::isObj;
using js::jsRe;
using js::jsTrim;
using js::jsTrimEnd;
using js::keysOf;
using js::nullish;
using js::num0;
using js::opt;
using js::orObj;
using js::Pattern;
using js::str;
using js::strView;
using js::truthy;
using js::value;

namespace {

std::string text(const value& v, std::string_view key) { return str(get(v, key)); }

// The id may be empty: item() passes "" and fills it in just before storing the note.
Item note(std::string id, std::string text) {
  Item it;
  it.ID = std::move(id);
  it.K = "note";
  it.Text = std::move(text);
  return it;
}

Item commandItem(const value& it) {
  std::string c = shellCommand(get(it, "command"));
  Item out;
  out.K = "tool";
  out.Tool = "Bash";
  out.Title = firstLine(c, 120);
  // Reached for an empty command and for one that is neither text nor a list, such as 7, which
  // shellCommand turns into "".
  if (out.Title.empty()) out.Title = "Ran a command";
  out.Detail = c;
  // Both conditions must hold. num0 counts a missing exit code as 0, so "completed" without one is
  // "ok", while "completed" with 2, or "declined" with 0, is "error".
  out.Status = text(it, "status") == "completed" && num0(get(it, "exit_code")) == 0 ? "ok" : "error";
  // Output of nothing but white space is trimmed to "" and leaves the item without an output.
  std::string o = jsTrimEnd(strView(get(it, "aggregated_output")));
  if (!o.empty()) out = withOutput(std::move(out), o);
  return out;
}

Item fileChangeItem(const value& it) {
  // The keys of this object are the file paths. A null change set becomes an empty object and ends
  // as "Edited 0 files".
  value ch = orObj(get(it, "changes"));
  std::vector<std::string> keys = keysOf(ch);
  Item out;
  out.K = "tool";
  out.Tool = "Edit";
  if (keys.size() == 1) {
    // A change without a type falls through to "Edited ". Types matter just for a single file,
    // since the title for several gives their number alone.
    std::string type = str(opt(opt(ch, keys[0]), "type"));
    out.Title = type == "add" ? "Created " : type == "delete" ? "Deleted " : "Edited ";
    out.Title += codexBase(keys[0]);
  } else {
    out.Title = "Edited " + std::to_string(keys.size()) + " files";
  }
  out.Diff = codexDiff(ch);
  // Looser than for commands: any status except "failed", even a missing one, counts as "ok".
  out.Status = text(it, "status") == "failed" ? "error" : "ok";
  std::string detail;
  for (size_t i = 0; i < keys.size(); i++) {
    if (i) detail += '\n';
    detail += keys[i];
  }
  out.Detail = std::move(detail);
  return out;
}

Item webSearchItem(const value& it) {
  value a = orObj(get(it, "action"));
  std::string q = text(it, "query");
  // The search text is looked for in order: the item's own query, the first of the action's
  // queries, then the action's query. An empty string at one step moves on to the next.
  if (q.empty()) {
    value queries = get(a, "queries");
    if (queries.isArray()) q = str(arr(queries)[0]);
  }
  if (q.empty()) q = text(a, "query");
  Item out;
  out.K = "tool";
  out.Tool = "WebSearch";
  out.Title = "Searched the web for " + firstLine(q, 60);
  out.Detail = q;
  out.Status = "ok";
  return out;
}

std::string withoutFileScheme(std::string_view path) {
  static const Pattern scheme = jsRe("^file://");
  return scheme.test(path) ? std::string(path.substr(7)) : std::string(path);
}

}  // namespace

std::unique_ptr<Transcript> NewCodex() { return std::make_unique<Codex>(); }

std::vector<Item> Codex::Feed(std::span<const std::string_view> lines) {
  return feedLines(lines, [&](const value& rec, changes& ch) { entry(rec, ch); });
}

// Applies the same entry as Feed, but the caller gets no list of changed items.
void Codex::Take(std::span<const std::string_view> lines) {
  (void)feedLines(lines, [&](const value& rec, changes& ch) { entry(rec, ch); }, false);
}

chat::Meta Codex::Meta() const {
  // Inside the class, Meta names this method, so the struct has to be written with its namespace.
  chat::Meta m;
  m.Working = working_;
  m.Model = model_;
  m.Thinking = thinking_;
  m.ContextTokens = context_;
  m.ContextLimit = contextLimit_;
  return m;
}

void Codex::entry(const value& rec, changes& ch) {
  if (text(rec, "type") != "event_msg") return;
  value p = orObj(get(rec, "payload"));
  std::string type = text(p, "type");
  if (type == "task_started") {
    working_ = true;
  } else if (type == "task_complete") {
    working_ = false;
    turnEnd(p, ch);
  } else if (type == "turn_aborted") {
    working_ = false;
    // Shares the ":end" ID with the error note in turnEnd, so a turn that is aborted and then
    // reported as failed shows one note, the later one.
    items_.put(ch, note(text(p, "turn_id") + ":end",
                        text(p, "reason") == "interrupted" ? "Interrupted" : "The turn was stopped"));
  } else if (type == "thread_settings_applied") {
    value s = orObj(get(p, "thread_settings"));
    // An empty or missing setting keeps the earlier one, so a record may change the model or the
    // effort alone.
    if (std::string m = text(s, "model"); !m.empty()) model_ = std::move(m);
    if (std::string t = text(s, "reasoning_effort"); !t.empty()) thinking_ = std::move(t);
  } else if (type == "token_count") {
    value i = orObj(get(p, "info"));
    value u = orObj(get(i, "last_token_usage"));
    // Zero or missing counts do not erase the last known ones, and the two values are judged
    // separately. Fractions are cut: 1200.7 is kept as 1200.
    if (double n = num0(get(u, "input_tokens")); n > 0) context_ = saturatingInt64(n);
    if (double n = num0(get(i, "model_context_window")); n > 0) contextLimit_ = saturatingInt64(n);
  } else if (type == "item_completed") {
    item(orObj(get(p, "item")), ch);
  }
}

void Codex::turnEnd(const value& p, changes& ch) {
  value e = get(p, "error");
  std::string turn = text(p, "turn_id");
  if (truthy(e)) {
    // An error can be a bare true; only an object is asked for a message, and without one the note
    // says "the turn failed".
    std::string m = isObj(e) ? text(e, "message") : std::string();
    std::string line = firstLine(m, 160);
    items_.put(ch, note(turn + ":end", "Error: " + (line.empty() ? std::string("the turn failed") : line)));
    return;
  }
  // A failed turn has returned by now, so a turn gives either an error note or a duration. A zero
  // or missing duration gives no item.
  if (double ms = num0(get(p, "duration_ms")); ms > 0) {
    Item it;
    it.ID = turn + ":turn";
    it.K = "turn";
    it.Ms = saturatingInt64(ms);
    items_.put(ch, std::move(it));
  }
}

void Codex::item(const value& it, changes& ch) {
  std::string id = text(it, "id");
  // The ID is the key in items_, so an item without one cannot be stored and is dropped.
  if (id.empty()) return;
  std::string type = text(it, "type");
  Item out;
  if (type == "UserMessage") {
    value content = get(it, "content");
    // Not anchored and without regard to case, so that both "image" and "InputImage" count.
    static const Pattern image = jsRe("image", "i");
    out.K = "user";
    out.Text = codexText(content);
    for (const value& part : arr(content))
      if (!nullish(part) && image.test(strView(get(part, "type")))) out.Images++;
    if (out.Text.empty() && out.Images == 0) return;
  } else if (type == "AgentMessage") {
    out.K = "assistant";
    out.Text = codexText(get(it, "content"));
    if (out.Text.empty()) return;
  } else if (type == "Reasoning") {
    out.K = "thinking";
    value summary = get(it, "summary_text");
    std::string joined;
    // Testing joined.empty() instead would lose the line feed after an empty first part. With the
    // flag, ["a",3,"b "] gives "a\n\nb": the number adds an empty line and the end is trimmed.
    bool first = true;
    for (const value& s : arr(summary)) {
      if (!first) joined += '\n';
      first = false;
      joined += strView(s);
    }
    out.Text = jsTrim(joined);
  } else if (type == "CommandExecution") {
    out = commandItem(it);
  } else if (type == "FileChange") {
    out = fileChangeItem(it);
  } else if (type == "Extension") {
    // The case matters here: "web_search" passes but "webSearch" does not.
    if (text(it, "kind").find("search") == std::string::npos) return;
    out = webSearchItem(it);
  } else if (type == "WebSearch") {
    // Codex's own web search (a search, or a page it opened or looked in,
    // which it words as the query) reads as the extension's does.
    out = webSearchItem(it);
  } else if (type == "ImageView") {
    std::string path = text(it, "path");
    out.K = "tool";
    out.Tool = "Read";
    out.Title = "Viewed " + codexBase(path);
    out.Detail = withoutFileScheme(path);
    out.Status = "ok";
  } else if (type == "ContextCompaction") {
    out = note("", "Context compacted");
  } else if (type == "EnteredReviewMode") {
    out = note("", "Reviewing");
  } else if (type == "ExitedReviewMode") {
    out = note("", "Review finished");
  } else {
    return;
  }
  // Set last, because several branches replace the whole of out and would wipe an ID set earlier.
  out.ID = std::move(id);
  items_.put(ch, std::move(out));
}

std::string codexBase(std::string_view path) { return base(withoutFileScheme(path)); }

std::string codexText(const value& content) {
  // Anchored, unlike the image pattern: "text" and "Text" match, but a longer type that merely
  // contains the word does not.
  static const Pattern textType = jsRe("^text$", "i");
  std::string joined;
  bool first = true;
  for (const value& part : arr(content)) {
    if (nullish(part) || !textType.test(strView(get(part, "type")))) continue;
    if (!first) joined += '\n';
    first = false;
    joined += strView(get(part, "text"));
  }
  return jsTrim(joined);
}

std::string shellCommand(const value& command) {
  if (command.isString()) return std::string(command.sv());
  if (!command.isArray()) return {};
  std::vector<std::string> parts;
  for (const value& v : arr(command)) parts.push_back(str(v));
  // Matches any program name ending in "sh", with or without a path. ["bash","-lc","make test"]
  // then starts at part 2 and gives "make test", while ["sh","run"] has too few parts and is shown
  // whole.
  static const Pattern shell = jsRe("sh$");
  size_t from = 0;
  if (parts.size() > 2 && shell.test(parts[0]) && !parts[1].empty() && parts[1][0] == '-') from = 2;
  std::string out;
  for (size_t i = from; i < parts.size(); i++) {
    if (i > from) out += ' ';
    out += parts[i];
  }
  return out;
}

std::vector<std::string> codexDiff(const value& changes) {
  static const Pattern kept = jsRe("^[ +-]");
  static const Pattern header = jsRe("^(\\+\\+\\+|---) ");
  std::vector<std::string> out;
  for (const std::string& key : keysOf(changes)) {
    std::string d = str(opt(opt(changes, key), "unified_diff"));
    size_t start = 0;
    for (;;) {
      size_t lf = d.find('\n', start);
      std::string_view line = std::string_view(d).substr(start, lf == std::string::npos ? std::string::npos : lf - start);
      if (line.substr(0, 2) == "@@") {
        // The hunk's line numbers are dropped. No separator is added at the start or right after
        // another, and since out spans all files, one also divides the last hunk of a file from
        // the first of the next.
        if (!out.empty() && out.back() != "@@") out.emplace_back("@@");
      } else if (kept.test(line) && !header.test(line)) {
        out.emplace_back(line);
      }
      if (lf == std::string::npos) break;
      start = lf + 1;
    }
  }
  return headDiff(std::move(out));
}

void codexToolEvents(const value& rec, ToolEvents& ev) {
  std::string type = str(opt(rec, "type"));
  value p = opt(rec, "payload");
  if (!p.isObject()) return;
  std::string pt = str(opt(p, "type"));
  if (type == "response_item") {
    std::string callID = str(opt(p, "call_id"));
    // Without a call ID an opening could not be matched with its answer, so the record is ignored.
    if (callID.empty() || !opt(p, "type").isString()) return;
    if (pt.ends_with("_call_output"))
      ev.answered.push_back(std::move(callID));
    else if (pt.ends_with("_call"))
      ev.opened[callID] = str(opt(p, "name"));
  } else if (type == "event_msg" && pt == "turn_aborted") {
    ev.interrupted = true;
  }
}

}  // namespace lumvane::chat
