#include "native/terminal-view/views/desktop.h"
#include "native/terminal-view/addon.h"
#include "native/terminal-view/views/terminal_view.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <string>

#include <X11/Xft/Xft.h>
#include <X11/XKBlib.h>
#include <X11/cursorfont.h>
#include <X11/extensions/XInput2.h>
#include <uv.h>

namespace lumvane::views {
namespace {

Desktop* theDesktop = nullptr;
XErrorHandler previousHandler = nullptr;

uv_poll_t xPoll;
uv_prepare_t xPrepare;
bool loopReady = false;

void onReadable(uv_poll_t*, int, int) {
  if (theDesktop) theDesktop->pump();
}
void beforeWait(uv_prepare_t*) {
  if (theDesktop) theDesktop->pump();
}
void stopLoop(void*) {
  if (!loopReady) return;
  loopReady = false;
  uv_poll_stop(&xPoll);
  uv_close(reinterpret_cast<uv_handle_t*>(&xPoll), nullptr);
  uv_prepare_stop(&xPrepare);
  uv_close(reinterpret_cast<uv_handle_t*>(&xPrepare), nullptr);
}

// Pixels per point from the Xft.dpi resource; 1 without one.
double scaleOf(Display* d) {
  const char* db = XResourceManagerString(d);
  if (!db) return 1;
  const char* p = std::strstr(db, "Xft.dpi:");
  if (!p) return 1;
  double dpi = std::strtod(p + 8, nullptr);
  return dpi >= 24 && dpi <= 960 ? dpi / 96.0 : 1;
}

}  // namespace

int Desktop::onError(Display* d, XErrorEvent* e) {
  if (theDesktop && d == theDesktop->dpy_) {
    theDesktop->errors_++;
    return 0;
  }
  return previousHandler ? previousHandler(d, e) : 0;
}

Desktop* Desktop::existing() { return theDesktop; }

Result<Desktop*> Desktop::get(napi_env env) {
  if (theDesktop) return theDesktop;
  auto* d = new Desktop();
  std::string error;
  if (!d->open(env, &error)) {
    delete d;
    return errorf(error);
  }
  theDesktop = d;
  return d;
}

bool Desktop::open(napi_env env, std::string* error) {
  const char* name = std::getenv("DISPLAY");
  if (!name || !*name) {
    *error = "no X display (DISPLAY is not set)";
    return false;
  }
  dpy_ = XOpenDisplay(name);
  if (!dpy_) {
    *error = std::string("cannot open the X display ") + name;
    return false;
  }
  uv_loop_t* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || !loop ||
      uv_poll_init(loop, &xPoll, ConnectionNumber(dpy_)) != 0) {
    XCloseDisplay(dpy_);
    *error = "cannot reach the event loop";
    return false;
  }
  uv_prepare_init(loop, &xPrepare);
  uv_poll_start(&xPoll, UV_READABLE, onReadable);
  uv_prepare_start(&xPrepare, beforeWait);
  // The views never keep the event loop alive by themselves.
  uv_unref(reinterpret_cast<uv_handle_t*>(&xPoll));
  uv_unref(reinterpret_cast<uv_handle_t*>(&xPrepare));
  loopReady = true;
  napi_add_env_cleanup_hook(env, stopLoop, nullptr);

  previousHandler = XSetErrorHandler(onError);
  auto atom = [&](const char* n) { return XInternAtom(dpy_, n, False); };
  atoms_ = Atoms{atom("WM_STATE"),   atom("UTF8_STRING"),  atom("text/plain"),   atom("text/plain;charset=utf-8"),
                 atom("text/uri-list"), atom("XdndAware"), atom("XdndEnter"),    atom("XdndPosition"),
                 atom("XdndStatus"), atom("XdndLeave"),    atom("XdndDrop"),     atom("XdndFinished"),
                 atom("XdndSelection"), atom("XdndTypeList"), atom("XdndActionCopy"), atom("LUMVANE_DROP"),
                 atom("LUMVANE_CLOCK")};
  // Held keys repeat as presses alone, so a repeat can be told apart.
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(dpy_, True, &detectable);
  int event = 0, err = 0;
  if (XQueryExtension(dpy_, "XInputExtension", &xiOpcode_, &event, &err)) {
    int major = 2, minor = 2;
    if (XIQueryVersion(dpy_, &major, &minor) != Success || major < 2) xiOpcode_ = -1;
  } else {
    xiOpcode_ = -1;
  }
  if (xiOpcode_ >= 0) {
    // Every right click, wherever it lands and before a window manager
    // answers it: pane views keep the keyboard through it.
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_RawButtonPress);
    XISetMask(bits, XI_RawButtonRelease);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(dpy_, DefaultRootWindow(dpy_), &mask, 1);
  }
  // Input methods work in the user's locale. A host that chose none (Node
  // alone; Electron sets it) runs in "C", where Xlib finds no input method:
  // its character type is then taken from the environment.
  if (const char* ctype = setlocale(LC_CTYPE, nullptr);
      ctype && (std::strcmp(ctype, "C") == 0 || std::strcmp(ctype, "POSIX") == 0)) {
    std::string before = ctype;
    if (setlocale(LC_CTYPE, "") && !XSupportsLocale()) setlocale(LC_CTYPE, before.c_str());
  }
  // The user's input method when one runs, else Xlib's own (compose keys).
  if (XSetLocaleModifiers("")) im_ = XOpenIM(dpy_, nullptr, nullptr, nullptr);
  if (!im_ && XSetLocaleModifiers("@im=none")) im_ = XOpenIM(dpy_, nullptr, nullptr, nullptr);
  scale_ = scaleOf(dpy_);
  arrow_ = XCreateFontCursor(dpy_, XC_left_ptr);
  hand_ = XCreateFontCursor(dpy_, XC_hand2);
  ibeam_ = XCreateFontCursor(dpy_, XC_xterm);
  view::pointerChanged = onPointerChanged;
  return true;
}

Cursor Desktop::cursor(view::Pointer p) const {
  switch (p) {
    case view::Pointer::Hand: return hand_;
    case view::Pointer::IBeam: return ibeam_;
    case view::Pointer::Arrow: break;
  }
  return arrow_;
}

void Desktop::onPointerChanged(view::Pointer p) {
  if (!theDesktop) return;
  Cursor c = theDesktop->cursor(p);
  for (auto& [w, v] : theDesktop->views_) XDefineCursor(theDesktop->dpy_, w, c);
  XFlush(theDesktop->dpy_);
}

bool Desktop::windowAttributes(Window w, XWindowAttributes* out) {
  if (w == 0) return false;
  Status st = 0;
  bool clean = checked([&] { st = XGetWindowAttributes(dpy_, w, out); });
  return clean && st != 0;
}

void Desktop::add(TerminalView* v) { views_[v->window()] = v; }
void Desktop::remove(TerminalView* v) { views_.erase(v->window()); }
TerminalView* Desktop::find(Window w) const {
  auto it = views_.find(w);
  return it == views_.end() ? nullptr : it->second;
}

TerminalView* viewOfWindow(Window w) { return theDesktop ? theDesktop->find(w) : nullptr; }

void* Desktop::font(double pixelSize, int style) {
  long key = static_cast<long>(pixelSize * 64);
  auto it = fonts_.find({key, style});
  if (it != fonts_.end()) return it->second;
  std::string family = terminalConfig ? terminalConfig->fontFamily : "monospace";
  if (family.empty()) family = "monospace";
  XftFont* f = XftFontOpen(dpy_, DefaultScreen(dpy_), XFT_FAMILY, XftTypeString, family.c_str(), XFT_PIXEL_SIZE,
                           XftTypeDouble, pixelSize, XFT_WEIGHT, XftTypeInteger,
                           (style & 1) ? XFT_WEIGHT_BOLD : XFT_WEIGHT_MEDIUM, XFT_SLANT, XftTypeInteger,
                           (style & 2) ? XFT_SLANT_ITALIC : XFT_SLANT_ROMAN, XFT_SPACING, XftTypeInteger, XFT_MONO,
                           nullptr);
  fonts_[{key, style}] = f;
  return f;
}

void* Desktop::fontFor(void* primary, double pixelSize, char32_t c) {
  auto* p = static_cast<XftFont*>(primary);
  if (!p || XftCharExists(dpy_, p, c)) return p;
  long key = static_cast<long>(pixelSize * 64);
  auto it = fallbacks_.find({key, c});
  if (it != fallbacks_.end()) return it->second;
  XftFont* found = nullptr;
  FcPattern* pat = FcPatternCreate();
  FcCharSet* cs = FcCharSetCreate();
  FcCharSetAddChar(cs, c);
  FcPatternAddCharSet(pat, FC_CHARSET, cs);
  FcPatternAddDouble(pat, FC_PIXEL_SIZE, pixelSize);
  FcResult res;
  if (FcPattern* match = XftFontMatch(dpy_, DefaultScreen(dpy_), pat, &res)) {
    found = XftFontOpenPattern(dpy_, match);  // takes the match
    if (!found) FcPatternDestroy(match);
  }
  FcCharSetDestroy(cs);
  FcPatternDestroy(pat);
  if (found && !XftCharExists(dpy_, found, c)) found = p;
  if (!found) found = p;
  // Characters no font has would otherwise grow the cache without end.
  if (fallbacks_.size() < 4096) fallbacks_[{key, c}] = found;
  return found;
}

void Desktop::dispatch(XEvent& ev) {
  if (ev.type == GenericEvent && ev.xcookie.extension == xiOpcode_) {
    if (XGetEventData(dpy_, &ev.xcookie)) {
      auto* xi = static_cast<XIEvent*>(ev.xcookie.data);
      Window w = 0;
      switch (xi->evtype) {
        case XI_RawButtonPress:
        case XI_RawButtonRelease:
          if (static_cast<XIRawEvent*>(ev.xcookie.data)->detail == 3) {
            rightDown_ = xi->evtype == XI_RawButtonPress;
            if (!rightDown_) {
              // The click is over: a view that waited to see where it
              // went resigns now if the keyboard stayed away.
              for (auto& [vw, v] : views_) v->settleFocus();
            }
          }
          break;
        case XI_ButtonPress:
        case XI_ButtonRelease:
        case XI_Motion:
          w = static_cast<XIDeviceEvent*>(ev.xcookie.data)->event;
          break;
        case XI_Enter:
        case XI_Leave:
          w = static_cast<XIEnterEvent*>(ev.xcookie.data)->event;
          break;
        default:
          break;
      }
      if (TerminalView* v = find(w)) v->handleGeneric(xi->evtype, ev.xcookie.data);
      XFreeEventData(dpy_, &ev.xcookie);
    }
    return;
  }
  if (TerminalView* v = find(ev.xany.window)) {
    v->handle(ev);
    return;
  }
  // The app's window got the keyboard back (its window became active
  // again): the pane that had it before takes it again.
  if (ev.type == FocusIn && ev.xfocus.mode == NotifyNormal &&
      (ev.xfocus.detail == NotifyNonlinear || ev.xfocus.detail == NotifyAncestor)) {
    for (auto& [w, v] : views_) {
      if (v->parent() == ev.xfocus.window && v->pane().focused && v->viewable()) {
        v->makeFirstResponder();
        break;
      }
    }
  }
}

void Desktop::pump() {
  // Drawing and flushing may read events into Xlib's queue, where the
  // event loop's poll of the connection cannot see them: go round until
  // none is left.
  do {
    while (XPending(dpy_) > 0) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      // Key events go to the input method from the view, with its window.
      if (ev.type != KeyPress && ev.type != KeyRelease && XFilterEvent(&ev, None)) continue;
      dispatch(ev);
    }
    for (auto& [w, v] : views_) v->draw(false);
    XFlush(dpy_);
  } while (XEventsQueued(dpy_, QueuedAlready) > 0);
}

}  // namespace lumvane::views
