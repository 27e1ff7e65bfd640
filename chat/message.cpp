/*
 * Writes chat messages as JSON and builds the lists of them a Follower sends. Backfill resends the
 * latest items and Changes sends new ones; both lock mu_, split the items with chunks and put the
 * chat's state on the last message. The state's key is remembered in sentMeta_, so Changes can
 * return nothing when there are no items and the key is the same.
 */
#include "chat/message.h"

#include "chat/follower.h"
#include "chat/js/js.h"

namespace lumvane::chat {

using js::jsQuote;
using js::u16len;

namespace {

void strings(std::string& b, const std::vector<std::string>& list) {
  b += '[';
  for (size_t i = 0; i < list.size(); i++) {
    if (i) b += ',';
    jsQuote(b, list[i]);
  }
  b += ']';
}

// Leaves an empty value out altogether. The key is written unescaped, so it must need no escaping.
void field(std::string& b, const char* key, const std::string& v) {
  if (v.empty()) return;
  b += ",\"";
  b += key;
  b += "\":";
  jsQuote(b, v);
}

void context(std::string& b, const Context& c) {
  b += "{\"used\":" + std::to_string(c.Used);
  if (c.Limit != 0) b += ",\"limit\":" + std::to_string(c.Limit);
  b += '}';
}

}  // namespace

std::string Message::MarshalJSON() const {
  std::string b = "{\"t\":";
  jsQuote(b, T);
  b += ",\"pane\":" + std::to_string(Pane) + ",\"items\":[";
  for (size_t i = 0; i < Items.size(); i++) {
    if (i) b += ',';
    Items[i].appendJSON(b);
  }
  b += ']';
  if (Reset) b += ",\"reset\":true";
  if (More) b += ",\"more\":true";
  field(b, "title", Title);
  field(b, "mode", Mode);
  // Three states: unset is left out, while false is written, so a reader can tell "not working"
  // from "not said".
  if (Working) b += *Working ? ",\"working\":true" : ",\"working\":false";
  field(b, "model", Model);
  field(b, "thinking", Thinking);
  if (Context) {
    b += ",\"context\":";
    context(b, *Context);
  }
  if (!Models.empty()) {
    b += ",\"models\":[";
    for (size_t i = 0; i < Models.size(); i++) {
      if (i) b += ',';
      b += "{\"label\":";
      jsQuote(b, Models[i].Label);
      b += ",\"command\":";
      jsQuote(b, Models[i].Command);
      b += '}';
    }
    b += ']';
  }
  // Unlike Models, a list that is set but empty is still written, as [].
  if (Queued) {
    b += ",\"queued\":";
    strings(b, *Queued);
  }
  b += '}';
  return b;
}

// A text made only to be compared. Quoting keeps neighbouring fields from running together, and
// null keeps an unset queue apart from an empty one.
std::string chatMeta::key() const {
  std::string b = "[";
  jsQuote(b, Model);
  b += ',';
  jsQuote(b, Thinking);
  b += ',';
  if (Context) {
    context(b, *Context);
  } else {
    b += "null";
  }
  b += ',';
  if (Queued) {
    strings(b, *Queued);
  } else {
    b += "null";
  }
  b += Working ? ",true]" : ",false]";
  return b;
}

void chatMeta::apply(Message& m) const {
  m.Title = Title;
  m.Mode = Mode;
  m.Working = Working;
  m.Model = Model;
  m.Thinking = Thinking;
  m.Context = Context;
  m.Queued = Queued;
}

// Returns at least one message even without items, so callers may use front and back and the state
// has a carrier.
std::vector<Message> chunks(int64_t pane, const std::vector<Item>& items) {
  std::vector<Message> out(1);
  out.back().Pane = pane;
  size_t total = 0;
  std::string j;
  for (const Item& it : items) {
    j.clear();
    it.appendJSON(j);
    size_t n = u16len(j);
    // An item over the limit still goes out, alone in its message. Were the limit 100, items of
    // 60, 50 and 30 units would split as 60, then 50 and 30.
    if (!out.back().Items.empty() && total + n > kChunkUnits) {
      out.emplace_back();
      out.back().Pane = pane;
      total = 0;
    }
    out.back().Items.push_back(it);
    total += n;
  }
  return out;
}

// Call with mu_ held. A live mode, when there is one, wins over the parser's.
chatMeta Follower::metaLocked() const {
  chat::Meta r = parser_->Meta();
  chatMeta m;
  m.Title = r.Title;
  m.Mode = liveMode_.empty() ? r.Mode : liveMode_;
  m.Working = workingLocked();
  m.Model = r.Model;
  m.Thinking = r.Thinking;
  if (r.ContextTokens) {
    // The limit the parser read comes first; ContextLimit is asked only when there is none.
    int64_t limit = r.ContextLimit ? *r.ContextLimit : ContextLimit(agent_, r.Model, *r.ContextTokens);
    m.Context = chat::Context{*r.ContextTokens, limit};
  }
  m.Queued = r.Queued;
  return m;
}

std::vector<Message> Follower::backfillLocked() {
  const std::vector<Item>& all = parser_->Items();
  std::vector<Item> last(all.size() > kBackfillItems ? all.end() - kBackfillItems : all.begin(), all.end());
  std::vector<Message> out = chunks(pane_, last);
  out.front().Reset = true;
  // Every message but the last announces another, so the state arrives with the end of the run.
  for (size_t i = 0; i + 1 < out.size(); i++) out[i].More = true;
  chatMeta m = metaLocked();
  // Recorded here too, or the next Changes would repeat a state just sent.
  sentMeta_ = m.key();
  m.apply(out.back());
  ModelChoiceList models = ModelChoices(agent_);
  if (!models->empty()) out.back().Models = *models;
  resetUnsent_ = false;
  return out;
}

std::vector<Message> Follower::Backfill() {
  std::lock_guard lk(mu_);
  return backfillLocked();
}

std::vector<Message> Follower::Changes(const std::vector<Item>& items) {
  std::lock_guard lk(mu_);
  // One full resend per rebuild of the reader's items: its Reset flag stays
  // up until its next Feed, which may be long after the resend.
  if (resetUnsent_) return backfillLocked();
  chatMeta m = metaLocked();
  std::string key = m.key();
  // A changed key alone still sends one message, with no items.
  if (items.empty() && key == sentMeta_) return {};
  sentMeta_ = std::move(key);
  std::vector<Message> out = chunks(pane_, items);
  m.apply(out.back());
  return out;
}

}  // namespace lumvane::chat
