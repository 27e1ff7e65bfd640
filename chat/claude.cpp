/*
 * Turns transcript records into changes to one item list and a few session fields. entry picks a
 * handler by the record's type; the handlers pull out fields and pass them to shared rules such as
 * prompt, assistantBlock and toolResultOf, which place items under an id. A tool call is listed as
 * running and is completed later by the result that names its id; if another item takes that id in
 * between, the call waits in displaced_ until its result puts it back. Records must come in
 * transcript order, because title, mode, model, context and queue simply follow the latest one.
 */
#include "chat/claude.h"

#include <algorithm>
#include <charconv>

#include "base/time_util.h"
#include "chat/claude_tools.h"

namespace lumvane::chat {

using js::arr;
using js::ArrayView;
using js::filterJoin;
using js::firstLine;
using js::get;
using js::group;
using js::isObj;
using js::jsRe;
using js::jsRound;
using js::jsTrim;
using js::jsTrimEnd;
using js::jsTrimEndIn;
using js::nullish;
using js::num;
using js::num0;
using js::numToString;
using js::objOr;
using js::opt;
using js::orObj;
using js::Pattern;
using js::str;
using js::strView;
using js::toFixed1;
using js::value;

namespace {

// A record's whole number: a JSON number truncated toward zero.
int64_t whole(double x) { return saturatingInt64(x); }

// Text of a string field, or "".
std::string text(const value& v, std::string_view key) { return str(get(v, key)); }

// substr clamps to the length of s, so a text shorter than the prefix compares unequal instead of
// failing.
bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

// The text and image count of a prompt's content: a string is one text
// block, a list holds blocks, anything else none.
Claude::PromptText promptBlocks(const value& content) {
  Claude::PromptText out;
  if (content.isString()) {
    out.text = jsTrim(content.sv());
    return out;
  }
  std::string joined;
  bool first = true;
  for (const value& block : arr(content)) {
    value typeV = get(block, "type");
    std::string_view type = strView(typeV);
    if (type == "text") {
      if (!first) joined += '\n';
      first = false;
      joined += strView(get(block, "text"));
    } else if (type == "image") {
      out.images++;
    }
  }
  out.text = jsTrim(joined);
  return out;
}

// "kind" of "origin" when origin is an object or a list, else fallback.
std::string originKind(const value& holder, std::string_view fallback) {
  // The fallback stands in only for a missing or plain-valued origin. An origin object without a
  // kind gives "", which queuedCommand does not accept as human.
  value origin = get(holder, "origin");
  return isObj(origin) ? text(origin, "kind") : std::string(fallback);
}

// The search goes on behind the inserted text, so a replacement is not itself replaced again. from
// must not be empty: it would match at every position and the loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  size_t p = 0;
  while ((p = s.find(from, p)) != std::string::npos) {
    s.replace(p, from.size(), to);
    p += to.size();
  }
}

Item note(std::string_view id, std::string text) {
  Item it;
  it.ID = id;
  it.K = "note";
  it.Text = std::move(text);
  return it;
}

}  // namespace

std::unique_ptr<Transcript> NewClaude() { return std::make_unique<Claude>(); }
std::unique_ptr<Transcript> NewClaudeWholeLines() { return std::make_unique<Claude>(false); }

std::vector<Item> Claude::Feed(std::span<const std::string_view> lines) { return feed(lines, true); }

// Handles lines as Feed does but drops the returned changes; the outcome is read through Items and
// Meta.
void Claude::Take(std::span<const std::string_view> lines) {
  // Taken lines come a file's block at a time, and most of them make an
  // item: room for one each keeps the items from being moved as they come.
  items_.reserve(lines.size());
  (void)feed(lines, false);
}

std::vector<std::string> Claude::Queued() const {
  // Hides entries such as "<task-notification>" from the list, while "< 5 files" stays because a
  // lowercase letter must follow the bracket. Hidden entries remain in queue_, so a later dequeue
  // still removes the entry it is meant for.
  static const Pattern tagged = jsRe("^\\s*<[a-z][a-z-]*[\\s>]");
  std::vector<std::string> out;
  for (const std::string& q : queue_)
    if (!tagged.test(q)) out.push_back(q);
  return out;
}

chat::Meta Claude::Meta() const {
  chat::Meta m;
  m.Title = title_;
  m.Mode = mode_;
  m.Working = working_;
  m.Model = model_;
  m.ContextTokens = context_;
  m.Queued = Queued();
  return m;
}

void Claude::entry(const value& rec, changes& ch) {
  // A sidechain record leaves no trace at all: no item, and no change to title, queue, mode or
  // model.
  if (get(rec, "isSidechain").boolean()) return;
  std::string uuid = text(rec, "uuid");
  value typeV = get(rec, "type");
  if (!typeV.isString()) return;
  std::string_view type = typeV.sv();
  if (type == "ai-title" || type == "custom-title") {
    std::string t = text(rec, "aiTitle");
    if (t.empty()) t = text(rec, "customTitle");
    if (t.empty()) t = text(rec, "title");
    // Generated "A", custom "B", generated "C" leaves "B". An empty custom title keeps the current
    // text but still shuts out later generated ones.
    if (type == "custom-title") {
      if (!t.empty()) title_ = std::move(t);
      customTitle_ = true;
    } else if (!t.empty() && !customTitle_) {
      title_ = std::move(t);
    }
  } else if (type == "queue-operation") {
    queueOp(rec);
  } else if (type == "permission-mode") {
    // A mode that is not a string leaves the last known one in place.
    if (value m = get(rec, "permissionMode"); m.isString()) mode_ = std::string(m.sv());
  } else if (type == "system") {
    system(rec, uuid, ch);
  } else if (type == "user") {
    user(rec, uuid, ch);
  } else if (type == "attachment") {
    queuedCommand(rec, uuid, ch);
  } else if (type == "assistant") {
    assistant(rec, uuid, ch);
  }
}

void Claude::system(const value& rec, const std::string& uuid, changes& ch) {
  std::string subtype = text(rec, "subtype");
  // Without a numeric duration the record adds no turn item and does not end the working state.
  if (auto ms = num(get(rec, "durationMs")); ms && subtype == "turn_duration") {
    Item it;
    it.ID = uuid;
    it.K = "turn";
    it.Ms = whole(*ms);
    put(ch, std::move(it));
    working_ = false;
  }
  if (subtype == "compact_boundary") {
    // The count after compaction becomes the current context use even when the count before it is
    // missing; the note shows numbers only when both are there. 155000 and 12345 give "Compacted:
    // 155k → 12k tokens".
    value m = objOr(get(rec, "compactMetadata"));
    auto pre = num(get(m, "preTokens"));
    auto post = num(get(m, "postTokens"));
    if (post) context_ = whole(*post);
    std::string t = "Compacted";
    if (pre && post) t = "Compacted: " + tokens(*pre) + " \u2192 " + tokens(*post) + " tokens";
    put(ch, note(uuid, std::move(t)));
  }
}

void Claude::queueOp(const value& rec) {
  std::string content = text(rec, "content");
  std::string op = text(rec, "operation");
  if (op == "enqueue") {
    if (!content.empty()) queue_.push_back(std::move(content));
  } else if (op == "dequeue") {
    // A dequeue may arrive with nothing queued, and erasing begin() of an empty vector is
    // undefined.
    if (!queue_.empty()) queue_.erase(queue_.begin());
  } else if (op == "remove") {
    unqueue(content);
  } else if (op == "popAll") {
    queue_.clear();
  }
}

// Removes the first exact match only: when the same prompt was queued twice, the second stays
// queued. A text that is not queued changes nothing.
void Claude::unqueue(std::string_view text) {
  auto p = std::find(queue_.begin(), queue_.end(), text);
  if (p != queue_.end()) queue_.erase(p);
}

void Claude::user(const value& rec, const std::string& uuid, changes& ch) {
  value message = orObj(get(rec, "message"));
  value content = get(message, "content");

  // Tool results are looked for before the isMeta test, so a record marked meta still completes
  // its calls. Once one result is found the record is no prompt, and text blocks beside the
  // results are passed over. A null block is skipped in the first loop but ends the line in the
  // second, keeping the results already applied.
  if (content.isArray()) {
    bool results = false;
    for (const value& b : arr(content))
      if (!nullish(b) && strView(get(b, "type")) == "tool_result") results = true;
    if (results) {
      for (const value& b : arr(content))
        if (strView(get(b, "type")) == "tool_result") toolResult(b, rec, ch);
      return;
    }
  }
  if (get(rec, "isMeta").boolean() || get(rec, "isCompactSummary").boolean()) return;

  PromptText p = promptBlocks(content);
  std::string kind = originKind(rec, "");
  // The untrimmed string goes along beside the trimmed text because queue_ holds prompts as they
  // were enqueued, and unqueue compares exactly. A prompt given as a list of blocks passes null
  // and takes nothing off the queue.
  std::string_view contentString = content.isString() ? content.sv() : std::string_view();
  prompt(std::move(p), kind, uuid, strView(get(rec, "promptSource")) == "queued", content.isString() ? &contentString : nullptr,
         ch);
}

// The checks run from the most specific text to the plain prompt, and the first that fits returns.
// Only a plain prompt starts the working state; an interruption ends it, and commands, model
// changes and task notifications leave it alone.
void Claude::prompt(PromptText&& p, std::string_view kind, std::string_view uuid, bool queued,
                    const std::string_view* contentString, changes& ch) {
  static const Pattern setModel = jsRe("^<local-command-stdout>Set model to `([^`]+)`");
  static const Pattern commandName = jsRe("<command-name>\\s*([^<]+?)\\s*<\\/command-name>");
  static const Pattern commandArgs = jsRe("<command-args>([\\s\\S]*?)<\\/command-args>");
  static const Pattern summary = jsRe("<summary>([\\s\\S]*?)<\\/summary>");
  // Neither attributes nor an underscore fit this pattern, so a prompt opening with
  // <pasted_content id="1"> is still taken as a prompt.
  static const Pattern tagged = jsRe("^\\s*<[a-z][a-z-]*>");

  // Each pattern needs a text of its own to match at all: most prompts are
  // passed over without running one.
  const bool tag = p.text.find('<') != std::string::npos;
  if (startsWith(p.text, "[Request interrupted")) {
    put(ch, note(uuid, "Interrupted"));
    working_ = false;
    return;
  }
  // Changes the model without adding an item. If the closing backtick is missing the pattern fails
  // and the text falls through to the checks below.
  if (startsWith(p.text, "<local-command-stdout>Set model to `")) {
    if (auto m = setModel.exec(p.text)) {
      model_ = claudeModelID(group(*m, 1).value_or(""));
      return;
    }
  }
  if (tag && p.text.find("<command-name>") != std::string::npos) {
    if (auto m = commandName.exec(p.text)) {
      std::string name = group(*m, 1).value_or("");
      // "clear" and "/clear" both show as "/clear". The arguments are searched for on their own,
      // so the two tags may come in either order.
      if (!startsWith(name, "/")) name.insert(0, "/");
      std::string args;
      if (auto a = commandArgs.exec(p.text)) args = jsTrim(group(*a, 1).value_or(""));
      put(ch, note(uuid, filterJoin(" ", {name, args})));
      return;
    }
  }
  if (kind == "task-notification" || startsWith(p.text, "<task-notification>")) {
    std::string s;
    if (auto m = summary.exec(p.text)) s = jsTrim(group(*m, 1).value_or(""));
    // Decoded after the summary is cut out, so an escaped closing tag inside it cannot end the
    // match early.
    s = decodeEntities(s);
    put(ch, note(uuid, s.empty() ? std::string("A background task finished") : firstLine(s, 160)));
    return;
  }
  // Text opening with a bare tag is dropped unless its origin is human. "a < b" contains a bracket
  // but does not open with a tag, so it stays; an image without text is enough for a prompt.
  if ((!p.text.empty() || p.images > 0) && (!tag || !tagged.test(p.text) || kind == "human")) {
    // Text without paste markers is taken as it is.
    std::string text = p.text.find("<pasted_content id=\"") == std::string::npos ? std::move(p.text)
                                                                                 : withoutPasteTags(p.text);
    // The reference points into the item list, so the item is filled in and recorded before
    // anything else is placed.
    Item& it = place(std::string(uuid));
    it.K = "user";
    it.Text = std::move(text);
    it.Images = p.images;
    it.Queued = queued;
    ch.record(it);
    if (contentString) unqueue(*contentString);
    working_ = true;
  }
}

void Claude::queuedCommand(const value& rec, const std::string& uuid, changes& ch) {
  value a = orObj(get(rec, "attachment"));
  value mode = get(a, "commandMode");
  if (text(a, "type") != "queued_command" || !mode.isString() || mode.sv() != "prompt") return;
  // A missing origin counts as human here, whereas user passes "" for it.
  if (originKind(a, "human") != "human") return;
  value prompt = get(a, "prompt");
  PromptText p = promptBlocks(prompt);
  if (!p.text.empty() || p.images > 0) {
    Item it;
    it.ID = uuid;
    it.K = "user";
    it.Text = withoutPasteTags(p.text);
    it.Images = p.images;
    put(ch, std::move(it));
  }
  // Done even when the text was blank and no item was made, so the entry does not stay listed as
  // waiting.
  if (prompt.isString()) unqueue(prompt.sv());
}

void Claude::assistant(const value& rec, const std::string& uuid, changes& ch) {
  value message = orObj(get(rec, "message"));
  value u = orObj(get(message, "usage"));
  // Cached input takes up context too: 12 new, 3,000 written to the cache and 27,000 read from it
  // make 30,012.
  assistantHead(strView(get(message, "model")), num0(get(u, "input_tokens")) +
                                                     num0(get(u, "cache_creation_input_tokens")) +
                                                     num0(get(u, "cache_read_input_tokens")));

  value content = get(message, "content");
  ArrayView blocks = arr(content);
  const std::optional<double> thinkingMs = num(get(rec, "thinkingDurationMs"));
  // The index counts blocks of all types, including those that make no item, so a block's id
  // depends only on its position in the record.
  for (size_t i = 0; i < blocks.size(); i++) {
    const value block = blocks[i];
    value typeV = get(block, "type");
    BlockFields b;
    b.type = strView(typeV);
    // The string views in b point into these values, so they are declared outside the branches to
    // live until assistantBlock returns.
    value textV, nameV, idV;
    if (b.type == "text") {
      textV = get(block, "text");
      b.text = strView(textV);
    } else if (b.type == "thinking") {
      textV = get(block, "thinking");
      b.thinking = strView(textV);
    } else if (b.type == "tool_use") {
      nameV = get(block, "name");
      idV = get(block, "id");
      b.name = strView(nameV);
      b.id = strView(idV);
      b.input = orObj(get(block, "input"));
    }
    assistantBlock(i, uuid, b, thinkingMs, ch);
  }
  // A record with no blocks may still update model and context, but does not count as work.
  if (!blocks.empty()) working_ = true;
}

// An empty name or one beginning with "<" keeps the last model, and a sum of zero, as from a
// record without usage, keeps the last context.
void Claude::assistantHead(std::string_view m, double t) {
  if (!m.empty() && m[0] != '<') model_ = std::string(m);
  if (t > 0) context_ = whole(t);
}

void Claude::assistantBlock(size_t i, std::string_view uuid, const BlockFields& b,
                            std::optional<double> thinkingMs, changes& ch) {
  // Block 3 of record "ab" becomes "ab:3". The largest 64-bit index has 20 digits, so 24
  // characters suffice and to_chars needs no error check.
  auto blockID = [&] {
    char n[24];
    const auto end = std::to_chars(n, n + sizeof n, i).ptr;
    std::string id;
    id.reserve(uuid.size() + 1 + static_cast<size_t>(end - n));
    id += uuid;
    id += ':';
    id.append(n, end);
    return id;
  };
  if (b.type == "text") {
    std::string s = jsTrim(b.text);
    if (s.empty()) return;
    Item& it = place(blockID());
    it.K = "assistant";
    it.Text = std::move(s);
    ch.record(it);
  } else if (b.type == "thinking") {
    // The turns read no reasoning, but its item stays: it holds its id's
    // place in the list, which a later item of that id takes over.
    std::string text = turnsOnly_ ? std::string() : jsTrim(b.thinking);
    Item& it = place(blockID());
    it.K = "thinking";
    it.Text = std::move(text);
    if (thinkingMs) it.Ms = whole(*thinkingMs);
    ch.record(it);
  } else if (b.type == "tool_use") {
    // Everything that could fail first: a line that fails part way puts
    // no call.
    std::string id = b.id.empty() ? blockID() : std::string(b.id);
    ToolDescription d;
    std::vector<std::string> diff;
    if (turnsOnly_) {
      d.Title = b.fields ? claudeTitle(b.name, *b.fields) : claudeTitle(b.name, InputValueFields(b.input));
    } else {
      d = claudeDescribe(b.name, b.input);
      diff = inputDiff(b.name, b.input);
    }
    // A new call replaces an older one of the same id wherever that is held. Left in displaced_,
    // the old version would be found first and receive this call's result. This must come before
    // id is moved away, and the list is used directly so that the replaced call is not set aside.
    if (!displaced_.empty()) displaced_.erase(id);
    // A call takes its id's place whatever held it.
    Item& it = items_.place(std::move(id));
    it.K = "tool";
    it.Tool = std::string(b.name);
    it.Title = std::move(d.Title);
    it.Detail = std::move(d.Detail);
    it.Diff = std::move(diff);
    it.Status = "running";
    ch.record(it);
  }
}

void Claude::toolResult(const value& block, const value& rec, changes& ch) {
  value useID = get(block, "tool_use_id");
  // The content is passed as a function because its text is built only when there is no stdout
  // string and outputs are wanted.
  toolResultOf(strView(useID), objOr(get(rec, "toolUseResult")), get(block, "is_error").boolean(),
               [&] { return resultText(get(block, "content")); }, ch);
}

void Claude::toolResultOf(std::string_view useID, const value& r, bool isError,
                          const std::function<std::string()>& contentText, changes& ch) {
  // aside remembers where the tool was found: it stays at end() for a listed one, which decides
  // the last step. Displaced calls are looked up first, since the list then holds some other item
  // under that id. A result for an unknown id is ignored.
  auto aside = displaced_.end();
  Item* tool = nullptr;
  if (!displaced_.empty() && (aside = displaced_.find(std::string(useID))) != displaced_.end()) {
    tool = &aside->second;
  } else if (Item* listed = items_.find(useID); listed && listed->K == "tool") {
    tool = listed;
  }
  if (!tool) return;

  // Nothing that makes the output can fail: a reader without outputs
  // changes the tool otherwise just as one with them.
  std::string out;
  if (turnsOnly_) {
    // left empty
  } else if (value stdoutV = get(r, "stdout"); stdoutV.isString()) {
    // Blank streams are dropped but the others kept untrimmed, so indentation survives: "ok" and
    // "warn" give "ok\nwarn", and a blank stdout leaves no empty line above stderr. Even an empty
    // stdout string takes precedence over the block's content.
    std::vector<std::string> parts;
    for (std::string s : {std::string(stdoutV.sv()), text(r, "stderr")})
      if (!jsTrim(s).empty()) parts.push_back(std::move(s));
    for (size_t i = 0; i < parts.size(); i++) {
      if (i) out += '\n';
      out += parts[i];
    }
  } else {
    out = contentText();
  }
  jsTrimEndIn(out);
  std::string why;
  if (isError && !turnsOnly_) why = BlockedReason(out);
  std::vector<std::string> diff;
  // A patch that fails fails the line for either reader.
  if (turnsOnly_) checkPatch(get(r, "structuredPatch"));
  else diff = patchLines(get(r, "structuredPatch"));

  // Everything that could fail is done: a line that fails part way leaves
  // the tool as it was.
  Item& it = *tool;
  it.Status = isError ? "error" : "ok";
  if (!why.empty()) it.Blocked = std::move(why);
  if (!out.empty()) it = withOutputMoved(std::move(it), std::move(out));
  // The patch of the result replaces the diff made from the call's input; without one, the earlier
  // diff stays.
  if (!diff.empty()) it.Diff = std::move(diff);
  if (aside == displaced_.end()) {
    ch.record(it);
    return;
  }
  // The item is moved out before the erase, which destroys the map entry that it refers to.
  // Putting it back takes its id's place in the list from the item that had displaced it.
  Item back = std::move(it);
  displaced_.erase(aside);
  items_.put(ch, std::move(back));
}

// When a note takes the place of running call "t1", the call moves to displaced_, where the result
// for "t1" finds it. The id is copied first, as moving the item takes its id along.
Item& Claude::place(std::string id) {
  std::optional<Item> replaced;
  Item& it = items_.place(std::move(id), &replaced);
  if (replaced && replaced->K == "tool") {
    std::string key = replaced->ID;
    displaced_.insert_or_assign(std::move(key), std::move(*replaced));
  }
  return it;
}

void Claude::put(changes& ch, Item&& it) {
  std::optional<Item> replaced;
  items_.put(ch, std::move(it), &replaced);
  if (replaced && replaced->K == "tool") {
    std::string id = replaced->ID;
    displaced_.insert_or_assign(std::move(id), std::move(*replaced));
  }
}

// Each element adds a line even if it has no text: text "a", an image and text "b" give "a\n\nb".
// The object test comes before the field reads, so a null element is an empty line and does not
// end the record.
std::string resultText(const value& v) {
  if (v.isString()) return std::string(v.sv());
  if (!v.isArray()) return {};
  std::string out;
  bool first = true;
  for (const value& e : arr(v)) {
    if (!first) out += '\n';
    first = false;
    if (e.isObject() && strView(get(e, "type")) == "text") out += strView(get(e, "text"));
  }
  return out;
}

std::string claudeModelID(std::string_view name) {
  // The name must open with a word, a space and two numbers joined by a dot; an id already written
  // with dashes does not match and comes back unchanged. The word is ASCII letters only, so the
  // simple lower-casing below covers it.
  static const Pattern display = jsRe("^([A-Za-z]+) (\\d+)\\.(\\d+)\\b");
  static const Pattern million = jsRe("\\b1M\\b", "i");
  auto m = display.exec(name);
  if (!m) return std::string(name);
  std::string family = group(*m, 1).value_or("");
  for (char& c : family)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  std::string id = "claude-" + family + "-" + group(*m, 2).value_or("") + "-" + group(*m, 3).value_or("");
  if (million.test(name)) id += "[1m]";
  return id;
}

// The decimal is dropped only for whole millions: 2000000 gives "2M" and 1500000 "1.5M", but 1000
// gives "1.0k". From 10,000 up, thousands are rounded to whole numbers, so 12345 gives "12k".
std::string tokens(double x) {
  auto dropZero = [](std::string s) {
    if (s.size() >= 2 && s.compare(s.size() - 2, 2, ".0") == 0) s.resize(s.size() - 2);
    return s;
  };
  if (x >= 1e6) return dropZero(toFixed1(x / 1e6)) + "M";
  if (x >= 1e4) return numToString(jsRound(x / 1000)) + "k";
  if (x >= 1e3) return toFixed1(x / 1000) + "k";
  return numToString(x);
}

// Copies the text between markers and the content inside them. For id 7, "a", the opening marker,
// "\nx\n", the closing marker and "b" come out as "axb": one newline is dropped at each inner
// edge, further ones stay.
std::string withoutPasteTags(std::string_view text) {
  constexpr std::string_view open = "<pasted_content id=\"";
  if (text.find(open) == std::string_view::npos) return std::string(text);
  std::string out;
  size_t i = 0;
  for (size_t p; (p = text.find(open, i)) != std::string_view::npos;) {
    out += text.substr(i, p - i);
    size_t idStart = p + open.size();
    size_t quote = text.find('"', idStart);
    if (quote != std::string_view::npos && quote + 1 < text.size() && text[quote + 1] == '>') {
      // The closing marker repeats the id, so pasted text that contains another paste's closing
      // marker does not end this one.
      std::string close = "</pasted_content id=\"";
      close += text.substr(idStart, quote - idStart);
      close += "\">";
      size_t from = quote + 2;
      if (from < text.size() && text[from] == '\n') from++;
      size_t c = text.find(close, from);
      if (c != std::string_view::npos) {
        std::string_view content = text.substr(from, c - from);
        if (!content.empty() && content.back() == '\n') content.remove_suffix(1);
        out += content;
        i = c + close.size();
        continue;
      }
    }
    // An opening marker that is malformed or never closed is kept as plain text. The search
    // resumes behind it, so the loop always moves forward.
    out += open;
    i = idStart;
  }
  out += text.substr(i);
  return jsTrim(out);
}

std::string decodeEntities(std::string_view s) {
  std::string out(s);
  replaceAll(out, "&lt;", "<");
  replaceAll(out, "&gt;", ">");
  replaceAll(out, "&quot;", "\"");
  replaceAll(out, "&#39;", "'");
  // The ampersand comes last: "&amp;lt;" must become "&lt;", and decoding it earlier would turn it
  // into "<".
  replaceAll(out, "&amp;", "&");
  return out;
}

// Adds to ev across calls and does not pair calls with answers itself. Unlike entry it does not
// look at isSidechain, so calls of side chains count as well. Blocks without an id are skipped,
// and an id opened twice keeps the later name.
void claudeToolEvents(const value& rec, ToolEvents& ev) {
  std::string type = str(opt(rec, "type"));
  if (type != "assistant" && type != "user") return;
  for (const value& block : arr(opt(opt(rec, "message"), "content"))) {
    std::string bt = str(opt(block, "type"));
    if (type == "assistant" && bt == "tool_use") {
      std::string id = str(opt(block, "id"));
      if (!id.empty()) ev.opened[id] = str(opt(block, "name"));
    } else if (type == "user" && bt == "tool_result") {
      std::string id = str(opt(block, "tool_use_id"));
      if (!id.empty()) ev.answered.push_back(std::move(id));
    } else if (type == "user" && bt == "text") {
      // rfind from position 0 can match only at the start, so the phrase further inside a text
      // does not count.
      if (str(opt(block, "text")).rfind("[Request interrupted", 0) == 0) ev.interrupted = true;
    }
  }
}

}  // namespace lumvane::chat
