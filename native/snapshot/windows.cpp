/*
 * Reads the X server's client windows and groups them into applications. clients takes window ids
 * from the window manager's lists, or walks the root's children when no EWMH manager answers, and
 * describe turns each id into a Client. windowList filters these into Win values, and
 * runningApplications merges them by pid into App entries, which the pid and frontmost look-ups
 * search. The windows are read afresh on each call; the atoms and the X-Resource answer stay in
 * static variables without a lock.
 */
#include "native/snapshot/windows.h"

#include <X11/Xatom.h>
#include <X11/Xutil.h>
#include <X11/extensions/XRes.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <map>

#include "base/strings.h"
#include "native/snapshot/permissions.h"

namespace lumvane::snapshot {

namespace {

// Interned once per name: each look-up is a round trip to the server.
Atom atom(Display* d, const char* name) {
  // The key is the name alone, so the cache counts on one server for the whole process: atom
  // numbers mean nothing on another.
  static std::map<std::string, Atom> cache;
  auto it = cache.find(name);
  if (it != cache.end()) return it->second;
  return cache[name] = XInternAtom(d, name, False);
}

// A window property as a list of 32-bit items (CARDINAL, WINDOW, ATOM).
std::vector<unsigned long> longs(Display* d, Window w, const char* name, Atom type) {
  Atom actual;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::vector<unsigned long> out;
  // The length is in 32-bit units: 1 << 16 allows 65536 items here and 262144 bytes in textProp.
  // Xlib hands format 32 items over as C longs, even where a long has 64 bits, hence the element
  // type. A missing property or one of another type gives an empty list.
  if (XGetWindowProperty(d, w, atom(d, name), 0, 1 << 16, False, type, &actual, &format, &n, &after, &data) ==
          Success &&
      data && format == 32) {
    auto* v = reinterpret_cast<unsigned long*>(data);
    out.assign(v, v + n);
  }
  if (data) XFree(data);
  return out;
}

std::string textProp(Display* d, Window w, const char* name, Atom type) {
  Atom actual;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  // Takes 8-bit data only and copies the bytes as stored, without converting their encoding.
  if (XGetWindowProperty(d, w, atom(d, name), 0, 1 << 16, False, type, &actual, &format, &n, &after, &data) ==
          Success &&
      data && format == 8)
    out.assign(reinterpret_cast<char*>(data), n);
  if (data) XFree(data);
  return out;
}

bool hasProp(Display* d, Window w, const char* name) {
  Atom actual = None;
  int format;
  unsigned long n = 0, after = 0;
  unsigned char* data = nullptr;
  // A length of zero fetches no contents but still reports the property's type, which is None when
  // it does not exist. The None set beforehand answers for a failed request.
  XGetWindowProperty(d, w, atom(d, name), 0, 0, False, AnyPropertyType, &actual, &format, &n, &after, &data);
  if (data) XFree(data);
  return actual != None;
}

std::vector<Window> children(Display* d, Window w) {
  Window root, parent, *kids = nullptr;
  unsigned n = 0;
  std::vector<Window> out;
  if (XQueryTree(d, w, &root, &parent, &kids, &n)) out.assign(kids, kids + n);
  if (kids) XFree(kids);
  return out;
}

// The client window in a top-level window when no EWMH manager runs: the
// window itself or the first descendant with WM_STATE.
Window clientIn(Display* d, Window w, int depth) {
  if (hasProp(d, w, "WM_STATE")) return w;
  // Tested after the window itself, so with a start at depth 0 the search reaches four levels
  // below the top-level window and no further.
  if (depth > 3) return None;
  for (Window c : children(d, w))
    if (Window found = clientIn(d, c, depth + 1)) return found;
  return None;
}

// Whether the server names the process behind each client (X-Resource 1.2).
bool serverKnowsPids(Display* d) {
  static Display* asked = nullptr;
  static bool knows = false;
  // Asks once per connection and keeps the answer, since ownerPid comes here for every window. The
  // version is requested only after the extension is found.
  if (asked != d) {
    asked = d;
    int event = 0, error = 0, major = 0, minor = 0;
    knows = XResQueryExtension(d, &event, &error) && XResQueryVersion(d, &major, &minor) &&
            (major > 1 || (major == 1 && minor >= 2));
  }
  return knows;
}

// The process that owns a window: the server's record of the client that
// made it, which every local client has; else the pid the client wrote
// itself (_NET_WM_PID), which many plain X clients never write. -1 when
// neither tells.
int32_t ownerPid(Display* d, Window w) {
  if (serverKnowsPids(d)) {
    // Any resource id stands for the client that created it, so the window's own id is enough to
    // ask for the pid.
    XResClientIdSpec spec{static_cast<XID>(w), XRES_CLIENT_ID_PID_MASK};
    long n = 0;
    XResClientIdValue* ids = nullptr;
    pid_t pid = -1;
    if (XResQueryClientIds(d, 1, &spec, &n, &ids) == Success) {
      for (long i = 0; i < n && pid <= 0; i++) pid = XResGetClientPid(&ids[i]);
      XResClientIdsDestroy(n, ids);
    }
    if (pid > 0) return static_cast<int32_t>(pid);
  }
  auto pid = longs(d, w, "_NET_WM_PID", XA_CARDINAL);
  // The client writes this value itself, so zero and numbers too large for int32_t are refused
  // before the cast.
  if (!pid.empty() && pid[0] > 0 && pid[0] <= INT32_MAX) return static_cast<int32_t>(pid[0]);
  return -1;
}

std::string processName(int32_t pid) {
  // For pid -1 there is no such file and the name stays empty. Linux cuts comm to 15 characters.
  std::ifstream f("/proc/" + std::to_string(pid) + "/comm");
  std::string s;
  std::getline(f, s);
  return s;
}

// What describe learns about one window. A pid of -1 means no owner was found, and both public
// lists leave such a client out.
struct Client {
  Window id = None;
  int32_t pid = -1;
  std::string title, resName, resClass, appId;
  Rect bounds;
  int64_t layer = 0;
  bool onScreen = false;
  bool desktop = false;
  bool regular = false;
};

Client describe(Display* d, Window w) {
  Client c;
  c.id = w;
  c.pid = ownerPid(d, w);
  c.title = textProp(d, w, "_NET_WM_NAME", atom(d, "UTF8_STRING"));
  if (c.title.empty()) c.title = textProp(d, w, "WM_NAME", AnyPropertyType);
  XClassHint hint{};
  // Xlib allocates both strings separately, so each is copied and then freed on its own.
  if (XGetClassHint(d, w, &hint)) {
    if (hint.res_name) c.resName = hint.res_name;
    if (hint.res_class) c.resClass = hint.res_class;
    if (hint.res_name) XFree(hint.res_name);
    if (hint.res_class) XFree(hint.res_class);
  }
  c.appId = textProp(d, w, "_GTK_APPLICATION_ID", atom(d, "UTF8_STRING"));

  XWindowAttributes wa;
  bool viewable = false;
  if (XGetWindowAttributes(d, w, &wa)) {
    Window child;
    int x = 0, y = 0;
    // The attributes give a position relative to the parent, which is often the manager's frame;
    // translating the window's origin gives root coordinates.
    XTranslateCoordinates(d, w, wa.root, 0, 0, &x, &y, &child);
    c.bounds = {double(x), double(y), double(wa.width), double(wa.height)};
    viewable = wa.map_state == IsViewable;
  }

  bool hidden = false, above = false, skipTaskbar = false;
  for (unsigned long s : longs(d, w, "_NET_WM_STATE", XA_ATOM)) {
    if (s == atom(d, "_NET_WM_STATE_HIDDEN")) hidden = true;
    if (s == atom(d, "_NET_WM_STATE_ABOVE")) above = true;
    if (s == atom(d, "_NET_WM_STATE_SKIP_TASKBAR")) skipTaskbar = true;
  }
  // Viewable means that the window and all its ancestors are mapped. The hidden state is needed
  // too, because a manager may keep a minimized window mapped.
  c.onScreen = viewable && !hidden;
  auto types = longs(d, w, "_NET_WM_WINDOW_TYPE", XA_ATOM);
  // Looks at the first type only: EWMH has clients list them in order of preference.
  auto isType = [&](const char* t) { return !types.empty() && types[0] == atom(d, t); };
  bool ordinary = types.empty() || isType("_NET_WM_WINDOW_TYPE_NORMAL") || isType("_NET_WM_WINDOW_TYPE_DIALOG");
  // The type goes before the above state: a dock that is also kept above gets kDockLayer. A window
  // that fits no branch stays in layer 0, the one layer listedOnScreen accepts.
  if (isType("_NET_WM_WINDOW_TYPE_DESKTOP")) {
    c.desktop = true;
    c.layer = kDesktopLayer;
  } else if (isType("_NET_WM_WINDOW_TYPE_DOCK")) {
    c.layer = kDockLayer;
  } else if (isType("_NET_WM_WINDOW_TYPE_MENU") || isType("_NET_WM_WINDOW_TYPE_DROPDOWN_MENU") ||
             isType("_NET_WM_WINDOW_TYPE_POPUP_MENU") || isType("_NET_WM_WINDOW_TYPE_TOOLTIP") ||
             isType("_NET_WM_WINDOW_TYPE_NOTIFICATION")) {
    c.layer = kMenuLayer;
  } else if (above) {
    c.layer = kAboveLayer;
  }
  c.regular = ordinary && !skipTaskbar;
  return c;
}

bool ewmhManaged(Display* d, Window root) {
  auto check = longs(d, root, "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  if (check.empty()) return false;
  // The root's property can outlive the manager that set it, so the window it names must also
  // carry the property and point to itself.
  auto self = longs(d, check[0], "_NET_SUPPORTING_WM_CHECK", XA_WINDOW);
  return !self.empty() && self[0] == check[0];
}

// Every client window, front to back (stacking) or in mapping order.
std::vector<Client> clients(bool stacking) {
  Display* d = display();
  if (!d) return {};
  Window root = DefaultRootWindow(d);
  std::vector<Window> ids;
  if (ewmhManaged(d, root)) {
    for (unsigned long w : longs(d, root, stacking ? "_NET_CLIENT_LIST_STACKING" : "_NET_CLIENT_LIST", XA_WINDOW))
      ids.push_back(w);
    if (stacking) std::reverse(ids.begin(), ids.end());  // the list runs bottom to top
  } else {
    auto top = children(d, root);  // bottom to top
    std::reverse(top.begin(), top.end());
    for (Window t : top) {
      XWindowAttributes wa;
      // Leaves out windows that bypass the manager, such as menus and tooltips, and input-only
      // windows, which show nothing.
      if (!XGetWindowAttributes(d, t, &wa) || wa.override_redirect || wa.c_class != InputOutput) continue;
      Window c = clientIn(d, t, 0);
      // With no WM_STATE window found, the top-level window itself stands for the client.
      ids.push_back(c ? c : t);
    }
    // Undoes the reversal above: bottom to top stands in for mapping order, which the server does
    // not record.
    if (!stacking) std::reverse(ids.begin(), ids.end());
  }
  std::vector<Client> out;
  for (Window w : ids) out.push_back(describe(d, w));
  return out;
}

Win toWin(const Client& c) {
  std::string owner = processName(c.pid);
  // X ids fit in 32 bits, so the cast loses nothing.
  return Win(static_cast<uint32_t>(c.id), c.pid, owner, c.title, c.bounds, c.layer, c.onScreen);
}

}  // namespace

std::vector<Win> windowList(unsigned options) {
  std::vector<Win> out;
  // The stacking order is kept, so the result runs front to back.
  for (const Client& c : clients(true)) {
    if (c.pid < 0) continue;  // no owner process: in no list
    if ((options & kOnScreenOnly) && !c.onScreen) continue;
    if ((options & kExcludeDesktop) && c.desktop) continue;
    out.push_back(toWin(c));
  }
  return out;
}

bool listedOnScreen(const Win& w) {
  // A 40 by 40 window passes, one of 200 by 39 does not.
  return w.layer() == 0 && std::fabs(w.bounds().width) >= 40.0 && std::fabs(w.bounds().height) >= 40.0;
}

std::vector<Win> onScreenWindows() {
  std::vector<Win> out;
  for (Win& w : windowList(kOnScreenOnly | kExcludeDesktop))
    if (listedOnScreen(w)) out.push_back(std::move(w));
  return out;
}

nlohmann::json rectJSON(const Rect& r) {
  // Sizes lose their sign, as in listedOnScreen; x and y stay as they are.
  return {{"x", r.x}, {"y", r.y}, {"width", std::fabs(r.width)}, {"height", std::fabs(r.height)}};
}

std::vector<App> runningApplications() {
  Display* d = display();
  if (!d) return {};
  auto active = longs(d, DefaultRootWindow(d), "_NET_ACTIVE_WINDOW", XA_WINDOW);
  int32_t activePid = -1;
  std::vector<App> apps;
  // Maps a pid to its position in apps, as pointers would break when the vector grows. Windows of
  // pids 7, 9, 7 give two entries, the third window going to position 0.
  std::map<int32_t, size_t> index;
  for (const Client& c : clients(false)) {
    if (c.pid < 0) continue;
    if (!active.empty() && c.id == active[0]) activePid = c.pid;
    auto it = index.find(c.pid);
    if (it == index.end()) {
      App a;
      a.pid = c.pid;
      // Name and bundleId come from the first window met for the pid; later windows can only turn
      // regular on.
      a.name = c.resClass.empty() ? processName(c.pid) : c.resClass;
      a.bundleId = c.appId.empty() ? c.resName : c.appId;
      index[c.pid] = apps.size();
      apps.push_back(a);
      it = index.find(c.pid);
    }
    if (c.regular) apps[it->second].regular = true;
  }
  // If the active window is not among the clients, activePid stays -1, which no entry has, and no
  // application is active.
  for (App& a : apps) a.active = a.pid == activePid;
  return apps;
}

std::optional<uint32_t> activeWindow() {
  Display* d = display();
  if (!d) return std::nullopt;
  Window root = DefaultRootWindow(d);
  if (!ewmhManaged(d, root)) return std::nullopt;
  auto active = longs(d, root, "_NET_ACTIVE_WINDOW", XA_WINDOW);
  // Zero means that no window has the focus; the upper bound protects the cast below.
  if (active.empty() || active[0] == None || active[0] > UINT32_MAX) return std::nullopt;
  return static_cast<uint32_t>(active[0]);
}

std::optional<App> appForPid(int32_t pid) {
  for (const App& a : runningApplications())
    if (a.pid == pid) return a;
  return std::nullopt;
}

std::optional<App> frontmostApplication() {
  // At most one entry is active, since each pid has a single entry.
  for (const App& a : runningApplications())
    if (a.active) return a;
  return std::nullopt;
}

std::optional<App> matchApp(const std::vector<App>& apps, const std::string& wanted) {
  // Whole names or bundleIds are tried first, ignoring ASCII case. Only if none fits does a part
  // of the name count: "fire" finds "Firefox" unless a regular application is called just "fire".
  std::string n = asciiLower(wanted);
  std::vector<App> matches;
  for (const App& a : apps)
    if (a.regular && (asciiLower(a.name) == n || asciiLower(a.bundleId) == n)) matches.push_back(a);
  if (matches.empty())
    for (const App& a : apps)
      if (a.regular && asciiLower(a.name).find(n) != std::string::npos) matches.push_back(a);
  if (matches.empty()) return std::nullopt;
  // Among several matches the active one wins, else the first in the order of apps.
  for (const App& a : matches)
    if (a.active) return a;
  return matches.front();
}

}  // namespace lumvane::snapshot
