// The per-pane methods and the app-wide queries. A method that names a pane
// without a view does nothing and gives its absent result.
#include "native/terminal-view/methods.h"

#include <sys/socket.h>

#include <cstring>
#include <optional>
#include <vector>

#include "native/terminal-view/clipboard_requests.h"
#include "native/terminal-view/events.h"
#include "native/terminal-view/qr_png.h"
#include "native/terminal-view/views/desktop.h"
#include "native/terminal-view/views/terminal_view.h"

namespace lumvane::view {

// Carries out calls from JavaScript by reading the arguments, looking up the pane's PaneView in
// paneViews and handing the work to its window or its surface. create enters a pane in the map
// once both parts exist, and destroyView takes it out before tearing it down. Pane queries copy
// the surface's answer into JavaScript values, and window queries go through the desktop
// connection. An argument error is left pending for JavaScript while the C++ code still returns a
// value. terminalApp, keybindSet and scrollbackCapture are shared by the panes.
uint32_t u32Arg(const Napi::CallbackInfo& info, size_t i) { return info[i].As<Napi::Number>().Uint32Value(); }
double numberArg(const Napi::CallbackInfo& info, size_t i) { return info[i].As<Napi::Number>().DoubleValue(); }
bool boolArg(const Napi::CallbackInfo& info, size_t i) { return info[i].As<Napi::Boolean>().Value(); }
std::string stringArg(const Napi::CallbackInfo& info, size_t i) { return info[i].As<Napi::String>().Utf8Value(); }

// An absent property, a value of another type and a failed read give "" alike, so the caller
// cannot tell them apart.
std::string stringProp(Napi::Object o, const char* name) {
  Napi::Value v = o.Get(name);
  if (v.IsEmpty() || !v.IsString()) return "";
  return v.As<Napi::String>().Utf8Value();
}

// Takes the pane id from the first argument. The pointer is borrowed from paneViews: it dies when
// destroyView runs for that pane, which create also does for an id already in use.
PaneView* viewForPane(const Napi::CallbackInfo& info) {
  auto it = paneViews.find(u32Arg(info, 0));
  return it == paneViews.end() ? nullptr : it->second.get();
}

// Both are defined here, where terminal_view.h gives the full type of the window that PaneView
// owns and must be able to delete.
PaneView::PaneView() = default;
PaneView::~PaneView() = default;

// Ownership moves out of the map before any teardown, so a handler that runs meanwhile and looks
// the pane up finds nothing. The local owner keeps the PaneView itself alive until the surface,
// whose userdata points to it, has been freed. An unknown id is ignored, so a repeated call does
// no harm.
void destroyView(uint32_t paneId) {
  auto it = paneViews.find(paneId);
  if (it == paneViews.end()) return;
  std::unique_ptr<PaneView> v = std::move(it->second);
  paneViews.erase(it);
  // The keyboard goes first ("focus" "0"), then the pane's clipboard
  // requests, then the surface leaves the view, the window goes, and the
  // surface is freed last: no handler of the view reaches a freed surface.
  if (v->window) v->window->resignFirstResponder();
  dropClipboardRequests(paneId);
  // The view loses its pointer before the window is torn down, and the local copy is what remains
  // for freeing the surface.
  engine::Surface* s = v->surface;
  v->surface = nullptr;
  v->window.reset();
  if (s && terminalApp) terminalApp->freeSurface(s);
}

namespace {

Napi::Value undefined(const Napi::CallbackInfo& info) { return info.Env().Undefined(); }
Napi::Value null(const Napi::CallbackInfo& info) { return info.Env().Null(); }

struct FrameArg {
  double x = 0, y = 0, width = 0, height = 0;
};

// Anything but an object leaves a TypeError pending and gives the zero frame, because
// ThrowAsJavaScriptException does not unwind the C++ caller.
FrameArg frameArg(const Napi::CallbackInfo& info, size_t i) {
  FrameArg f;
  Napi::Value v = info[i];
  if (!v.IsObject()) {
    Napi::TypeError::New(info.Env(), "frame: an object is expected").ThrowAsJavaScriptException();
    return f;
  }
  Napi::Object o = v.As<Napi::Object>();
  auto num = [&](const char* k) {
    Napi::Value p = o.Get(k);
    return p.IsEmpty() ? 0.0 : p.As<Napi::Number>().DoubleValue();
  };
  f.x = num("x");
  f.y = num("y");
  f.width = num("width");
  f.height = num("height");
  return f;
}

views::Rect rectOf(const FrameArg& f) { return views::Rect{f.x, f.y, f.width, f.height}; }

// A native window handle: a buffer (any typed array) whose first 8 bytes
// hold the X window id in the machine's byte order. Anything else leaves a
// pending error and gives nothing.
std::optional<Window> handleArg(const Napi::CallbackInfo& info, size_t i, const char* method) {
  Napi::Value v = info[i];
  uint64_t id = 0;
  bool read = false;
  if (v.IsTypedArray()) {
    Napi::TypedArray a = v.As<Napi::TypedArray>();
    // ByteLength counts the bytes of this view, not of the buffer behind it. A view of 4 bytes is
    // refused even when its ArrayBuffer is far larger.
    if (a.ByteLength() >= sizeof id) {
      // A Node Buffer may be a slice of a larger shared ArrayBuffer, so the view's offset must be
      // added. memcpy then reads the id at whatever alignment that offset has.
      auto* base = static_cast<const uint8_t*>(a.ArrayBuffer().Data()) + a.ByteOffset();
      std::memcpy(&id, base, sizeof id);
      read = true;
    }
  }
  if (!read) {
    Napi::TypeError::New(info.Env(), std::string(method) + ": the handle must be a buffer of at least 8 bytes")
        .ThrowAsJavaScriptException();
    return std::nullopt;
  }
  // X resource ids fit in the low 29 bits, so a larger value cannot be a window, and 0 is X's
  // None. Passing this range test does not prove that the window exists; firstResponder and
  // focusShell ask the X server for that.
  if (id == 0 || id > 0x1fffffff) {
    Napi::Error::New(info.Env(), std::string(method) + ": the handle names no window").ThrowAsJavaScriptException();
    return std::nullopt;
  }
  return static_cast<Window>(id);
}

// Selects from the top left to the bottom right corner of the area that tag names, the viewport
// for readText or the screen for readScreen. A failed read gives null, while an area without text
// gives "".
Napi::Value readSelection(const Napi::CallbackInfo& info, engine::PointTag tag) {
  PaneView* v = viewForPane(info);
  if (!v || !v->surface) return null(info);
  engine::Selection sel{{tag, engine::PointCoord::TopLeft, 0, 0}, {tag, engine::PointCoord::BottomRight, 0, 0}, false};
  engine::Text t;
  if (!v->surface->readText(sel, &t)) return null(info);
  // The JavaScript string is a copy, so the surface's text can be freed right after. The length is
  // passed along, so the text need not end at a NUL.
  Napi::String s = Napi::String::New(info.Env(), t.text ? t.text : "", t.text ? t.textLen : 0);
  v->surface->freeText(&t);
  return s;
}

}  // namespace

// Asks the kernel which process is at the other end of a connected Unix socket. A bad descriptor,
// a failed query or a pid of 0 or less gives -1 without an error.
Napi::Value peerPid(const Napi::CallbackInfo& info) {
  int fd = info[0].As<Napi::Number>().Int32Value();
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (fd < 0 || ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.pid <= 0)
    return Napi::Number::New(info.Env(), -1);
  return Napi::Number::New(info.Env(), cred.pid);
}

// Builds the pane in the order its parts depend on each other: window, configuration, surface, map
// entry. The checks of the handle and the desktop come before the old view is destroyed, so
// failing them leaves that view in place. A failure after that point leaves the pane without a
// view.
Napi::Value create(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (!terminalApp) return Napi::Boolean::New(env, false);
  uint32_t paneId = u32Arg(info, 0);
  std::optional<Window> parent = handleArg(info, 1, "create");
  FrameArg f = frameArg(info, 2);
  Napi::Object opts = info[3].IsObject() || info[3].IsFunction() ? info[3].As<Napi::Object>() : Napi::Object::New(env);
  if (!parent) return Napi::Boolean::New(env, false);
  Result<views::Desktop*> desk = views::Desktop::get(env);
  if (!desk) {
    Napi::Error::New(env, "create: " + desk.error()).ThrowAsJavaScriptException();
    return Napi::Boolean::New(env, false);
  }

  // A pane id that already has a view: the old one goes first, wholly.
  destroyView(paneId);
  auto view = std::make_unique<PaneView>();
  view->paneId = paneId;
  std::string error;
  view->window = views::TerminalView::create(*view, *parent, rectOf(f), &error);
  if (!view->window) {
    Napi::Error::New(env, "create: " + error).ThrowAsJavaScriptException();
    return Napi::Boolean::New(env, false);
  }

  engine::SurfaceConfig sc;
  // The surface keeps a raw pointer to the PaneView. It stays good when the unique_ptr moves into
  // paneViews below, since that moves the ownership and not the object.
  sc.userdata = view.get();
  // The scale comes from the window, which is one reason the window has to exist before the
  // surface.
  sc.scaleFactor = view->window->scale();
  sc.workingDirectory = stringProp(opts, "cwd");
  sc.command = stringProp(opts, "command");
  sc.context = 1;
  Napi::Value env_ = opts.Get("env");
  if (!env_.IsEmpty() && (env_.IsObject() || env_.IsFunction())) {
    Napi::Object e = env_.As<Napi::Object>();
    Napi::Array names = e.GetPropertyNames();
    // An empty handle here stands for a read or a conversion that failed. Such an entry is skipped
    // and the others are still taken.
    for (uint32_t i = 0; !names.IsEmpty() && i < names.Length(); i++) {
      Napi::Value k = names.Get(i);
      Napi::Value val = e.Get(k);
      if (k.IsEmpty() || val.IsEmpty()) continue;
      // Values go through JavaScript's own string conversion, so the number 1 becomes "1" and
      // undefined becomes "undefined".
      Napi::String ks = k.ToString(), vs = val.ToString();
      if (ks.IsEmpty() || vs.IsEmpty()) continue;
      std::string name = ks.Utf8Value();
      // A name with "=" or NUL would set another variable than it says.
      if (name.empty() || name.find('=') != std::string::npos || name.find('\0') != std::string::npos) continue;
      sc.env.emplace_back(name, vs.Utf8Value());
    }
  }
  engine::Surface* s = terminalApp->newSurface(sc);
  if (!s) return Napi::Boolean::New(env, false);  // the view's window goes with it
  view->surface = s;
  // The window reaches the surface through the view, so the size can be passed on only after the
  // pointer above is set.
  view->window->syncSize();
  paneViews[paneId] = std::move(view);
  return Napi::Boolean::New(env, true);
}

Napi::Value setFrame(const Napi::CallbackInfo& info) {
  PaneView* v = viewForPane(info);
  if (!v || !v->window) return undefined(info);
  FrameArg f = frameArg(info, 1);
  v->window->setFrame(rectOf(f));
  return undefined(info);
}

// A second argument that is missing or not a boolean counts as false and hides the pane. The
// keyboard is given up before the window is hidden, so a hidden pane does not keep it.
Napi::Value setVisible(const Napi::CallbackInfo& info) {
  PaneView* v = viewForPane(info);
  if (!v || !v->window) return undefined(info);
  bool visible = info[1].IsBoolean() && info[1].As<Napi::Boolean>().Value();
  if (!visible) v->window->resignFirstResponder();
  v->window->setHidden(!visible);
  if (v->surface) v->surface->setOcclusion(visible);
  return undefined(info);
}

Napi::Value focus(const Napi::CallbackInfo& info) {
  PaneView* v = viewForPane(info);
  if (v && v->window) v->window->makeFirstResponder();
  return undefined(info);
}

// The id is copied into destroyView's parameter before the view it came from is deleted.
Napi::Value destroy(const Napi::CallbackInfo& info) {
  if (PaneView* v = viewForPane(info)) destroyView(v->paneId);
  return undefined(info);
}

Napi::Value setAppFocus(const Napi::CallbackInfo& info) {
  bool focused = info[0].IsBoolean() && info[0].As<Napi::Boolean>().Value();
  if (terminalApp) terminalApp->setFocus(focused);
  return undefined(info);
}

// The byte count goes with the text, so a NUL inside it does not cut it short.
Napi::Value sendText(const Napi::CallbackInfo& info) {
  PaneView* v = viewForPane(info);
  if (!v || !v->surface) return undefined(info);
  std::string t = stringArg(info, 1);
  v->surface->text(t.data(), t.size());
  return undefined(info);
}

// Builds the items a real drop would bring, file URLs first and the optional text last, and
// returns the window's answer. Two paths and a text make three items.
Napi::Value dropForTest(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  PaneView* v = viewForPane(info);
  if (!v || !v->window) return Napi::Boolean::New(env, false);
  std::vector<views::DropItem> items;
  if (info[1].IsObject()) {
    Napi::Object paths = info[1].As<Napi::Object>();
    for (uint32_t i = 0;; i++) {
      Napi::Value len = paths.Get("length");
      // The length is read again in each round, so a list that shrinks meanwhile ends the loop
      // early, and one without a numeric length adds nothing.
      if (len.IsEmpty() || !len.IsNumber() || i >= len.As<Napi::Number>().Uint32Value()) break;
      Napi::Value p = paths.Get(i);
      std::string path = !p.IsEmpty() && p.IsString() ? p.As<Napi::String>().Utf8Value() : "";
      items.push_back(views::DropItem{views::fileUrlOfPath(path), std::nullopt});
    }
  } else {
    Napi::TypeError::New(env, "dropForTest: the paths must be an array").ThrowAsJavaScriptException();
  }
  if (info.Length() > 2 && info[2].IsString())
    items.push_back(views::DropItem{std::nullopt, info[2].As<Napi::String>().Utf8Value()});
  return Napi::Boolean::New(env, v->window->dropFrom(items));
}

Napi::Value readText(const Napi::CallbackInfo& info) { return readSelection(info, engine::PointTag::Viewport); }
Napi::Value readScreen(const Napi::CallbackInfo& info) { return readSelection(info, engine::PointTag::Screen); }

Napi::Value vtState(const Napi::CallbackInfo& info) {
  PaneView* v = viewForPane(info);
  if (!v || !v->surface) return null(info);
  engine::Text t;
  if (!v->surface->vtState(&t)) return null(info);
  Napi::String s = Napi::String::New(info.Env(), t.text ? t.text : "", t.text ? t.textLen : 0);
  v->surface->freeText(&t);
  return s;
}

// Replaces the whole set and does not add to it. The old set is cleared before the argument is
// checked, so a call with a wrong argument leaves no keybinds.
Napi::Value setKeybinds(const Napi::CallbackInfo& info) {
  keybindSet.clear();
  Napi::Value a = info[0];
  if (!a.IsObject()) {
    Napi::TypeError::New(info.Env(), "setKeybinds: an array is expected").ThrowAsJavaScriptException();
    return undefined(info);
  }
  Napi::Object arr = a.As<Napi::Object>();
  for (uint32_t i = 0;; i++) {
    Napi::Value len = arr.Get("length");
    if (len.IsEmpty() || !len.IsNumber() || i >= len.As<Napi::Number>().Uint32Value()) break;
    Napi::Value e = arr.Get(i);
    keybindSet.insert(!e.IsEmpty() && e.IsString() ? e.As<Napi::String>().Utf8Value() : "");
  }
  return undefined(info);
}

// Gives "nil" along with a pending error when the handle is malformed or the X server does not
// know the window.
Napi::Value firstResponder(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::optional<Window> w = handleArg(info, 0, "firstResponder");
  if (!w) return Napi::String::New(env, "nil");
  Result<views::Desktop*> desk = views::Desktop::get(env);
  XWindowAttributes a{};
  if (!desk || !(*desk)->windowAttributes(*w, &a)) {
    Napi::Error::New(env, "firstResponder: the handle names no window").ThrowAsJavaScriptException();
    return Napi::String::New(env, "nil");
  }
  return Napi::String::New(env, views::firstResponderOf(*w));
}

// Columns and rows count cells, while the cell's width and height are in pixels.
Napi::Value surfaceSize(const Napi::CallbackInfo& info) {
  PaneView* v = viewForPane(info);
  if (!v || !v->surface) return null(info);
  engine::SurfaceSize sz = v->surface->size();
  Napi::Object o = Napi::Object::New(info.Env());
  o.Set("columns", Napi::Number::New(info.Env(), sz.columns));
  o.Set("rows", Napi::Number::New(info.Env(), sz.rows));
  o.Set("cellWidth", Napi::Number::New(info.Env(), sz.cellWidthPx));
  o.Set("cellHeight", Napi::Number::New(info.Env(), sz.cellHeightPx));
  return o;
}

// Sends a press and then its release, so no key stays down in the surface. The result tells
// whether the press was used; the answer to the release is dropped.
Napi::Value sendKey(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  PaneView* v = viewForPane(info);
  if (!v || !v->surface) return Napi::Boolean::New(env, false);
  engine::KeyEvent e;
  e.keycode = u32Arg(info, 1);
  e.mods = u32Arg(info, 2);
  e.unshiftedCodepoint = u32Arg(info, 3);
  std::string text;
  // The assignment inside the test fills text only when a string was given. An empty string counts
  // as no text, which leaves e.text null.
  bool hasText = info.Length() > 4 && info[4].IsString() && !(text = info[4].As<Napi::String>().Utf8Value()).empty();
  e.action = engine::KeyAction::Press;
  // The event borrows the characters of the local string, which must therefore outlive the call to
  // key.
  e.text = hasText ? text.c_str() : nullptr;
  // Modifiers count as consumed only when the key makes text. With text, mods 7 gives 5 and mods 2
  // gives 0; without text the result is 0.
  e.consumedMods = hasText ? (e.mods & 5) : 0;
  bool used = v->surface->key(e);
  e.action = engine::KeyAction::Release;
  e.text = nullptr;
  v->surface->key(e);
  return Napi::Boolean::New(env, used);
}

// The size defaults to 512 when it is not passed. Text that fits in no code gives null, and the
// buffer is a copy because the PNG string dies on return.
Napi::Value qrCode(const Napi::CallbackInfo& info) {
  std::string text = stringArg(info, 0);
  double size = info.Length() < 2 ? 512 : numberArg(info, 1);
  std::optional<std::string> png = qrPng(text, size);
  if (!png) return null(info);
  return Napi::Buffer<char>::Copy(info.Env(), png->data(), png->size());
}

Napi::Value focusShell(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  std::optional<Window> w = handleArg(info, 0, "focusShell");
  if (!w) return Napi::Boolean::New(env, false);
  Result<views::Desktop*> desk = views::Desktop::get(env);
  XWindowAttributes a{};
  if (!desk || !(*desk)->windowAttributes(*w, &a)) {
    Napi::Error::New(env, "focusShell: the handle names no window").ThrowAsJavaScriptException();
    return Napi::Boolean::New(env, false);
  }
  return Napi::Boolean::New(env, views::focusShell(*w));
}

Napi::Value bindingAction(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  PaneView* v = viewForPane(info);
  if (!v || !v->surface) return Napi::Boolean::New(env, false);
  std::string action = stringArg(info, 1);
  return Napi::Boolean::New(env, v->surface->bindingAction(action));
}

// Lends a local string to the surface's action through scrollbackCapture and returns what was put
// there. This relies on the slot being filled before bindingAction returns; a slot left empty
// gives null.
Napi::Value saveScrollback(const Napi::CallbackInfo& info) {
  PaneView* v = viewForPane(info);
  if (!v || !v->surface) return null(info);
  std::string slot;
  scrollbackCapture = &slot;
  v->surface->bindingAction("write_screen_file:open,vt");
  // The pointer must be cleared before slot goes out of scope, or a later write would go to a dead
  // string.
  scrollbackCapture = nullptr;
  if (slot.empty()) return null(info);
  return Napi::String::New(info.Env(), slot);
}

// Flags may come as a BigInt, which carries all 64 bits, or as a number, which is exact only up to
// 2^53. The arguments are read before the pane is checked, so they must have the right types even
// for a pane without a view.
Napi::Value simulateKey(const Napi::CallbackInfo& info) {
  PaneView* v = viewForPane(info);
  uint32_t keycode = u32Arg(info, 1);
  std::string characters = stringArg(info, 2), unmodified = stringArg(info, 3);
  uint64_t flags = 0;
  if (info[4].IsBigInt()) {
    bool lossless = false;
    flags = info[4].As<Napi::BigInt>().Uint64Value(&lossless);
  } else {
    flags = static_cast<uint64_t>(info[4].As<Napi::Number>().Int64Value());
  }
  if (v && v->window) v->window->simulateKey(keycode, characters, unmodified, flags);
  return undefined(info);
}

Napi::Value simulateRightClick(const Napi::CallbackInfo& info) {
  PaneView* v = viewForPane(info);
  if (v && v->window) v->window->simulateRightClick();
  return undefined(info);
}

}  // namespace lumvane::view
