// The "layout" control request: reading and changing streams, tabs and panes.
#include <sstream>

#include "base/strings.h"
#include "base/time_util.h"
#include "daemon/requests.h"

namespace lumvane {

using nlohmann::json;

namespace {

// A present key read with num: the first of the names that is found.
std::pair<int64_t, bool> firstNum(const Req& r, std::initializer_list<const char*> keys) {
  // The order of the names is their priority: with both "pane" and "here" given, "pane" wins. The
  // flag, not the number, tells whether a key was found.
  for (const char* k : keys) {
    auto v = r.num(k);
    if (v.second) return v;
  }
  return {0, false};
}

}  // namespace

json Daemon::tree() {
  // Done before the lock is taken and before any p.Cwd is read below.
  refreshCwds();
  Lock lk(*this);
  json streams = json::array();
  for (const auto& s : model.Streams) {
    json tabs = json::array();
    for (const auto& t : s.Tabs) {
      const Pane& p = t.pane;
      json pane = {{"id", p.ID}, {"kind", "terminal"}, {"title", paneTitleLocked(p)}};
      // Agent, viewer count, attention and cwd are left out when there is nothing to report, so a
      // reader must test for the key: a pane without viewers has no "attached", not a 0.
      if (!p.live.agent.empty()) {
        pane["agent"] = p.live.agent;
        pane["working"] = p.live.working;
      }
      if (TermPtr term = termLocked(p.ID); term && term->Viewers() > 0) pane["attached"] = term->Viewers();
      if (p.live.attention) pane["attention"] = {{"kind", p.live.attention->Kind}, {"text", p.live.attention->Text}};
      if (!p.Cwd.empty()) pane["cwd"] = p.Cwd;
      // A tab holds exactly one pane, so "focused", "layout" and "panes" all describe that same
      // pane.
      tabs.push_back({{"active", t.ID == model.ActiveTab},
                      {"background", t.Background},
                      {"focused", p.ID},
                      {"id", t.ID},
                      {"layout", {{"pane", p.ID}}},
                      {"panes", json::array({pane})},
                      {"settled", t.Settled},
                      {"snoozedUntil", t.SnoozedUntil}});
    }
    streams.push_back({{"active", s.ID == model.ActiveStream}, {"id", s.ID}, {"name", s.Name}, {"tabs", tabs}});
  }
  return json{{"activeStream", model.ActiveStream}, {"streams", streams}};
}

namespace {

Result<Answer> tree(Daemon& d, Conn&, const Req&) { return Answer{d.tree()}; }

Result<Answer> key(Daemon& d, Conn&, const Req& r) {
  auto target = firstNum(r, {"pane", "here"});
  std::vector<std::string> keys;
  // Keys come as a JSON array or as one string split at white space: "ctrl-a enter" gives the same
  // two keys as ["ctrl-a", "enter"].
  if (const json* k = r.raw("keys"); k && k->is_array()) {
    for (const auto& e : *k) keys.push_back(jsonValueText(e));
  } else {
    std::istringstream in(r.str("keys"));
    std::string w;
    while (in >> w) keys.push_back(w);
  }
  if (!target.second || keys.empty()) return errorf("key PANE KEY… (down, enter, ctrl-c, …)");
  if (Status s = d.pressKeys(target.first, keys); !s) return Error{s.error()};
  return Answer{json{{"keys", keys.size()}, {"ok", true}, {"pane", target.first}}};
}

Result<Answer> send(Daemon& d, Conn&, const Req& r) {
  auto [pane, found] = r.num("pane");
  // The id must be a pane's: a tab id has no terminal and is refused. The error repeats the
  // request's own text, which is empty when no pane was given.
  if (!found || !d.term(pane)) return errorf("no terminal " + r.str("pane"));
  if (Status s = d.sendText(pane, r.str("text"), r.flag("submit"), false); !s) return Error{s.error()};
  return Answer{json{{"ok", true}, {"pane", pane}}};
}

Result<Answer> close(Daemon& d, Conn&, const Req& r) {
  std::string streamKey = r.str("stream");
  {
    // Held over the whole close, so that no other holder of the lock can change the streams
    // between two tabs.
    Daemon::Lock lk(d);
    if (!streamKey.empty()) {
      Stream* s = d.model.stream(streamKey);
      if (!s) return errorf("no stream " + streamKey);
      // A copy, because the Stream and its ID may be gone after a closeLocked call below.
      std::string id = s->ID;
      // Closing the last tab removes the stream: look it up afresh each time.
      for (;;) {
        Stream* cur = nullptr;
        for (auto& st : d.model.Streams)
          if (st.ID == id) cur = &st;
        // Ends when the stream has vanished with its last tab, or when it had no tabs to begin
        // with. In the second case the empty stream stays and the answer is still ok.
        if (!cur || cur->Tabs.empty()) break;
        // Each pass must remove the front tab, or this loop would not end.
        d.closeLocked(cur->Tabs.front().ID);
      }
    } else {
      auto target = firstNum(r, {"pane", "tab"});
      if (!target.second) return errorf("close --stream S | --tab T | --pane P");
      if (!d.closeLocked(target.first)) return errorf("no tab or pane " + std::to_string(target.first));
    }
  }
  d.touch();
  return Answer{json{{"ok", true}}};
}

Result<Answer> focus(Daemon& d, Conn&, const Req& r) {
  auto target = firstNum(r, {"pane", "tab"});
  if (!target.second) return errorf("focus --tab T | --pane P");
  // No result is looked at, so an id that matches nothing is answered with ok as well.
  d.setActive(target.first);
  return Answer{json{{"ok", true}}};
}

// "new-tab" and "split": a split pane is a tab of its own.
Result<Answer> newTab(Daemon& d, Conn&, const Req& r) {
  if (r.str("kind") == "web" || !r.str("url").empty()) return errorf("web tabs need the Mac app: a server has no browser");
  std::string streamKey = r.str("stream");
  // Without a named stream, the new tab joins the stream of the pane the request came from. If
  // "here" is missing or unknown, the key stays empty and Daemon::newTab gets it that way. The
  // lock is released before that call.
  if (streamKey.empty()) {
    if (auto here = r.num("here"); here.second) {
      Daemon::Lock lk(d);
      if (auto loc = d.model.locate(here.first)) streamKey = loc.stream->ID;
    }
  }
  auto made = d.newTab(streamKey, r.str("title"), r.str("cwd"), r.str("command"), r.str("run"));
  if (!made) return Error{made.error()};
  return Answer{json{{"pane", made->pane}, {"stream", made->stream}, {"tab", made->tab}}};
}

Result<Answer> whoami(Daemon& d, Conn&, const Req& r) {
  auto target = firstNum(r, {"pane", "here"});
  if (!target.second) return errorf("whoami runs in a Lumvane terminal (or give a pane)");
  // Kept until the answer is built, since loc points into the model.
  Daemon::Lock lk(d);
  const Model& model = d.model;
  auto loc = d.model.locate(target.first);
  if (!loc) return errorf("no pane " + std::to_string(target.first));
  const Pane& p = loc.tab->pane;
  // Title is the stored one and may be empty, unlike the tree, which shows paneTitleLocked's text.
  json split = {{"kind", "terminal"}, {"pane", p.ID}, {"title", p.Title}, {"you", true}};
  json top = {{"focused", true}, {"kind", "terminal"}, {"pane", p.ID}, {"title", p.Title}};
  if (!p.live.agent.empty()) split["agent"] = top["agent"] = p.live.agent;
  if (!p.Cwd.empty()) split["cwd"] = top["cwd"] = p.Cwd;
  top["splits"] = json::array({split});
  top["stream"] = {{"current", loc.stream->ID == model.ActiveStream}, {"id", loc.stream->ID},
                   {"name", loc.stream->Name}};
  // The tab's place in its stream, counted from 1. Comparing addresses works because loc.tab
  // points into this same Tabs list.
  size_t number = 0;
  for (size_t i = 0; i < loc.stream->Tabs.size(); i++)
    if (&loc.stream->Tabs[i] == loc.tab) number = i + 1;
  json tab = {{"id", loc.tab->ID},
              {"number", number},
              {"of", loc.stream->Tabs.size()},
              {"shown", loc.tab->ID == model.ActiveTab}};
  if (loc.tab->Background) tab["background"] = true;
  if (loc.tab->Settled) tab["settled"] = true;
  if (loc.tab->SnoozedUntil != 0) tab["snoozedUntil"] = loc.tab->SnoozedUntil;
  top["tab"] = tab;
  return Answer{top};
}

// Each tab has one pane, so there are no sizes to even out and the request just succeeds.
Result<Answer> equalize(Daemon&, Conn&, const Req&) { return Answer{json{{"ok", true}}}; }

// The tab marks: settle, unsettle, snooze, unsnooze, background and
// foreground, on one tab or every tab of a stream.
Result<Answer> mark(Daemon& d, Conn&, const Req& r) {
  std::string op = r.str("op");
  int64_t until = 0;
  if (op == "snooze") {
    int64_t now = nowMillis();
    // An absolute "until" wins over "minutes", which count from now: 5 minutes is now + 300000
    // milliseconds.
    if (auto u = r.num("until"); u.second) until = u.first;
    else if (auto m = r.num("minutes"); m.second) {
      // Saturate: a huge number of minutes must not overflow.
      if (__builtin_mul_overflow(m.first, int64_t{60000}, &until) || __builtin_add_overflow(until, now, &until))
        until = m.first > 0 ? INT64_MAX : INT64_MIN;
    }
    // Also catches a snooze with neither value, where until is still 0, and a large negative
    // number of minutes, which was set to INT64_MIN.
    if (until <= now) return errorf("snooze needs a time to come (until, or minutes)");
    // However far, a time both sides read exactly.
    until = clampExact(until);
  }
  std::vector<int64_t> ids;
  {
    Daemon::Lock lk(d);
    // These pointers lead into the model and hold only under the lock; the answer is built later
    // from the copied ids.
    std::vector<Tab*> targets;
    std::string streamKey = r.str("stream");
    if (!streamKey.empty()) {
      Stream* s = d.model.stream(streamKey);
      if (!s) return errorf("no stream " + streamKey);
      for (auto& t : s->Tabs) targets.push_back(&t);
    } else if (auto id = firstNum(r, {"pane", "tab", "here"}); id.second) {
      if (auto loc = d.model.locate(id.first)) targets.push_back(loc.tab);
    }
    // Reached for an unknown id, for no id at all and for a stream without tabs.
    if (targets.empty()) return errorf("no tab or pane " + r.str("pane") + r.str("tab"));
    for (Tab* t : targets) {
      // Only settle and background read "on"; the final else is foreground.
      if (op == "settle") t->settle(r.flag("on"));
      else if (op == "unsettle") t->Settled = false;
      else if (op == "snooze") t->SnoozedUntil = until;
      else if (op == "unsnooze") t->SnoozedUntil = 0;
      else if (op == "background") t->Background = r.flag("on");
      else t->Background = false;
      ids.push_back(t->ID);
    }
    // One save after the loop covers all the marked tabs.
    d.saveLocked();
  }
  d.touch();
  // The shape follows the number of tabs marked, not the way they were chosen: a stream with a
  // single tab answers "tab", not "tabs".
  json answer = ids.size() == 1 ? json{{"tab", ids[0]}} : json{{"tabs", ids}};
  if (until != 0) answer["until"] = until;
  return Answer{answer};
}

Result<Answer> newStream(Daemon& d, Conn&, const Req& r) {
  std::string name = trimSpace(r.str("name"));
  if (name.empty()) return errorf("new-stream needs a name");
  // Names need not be unique. A second stream called "ops" gets an ID of its own.
  Daemon::Lock lk(d);
  return Answer{json{{"stream", d.newStreamLocked(name)->ID}}};
}

Result<Answer> renameStream(Daemon& d, Conn&, const Req& r) {
  std::string key = r.str("stream");
  std::string name = trimSpace(r.str("name"));
  Daemon::Lock lk(d);
  Stream* s = d.model.stream(key);
  if (!s) return errorf("no stream " + key);
  // Checked after the lookup, so an unknown stream is reported first even when the name is empty
  // too.
  if (name.empty()) return errorf("rename-stream needs a name");
  s->Name = name;
  d.saveLocked();
  d.touch();
  return Answer{json{{"stream", s->ID}}};
}

// Several names share a handler: "split" is newTab, and the six tab marks are one function that
// tells them apart by reading "op" again. A new mark therefore needs a row here and a branch in
// mark.
const Request kLayoutRequests[] = {
    {"tree", tree},
    // Typing waits for a program that may not be reading.
    {"key", key, Serving::Blocks},
    {"send", send, Serving::Blocks},
    {"close", close},
    {"focus", focus},
    {"new-tab", newTab},
    {"split", newTab},
    {"whoami", whoami},
    {"equalize", equalize},
    {"settle", mark},
    {"unsettle", mark},
    {"snooze", mark},
    {"unsnooze", mark},
    {"background", mark},
    {"foreground", mark},
    {"new-stream", newStream},
    {"rename-stream", renameStream},
};

}  // namespace

RequestTable layoutRequests() { return kLayoutRequests; }

}  // namespace lumvane

namespace lumvane {

// Changes one tab without a control request. Returns false, with nothing saved or touched, when
// the id matches no tab or pane.
bool Daemon::changeTab(int64_t id, TabChange what, bool on, int64_t until) {
  {
    Lock lk(*this);
    auto loc = model.locate(id);
    if (!loc) return false;
    Tab& t = *loc.tab;
    switch (what) {
      case TabChange::Settle: t.settle(on); break;
      // A time that is not in the future clears the snooze, where the control request answers with
      // an error.
      case TabChange::Snooze: t.SnoozedUntil = until > nowMillis() ? clampExact(until) : 0; break;
      case TabChange::Background: t.Background = on; break;
      case TabChange::MarkUnread:
        // An attention already there is kept, so its own kind and text are not overwritten.
        if (!t.pane.live.attention)
          t.pane.live.attention = std::make_shared<Attention>(Attention{"done", "Marked unread"});
        break;
    }
    // Attention marks are not saved.
    if (what != TabChange::MarkUnread) saveLocked();
  }
  touch();
  return true;
}

bool Daemon::closeTab(int64_t id) {
  bool closed;
  {
    Lock lk(*this);
    closed = closeLocked(id);
  }
  // Touched only when something was closed, and after the lock is released.
  if (closed) touch();
  return closed;
}

// Returns a copy of the ID, so the caller can use it without holding the lock; nullopt means that
// no stream matches the key.
std::optional<std::string> Daemon::streamID(const std::string& key) {
  Lock lk(*this);
  Stream* s = model.stream(key);
  if (!s) return std::nullopt;
  return s->ID;
}

std::string Daemon::newStream(const std::string& name) {
  Lock lk(*this);
  return newStreamLocked(name)->ID;
}

}  // namespace lumvane
