// What the terminal engine asks of the app, as events: the engine's action
// callback and its close-surface callback.
#pragma once

#include <cstdint>

#include "native/terminal-view/engine.h"

namespace lumvane::view {

// The runtime callbacks that init registers.
bool onAction(engine::App* app, engine::ActionTarget target, const engine::Action& action);
void onCloseSurface(void* userdata, bool processAlive);

// The application's mouse pointer, as the terminals last asked for it. The
// view layer shows it over its panes and may set pointerChanged to hear of
// each change (main thread).
enum class Pointer : uint8_t { Arrow, Hand, IBeam };
extern Pointer appPointer;
extern void (*pointerChanged)(Pointer);

}  // namespace lumvane::view
