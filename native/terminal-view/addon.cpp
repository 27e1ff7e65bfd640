// The module entry with its 24 methods, init, and the engine's runtime
// callbacks: the engine's wake-up is carried to Node's event loop, where the
// engine's queued work runs on the JavaScript thread.
#include "native/terminal-view/addon.h"

#include <uv.h>

#include <mutex>

#include "native/terminal-view/actions.h"
#include "native/terminal-view/clipboard_requests.h"
#include "native/terminal-view/events.h"
#include "native/terminal-view/methods.h"

namespace lumvane::view {

// Doubles as the mark that init has succeeded: while it is set, init returns true without doing
// anything.
engine::App* terminalApp = nullptr;
engine::Config* terminalConfig = nullptr;
std::map<uint32_t, std::unique_ptr<PaneView>> paneViews;
std::set<std::string> keybindSet;
// Non-null only while a caller waits for a scrollback file; openUrl fills the string and sets this
// back to null.
std::string* scrollbackCapture = nullptr;

namespace {

// The engine may wake us from any thread; the handle is closed as Node's
// environment goes, and a wake-up after that is dropped.
std::mutex wakeMu;
// Static storage matters: uv_close finishes later on the loop, and libuv needs the handle's memory
// until then.
uv_async_t wakeAsync;
// Guarded by wakeMu; true from a successful uv_async_init until closeWake closes the handle.
bool wakeReady = false;

// Runs on the loop's thread. libuv may merge several sends into one call, so a tick must not be
// taken for exactly one wake-up. The null check covers wake-ups that come before init has stored
// the app.
void tickApp(uv_async_t*) {
  if (terminalApp) terminalApp->tick();
}

// The lock is held across the send, so closeWake cannot close the handle between the check and
// uv_async_send.
void onWakeup(void*) {
  std::lock_guard lk(wakeMu);
  if (wakeReady) uv_async_send(&wakeAsync);
}

void closeWake(void*) {
  std::lock_guard lk(wakeMu);
  if (!wakeReady) return;
  wakeReady = false;
  uv_close(reinterpret_cast<uv_handle_t*>(&wakeAsync), nullptr);
}

// Returns true at once when the handle already runs, so an init that failed after this step can be
// repeated without initializing a live handle again.
bool startWake(napi_env env) {
  std::lock_guard lk(wakeMu);
  if (wakeReady) return true;
  uv_loop_t* loop = nullptr;
  if (napi_get_uv_event_loop(env, &loop) != napi_ok || !loop) return false;
  if (uv_async_init(loop, &wakeAsync, tickApp) != 0) return false;
  // Terminals alone never keep the event loop alive.
  uv_unref(reinterpret_cast<uv_handle_t*>(&wakeAsync));
  // Set only after uv_async_init has succeeded, since onWakeup sends on the handle as soon as this
  // is true.
  wakeReady = true;
  napi_add_env_cleanup_hook(env, closeWake, nullptr);
  return true;
}

Napi::Value init(const Napi::CallbackInfo& info) {
  Napi::Env env = info.Env();
  if (terminalApp) return Napi::Boolean::New(env, true);
  Napi::Value listener = info[0];
  if (!listener.IsFunction()) {
    Napi::TypeError::New(env, "init: the listener must be a function").ThrowAsJavaScriptException();
  } else {
    napi_value resource = nullptr, name = nullptr;
    napi_create_object(env, &resource);
    napi_create_string_utf8(env, "ghostty-events", NAPI_AUTO_LENGTH, &name);
    napi_threadsafe_function fn = nullptr;
    // The queue size 0 means no limit, so events are not refused for a full queue; the 1 is the
    // initial thread count. deliverEvent runs on the JavaScript thread for each queued event.
    napi_status st = napi_create_threadsafe_function(env, listener, resource, name, 0, 1, nullptr, nullptr, nullptr,
                                                     deliverEvent, &fn);
    if (st == napi_ok) {
      // Without this the listener alone would keep the process running.
      napi_unref_threadsafe_function(env, fn);
      eventFunction = fn;
    } else {
      Napi::Error::New(env).ThrowAsJavaScriptException();
    }
  }
  eventsReady = true;
  // The arrays are static, so the pointers given to the engine stay valid after init returns.
  static char arg0[] = "lumvane";
  static char* argv[] = {arg0, nullptr};
  if (engine::init(1, argv) != 0) return Napi::Boolean::New(env, false);
  if (!startWake(env)) {
    Napi::Error::New(env, "init: cannot reach the event loop").ThrowAsJavaScriptException();
    return Napi::Boolean::New(env, false);
  }
  // Default files come first, then the caller's optional file, then the recursive ones; finalize
  // must come last, before App::create gets the config.
  terminalConfig = new engine::Config();
  terminalConfig->loadDefaultFiles();
  if (info.Length() >= 2 && info[1].IsString()) terminalConfig->loadFile(info[1].As<Napi::String>().Utf8Value());
  terminalConfig->loadRecursiveFiles();
  terminalConfig->finalize();
  engine::Runtime rt;
  rt.userdata = nullptr;
  rt.supportsSelectionClipboard = false;
  rt.wakeup = onWakeup;
  rt.action = onAction;
  rt.readClipboard = onReadClipboard;
  rt.confirmReadClipboard = onConfirmReadClipboard;
  rt.writeClipboard = onWriteClipboard;
  rt.closeSurface = onCloseSurface;
  // release hands ownership to the global pointer. When create gives null, init returns false and
  // a later call starts over.
  terminalApp = engine::App::create(rt, *terminalConfig).release();
  return Napi::Boolean::New(env, terminalApp != nullptr);
}

// Wraps a method as a plain napi_callback, one instance per method. C++ exceptions are off, so a
// method that raised a JavaScript error may return an empty value, which becomes undefined here.
template <Napi::Value (*F)(const Napi::CallbackInfo&)>
napi_value bridge(napi_env env, napi_callback_info cb) {
  Napi::CallbackInfo info(env, cb);
  Napi::Value v = F(info);
  if (v.IsEmpty()) return Napi::Env(env).Undefined();
  return v;
}

struct Method {
  const char* name;
  napi_callback fn;
};

constexpr Method kMethods[] = {
    {"init", bridge<init>},
    {"peerPid", bridge<peerPid>},
    {"create", bridge<create>},
    {"setFrame", bridge<setFrame>},
    {"setVisible", bridge<setVisible>},
    {"focus", bridge<focus>},
    {"destroy", bridge<destroy>},
    {"setAppFocus", bridge<setAppFocus>},
    {"sendText", bridge<sendText>},
    {"dropForTest", bridge<dropForTest>},
    {"readText", bridge<readText>},
    {"readScreen", bridge<readScreen>},
    {"vtState", bridge<vtState>},
    {"resolveClipboard", bridge<resolveClipboard>},
    {"setKeybinds", bridge<setKeybinds>},
    {"firstResponder", bridge<firstResponder>},
    {"surfaceSize", bridge<surfaceSize>},
    {"sendKey", bridge<sendKey>},
    {"qrCode", bridge<qrCode>},
    {"focusShell", bridge<focusShell>},
    {"bindingAction", bridge<bindingAction>},
    {"saveScrollback", bridge<saveScrollback>},
    {"simulateKey", bridge<simulateKey>},
    {"simulateRightClick", bridge<simulateRightClick>},
};
// Fails the build when a method is added or removed without updating the count.
static_assert(std::size(kMethods) == 24);

}  // namespace

// An exception already pending is kept, as it tells more than the general message; otherwise one
// naming the method is thrown.
napi_value registerModule(napi_env env, napi_value exports) {
  for (const Method& m : kMethods) {
    napi_value fn = nullptr;
    napi_status st = napi_create_function(env, m.name, NAPI_AUTO_LENGTH, m.fn, nullptr, &fn);
    if (st == napi_ok) st = napi_set_named_property(env, exports, m.name, fn);
    if (st != napi_ok) {
      bool pending = false;
      napi_is_exception_pending(env, &pending);
      if (!pending) napi_throw_error(env, nullptr, (std::string("cannot set ") + m.name).c_str());
    }
  }
  return exports;
}

}  // namespace lumvane::view

extern "C" {
// Node looks up both functions by these exact names, hence the C linkage. The number must agree
// with NAPI_VERSION in addon.h.
NAPI_MODULE_EXPORT int32_t node_api_module_get_api_version_v1() { return 9; }
NAPI_MODULE_EXPORT napi_value napi_register_module_v1(napi_env env, napi_value exports) {
  return lumvane::view::registerModule(env, exports);
}
}
