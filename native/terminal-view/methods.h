// The addon's JavaScript methods, in the order of the module's table.
#pragma once

#include "native/terminal-view/addon.h"

namespace lumvane::view {

// Gives the module's entry point and its methods one header. The methods share one signature, a
// CallbackInfo in and a JavaScript value out, so a single table can hold them. Those that act on a
// pane take its id as their first argument and depend on an earlier create that returned true for
// it. firstResponder and focusShell take a native window handle instead, and peerPid takes a
// socket's descriptor.
napi_value registerModule(napi_env env, napi_value exports);

Napi::Value peerPid(const Napi::CallbackInfo& info);
Napi::Value create(const Napi::CallbackInfo& info);
Napi::Value setFrame(const Napi::CallbackInfo& info);
Napi::Value setVisible(const Napi::CallbackInfo& info);
Napi::Value focus(const Napi::CallbackInfo& info);
Napi::Value destroy(const Napi::CallbackInfo& info);
Napi::Value setAppFocus(const Napi::CallbackInfo& info);
Napi::Value sendText(const Napi::CallbackInfo& info);
Napi::Value dropForTest(const Napi::CallbackInfo& info);
Napi::Value readText(const Napi::CallbackInfo& info);
Napi::Value readScreen(const Napi::CallbackInfo& info);
Napi::Value vtState(const Napi::CallbackInfo& info);
Napi::Value resolveClipboard(const Napi::CallbackInfo& info);
Napi::Value setKeybinds(const Napi::CallbackInfo& info);
Napi::Value firstResponder(const Napi::CallbackInfo& info);
Napi::Value surfaceSize(const Napi::CallbackInfo& info);
Napi::Value sendKey(const Napi::CallbackInfo& info);
Napi::Value qrCode(const Napi::CallbackInfo& info);
Napi::Value focusShell(const Napi::CallbackInfo& info);
Napi::Value bindingAction(const Napi::CallbackInfo& info);
Napi::Value saveScrollback(const Napi::CallbackInfo& info);
Napi::Value simulateKey(const Napi::CallbackInfo& info);
Napi::Value simulateRightClick(const Napi::CallbackInfo& info);

}  // namespace lumvane::view
