// LumvaneTerminalView on X11: one child window per pane inside the app's
// window, drawing the pane's screen with Xft and feeding the engine what
// the user does with the keyboard, the input method, the mouse and drops.
// Everything runs on the JavaScript thread, which also reads the X
// connection (desktop.h).
#pragma once

#include "base/result.h"
#include "native/terminal-view/addon.h"
#include "native/terminal-view/events.h"
#include "native/terminal-view/views/input.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <X11/Xlib.h>

namespace lumvane::views {

using view::PaneView;
using view::emitEvent;
using view::keybindSet;
using view::terminalApp;
using view::terminalConfig;

// A frame in points of the parent window, from its top-left corner.
struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Rect&) const = default;
};

// One key event as the view handles it, whether it came from the X server
// or from simulateKey.
struct KeyInput {
  enum Type { kDown = 10, kUp = 11, kFlagsChanged = 12 } type = kDown;
  uint32_t keycode = 0;  // X11 key code
  uint64_t flags = 0;    // modifier flags after input.h's layout
  std::string characters;
  std::string charactersIgnoringModifiers;  // with no modifier applied
  bool isRepeat = false;
  XKeyEvent* x = nullptr;  // the server's event, for the input method
};

class TerminalView {
 public:
  // A mapped child window of parent at frame, drawing pane's surface once
  // it is set. Null with error set when the window cannot be made.
  static std::unique_ptr<TerminalView> create(PaneView& pane, Window parent, const Rect& frame,
                                              std::string* error);
  ~TerminalView();  // the window goes with the view
  TerminalView(const TerminalView&) = delete;
  TerminalView& operator=(const TerminalView&) = delete;

  Window window() const { return win_; }
  Window parent() const { return parent_; }
  double scale() const { return scale_; }
  const Rect& frame() const { return frame_; }
  PaneView& pane() { return pane_; }

  void setFrame(const Rect& frame);
  void setHidden(bool hidden);
  bool viewable() const;
  // First responder: the view holds the keyboard focus of its window.
  bool isFirstResponder() const;
  void makeFirstResponder();
  // Gives the focus back to the parent when this view holds it.
  void resignFirstResponder();
  // Size and scale to the surface.
  void syncSize();
  // Draws when the surface changed (or always with force).
  void draw(bool force);

  // Events of the X server (desktop.cpp dispatches them).
  void handle(XEvent& ev);
  void handleGeneric(int evtype, void* data);  // XInput2

  // The keyboard.
  bool performKeyEquivalent(const KeyInput& e);
  void keyDown(const KeyInput& e);
  void keyUp(const KeyInput& e);
  void flagsChanged(const KeyInput& e);
  bool sendKey(engine::KeyAction action, const KeyInput& e, const KeyInput* translation, const std::string* text,
               bool composing);
  void syncPreedit(bool clearWhenEmpty);
  bool hasMarkedText() const { return !markedText_.empty(); }
  void setMarkedText(const std::string& text);
  void unmarkText();
  void insertText(const std::string& text);
  // The input method's composition, from its callbacks.
  void preeditDraw(int first, int length, const char* text);

  // The mouse; positions in points from the view's top left.
  void rightMouse(bool press, double x, double y, uint64_t flags);
  // A right click leaves the keyboard where it is, whatever the window
  // manager does with the click (made at time click).
  void holdKeyboard(Time click);
  // After a right click: the view resigns when it lost the keyboard to the
  // app's window and the click did not come to it.
  void settleFocus();
  void menuForEvent(double x, double y);
  void simulateRightClick();
  void simulateKey(uint32_t keycode, const std::string& characters, const std::string& unmodified, uint64_t flags);

  // Drops.
  bool dropFrom(const std::vector<DropItem>& items);

 private:
  TerminalView(PaneView& pane) : pane_(pane) {}
  void becomeFirstResponder();
  void resign();
  void handleKey(XKeyEvent& ev, bool press);
  void handleFocus(XFocusChangeEvent& ev);
  void handleXdnd(XClientMessageEvent& ev);
  void handleSelection(XSelectionEvent& ev);
  // A message of the drag-and-drop protocol to the drag's source.
  void sendToSource(Atom type, long l1, long l2, long l4);
  void ensureInputContext();
  KeyInput keyInputOf(XKeyEvent& ev, bool press);
  // The key's characters under an X11 modifier state, as the app's key
  // events give them (control applied).
  std::string charactersOf(uint32_t keycode, unsigned state) const;
  // Hands the key to the input method; what it commits comes back
  // through insertText.
  void interpretKey(const KeyInput& e);
  void scrollBy(double dx, double dy, bool precise);
  void learnDevice(int sourceid);
  // The X server's time now.
  Time serverTime();

  PaneView& pane_;
  Display* dpy_ = nullptr;
  Window win_ = 0, parent_ = 0;
  Visual* visual_ = nullptr;
  Colormap colormap_ = 0;
  int depth_ = 0;
  Rect frame_;
  double scale_ = 1;
  bool hidden_ = false;
  unsigned pxWidth_ = 0, pxHeight_ = 0;
  Pixmap back_ = 0;
  unsigned backW_ = 0, backH_ = 0;
  void* xftDraw_ = nullptr;
  GC gc_ = nullptr;
  bool painted_ = false;

  // Keyboard.
  XIC ic_ = nullptr;
  std::string markedText_;
  std::u32string composing_;  // the input method's composition, as it edits it
  std::vector<std::string>* keyTextAccumulator_ = nullptr;
  bool filtered_ = false;  // the input method took the key being handled
  // The keyboard went to the app's window during a right click, which
  // window managers do for a click anywhere in it: the view resigns only
  // when the click was not its own.
  bool resignPending_ = false;
  std::set<uint32_t> keysDown_;
  uint64_t deviceBits_ = 0;  // right-hand modifier keys held

  // Pointer.
  struct ScrollAxis {
    int deviceid, number, type;
    double increment, last;
    bool known;
  };
  std::vector<ScrollAxis> axes_;

  // A drag over the view.
  Window dndSource_ = 0;
  Atom dndType_ = 0;
  int dndVersion_ = 0;
  bool dndWaiting_ = false;

  friend class Desktop;
};

// The view of an X window of ours, or null.
TerminalView* viewOfWindow(Window w);
// The class name of the first responder of the app window w: ours for our
// views, the X class of another window that has the focus inside w, or
// "nil".
std::string firstResponderOf(Window w);
// The X classes that the app's windows for its web contents carry, as its
// views' class names: the web contents' own window and, inside it, the
// window that takes their keyboard.
inline constexpr const char* kWebContentsClass = "WebContentsViewCocoa";
inline constexpr const char* kRenderViewClass = "RenderWidgetHostViewCocoa";
// Gives the keyboard back to the app's web contents: the first direct child
// of the app window w (in stacking order, bottom first) of the web
// contents' class is the one looked in; its render view (itself or the
// first found depth first) gets the input focus unless it has it already.
// Whether that window had a render view; false when w has no such child.
bool focusShell(Window w);

}  // namespace lumvane::views
