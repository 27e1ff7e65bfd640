/*
 * Turns session lines into chat items by replaying a tree. Feed stores entries by id and moves the
 * leaf to the newest one; once something was stored, build follows parent links back from that
 * leaf, replays the path root first into a fresh Branch and moves the result into the members that
 * Items and Meta read. As the whole branch is replayed each time, Feed finds what changed by
 * comparing each item's JSON before and after. Stored entries are not dropped when the branch
 * moves away, so a later entry can hang from an old one.
 */
#include "chat/omp.h"

#include <unordered_set>

#include "base/time_util.h"

namespace lumvane::chat {

using js::arr;
using js::ArrayView;
using js::base;
using js::dateParse;
using js::firstLine;
using js::get;
using js::group;
using js::has;
using js::jsRe;
using js::jsTrim;
using js::jsTrimEnd;
using js::nullish;
using js::num0;
using js::opt;
using js::orObj;
using js::Pattern;
using js::str;
using js::strView;
using js::value;

namespace {

std::string text(const value& v, std::string_view key) { return str(get(v, key)); }

// Gives 0 for a timestamp that is absent, not a string or not parseable; message reads a turnStart
// of 0 as no known start.
int64_t entryTime(const value& rec) {
  value ts = get(rec, "timestamp");
  if (!ts.isString()) return 0;
  return dateParse(ts.sv()).value_or(0);
}

}  // namespace

// The state of one walk along the active branch.
struct Omp::Branch {
  bool working = false;
  std::string model;
  std::string thinking;
  // Stays empty until a reply gives a positive count, and then keeps the last such count.
  std::optional<int64_t> context;
  // Time of the latest prompt; 0 when no turn is open or the prompt had no usable time.
  int64_t turnStart = 0;
  std::vector<Item> items;
  // Positions are kept because items grows during the replay, which would leave pointers dangling.
  std::unordered_map<std::string, size_t> tools;  // tool item id -> position in items
};

std::unique_ptr<Transcript> NewOmp() { return std::make_unique<Omp>(); }

chat::Meta Omp::Meta() const {
  chat::Meta m;
  m.Title = title_;
  m.Working = working_;
  m.Reset = reset_;
  m.Model = model_;
  m.Thinking = thinking_;
  m.ContextTokens = context_;
  return m;
}

std::vector<Item> Omp::Feed(std::span<const std::string_view> lines) {
  bool stored = false;
  for (std::string_view line : lines) {
    // entry stands left of the || so that it runs for each line; the other way round, lines after
    // the first stored one would be skipped.
    if (auto v = lineValue(line)) guard([&] { stored = entry(*v) || stored; });
  }
  // The tree is unchanged, so list_ still holds; a title taken from a header line shows through
  // Meta alone.
  if (!stored) {
    reset_ = false;
    return {};
  }
  // Must be taken before build, which replaces list_.
  std::unordered_map<std::string, std::string> before;
  before.reserve(list_.size());
  for (const Item& it : list_) {
    std::string j;
    it.appendJSON(j);
    before.try_emplace(it.ID, std::move(j));
  }
  build();
  std::unordered_set<std::string> now;
  now.reserve(list_.size());
  for (const Item& it : list_) now.insert(it.ID);
  reset_ = false;
  // Only a vanished id forces a reset. With a, b, c shown and a new entry e under a, b and c are
  // gone, so a and e are both returned.
  for (const auto& [id, _] : before) {
    if (!now.count(id)) {
      reset_ = true;
      return list_;
    }
  }
  std::vector<Item> out;
  std::string j;
  for (const Item& it : list_) {
    auto old = before.find(it.ID);
    if (old != before.end()) {
      // appendJSON adds to the buffer, so the previous item's text has to go first.
      j.clear();
      it.appendJSON(j);
      if (j == old->second) continue;
    }
    out.push_back(it);
  }
  return out;
}

// Returns true only when the record joined the tree, which is what makes Feed rebuild.
bool Omp::entry(const value& rec) {
  std::string type = text(rec, "type");
  if (type == "title" || type == "session" || type == "title_change") {
    if (value t = get(rec, "title"); t.isString() && !t.sv().empty()) title_ = std::string(t.sv());
    // A title_change goes on to be stored, since later entries may name it as their parent; the
    // other two kinds end here even with an id.
    if (type != "title_change") return false;
  }
  std::string id = text(rec, "id");
  // The key must be there, but its value may be null: that is how a root looks.
  if (id.empty() || !has(rec, "parentId")) return false;
  // A repeated id replaces the older entry and becomes the leaf again. The id is copied here
  // before the next line moves it away.
  entries_.insert_or_assign(id, rec);
  leaf_ = std::move(id);
  return true;
}

void Omp::build() {
  // These point into entries_, which must not change until the replay is done.
  std::vector<const value*> path;
  std::unordered_set<std::string> seen;
  std::string cur = leaf_;
  // The seen set ends a loop: with a under b, b under a and leaf b, the path is b, a, and the
  // second b stops the walk.
  while (!cur.empty() && seen.insert(cur).second) {
    auto e = entries_.find(cur);
    if (e == entries_.end()) break;
    path.push_back(&e->second);
    value parent = opt(e->second, "parentId");
    if (!parent.isString()) break;
    cur = std::string(parent.sv());
  }

  Branch b;
  // Oldest first, because later entries override the model, thinking level and turn state of
  // earlier ones.
  for (auto p = path.rbegin(); p != path.rend(); ++p) {
    const value& rec = **p;
    guard([&] {
      std::string type = text(rec, "type");
      if (type == "model_change") {
        if (std::string m = text(rec, "model"); !m.empty()) b.model = std::move(m);
      } else if (type == "thinking_level_change") {
        if (std::string t = text(rec, "thinkingLevel"); !t.empty()) b.thinking = std::move(t);
      } else if (type == "message") {
        value msg = orObj(get(rec, "message"));
        if (text(msg, "role") == "assistant") {
          std::string provider = text(msg, "provider"), model = text(msg, "model");
          // A reply names its model in two halves and overrides an earlier model_change, but only
          // when both are given.
          if (!provider.empty() && !model.empty()) b.model = provider + "/" + model;
          value snap = get(msg, "contextSnapshot");
          double count = num0(opt(snap, "promptTokens"));
          // Without a snapshot count the usage parts are summed: input 100 and cacheRead 50 give
          // 150.
          if (count == 0) {
            value u = get(msg, "usage");
            count = num0(opt(u, "input")) + num0(opt(u, "cacheRead")) + num0(opt(u, "cacheWrite"));
          }
          if (count > 0) b.context = saturatingInt64(count);
        }
        message(b, rec, msg);
      }
    });
  }
  // The title is left alone, as entry sets it from any branch.
  list_ = std::move(b.items);
  working_ = b.working;
  model_ = std::move(b.model);
  thinking_ = std::move(b.thinking);
  context_ = b.context;
}

// Item ids come from the entry id and the part's index, or from the tool call's own id, so a
// rebuild yields the same ids and Feed can compare them. Entry b gives b:0, b:1, then b:turn or
// b:end.
void Omp::message(Branch& b, const value& rec, const value& msg) {
  const std::string e = text(rec, "id");
  std::string role = text(msg, "role");
  value content = get(msg, "content");
  if (role == "user") {
    std::string t = jsTrim(ompText(content));
    int64_t images = 0;
    for (const value& part : arr(content))
      if (!nullish(part) && strView(get(part, "type")) == "image") images++;
    // An empty prompt without images neither makes an item nor starts a turn.
    if (t.empty() && images == 0) return;
    value attribution = get(msg, "attribution");
    if (!attribution.isUndefined() && !(attribution.isString() && attribution.sv() == "user")) return;
    Item it;
    it.ID = e;
    it.K = "user";
    it.Text = std::move(t);
    it.Images = images;
    it.Queued = get(msg, "steering").boolean();
    b.items.push_back(std::move(it));
    // A further prompt before the stop restarts the clock.
    b.turnStart = entryTime(rec);
    b.working = true;
  } else if (role == "assistant") {
    ArrayView parts = arr(content);
    for (size_t i = 0; i < parts.size(); i++) {
      const value part = parts[i];
      // Skipped parts still use up an index, so ids don't depend on which parts gave items.
      std::string pos = e + ":" + std::to_string(i);
      std::string type = text(part, "type");
      if (type == "text") {
        std::string t = jsTrim(strView(get(part, "text")));
        if (t.empty()) continue;
        Item it;
        it.ID = std::move(pos);
        it.K = "assistant";
        it.Text = std::move(t);
        b.items.push_back(std::move(it));
      } else if (type == "thinking") {
        // Unlike text, thinking keeps its item even when empty.
        Item it;
        it.ID = std::move(pos);
        it.K = "thinking";
        it.Text = jsTrim(strView(get(part, "thinking")));
        b.items.push_back(std::move(it));
      } else if (type == "toolCall") {
        std::string name = text(part, "name");
        ToolDescription d = ompDescribe(name, orObj(get(part, "arguments")));
        std::string id = text(part, "id");
        Item it;
        // The call's own id lets a later toolResult find the item.
        it.ID = id.empty() ? std::move(pos) : std::move(id);
        it.K = "tool";
        it.Tool = ompToolName(name);
        it.Title = std::move(d.Title);
        it.Detail = std::move(d.Detail);
        it.Status = "running";
        // The size before the push is the new item's position, and the id must be copied before
        // the item is moved.
        b.tools.insert_or_assign(it.ID, b.items.size());
        b.items.push_back(std::move(it));
      }
    }
    std::string stop = text(msg, "stopReason");
    if (stop == "stop" || stop == "length") {
      if (b.turnStart != 0) {
        int64_t ms = entryTime(rec) - b.turnStart;
        Item it;
        it.ID = e + ":turn";
        it.K = "turn";
        // A reply stamped before the prompt, or without a usable time, counts as 0.
        it.Ms = ms < 1 ? 0 : ms;
        b.items.push_back(std::move(it));
      }
      b.turnStart = 0;
      b.working = false;
    } else if (stop == "error") {
      std::string line = firstLine(strView(get(msg, "errorMessage")), 160);
      Item it;
      it.ID = e + ":end";
      it.K = "note";
      it.Text = line.empty() ? std::string("The model returned an error") : "Error: " + line;
      b.items.push_back(std::move(it));
      // turnStart survives an error or abort, so a later stop still measures from the prompt.
      b.working = false;
    } else if (stop == "aborted") {
      Item it;
      it.ID = e + ":end";
      it.K = "note";
      it.Text = "Interrupted";
      b.items.push_back(std::move(it));
      b.working = false;
    } else {
      // Any other stop reason, or none, means the turn goes on.
      b.working = true;
    }
  } else if (role == "toolResult") {
    auto known = b.tools.find(text(msg, "toolCallId"));
    // A result whose call has not come earlier on this branch is dropped.
    if (known == b.tools.end()) return;
    Item& it = b.items.at(known->second);
    it.Status = get(msg, "isError").boolean() ? "error" : "ok";
    // Only the end is trimmed, so the first line keeps its indentation.
    std::string out = jsTrimEnd(ompText(content));
    if (!out.empty()) it = withOutput(std::move(it), out);
    value diff = get(orObj(get(msg, "details")), "diff");
    if (diff.isString()) {
      if (auto d = ompDiff(diff.sv()); !d.empty()) it.Diff = std::move(d);
    }
  }
}

std::string ompToolName(std::string_view name) {
  static const std::pair<std::string_view, std::string_view> names[] = {
      {"bash", "Bash"},   {"read", "Read"},          {"edit", "Edit"},          {"write", "Write"},
      {"grep", "Grep"},   {"glob", "Glob"},          {"find", "Glob"},          {"web_search", "WebSearch"},
      {"web_fetch", "WebFetch"}, {"fetch", "WebFetch"}, {"task", "Task"},
  };
  for (const auto& [from, to] : names)
    if (name == from) return std::string(to);
  return std::string(name);
}

// The flag, not the length of out, decides on the separator, so an empty first part still gets its
// line feed.
std::string ompText(const value& content) {
  if (content.isString()) return std::string(content.sv());
  std::string out;
  bool first = true;
  for (const value& part : arr(content)) {
    if (nullish(part) || strView(get(part, "type")) != "text") continue;
    if (!first) out += '\n';
    first = false;
    out += strView(get(part, "text"));
  }
  return out;
}

ToolDescription ompDescribe(std::string_view name, const value& args) {
  auto a = [&](std::string_view key) { return str(get(args, key)); };
  ToolDescription d;
  // The first line of argument i, when not empty, wins over the titles below, whatever the tool.
  std::string intent = firstLine(a("i"), 120);
  if (!intent.empty()) {
    d.Title = std::move(intent);
  } else if (name == "write") {
    d.Title = "Wrote " + base(a("path"));
  } else if (name == "web_search") {
    d.Title = "Searched the web for " + firstLine(a("query"), 60);
  } else if (name == "bash") {
    d.Title = firstLine(a("command"), 120);
    if (d.Title.empty()) d.Title = "Ran a command";
  } else if (name == "edit") {
    d.Title = "Edited " + base(a("path"));
  } else if (name == "eval") {
    d.Title = firstLine(a("title"), 120);
    if (d.Title.empty()) d.Title = a("language").empty() ? std::string("Ran code") : "Ran " + a("language");
  } else if (name == "find" || name == "glob") {
    d.Title = "Found files " + firstLine(a("pattern"), 60);
  } else if (name == "read") {
    d.Title = "Read " + base(a("path"));
  } else if (name == "todo") {
    d.Title = "Updated the to-do list";
  } else if (name == "grep") {
    d.Title = "Searched for " + firstLine(a("pattern"), 60);
  } else {
    d.Title = std::string(name);
  }
  // Commands and code are kept whole; other tools take the first non-empty of path, pattern and
  // query, so a grep with a path shows the path.
  std::string detail;
  if (name == "bash") {
    detail = a("command");
  } else if (name == "eval") {
    detail = a("code");
  } else {
    detail = a("path");
    if (detail.empty()) detail = a("pattern");
    if (detail.empty()) detail = a("query");
  }
  if (!detail.empty()) d.Detail = std::move(detail);
  return d;
}

std::vector<std::string> ompDiff(std::string_view text) {
  static const Pattern numbered = jsRe("^([ +-])\\s*\\d+\\|(.*)$");
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t lf = text.find('\n', start);
    std::string_view line = text.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    // "+12|new" becomes "+new": the sign and text stay, the number goes. Lines neither numbered
    // nor blank are dropped.
    if (auto m = numbered.exec(line)) {
      out.push_back(group(*m, 1).value_or("") + group(*m, 2).value_or(""));
    } else if (jsTrim(line).empty()) {
      // Blank lines in a row give one gap, and leading ones give none.
      if (!out.empty() && out.back() != "@@") out.emplace_back("@@");
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  while (!out.empty() && out.back() == "@@") out.pop_back();
  return headDiff(std::move(out));
}

}  // namespace lumvane::chat
