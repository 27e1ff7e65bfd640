/*
 * Reads an application's accessibility tree over AT-SPI and turns it into JSON nodes. A process id
 * leads to an application element, its children are the candidate windows, and the window's frame
 * and title pick the one that node() then walks recursively. The walk draws on counters and limits
 * in the shared state(), so its cuts depend on what earlier calls have already counted. Elements
 * and GLib results are released by small owning wrappers, and a failed request mostly becomes an
 * absent value instead of ending the walk.
 */
#include "native/snapshot/ax.h"

#include <atspi/atspi.h>
#include <dirent.h>
#include <unicode/ubrk.h>
#include <unicode/utext.h>
#include <unistd.h>

#include <cmath>
#include <memory>

#include "base/json_out.h"
#include "native/snapshot/state.h"

namespace lumvane::snapshot {

// What each name stands for over AT-SPI: role name, (no subrole), name,
// value (Value interface, else text contents), description, accessible id,
// the ENABLED, FOCUSED and SELECTED states, the screen extents, children and
// the "placeholder-text" attribute.
const std::vector<std::string> ATTRS = {
    "AXRole",     "AXSubrole", "AXTitle",    "AXValue",    "AXDescription",      "AXIdentifier", "AXEnabled",
    "AXFocused",  "AXPosition", "AXSize",    "AXChildren", "AXPlaceholderValue", "AXSelected",
};

namespace {

constexpr int kRequestTimeoutMs = 1000;
// The most characters of an element's text read for its "value".
constexpr int kTextReadLimit = 2048;

// Owns the GError a call may leave behind, so one sink can serve several calls in a row.
struct GErrorSink {
  GError* e = nullptr;
  ~GErrorSink() {
    if (e) g_error_free(e);
  }
  // Clears the previous error before handing out the slot, because GLib expects it to be null on
  // entry. failed() therefore speaks only for the latest call.
  GError** operator&() {
    if (e) {
      g_error_free(e);
      e = nullptr;
    }
    return &e;
  }
  bool failed() const { return e != nullptr; }
};

// Takes over a GLib string and frees it. Null stays distinct from an empty string.
std::optional<std::string> owned(gchar* s) {
  if (!s) return std::nullopt;
  std::string out(s);
  g_free(s);
  return out;
}

AttrValue textValue(std::optional<std::string> s) { return s ? AttrValue(*s) : AttrValue(); }

// Drops one reference at the end of the scope; p may be null, which is how callers test whether an
// interface exists.
template <class T>
struct GObj {
  T* p;
  explicit GObj(T* x) : p(x) {}
  ~GObj() {
    if (p) g_object_unref(p);
  }
};

// A failed count gives an empty list, the same as having no children.
std::vector<Element> childrenOf(const Element& e) {
  std::vector<Element> out;
  GErrorSink err;
  gint n = atspi_accessible_get_child_count(e.get(), &err);
  if (err.failed() || n <= 0) return out;
  for (gint i = 0; i < n; i++) {
    AtspiAccessible* c = atspi_accessible_get_child_at_index(e.get(), i, &err);
    // A child that can't be fetched is skipped, so the result may be shorter than n.
    if (c) out.emplace_back(c);
  }
  return out;
}

AttrValue valueOf(AtspiAccessible* a) {
  GErrorSink err;
  // Each interface is there when its object is (the element knows its list).
  if (GObj<AtspiValue> v(atspi_accessible_get_value_iface(a)); v.p) {
    double d = atspi_value_get_current_value(v.p, &err);
    if (!err.failed()) return d;
  }
  // Reached when there is no Value interface or when reading its number failed.
  if (GObj<AtspiText> t(atspi_accessible_get_text_iface(a)); t.p) {
    gint n = atspi_text_get_character_count(t.p, &err);
    if (!err.failed() && n > 0)
      return textValue(owned(atspi_text_get_text(t.p, 0, std::min(n, kTextReadLimit), &err)));
  }
  return {};
}

AttrValue placeholderOf(AtspiAccessible* a) {
  // Elements without editable text leave here, before the attribute request is made.
  if (GObj<AtspiEditableText> t(atspi_accessible_get_editable_text_iface(a)); !t.p) return {};
  GErrorSink err;
  GHashTable* attrs = atspi_accessible_get_attributes(a, &err);
  if (!attrs) return {};
  AttrValue out;
  // The table owns the string, so it is copied before the table is released.
  if (auto* v = static_cast<const char*>(g_hash_table_lookup(attrs, "placeholder-text"))) out = std::string(v);
  g_hash_table_unref(attrs);
  return out;
}

std::optional<Rect> extentsOf(AtspiAccessible* a) {
  GObj<AtspiComponent> c(atspi_accessible_get_component_iface(a));
  if (!c.p) return std::nullopt;
  GErrorSink err;
  AtspiRect* r = atspi_component_get_extents(c.p, ATSPI_COORD_TYPE_SCREEN, &err);
  if (!r) return std::nullopt;
  Rect out{double(r->x), double(r->y), double(r->width), double(r->height)};
  // Freed before the error check, so both ways out leave nothing behind.
  g_free(r);
  if (err.failed()) return std::nullopt;
  return out;
}

}  // namespace

Element::~Element() {
  if (a_) g_object_unref(a_);
}

Element& Element::operator=(Element&& o) noexcept {
  if (this != &o) {
    // The old reference goes first; the self-assignment test above keeps that from releasing the
    // element being moved.
    if (a_) g_object_unref(a_);
    a_ = o.a_;
    o.a_ = nullptr;
  }
  return *this;
}

bool axStart() {
  // -1 means not tried yet. A failure is remembered as 0, so later calls don't try again.
  static int started = -1;
  if (started < 0) {
    started = atspi_init() >= 0 ? 1 : 0;
    atspi_set_timeout(kRequestTimeoutMs, kRequestTimeoutMs);
  }
  return started == 1;
}

Element appElement(int32_t pid) {
  if (!axStart()) return {};
  Element desktop(atspi_get_desktop(0));
  if (!desktop) return {};
  for (Element& app : childrenOf(desktop)) {
    GErrorSink err;
    guint p = atspi_accessible_get_process_id(app.get(), &err);
    // Moves the match out of the list; the other applications' references are released with it.
    if (!err.failed() && static_cast<int32_t>(p) == pid) return std::move(app);
  }
  return {};
}

std::vector<Element> axWindows(const Element& app) { return app ? childrenOf(app) : std::vector<Element>{}; }

std::optional<Rect> axFrame(const Element& e) { return e ? extentsOf(e.get()) : std::nullopt; }

Element axWindow(const Win& w) {
  std::vector<Element> wins = axWindows(appElement(w.pid()));
  // By number: AT-SPI gives no element its X window, so the frame decides.
  std::vector<size_t> candidates;
  const Rect& b = w.bounds();
  for (size_t i = 0; i < wins.size(); i++) {
    auto f = axFrame(wins[i]);
    // Differences must be strictly below 2: for a window at x 100, a frame at 101.5 matches and
    // one at 102 doesn't. Sizes are compared without their sign.
    if (f && std::fabs(f->x - b.x) < 2.0 && std::fabs(f->y - b.y) < 2.0 &&
        std::fabs(std::fabs(f->width) - std::fabs(b.width)) < 2.0 &&
        std::fabs(std::fabs(f->height) - std::fabs(b.height)) < 2.0)
      candidates.push_back(i);
  }
  // When no title matches exactly, the first candidate by frame is still taken below.
  if (candidates.size() > 1 && !w.title().empty()) {
    for (size_t i : candidates) {
      GErrorSink err;
      if (owned(atspi_accessible_get_name(wins[i].get(), &err)) == w.title()) return std::move(wins[i]);
    }
  }
  if (!candidates.empty()) return std::move(wins[candidates.front()]);
  // A lone window is accepted even though its frame didn't match.
  if (wins.size() == 1) return std::move(wins.front());
  return {};
}

// Counts grapheme clusters through ICU, so a cut never splits a combined character. If ICU can't
// be set up, the text comes back whole.
std::string cutText(const std::string& s, size_t max) {
  UErrorCode status = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, s.data(), static_cast<int64_t>(s.size()), &status);
  UBreakIterator* bi = ubrk_open(UBRK_CHARACTER, "", nullptr, 0, &status);
  if (U_FAILURE(status)) {
    if (bi) ubrk_close(bi);
    if (ut) utext_close(ut);
    return s;
  }
  ubrk_setUText(bi, ut, &status);
  // The byte offset after max - 1 characters, and whether there are more than max.
  size_t count = 0;
  int32_t cut = 0;
  for (int32_t pos = ubrk_next(bi); pos != UBRK_DONE; pos = ubrk_next(bi)) {
    count++;
    // Leaves room for the ellipsis. With max 3, "abcd" has its cut at byte 2, counting stops at
    // the fourth character, and the result is "ab…". With max 1 only the ellipsis remains.
    if (count == max - 1) cut = pos;
    if (count > max) break;
  }
  ubrk_close(bi);
  utext_close(ut);
  if (count <= max) return s;
  return s.substr(0, static_cast<size_t>(max > 1 ? cut : 0)) + "\u2026";
}

std::optional<std::string> text(const AttrValue& v, size_t max) {
  std::string s;
  if (auto* str = std::get_if<std::string>(&v)) {
    s = *str;
  } else if (auto* b = std::get_if<bool>(&v)) {
    s = *b ? "true" : "false";
  } else if (auto* d = std::get_if<double>(&v)) {
    appendJSONNumber(s, *d);
  } else {
    return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  return cutText(s, max);
}

// Each call counts its own element before looking at its children, so the limits are checked by
// the parent before it descends. Absent or empty texts get no key.
nlohmann::json node(const Element& e, int64_t depth) {
  State& st = state();
  st.nodeCount++;
  AtspiAccessible* a = e.get();
  GErrorSink err;
  AttrValue role = textValue(owned(atspi_accessible_get_role_name(a, &err)));
  AttrValue title = textValue(owned(atspi_accessible_get_name(a, &err)));
  AttrValue description = textValue(owned(atspi_accessible_get_description(a, &err)));
  AttrValue identifier = textValue(owned(atspi_accessible_get_accessible_id(a, &err)));
  AttrValue value = valueOf(a);
  AttrValue placeholder = placeholderOf(a);
  // These defaults are the values that are not written out, so an element with unknown states gets
  // none of the three keys.
  bool enabled = true, focused = false, selected = false;
  if (AtspiStateSet* states = atspi_accessible_get_state_set(a)) {
    // A defunct element answers with an empty set: nothing known, nothing written.
    if (!atspi_state_set_contains(states, ATSPI_STATE_DEFUNCT) && !atspi_state_set_is_empty(states)) {
      enabled = atspi_state_set_contains(states, ATSPI_STATE_ENABLED);
      focused = atspi_state_set_contains(states, ATSPI_STATE_FOCUSED);
      selected = atspi_state_set_contains(states, ATSPI_STATE_SELECTED);
    }
    g_object_unref(states);
  }

  nlohmann::json n = nlohmann::json::object();
  n["role"] = text(role).value_or("AXUnknown");
  auto put = [&](const char* key, const AttrValue& v, size_t max) {
    if (auto t = text(v, max)) n[key] = *t;
  };
  put("title", title, 500);
  put("value", value, 500);
  put("description", description, 500);
  put("placeholder", placeholder, 500);
  put("identifier", identifier, 120);
  if (!enabled) n["enabled"] = false;
  if (focused) n["focused"] = true;
  if (selected) n["selected"] = true;
  if (auto f = extentsOf(a)) n["frame"] = {f->x, f->y, f->width, f->height};

  std::vector<Element> kids = childrenOf(e);
  if (kids.empty()) return n;
  // At the depth limit the children are only counted, not described.
  if (depth >= st.maxDepth) {
    n["omitted"] = kids.size();
    st.truncated = true;
    return n;
  }
  nlohmann::json list = nlohmann::json::array();
  for (size_t i = 0; i < kids.size(); i++) {
    // Checked before each child. With 10 children and the limit reached at i = 4, four are listed
    // and "omitted" is 6. Once a limit is hit deeper down, each ancestor with children left stops
    // here too.
    if (st.nodeCount >= st.maxNodes || Clock::now() > st.deadline) {
      n["omitted"] = kids.size() - i;
      st.truncated = true;
      break;
    }
    list.push_back(node(kids[i], depth + 1));
  }
  if (!list.empty()) n["children"] = std::move(list);
  return n;
}

// Bounded in three ways: by depth, by the first 50 children of an element, and by stopping once
// the sum passes 400. The result can exceed 400, since the test follows the addition.
int64_t quickCount(const Element& e, int64_t depth) {
  if (depth > 11) return 1;
  std::vector<Element> kids = childrenOf(e);
  int64_t total = 1;
  for (size_t i = 0; i < kids.size() && i < 50; i++) {
    total += quickCount(kids[i], depth + 1);
    if (total > 400) break;
  }
  return total;
}

bool isChromiumFolder(const std::string& folder) {
  DIR* dir = opendir(folder.c_str());
  if (!dir) return false;
  bool found = false;
  while (dirent* ent = readdir(dir)) {
    std::string name = ent->d_name;
    // The size test keeps size() - 4 from wrapping around on short names.
    bool pak = name.size() > 4 && name.compare(name.size() - 4, 4, ".pak") == 0;
    if (pak && (name == "resources.pak" || name.rfind("chrome_", 0) == 0)) {
      found = true;
      break;
    }
  }
  closedir(dir);
  return found;
}

bool isChromium(const std::optional<App>& app) {
  if (!app) return false;
  char buf[4096];
  std::string link = "/proc/" + std::to_string(app->pid) + "/exe";
  ssize_t n = readlink(link.c_str(), buf, sizeof buf - 1);
  if (n <= 0) return false;
  // readlink writes no terminating zero, so the length comes from n.
  std::string exe(buf, static_cast<size_t>(n));
  size_t slash = exe.rfind('/');
  return slash != std::string::npos && isChromiumFolder(exe.substr(0, slash));
}

}  // namespace lumvane::snapshot
