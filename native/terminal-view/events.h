// Events to JavaScript: every report of the terminals to the app is one
// event of a pane id, a type word and a text value, queued on the
// thread-safe function over the listener that init was given.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <node_api.h>

namespace lumvane::view {

struct PaneEvent {
  uint32_t paneId = 0;  // 0 for events of the whole app
  std::string type;
  std::string value;
};

// Set by init (addon.cpp).
extern napi_threadsafe_function eventFunction;
extern bool eventsReady;

// Queues one event; dropped before init, or when the queue refuses it.
void emitEvent(uint32_t paneId, std::string_view type, std::string_view value);
// The thread-safe function's body: hands one event to the listener.
void deliverEvent(napi_env env, napi_value listener, void* context, void* data);
// text escaped for the inside of a JSON string literal.
std::string jsonEscape(std::string_view text);

}  // namespace lumvane::view
