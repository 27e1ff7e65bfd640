// The addon's one connection to the X server, opened when the first pane
// view is made and kept for the process's life. Its events are read on
// Node's event loop (the JavaScript thread), which also draws the views
// whose screens changed before the loop waits again.
//
// X errors: the addon's requests name windows the app gave it, which may go
// at any time. Errors on this connection are counted and swallowed, never
// fatal; errors of any other connection in the process go to the handler
// that was there before.
#pragma once

#include "base/result.h"
#include "native/terminal-view/actions.h"
#include "native/terminal-view/addon.h"

#include <map>
#include <string>
#include <utility>

#include <X11/Xlib.h>
#include <node_api.h>

namespace lumvane::views {

class TerminalView;

struct Atoms {
  Atom wmState, utf8String, textPlain, textPlainUtf8, uriList, xdndAware, xdndEnter, xdndPosition, xdndStatus,
      xdndLeave, xdndDrop, xdndFinished, xdndSelection, xdndTypeList, xdndActionCopy, dropData, clock;
};

class Desktop {
 public:
  // The connection, opened on first use; an error when there is no display.
  static Result<Desktop*> get(napi_env env);
  // The connection when it is open, else null.
  static Desktop* existing();

  Display* display() const { return dpy_; }
  const Atoms& atoms() const { return atoms_; }
  XIM inputMethod() const { return im_; }
  int xiOpcode() const { return xiOpcode_; }
  // A right button is down somewhere on the screen (XInput2 raw events,
  // which come before any grab, the window manager's included, acts on it).
  bool rightButtonDown() const { return rightDown_; }
  // Pixels per point, from Xft.dpi (96 dots per inch is 1).
  double scale() const { return scale_; }
  // The X cursor that shows the app's pointer shape; one of each is made
  // with the connection and kept.
  Cursor cursor(view::Pointer p) const;

  // Whether w is a window of this display, and (when it is) its attributes.
  bool windowAttributes(Window w, XWindowAttributes* out);
  // Runs f with X errors collected; true when it raised none.
  template <class F>
  bool checked(F&& f) {
    XSync(dpy_, False);
    unsigned long before = errors_;
    f();
    XSync(dpy_, False);
    return errors_ == before;
  }

  void add(TerminalView* v);
  void remove(TerminalView* v);
  TerminalView* find(Window w) const;
  const std::map<Window, TerminalView*>& views() const { return views_; }

  // The monospace font at a pixel size and style (bit 0 bold, bit 1
  // italic), and one that has character c when that one lacks it.
  void* font(double pixelSize, int style);
  void* fontFor(void* primary, double pixelSize, char32_t c);

  // Reads and handles every queued event, then draws what changed.
  void pump();

 private:
  Desktop() = default;
  bool open(napi_env env, std::string* error);
  static int onError(Display* d, XErrorEvent* e);
  // The terminals changed the app's pointer: every pane window shows it.
  static void onPointerChanged(view::Pointer p);
  void dispatch(XEvent& ev);

  Display* dpy_ = nullptr;
  Atoms atoms_{};
  XIM im_ = nullptr;
  int xiOpcode_ = -1;
  bool rightDown_ = false;
  double scale_ = 1;
  Cursor arrow_ = 0, hand_ = 0, ibeam_ = 0;
  unsigned long errors_ = 0;
  std::map<Window, TerminalView*> views_;
  std::map<std::pair<long, int>, void*> fonts_;
  std::map<std::pair<long, char32_t>, void*> fallbacks_;
};

}  // namespace lumvane::views
