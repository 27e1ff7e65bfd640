/*
 * Converts a layout of streams, tabs and schedules to JSON text and back, and finds tabs by id
 * through an index kept beside the layout. Loading goes from text through the field readers into a
 * Model and ends with one reindex; saving runs StateWriter over the Model and passes the text to
 * writeFileAtomic. The index, places_, maps an id to the first tab holding it and the number of
 * tabs that do, so addStream, addTab and removeTab must update it with the vectors. Lookups return
 * pointers into those vectors, which adding or removing can invalidate. The current time comes in
 * as a parameter.
 */
#include "daemon/model.h"

#include <cassert>
#include <charconv>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_in.h"
#include "base/json_out.h"
#include "base/time_util.h"
#include "base/utf8.h"

namespace lumvane {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

constexpr int64_t kHour = 3600000;

// Field readers with the decoder's rule: a value of the wrong type leaves
// the field at its zero value.
std::string getString(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// A floating-point number passes neither integer test below and reads as 0, like a missing key.
int64_t getInt(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end()) return 0;
  // Within what every reader of what we send takes exactly: a far time
  // saved by an older build stays far, and readable.
  if (it->is_number_unsigned()) {
    // The library counts unsigned values as integers too, so this case comes first:
    // 18446744073709551615 read as int64_t would become -1 instead of the cap.
    uint64_t u = it->get<uint64_t>();
    return u > static_cast<uint64_t>(kMaxExactInt) ? kMaxExactInt : static_cast<int64_t>(u);
  }
  if (it->is_number_integer()) return clampExact(it->get<int64_t>());
  return 0;
}

bool getBool(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() && it->get<bool>();
}

// The pointer refers into o, so it is good only while o lives unchanged.
const json* getList(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_array()) return nullptr;
  return &*it;
}

Pane decodePane(const json& o) {
  Pane p;
  p.ID = getInt(o, "id");
  p.Title = getString(o, "title");
  p.Cwd = getString(o, "cwd");
  p.Command = getString(o, "command");
  p.Run = getString(o, "run");
  return p;
}

Schedule decodeSchedule(const json& o) {
  Schedule s;
  s.ID = getInt(o, "id");
  s.Name = getString(o, "name");
  s.Every = getString(o, "every");
  s.At = getString(o, "at");
  s.Stream = getString(o, "stream");
  s.Run = getString(o, "run");
  s.Cwd = getString(o, "cwd");
  s.Pane = getInt(o, "pane");
  s.Next = getInt(o, "next");
  s.Last = getInt(o, "last");
  s.LastResult = getString(o, "lastResult");
  return s;
}

// Optional fields are left out at their zero value, which is what decodeSchedule gives for a
// missing key, so nothing is lost on reload.
ordered_json encodeSchedule(const Schedule& s) {
  ordered_json o;
  o["id"] = s.ID;
  if (!s.Name.empty()) o["name"] = s.Name;
  if (!s.Every.empty()) o["every"] = s.Every;
  if (!s.At.empty()) o["at"] = s.At;
  o["stream"] = s.Stream;
  o["run"] = s.Run;
  if (!s.Cwd.empty()) o["cwd"] = s.Cwd;
  if (s.Pane != 0) o["pane"] = s.Pane;
  o["next"] = s.Next;
  if (s.Last != 0) o["last"] = s.Last;
  if (!s.LastResult.empty()) o["lastResult"] = s.LastResult;
  return o;
}

// state.json's text as writeJSONIndent writes the model's value, written
// straight from the model: a save at thousands of tabs builds no tree of
// values first.
class StateWriter {
 public:
  std::string out;
  // k is written without escaping, so it must be a plain literal. It calls item itself; callers
  // use item directly only for array elements.
  void key(std::string_view k) {
    item();
    out += '"';
    out += k;
    out += "\": ";
  }
  void item() {
    if (!first_) out += ',';
    first_ = false;
    newline();
  }
  void open(char c) {
    out += c;
    depth_++;
    first_ = true;
  }
  // first_ still true means nothing was written inside, so the bracket closes on the same line.
  // Clearing it afterwards makes the next sibling start with a comma.
  void close(char c) {
    depth_--;
    if (!first_) newline();
    out += c;
    first_ = false;
  }
  void str(std::string_view k, const std::string& v) {
    key(k);
    appendJSONString(out, v);
  }
  void num(std::string_view k, int64_t v) {
    key(k);
    // The longest int64_t, -9223372036854775808, takes 20 characters, so to_chars cannot run out
    // of room.
    char buf[24];
    out.append(buf, static_cast<size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
  }
  void yes(std::string_view k) {
    key(k);
    out += "true";
  }
  // A value written on its own by writeJSONIndent, placed at this depth.
  void indented(const std::string& text) {
    // Strings hold no raw line feed: each one starts a line to indent.
    for (char c : text) {
      // The text is indented from depth 0, so its later lines need this depth added: inside the
      // schedules array depth_ is 2, and a key indented by 2 ends up at 6 spaces.
      out += c;
      if (c == '\n') out.append(static_cast<size_t>(2 * depth_), ' ');
    }
  }

 private:
  void newline() {
    out += '\n';
    out.append(static_cast<size_t>(2 * depth_), ' ');
  }
  int depth_ = 0;
  // One flag serves all depths: an enclosing container already has an entry by the time an inner
  // one closes.
  bool first_ = true;
};

void writeTab(StateWriter& w, const Tab& t) {
  w.item();
  w.open('{');
  w.num("id", t.ID);
  w.key("pane");
  w.open('{');
  const Pane& p = t.pane;
  w.num("id", p.ID);
  if (!p.Title.empty()) w.str("title", p.Title);
  if (!p.Cwd.empty()) w.str("cwd", p.Cwd);
  if (!p.Command.empty()) w.str("command", p.Command);
  if (!p.Run.empty()) w.str("run", p.Run);
  w.close('}');
  if (t.Background) w.yes("background");
  if (t.Settled) w.yes("settled");
  if (t.SnoozedUntil != 0) w.num("snoozedUntil", t.SnoozedUntil);
  if (t.ActiveAt != 0) w.num("activeAt", t.ActiveAt);
  w.close('}');
}

// Going through upper case first joins letters that share a capital: with Unicode's simple
// mappings, Greek ς and σ both become Σ and then σ.
uint32_t foldRune(uint32_t r) { return lowerRune(upperRune(r)); }

}  // namespace

bool equalFold(const std::string& a, const std::string& b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    uint32_t ra, rb;
    size_t na = decodeUTF8(std::string_view(a).substr(i), &ra);
    size_t nb = decodeUTF8(std::string_view(b).substr(j), &rb);
    // A length of 0 is taken as one byte of U+FFFD, so the loop still advances. Two different
    // undecodable bytes therefore compare equal.
    if (na == 0) ra = 0xFFFD, na = 1;
    if (nb == 0) rb = 0xFFFD, nb = 1;
    if (ra != rb && foldRune(ra) != foldRune(rb)) return false;
    i += na;
    j += nb;
  }
  return i == a.size() && j == b.size();
}

// The result is worked out before the fields change. ActiveAt moves only once it is an hour old,
// so repeated stirs within the hour report no change unless the tab was settled or a snooze is
// lifted.
bool Tab::stir(bool wake, int64_t now) {
  bool changed = Settled || now - ActiveAt >= kHour || (wake && SnoozedUntil != 0);
  Settled = false;
  if (now - ActiveAt >= kHour) ActiveAt = now;
  if (wake) SnoozedUntil = 0;
  return changed;
}

void Tab::settle(bool on) {
  Settled = on;
  // A request for approval outlives settling, since it still waits for an answer; other marks are
  // dropped.
  if (on && pane.live.attention && pane.live.attention->Kind != "approval") pane.live.attention.reset();
}

// A snooze ending exactly at now is over, though SnoozedUntil keeps its value until stir is called
// with wake.
bool Tab::quiet(int64_t now) const { return Background || SnoozedUntil > now; }

bool Tab::setWorking(bool w, int64_t now) {
  if (pane.live.working == w) return false;
  pane.live.working = w;
  // Starting work unsettles the tab but leaves a snooze in place. The result of stir is dropped
  // because the working flag has changed anyway.
  if (w) stir(false, now);
  return true;
}

Model::Located Model::walk(int64_t id) {
  for (auto& s : Streams)
    for (auto& t : s.Tabs)
      if (t.ID == id || t.pane.ID == id) return {&s, &t};
  return {};
}

Model::Located Model::locate(int64_t id) {
  Located found;
  if (auto it = places_.find(id); it != places_.end()) {
    auto [si, ti] = it->second.first;
    // The layout may have shrunk since the index was built, so both positions are checked before
    // use, and the tab there must still hold the id.
    if (si < Streams.size() && ti < Streams[si].Tabs.size()) {
      Tab& t = Streams[si].Tabs[ti];
      if (t.ID == id || t.pane.ID == id) found = {&Streams[si], &t};
    }
  }
  if (!found) {
    // Not in the index, or the layout was changed in place behind its back:
    // the walk decides, and a tab found makes the index whole again.
    found = walk(id);
    // Rebuilding the index moves no tab, so found stays valid. A miss leaves the index as it was.
    if (found) reindex();
  }
  // Builds with assertions on repeat the full walk at each call; with NDEBUG defined a hit costs
  // one hash lookup.
  assert(found.tab == walk(id).tab);
  return found;
}

std::optional<std::pair<size_t, size_t>> Model::indexed(int64_t id) const {
  auto it = places_.find(id);
  if (it == places_.end()) return std::nullopt;
  return std::pair{it->second.first.stream, it->second.first.tab};
}

namespace {

// The ids a tab answers to, each once.
std::pair<int64_t, std::optional<int64_t>> idsOf(const Tab& t) {
  // A tab with ID 5 and pane ID 5 gives 5 and nothing; listing it twice would make Held.tabs count
  // one tab as two.
  return {t.ID, t.pane.ID != t.ID ? std::optional(t.pane.ID) : std::nullopt};
}

}  // namespace

void Model::place(const Tab& t, Place at) {
  auto [own, pane] = idsOf(t);
  for (std::optional<int64_t> id : {std::optional(own), pane}) {
    if (!id) continue;
    auto [it, added] = places_.try_emplace(*id, Held{at, 0});
    // Places compare by stream, then tab, so a new holder at {0, 4} takes over from {1, 0}.
    if (!added && at < it->second.first) it->second.first = at;
    it->second.tabs++;
  }
}

// Runs after the tabs have moved, so it reads them at their new positions and works out the old
// ones: from {0, 2} to {0, 1}, the tab now at 1 was at 2. An id whose first holder is some earlier
// tab does not match and keeps its place.
void Model::shiftBack(Place from, Place to) {
  auto& tabs = Streams[to.stream].Tabs;
  for (size_t i = to.tab; i < tabs.size(); i++) {
    Place was{from.stream, from.tab + (i - to.tab)};
    for (int64_t id : {tabs[i].ID, tabs[i].pane.ID})
      if (auto it = places_.find(id); it != places_.end() && it->second.first == was) it->second.first = {to.stream, i};
  }
}

void Model::reindex() {
  places_.clear();
  for (size_t si = 0; si < Streams.size(); si++)
    for (size_t ti = 0; ti < Streams[si].Tabs.size(); ti++) place(Streams[si].Tabs[ti], {si, ti});
}

Stream& Model::addStream(Stream s) {
  Streams.push_back(std::move(s));
  size_t si = Streams.size() - 1;
  for (size_t ti = 0; ti < Streams[si].Tabs.size(); ti++) place(Streams[si].Tabs[ti], {si, ti});
  return Streams.back();
}

// s must be an element of this model's Streams, because its position is computed from its address.
Tab& Model::addTab(Stream& s, Tab t) {
  s.Tabs.push_back(std::move(t));
  place(s.Tabs.back(), {static_cast<size_t>(&s - Streams.data()), s.Tabs.size() - 1});
  return s.Tabs.back();
}

// at must be a non-empty result for the current layout; its positions are taken before anything
// moves.
Tab Model::removeTab(Located at) {
  size_t si = static_cast<size_t>(at.stream - Streams.data());
  auto& tabs = at.stream->Tabs;
  size_t ti = static_cast<size_t>(at.tab - tabs.data());
  Tab gone = std::move(*at.tab);
  // An id another tab holds too (only a hand-made state.json has such) is
  // looked for again once the tabs have moved.
  std::vector<int64_t> again;
  auto [own, pane] = idsOf(gone);
  for (std::optional<int64_t> id : {std::optional(own), pane}) {
    if (!id) continue;
    auto it = places_.find(*id);
    if (it == places_.end()) continue;
    // Other tabs still hold the id when the count stays above zero. Only if this tab was the first
    // of them is a new first needed.
    if (--it->second.tabs == 0) places_.erase(it);
    else if (it->second.first == Place{si, ti}) again.push_back(*id);
  }
  tabs.erase(tabs.begin() + static_cast<long>(ti));
  shiftBack({si, ti + 1}, {si, ti});
  if (tabs.empty()) {
    // From here at.stream and tabs no longer mean the emptied stream. The later streams each drop
    // one position, and going in rising order follows them down.
    Streams.erase(Streams.begin() + static_cast<long>(si));
    for (size_t sj = si; sj < Streams.size(); sj++) shiftBack({sj + 1, 0}, {sj, 0});
  }
  for (int64_t id : again) {
    // Walking only now gives positions that are final. The entry's count was already lowered
    // above, so just its place is replaced.
    Located next = walk(id);
    if (!next) {
      places_.erase(id);
      continue;
    }
    auto& first = places_[id].first;
    first.stream = static_cast<size_t>(next.stream - Streams.data());
    first.tab = static_cast<size_t>(next.tab - next.stream->Tabs.data());
  }
  return gone;
}

std::vector<Pane*> Model::panes() {
  std::vector<Pane*> out;
  for (auto& s : Streams)
    for (auto& t : s.Tabs) out.push_back(&t.pane);
  return out;
}

Stream* Model::stream(const std::string& key) {
  // All ids are tried before any name, so a stream merely named s2 cannot hide a later one whose
  // ID is s2.
  for (auto& s : Streams)
    if (s.ID == key) return &s;
  for (auto& s : Streams)
    if (equalFold(s.Name, key)) return &s;
  return nullptr;
}

Schedule* Model::schedule(int64_t id) {
  for (auto& s : Schedules)
    if (s.ID == id) return &s;
  return nullptr;
}

bool Model::autoSettle(int64_t now, double days) {
  if (days <= 0) return false;  // NaN goes on: it never settles but starts clocks
  bool changed = false;
  for (auto& s : Streams) {
    for (auto& t : s.Tabs) {
      if (t.ID == ActiveTab || t.Background || t.Settled || t.SnoozedUntil > now) continue;
      if (t.pane.live.working) continue;
      if (t.pane.live.attention && t.pane.live.attention->Kind == "approval") continue;
      // Without a start time the age would be counted from time zero and the tab would settle at
      // once, so its clock starts now instead.
      if (t.ActiveAt == 0) {
        t.ActiveAt = now;
        changed = true;
        continue;
      }
      // NaN or an infinite day count never settles: the comparison is false.
      if (static_cast<double>(now - t.ActiveAt) >= 86400000.0 * days) {
        t.settle(true);
        changed = true;
      }
    }
  }
  return changed;
}

std::string Model::encode() const {
  StateWriter w;
  w.open('{');
  w.key("streams");
  // An empty list is written as null, which getList turns back into no entries on loading.
  if (Streams.empty()) {
    w.out += "null";
  } else {
    w.open('[');
    for (const auto& s : Streams) {
      w.item();
      w.open('{');
      w.str("id", s.ID);
      w.str("name", s.Name);
      w.key("tabs");
      if (s.Tabs.empty()) {
        w.out += "null";
      } else {
        w.open('[');
        for (const auto& t : s.Tabs) writeTab(w, t);
        w.close(']');
      }
      if (!s.LastCwd.empty()) w.str("lastCwd", s.LastCwd);
      w.close('}');
    }
    w.close(']');
  }
  w.num("nextId", NextID);
  if (!ActiveStream.empty()) w.str("activeStream", ActiveStream);
  if (ActiveTab != 0) w.num("activeTab", ActiveTab);
  if (!Schedules.empty()) {
    w.key("schedules");
    w.open('[');
    for (const auto& s : Schedules) {
      w.item();
      w.indented(writeJSONIndent(encodeSchedule(s)));
    }
    w.close(']');
  }
  w.close('}');
  // A member of a local object is not moved implicitly on return; without std::move the whole text
  // would be copied.
  return std::move(w.out);
}

Status Model::save(const std::string& path) const { return writeFileAtomic(path, encode(), 0600); }

// decodeFailed is only ever set to true here, so a caller must clear it first, as loadModel does.
// A root of null counts as an empty model, not a failure.
Model decodeModel(const std::string& text, bool* decodeFailed) {
  Model m;
  json root = parseOutsideJSON(text).value_or(json::value_t::discarded);
  if (root.is_discarded() || !(root.is_object() || root.is_null())) {
    if (decodeFailed) *decodeFailed = true;
    return m;
  }
  if (root.is_null()) return m;
  if (const json* streams = getList(root, "streams")) {
    for (const auto& so : *streams) {
      if (!so.is_object()) continue;
      Stream s;
      s.ID = getString(so, "id");
      s.Name = getString(so, "name");
      s.LastCwd = getString(so, "lastCwd");
      if (const json* tabs = getList(so, "tabs")) {
        for (const auto& to : *tabs) {
          if (!to.is_object()) continue;
          auto pit = to.find("pane");
          // A tab must have a pane object, so one without is dropped; its stream stays, even when
          // left empty.
          if (pit == to.end() || !pit->is_object()) continue;
          Tab t;
          t.ID = getInt(to, "id");
          t.pane = decodePane(*pit);
          t.Background = getBool(to, "background");
          t.Settled = getBool(to, "settled");
          t.SnoozedUntil = getInt(to, "snoozedUntil");
          t.ActiveAt = getInt(to, "activeAt");
          s.Tabs.push_back(std::move(t));
        }
      }
      m.Streams.push_back(std::move(s));
    }
  }
  // The streams were filled directly rather than through addStream, so the index is built here in
  // one go.
  m.reindex();
  m.NextID = getInt(root, "nextId");
  m.ActiveStream = getString(root, "activeStream");
  m.ActiveTab = getInt(root, "activeTab");
  if (const json* scheds = getList(root, "schedules")) {
    for (const auto& so : *scheds)
      if (so.is_object()) m.Schedules.push_back(decodeSchedule(so));
  }
  return m;
}

ordered_json scheduleJSON(const Schedule& s) { return encodeSchedule(s); }

Model loadModel(const std::string& path, bool* decodeFailed) {
  if (decodeFailed) *decodeFailed = false;
  auto data = readFile(path);
  if (!data) return Model{};
  return decodeModel(data.value(), decodeFailed);
}

}  // namespace lumvane
