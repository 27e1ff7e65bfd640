// The window of a pane: creation, frame, visibility, focus, size and scale,
// and the pointer.
#include "native/terminal-view/views/terminal_view.h"
#include "native/terminal-view/events.h"
#include "native/terminal-view/views/desktop.h"

#include <algorithm>
#include <cmath>

#include <X11/Xatom.h>
#include <X11/Xft/Xft.h>
#include <X11/Xutil.h>
#include <X11/extensions/XInput2.h>

namespace lumvane::views {
namespace {

unsigned px(double points, double scale) {
  double v = std::floor(points * scale + 0.5);
  return v <= 0 ? 0u : v >= 32767 ? 32767u : static_cast<unsigned>(v);
}
int pos(double points, double scale) {
  double v = std::floor(points * scale + 0.5);
  return static_cast<int>(std::clamp(v, -32768.0, 32767.0));
}

// The window's parent, or 0.
Window parentOf(Display* d, Window w) {
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return 0;
  if (kids) XFree(kids);
  return parent == root ? 0 : parent;
}

// The window's children in stacking order, bottom first.
std::vector<Window> childrenOf(Display* d, Window w) {
  Window root = 0, parent = 0, *kids = nullptr;
  unsigned n = 0;
  if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return {};
  std::vector<Window> out(kids, kids + n);
  if (kids) XFree(kids);
  return out;
}

// The class of the window's WM_CLASS, or "" without one.
std::string classOf(Display* d, Window w) {
  XClassHint hint{};
  std::string name;
  if (!XGetClassHint(d, w, &hint)) return name;
  if (hint.res_class) name = hint.res_class;
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return name;
}

// The app's views nest a few levels; a deeper tree is not searched on.
constexpr int kMaxViewDepth = 32;

// w when it is a render view, else the first one among its descendants,
// depth first, each level in stacking order; 0 when there is none.
Window findRenderWidgetHostView(Display* d, Window w, int depth = 0) {
  if (classOf(d, w) == kRenderViewClass) return w;
  if (depth >= kMaxViewDepth) return 0;
  for (Window c : childrenOf(d, w)) {
    if (Window found = findRenderWidgetHostView(d, c, depth + 1)) return found;
  }
  return 0;
}

}  // namespace

std::unique_ptr<TerminalView> TerminalView::create(PaneView& pane, Window parent, const Rect& frame,
                                                   std::string* error) {
  Desktop* desk = Desktop::existing();
  XWindowAttributes pa{};
  if (!desk || !desk->windowAttributes(parent, &pa)) {
    *error = "the parent handle names no window";
    return nullptr;
  }
  if (desk->find(parent)) {
    *error = "the parent handle names a pane's own view";
    return nullptr;
  }
  std::unique_ptr<TerminalView> v(new TerminalView(pane));
  Display* d = desk->display();
  // The engine's cells are as large as the font's.
  double pxSize = (terminalConfig ? terminalConfig->fontSize : 12) * desk->scale();
  if (auto* font = static_cast<XftFont*>(desk->font(pxSize, 0)); font && terminalApp) {
    XGlyphInfo g{};
    XftTextExtentsUtf8(d, font, reinterpret_cast<const FcChar8*>("M"), 1, &g);
    terminalApp->setCellMetrics(std::max<uint32_t>(1, g.xOff),
                                std::max<uint32_t>(1, static_cast<uint32_t>(font->ascent + font->descent)),
                                desk->scale());
  }
  v->dpy_ = d;
  v->parent_ = parent;
  v->visual_ = pa.visual;
  v->colormap_ = pa.colormap;
  v->depth_ = pa.depth;
  v->scale_ = desk->scale();
  v->frame_ = frame;
  v->pxWidth_ = px(frame.width, v->scale_);
  v->pxHeight_ = px(frame.height, v->scale_);
  XSetWindowAttributes a{};
  a.background_pixel = 0;
  a.border_pixel = 0;
  a.colormap = pa.colormap;
  a.bit_gravity = NorthWestGravity;
  // The app's pointer as the terminals last asked for it.
  a.cursor = desk->cursor(view::appPointer);
  a.event_mask = ExposureMask | KeyPressMask | KeyReleaseMask | FocusChangeMask | StructureNotifyMask |
                 PropertyChangeMask;
  if (desk->xiOpcode() < 0)
    a.event_mask |= ButtonPressMask | ButtonReleaseMask | PointerMotionMask | EnterWindowMask | LeaveWindowMask;
  Window w = 0;
  bool clean = desk->checked([&] {
    w = XCreateWindow(d, parent, pos(frame.x, v->scale_), pos(frame.y, v->scale_), std::max(1u, v->pxWidth_),
                      std::max(1u, v->pxHeight_), 0, pa.depth, InputOutput, pa.visual,
                      CWBackPixel | CWBorderPixel | CWColormap | CWBitGravity | CWEventMask | CWCursor, &a);
  });
  if (!clean || !w) {
    if (w) XDestroyWindow(d, w);
    *error = "cannot make the pane's window";
    return nullptr;
  }
  v->win_ = w;
  XClassHint hint{const_cast<char*>("lumvane"), const_cast<char*>("LumvaneTerminalView")};
  XSetClassHint(d, w, &hint);
  if (desk->xiOpcode() >= 0) {
    unsigned char bits[XIMaskLen(XI_LASTEVENT)] = {};
    XISetMask(bits, XI_ButtonPress);
    XISetMask(bits, XI_ButtonRelease);
    XISetMask(bits, XI_Motion);
    XISetMask(bits, XI_Enter);
    XISetMask(bits, XI_Leave);
    XIEventMask mask{XIAllMasterDevices, sizeof bits, bits};
    XISelectEvents(d, w, &mask, 1);
  }
  // Drops: this window speaks the drag-and-drop protocol's version 5.
  long version = 5;
  XChangeProperty(d, w, desk->atoms().xdndAware, XA_ATOM, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&version), 1);
  // The app's window coming back to the front gives the pane its keyboard again.
  XWindowAttributes cur{};
  if (XGetWindowAttributes(d, parent, &cur)) XSelectInput(d, parent, cur.your_event_mask | FocusChangeMask);
  desk->add(v.get());
  v->ensureInputContext();
  XMapRaised(d, w);
  XFlush(d);
  return v;
}

TerminalView::~TerminalView() {
  Desktop* desk = Desktop::existing();
  if (!desk || !win_) return;
  if (ic_) XDestroyIC(ic_);
  if (xftDraw_) XftDrawDestroy(static_cast<XftDraw*>(xftDraw_));
  if (back_) XFreePixmap(dpy_, back_);
  if (gc_) XFreeGC(dpy_, gc_);
  desk->remove(this);
  XDestroyWindow(dpy_, win_);
  XFlush(dpy_);
}

void TerminalView::setFrame(const Rect& f) {
  if (f == frame_) return;
  frame_ = f;
  pxWidth_ = px(f.width, scale_);
  pxHeight_ = px(f.height, scale_);
  XMoveResizeWindow(dpy_, win_, pos(f.x, scale_), pos(f.y, scale_), std::max(1u, pxWidth_), std::max(1u, pxHeight_));
  XFlush(dpy_);
  syncSize();
}

void TerminalView::setHidden(bool hidden) {
  hidden_ = hidden;
  if (hidden) XUnmapWindow(dpy_, win_);
  else XMapRaised(dpy_, win_);
  XFlush(dpy_);
}

bool TerminalView::viewable() const {
  XWindowAttributes a{};
  return !hidden_ && XGetWindowAttributes(dpy_, win_, &a) && a.map_state == IsViewable;
}

bool TerminalView::isFirstResponder() const {
  Window f = 0;
  int revert = 0;
  XGetInputFocus(dpy_, &f, &revert);
  return f == win_;
}

void TerminalView::makeFirstResponder() {
  if (!viewable()) return;
  if (isFirstResponder()) {
    // The server's focus is already here; make sure the view knows it.
    if (!pane_.focused) becomeFirstResponder();
    return;
  }
  Desktop::existing()->checked([&] { XSetInputFocus(dpy_, win_, RevertToParent, CurrentTime); });
  // The server reports the change later; the view takes it now, as the
  // first responder of its window.
  becomeFirstResponder();
}

void TerminalView::resignFirstResponder() {
  if (isFirstResponder()) {
    Desktop::existing()->checked([&] { XSetInputFocus(dpy_, parent_, RevertToParent, CurrentTime); });
  }
  resign();
}

void TerminalView::becomeFirstResponder() {
  if (!pane_.surface || pane_.focused) return;
  // One view of the window holds the keyboard.
  for (auto& [w, other] : Desktop::existing()->views()) {
    if (other != this && other->pane_.focused) other->resign();
  }
  pane_.focused = true;
  pane_.surface->setFocus(true);
  if (ic_) XSetICFocus(ic_);
  emitEvent(pane_.paneId, "focus", "1");
}

void TerminalView::resign() {
  resignPending_ = false;
  if (!pane_.surface || !pane_.focused) return;
  pane_.focused = false;
  pane_.surface->setFocus(false);
  if (ic_) XUnsetICFocus(ic_);
  emitEvent(pane_.paneId, "focus", "0");
}

void TerminalView::handleFocus(XFocusChangeEvent& ev) {
  if (ev.mode == NotifyGrab || ev.mode == NotifyUngrab) return;
  if (ev.detail == NotifyPointer || ev.detail == NotifyPointerRoot || ev.detail == NotifyDetailNone) return;
  // Reports come late: only where the keyboard is now counts.
  Window f = 0;
  int revert = 0;
  XGetInputFocus(dpy_, &f, &revert);
  if (ev.type == FocusIn) {
    if (f != win_) return;
    resignPending_ = false;
    keysDown_.clear();
    deviceBits_ = 0;
    becomeFirstResponder();
    return;
  }
  if (f == win_) return;
  // The keyboard left: to another view or part of the same app window,
  // the view resigns; when the whole window went to the back, it stays
  // its window's first responder and gets the keyboard back with it.
  Window top = parent_;
  while (Window p = parentOf(dpy_, top)) top = p;
  for (Window w = f; w && w != PointerRoot; w = parentOf(dpy_, w)) {
    if (w == top || w == parent_) {
      if (pane_.focused && (f == top || f == parent_) && Desktop::existing()->rightButtonDown()) {
        resignPending_ = true;
        return;
      }
      resign();
      return;
    }
  }
}

void TerminalView::settleFocus() {
  if (!resignPending_) return;
  resignPending_ = false;
  if (!isFirstResponder()) resign();
}

void TerminalView::syncSize() {
  engine::Surface* s = pane_.surface;
  if (!s) return;
  double xs = frame_.width > 0 ? pxWidth_ / frame_.width : 1;
  double ys = frame_.height > 0 ? pxHeight_ / frame_.height : 1;
  s->setContentScale(xs, ys);
  s->setSize(pxWidth_, pxHeight_);
}

void TerminalView::handle(XEvent& ev) {
  switch (ev.type) {
    case Expose:
      if (ev.xexpose.count == 0) draw(true);
      break;
    case ConfigureNotify:
      break;
    case KeyPress:
    case KeyRelease:
      handleKey(ev.xkey, ev.type == KeyPress);
      break;
    case FocusIn:
    case FocusOut:
      handleFocus(ev.xfocus);
      break;
    case ClientMessage:
      handleXdnd(ev.xclient);
      break;
    case SelectionNotify:
      handleSelection(ev.xselection);
      break;
    case ButtonPress:
    case ButtonRelease:
    case MotionNotify:
    case EnterNotify:
    case LeaveNotify: {
      // Without XInput2: the core events, as the same calls.
      XIDeviceEvent e{};
      unsigned state = 0;
      if (ev.type == ButtonPress || ev.type == ButtonRelease) {
        e.evtype = ev.type == ButtonPress ? XI_ButtonPress : XI_ButtonRelease;
        e.time = ev.xbutton.time;
        e.detail = static_cast<int>(ev.xbutton.button);
        e.event_x = ev.xbutton.x;
        e.event_y = ev.xbutton.y;
        state = ev.xbutton.state;
      } else if (ev.type == MotionNotify) {
        e.evtype = XI_Motion;
        e.event_x = ev.xmotion.x;
        e.event_y = ev.xmotion.y;
        state = ev.xmotion.state;
      } else {
        XIEnterEvent en{};
        en.evtype = ev.type == EnterNotify ? XI_Enter : XI_Leave;
        en.event_x = ev.xcrossing.x;
        en.event_y = ev.xcrossing.y;
        en.mods.effective = static_cast<int>(ev.xcrossing.state);
        unsigned char held = (ev.xcrossing.state & (Button1Mask | Button2Mask | Button3Mask)) ? 0xe : 0;
        en.buttons.mask = &held;
        en.buttons.mask_len = 1;
        handleGeneric(en.evtype, &en);
        return;
      }
      e.mods.effective = static_cast<int>(state);
      handleGeneric(e.evtype, &e);
      break;
    }
    default:
      break;
  }
}

void TerminalView::scrollBy(double dx, double dy, bool precise) {
  if (!pane_.surface) return;
  if (precise) {
    dx *= 2;
    dy *= 2;
  }
  pane_.surface->mouseScroll(dx, dy, scrollValue(precise, 0));
}

void TerminalView::learnDevice(int sourceid) {
  // The scroll valuators of a device, learnt the first time it is seen.
  if (Desktop::existing()->xiOpcode() < 0 || sourceid == 0 ||
      std::any_of(axes_.begin(), axes_.end(), [&](auto& a) { return a.deviceid == sourceid; }))
    return;
  int n = 0;
  XIDeviceInfo* info = XIQueryDevice(dpy_, sourceid, &n);
  bool any = false;
  for (int i = 0; info && i < n; i++) {
    for (int c = 0; c < info[i].num_classes; c++) {
      if (info[i].classes[c]->type != XIScrollClass) continue;
      auto* sc = reinterpret_cast<XIScrollClassInfo*>(info[i].classes[c]);
      axes_.push_back(ScrollAxis{sourceid, sc->number, sc->scroll_type, sc->increment, 0, false});
      any = true;
    }
  }
  if (info) XIFreeDeviceInfo(info);
  if (!any) axes_.push_back(ScrollAxis{sourceid, -1, 0, 0, 0, false});  // remembered as having none
}

void TerminalView::handleGeneric(int evtype, void* data) {
  engine::Surface* s = pane_.surface;
  if (evtype == XI_Enter || evtype == XI_Leave) {
    auto* e = static_cast<XIEnterEvent*>(data);
    uint32_t mods = modsFromFlags(flagsFromX11(static_cast<unsigned>(e->mods.effective), deviceBits_));
    for (ScrollAxis& a : axes_) a.known = false;  // valuators may have moved meanwhile
    if (!s) return;
    if (evtype == XI_Enter) {
      s->mousePos(e->event_x / scale_, e->event_y / scale_, mods);
      return;
    }
    bool held = false;
    for (int i = 1; i <= 3; i++) held |= e->buttons.mask_len > 0 && XIMaskIsSet(e->buttons.mask, i);
    if (!held) s->mousePos(-1, -1, mods);
    return;
  }
  auto* e = static_cast<XIDeviceEvent*>(data);
  learnDevice(e->sourceid);
  uint64_t flags = flagsFromX11(static_cast<unsigned>(e->mods.effective), deviceBits_);
  uint32_t mods = modsFromFlags(flags);
  double x = e->event_x / scale_, y = e->event_y / scale_;
  if (evtype == XI_Motion) {
    // Smooth scrolling: the change of a scroll valuator, in clicks.
    bool scrolled = false;
    double sdx = 0, sdy = 0;
    for (int i = 0; i < e->valuators.mask_len * 8; i++) {
      if (!XIMaskIsSet(e->valuators.mask, i)) continue;
      for (ScrollAxis& a : axes_) {
        if (a.deviceid != e->sourceid || a.number != i) continue;
        double value = 0;
        int k = 0;
        for (int j = 0; j < i; j++) k += XIMaskIsSet(e->valuators.mask, j) ? 1 : 0;
        value = e->valuators.values[k];
        if (a.known && a.increment != 0) {
          double clicks = (value - a.last) / a.increment;
          (a.type == XIScrollTypeVertical ? sdy : sdx) -= clicks;
          scrolled = true;
        }
        a.last = value;
        a.known = true;
      }
    }
    if (scrolled && (sdx != 0 || sdy != 0)) {
      // Whole clicks scroll like a wheel; parts of one (a touchpad) as
      // precise deltas of three rows a click.
      bool whole = sdx == std::trunc(sdx) && sdy == std::trunc(sdy);
      if (whole) {
        scrollBy(sdx, sdy, false);
      } else if (s) {
        double row = s->size().cellHeightPx / scale_;
        scrollBy(sdx * row * 1.5, sdy * row * 1.5, true);
      }
    }
    if (s) s->mousePos(x, y, mods);
    return;
  }
  bool press = evtype == XI_ButtonPress;
  int button = e->detail;
  if (button >= 4 && button <= 7) {
    // Wheel clicks that the server made from smooth scrolling came above.
    if (!press || (e->flags & XIPointerEmulated)) return;
    if (std::any_of(axes_.begin(), axes_.end(), [&](auto& a) { return a.deviceid == e->sourceid && a.number >= 0; }))
      return;
    scrollBy(button == 6 ? 1 : button == 7 ? -1 : 0, button == 4 ? 1 : button == 5 ? -1 : 0, false);
    return;
  }
  switch (button) {
    case 1:
      if (press) makeFirstResponder();
      if (!s) return;
      s->mousePos(x, y, mods);
      s->mouseButton(press ? engine::MouseState::Press : engine::MouseState::Release, engine::MouseButton::Left,
                     mods);
      if (!press) s->mousePressure(0, 0.0);
      break;
    case 2:
      if (!s) return;
      s->mousePos(x, y, mods);
      s->mouseButton(press ? engine::MouseState::Press : engine::MouseState::Release, engine::MouseButton::Middle,
                     mods);
      break;
    case 3:
      if (press) holdKeyboard(e->time);
      rightMouse(press, x, y, flags);
      break;
    default:
      break;  // other buttons are not passed on
  }
}

void TerminalView::rightMouse(bool press, double x, double y, uint64_t flags) {
  uint32_t mods = modsFromFlags(flags);
  if (engine::Surface* s = pane_.surface) {
    s->mousePos(x, y, mods);
    if (s->mouseButton(press ? engine::MouseState::Press : engine::MouseState::Release, engine::MouseButton::Right,
                       mods))
      return;
  }
  // Not taken by the terminal: a right mouse-down asks for the menu.
  if (press) menuForEvent(x, y);
}

Time TerminalView::serverTime() {
  // An empty change of a property of ours: its report carries the time.
  Atom clock = Desktop::existing()->atoms().clock;
  XChangeProperty(dpy_, win_, clock, XA_CARDINAL, 32, PropModeAppend, nullptr, 0);
  XEvent ev;
  auto isOurs = [](Display*, XEvent* e, XPointer arg) -> Bool {
    auto* v = reinterpret_cast<TerminalView*>(arg);
    return e->type == PropertyNotify && e->xproperty.window == v->win_ &&
           e->xproperty.atom == Desktop::existing()->atoms().clock;
  };
  XIfEvent(dpy_, &ev, isOurs, reinterpret_cast<XPointer>(this));
  return ev.xproperty.time;
}

void TerminalView::holdKeyboard(Time click) {
  Window f = 0;
  int revert = 0;
  XGetInputFocus(dpy_, &f, &revert);
  // The window manager may have taken the keyboard for this click already,
  // from this view or from another pane of the window: it goes back there.
  for (auto& [w, v] : Desktop::existing()->views())
    if (v->resignPending_) {
      v->resignPending_ = false;
      f = v->win_;
      revert = RevertToParent;
      break;
    }
  // Only a keyboard inside the app's window is held: a click into a window
  // that is not in front is the window manager's to answer.
  if (f == None || f == PointerRoot) return;
  Window top = parent_;
  while (Window p = parentOf(dpy_, top)) top = p;
  bool inside = false;
  for (Window w = f; w && !inside; w = parentOf(dpy_, w)) inside = w == top;
  if (!inside) return;
  // Window managers focus the window of a click with the click's time. The
  // keyboard is given again to where it is, at a time after the click's,
  // so that such a request, older, changes nothing. The server counts time
  // in milliseconds: a click this fresh is waited out.
  Time now = serverTime();
  for (int i = 0; i < 10000 && click != CurrentTime && static_cast<int32_t>(now - click) <= 0; i++) now = serverTime();
  Desktop::existing()->checked([&] { XSetInputFocus(dpy_, f, revert, now); });
}

void TerminalView::menuForEvent(double x, double y) {
  // The point in the app window's content, from its top left.
  int ox = 0, oy = 0;
  Window child = 0;
  XTranslateCoordinates(dpy_, win_, parent_, 0, 0, &ox, &oy, &child);
  double fx = ox / scale_ + x, fy = oy / scale_ + y;
  bool sel = pane_.surface && pane_.surface->hasSelection();
  emitEvent(pane_.paneId, "context-menu",
            std::to_string(static_cast<long>(std::trunc(fx))) + "," + std::to_string(static_cast<long>(std::trunc(fy))) +
                "," + (sel ? "1" : "0"));
}

void TerminalView::simulateRightClick() {
  if (!viewable()) return;
  double x = frame_.width / 2, y = frame_.height / 2;
  rightMouse(true, x, y, 0);
  rightMouse(false, x, y, 0);
}

std::string firstResponderOf(Window w) {
  Desktop* desk = Desktop::existing();
  if (!desk) return "nil";
  Display* d = desk->display();
  Window f = 0;
  int revert = 0;
  XGetInputFocus(d, &f, &revert);
  if (f == None || f == PointerRoot) return "nil";
  for (Window a = f; a; a = parentOf(d, a)) {
    if (a != w) continue;
    if (desk->find(f)) return "LumvaneTerminalView";
    std::string name = classOf(d, f);
    return name.empty() ? "nil" : name;
  }
  return "nil";
}

bool focusShell(Window w) {
  Desktop* desk = Desktop::existing();
  if (!desk) return false;
  Display* d = desk->display();
  for (Window c : childrenOf(d, w)) {
    if (classOf(d, c) != kWebContentsClass) continue;
    // Only the first web contents' window counts, found or not.
    Window render = findRenderWidgetHostView(d, c);
    if (!render) return false;
    Window f = 0;
    int revert = 0;
    XGetInputFocus(d, &f, &revert);
    if (f != render) {
      desk->checked([&] { XSetInputFocus(d, render, RevertToParent, CurrentTime); });
      // The window's pane that was its first responder resigns now; the
      // server's report of the change comes later.
      for (auto& [pw, v] : desk->views()) {
        if (v->parent() == w && v->pane().focused) v->resignFirstResponder();
      }
    }
    return true;
  }
  return false;
}

}  // namespace lumvane::views
