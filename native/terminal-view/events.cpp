/*
 * Passes terminal reports to JavaScript as heap-allocated events. emitEvent queues a pointer on
 * the thread-safe function, and deliverEvent later builds an object with id, type and value from
 * it and calls the listener. One side owns the event at a time, and that side frees it. jsonEscape
 * stands apart and works on text alone.
 */
#include "native/terminal-view/events.h"

#include <cstdio>
#include <memory>

namespace lumvane::view {

napi_threadsafe_function eventFunction = nullptr;
bool eventsReady = false;

void emitEvent(uint32_t paneId, std::string_view type, std::string_view value) {
  if (!eventsReady) return;
  // Owned here until the queue accepts it: release() runs only on napi_ok, so a refused event is
  // freed on return.
  auto e = std::make_unique<PaneEvent>(PaneEvent{paneId, std::string(type), std::string(value)});
  if (!eventFunction) return;
  // The queue has no limit: only a closing (or absent) function refuses.
  if (napi_call_threadsafe_function(eventFunction, e.get(), napi_tsfn_nonblocking) == napi_ok) e.release();
}

void deliverEvent(napi_env env, napi_value listener, void*, void* data) {
  // Takes back the pointer emitEvent released, before the early return, so that path frees the
  // event too.
  std::unique_ptr<PaneEvent> e(static_cast<PaneEvent*>(data));
  // No environment: the function is being torn down, and the listener with it.
  if (!env || !listener) return;
  napi_value obj = nullptr, id = nullptr, type = nullptr, value = nullptr, undefined = nullptr, result = nullptr;
  napi_create_object(env, &obj);
  napi_create_uint32(env, e->paneId, &id);
  napi_create_string_utf8(env, e->type.data(), e->type.size(), &type);
  napi_create_string_utf8(env, e->value.data(), e->value.size(), &value);
  napi_set_named_property(env, obj, "id", id);
  napi_set_named_property(env, obj, "type", type);
  napi_set_named_property(env, obj, "value", value);
  napi_get_undefined(env, &undefined);
  napi_call_function(env, undefined, listener, 1, &obj, &result);
}

std::string jsonEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    // Where char is signed, UTF-8 bytes from 0x80 up would be negative and pass the c < 0x20 test.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out.push_back(ch);
        }
    }
  }
  return out;
}

}  // namespace lumvane::view
