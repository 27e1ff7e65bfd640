// The engine's actions to the app's events. Each action is bound by its
// name in one table; an action the table does not name is not handled.
#include "native/terminal-view/actions.h"

#include <string>

#include "native/terminal-view/addon.h"
#include "native/terminal-view/events.h"

namespace lumvane::view {

// Starting as Arrow means a first request for the arrow changes nothing and does not call
// pointerChanged.
Pointer appPointer = Pointer::Arrow;
void (*pointerChanged)(Pointer) = nullptr;

namespace {

using engine::Action;
using engine::ActionTag;

std::string text(const char* s) { return s ? s : ""; }

// Gives 0 when there is no surface or its userdata is null. The cast is unchecked, so a surface's
// userdata must be a PaneView or null.
uint32_t paneOf(engine::Surface* s) {
  if (!s) return 0;
  auto* v = static_cast<PaneView*>(s->userdata());
  return v ? v->paneId : 0;
}

// The constant true lets a table entry emit and report "handled" in one expression.
bool event(uint32_t pane, const char* type, std::string value) {
  emitEvent(pane, type, value);
  return true;
}

// Three negative values are named tabs and the rest pass through as numbers: -1 gives
// "previous_tab", 4 gives "goto_tab:4".
std::string gotoTab(int32_t t) {
  switch (t) {
    case -3: return "goto_tab:last";
    case -2: return "next_tab";
    case -1: return "previous_tab";
    default: return "goto_tab:" + std::to_string(t);
  }
}

// Callers cast to unsigned first, so a negative direction becomes a huge number and falls back to
// "right" instead of indexing before the table.
const char* splitWord(uint32_t d) {
  static constexpr const char* kDirs[] = {"right", "down", "left", "up"};
  return d < 4 ? kDirs[d] : "right";
}

// 1 gives "set"; 5 and above give "remove".
const char* progressWord(uint32_t st) {
  static constexpr const char* kStates[] = {"remove", "set", "error", "indeterminate", "pause"};
  return st < 5 ? kStates[st] : "remove";
}

bool setPointer(int32_t shape) {
  // The engine's shapes: 3 "pointer", 8 "text"; every other one is the arrow.
  Pointer p = shape == 3 ? Pointer::Hand : shape == 8 ? Pointer::IBeam : Pointer::Arrow;
  // A repeated request for the same pointer is still handled, but the view layer hears of real
  // changes only.
  if (p != appPointer) {
    appPointer = p;
    if (pointerChanged) pointerChanged(p);
  }
  return true;
}

// The URL is built from textLen, not up to a terminator; a null text gives an empty string.
bool openUrl(uint32_t pane, const Action& a) {
  std::string url(a.text ? a.text : "", a.text ? a.textLen : 0);
  // saveScrollback waits for the one file its binding writes.
  if (scrollbackCapture && a.number == 1) {
    *scrollbackCapture = url;
    // Clearing the pointer makes the capture one-shot: the next URL goes out as an "open-url"
    // event again.
    scrollbackCapture = nullptr;
    return true;
  }
  return event(pane, "open-url", url);
}

using Handler = bool (*)(uint32_t pane, const Action& a);
struct Binding {
  ActionTag tag;
  Handler handle;
};

// The lambdas capture nothing, so they convert to plain function pointers and the table can be
// constexpr. Several tags may share an event, as NewWindow and NewTab do.
constexpr Binding kActionEvents[] = {
    {ActionTag::Quit, [](uint32_t p, const Action&) { return event(p, "quit", ""); }},
    {ActionTag::NewWindow, [](uint32_t p, const Action&) { return event(p, "new-tab", ""); }},
    {ActionTag::NewTab, [](uint32_t p, const Action&) { return event(p, "new-tab", ""); }},
    {ActionTag::CloseTab, [](uint32_t p, const Action&) { return event(p, "action", "close_tab"); }},
    {ActionTag::NewSplit,
     [](uint32_t p, const Action& a) { return event(p, "new-split", splitWord(static_cast<uint32_t>(a.number))); }},
    {ActionTag::GotoTab,
     [](uint32_t p, const Action& a) { return event(p, "action", gotoTab(static_cast<int32_t>(a.number))); }},
    {ActionTag::GotoSplit,
     [](uint32_t p, const Action& a) {
       // 0, 2 and 3 go to the previous split; 1 and any other value go to the next.
       uint32_t d = static_cast<uint32_t>(a.number);
       return event(p, "action", d == 0 || d == 2 || d == 3 ? "goto_split:previous" : "goto_split:next");
     }},
    {ActionTag::EqualizeSplits, [](uint32_t p, const Action&) { return event(p, "action", "equalize_splits"); }},
    {ActionTag::ToggleSplitZoom, [](uint32_t p, const Action&) { return event(p, "action", "toggle_split_zoom"); }},
    {ActionTag::DesktopNotification,
     [](uint32_t p, const Action& a) {
       // The JSON is put together by hand, so both texts must pass through jsonEscape or a quote
       // in a title would break it.
       return event(p, "notification",
                    "{\"title\":\"" + jsonEscape(text(a.text)) + "\",\"body\":\"" + jsonEscape(text(a.text2)) + "\"}");
     }},
    {ActionTag::SetTitle, [](uint32_t p, const Action& a) { return event(p, "title", text(a.text)); }},
    {ActionTag::Pwd, [](uint32_t p, const Action& a) { return event(p, "pwd", text(a.text)); }},
    {ActionTag::MouseShape, [](uint32_t, const Action& a) { return setPointer(static_cast<int32_t>(a.number)); }},
    {ActionTag::CloseWindow, [](uint32_t p, const Action&) { return event(p, "close", ""); }},
    {ActionTag::RingBell, [](uint32_t p, const Action&) { return event(p, "bell", ""); }},
    {ActionTag::OpenUrl, openUrl},
    // Answered false: the engine goes on with its own handling of the exit.
    {ActionTag::ShowChildExited, [](uint32_t p, const Action&) { return !event(p, "child-exited", ""); }},
    {ActionTag::ProgressReport,
     [](uint32_t p, const Action& a) {
       // Only the low eight bits count, read as signed: 42 stays 42 and 255 becomes -1.
       int pct = static_cast<int8_t>(static_cast<int64_t>(a.number2));
       return event(p, "progress",
                    std::string(progressWord(static_cast<uint32_t>(a.number))) + "," + std::to_string(pct));
     }},
    {ActionTag::CommandFinished,
     [](uint32_t p, const Action& a) {
       // The first value is narrowed to a signed 16-bit number, so 65535 is reported as -1; the
       // second is divided by a million.
       return event(p, "command-finished",
                    std::to_string(static_cast<int16_t>(a.number)) + "," + std::to_string(a.number2 / 1000000));
     }},
    {ActionTag::StartSearch, [](uint32_t p, const Action&) { return event(p, "action", "find"); }},
    {ActionTag::EndSearch, [](uint32_t p, const Action&) { return event(p, "search-end", ""); }},
    {ActionTag::SearchTotal, [](uint32_t p, const Action& a) { return event(p, "search-total", std::to_string(a.number)); }},
    {ActionTag::SearchSelected,
     [](uint32_t p, const Action& a) { return event(p, "search-selected", std::to_string(a.number)); }},
};

}  // namespace

// Scans the table for the first entry with the action's tag. Actions not aimed at a surface are
// reported for pane 0.
bool onAction(engine::App*, engine::ActionTarget target, const engine::Action& a) {
  uint32_t pane = target.kind == engine::ActionTarget::kSurface ? paneOf(target.surface) : 0;
  for (const Binding& b : kActionEvents) {
    if (b.tag == a.tag) return b.handle(pane, a);
  }
  return false;
}

// Emits the same "close" event as the CloseWindow action, so the app has one path for both; a null
// userdata gives pane 0.
void onCloseSurface(void* userdata, bool) {
  auto* v = static_cast<PaneView*>(userdata);
  emitEvent(v ? v->paneId : 0, "close", "");
}

}  // namespace lumvane::view
