// The engine's clipboard callbacks on the desktop's clipboard, and the
// accesses that wait for the user: each is parked under a request number
// and announced as a "clipboard-confirm" event; the app answers with
// resolveClipboard. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "native/terminal-view/engine.h"

namespace lumvane::view {

struct PendingClipboardRequest {
  uint32_t paneId = 0;
  uint8_t kind = 0;  // 0: a read or paste, answered to the engine; 1: a write, done on the clipboard
  engine::ClipboardRequestState* state = nullptr;  // null for a write
  engine::Surface* surface = nullptr;              // the surface that asked
  std::vector<std::pair<std::string, std::string>> contents;  // (type, data)
  std::vector<std::string> offeredTypes;
};

extern std::map<uint32_t, PendingClipboardRequest> pendingClipboard;
extern uint32_t nextRequestId;

// A pane's requests beyond this many refuse its oldest: a program cannot
// pile up prompts, nor memory, without end.
inline constexpr size_t kMaxPendingPerPane = 8;

// The runtime callbacks that init registers.
int onReadClipboard(void* userdata, int location, engine::ClipboardRequestState* state, const char* mime,
                    uint32_t flags, bool wantTypes);
void onConfirmReadClipboard(void* userdata, const engine::ClipboardRequest* request,
                            engine::ClipboardRequestState* state, int kind);
void onWriteClipboard(void* userdata, int location, const engine::ClipboardContent* contents, size_t count,
                      bool confirm);

// A pane is going: its waiting requests go with it, unanswered, before its
// surface is freed.
void dropClipboardRequests(uint32_t paneId);

}  // namespace lumvane::view
