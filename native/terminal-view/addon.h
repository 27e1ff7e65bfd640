// The addon's process-wide state and the helpers its methods share. Every
// item lives until the process exits and is touched on the JavaScript
// thread only.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>

#define NAPI_VERSION 9
#define NODE_ADDON_API_DISABLE_CPP_EXCEPTIONS
#define NODE_API_SWALLOW_UNTHROWABLE_EXCEPTIONS
#include <napi.h>

#include "native/terminal-view/engine.h"

namespace lumvane::views {
class TerminalView;
}

namespace lumvane::view {

// One pane's view: the terminal surface it shows, and the window that
// draws it (the view layer's, views/terminal_view.h).
struct PaneView {
  PaneView();
  ~PaneView();
  uint32_t paneId = 0;
  engine::Surface* surface = nullptr;
  bool focused = false;
  std::unique_ptr<lumvane::views::TerminalView> window;
};

extern engine::App* terminalApp;
extern engine::Config* terminalConfig;
extern std::map<uint32_t, std::unique_ptr<PaneView>> paneViews;
extern std::set<std::string> keybindSet;
extern std::string* scrollbackCapture;

// Argument reading: a missing argument is undefined; a wrong type leaves a
// pending JavaScript error and gives 0, false or the empty text.
uint32_t u32Arg(const Napi::CallbackInfo& info, size_t i);
double numberArg(const Napi::CallbackInfo& info, size_t i);
bool boolArg(const Napi::CallbackInfo& info, size_t i);
std::string stringArg(const Napi::CallbackInfo& info, size_t i);
// The property as text when it is a string, else empty.
std::string stringProp(Napi::Object o, const char* name);

// The view of the pane named by argument 0, or null.
PaneView* viewForPane(const Napi::CallbackInfo& info);
// Ends a pane's view: out of paneViews, its surface freed.
void destroyView(uint32_t paneId);

}  // namespace lumvane::view
