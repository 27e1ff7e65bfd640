/*
 * Joins the engine's clipboard callbacks to the X11 clipboard and holds the accesses that need the
 * user's word. A read's text goes straight back to the engine, which may then ask through the
 * confirm callback; a write is done at once unless the engine wants it confirmed. A confirmation
 * copies the request into pendingClipboard under a fresh number and sends that number out in an
 * event. resolveClipboard takes the entry out by its number, then completes or denies a read in
 * the engine, or does the write itself.
 */
#include "native/terminal-view/clipboard_requests.h"

#include <cstring>

#include "base/utf8.h"
#include "native/terminal-view/addon.h"
#include "native/terminal-view/clipboard.h"
#include "native/terminal-view/events.h"
#include "native/terminal-view/methods.h"

namespace lumvane::view {

std::map<uint32_t, PendingClipboardRequest> pendingClipboard;
uint32_t nextRequestId = 1;

namespace {

constexpr const char* kPlain = "text/plain";

// Text that is not UTF-8 clears the clipboard instead.
void writePasteboardText(std::string_view bytes) {
  std::string text(bytes);
  if (validUTF8(text) != text) text.clear();
  X11Clipboard::shared().writeText(std::move(text));
}

// The view's surface, when the request's pane still shows the surface that asked.
engine::Surface* surfaceOf(const PendingClipboardRequest& r) {
  // The stored pointer is only compared here, not followed, until the pane is found to show that
  // same surface; a request can outlast the surface that made it.
  auto it = paneViews.find(r.paneId);
  if (it == paneViews.end() || !it->second->surface || it->second->surface != r.surface) return nullptr;
  return r.surface;
}

void refuse(const PendingClipboardRequest& r) {
  if (r.kind != 0) return;  // a write refused is simply not done
  // Denying lets the engine drop the state; otherwise it would stay in the surface's request list
  // until the surface goes.
  if (engine::Surface* s = surfaceOf(r)) s->denyClipboardRequest(r.state);
}

void postClipboardConfirm(PendingClipboardRequest pending, const char* kindName, bool canRemember) {
  // The oldest of the pane's requests make room for this one.
  size_t ofPane = 0;
  for (auto& [id, r] : pendingClipboard) ofPane += r.paneId == pending.paneId;
  // Numbers grow, so until the counter wraps the map's order is the order of arrival. With 8
  // requests waiting for the pane, one is refused, 7 stay and the new one is the eighth.
  for (auto it = pendingClipboard.begin(); ofPane >= kMaxPendingPerPane && it != pendingClipboard.end();) {
    if (it->second.paneId != pending.paneId) {
      ++it;
      continue;
    }
    PendingClipboardRequest old = std::move(it->second);
    it = pendingClipboard.erase(it);
    ofPane--;
    refuse(old);
  }
  uint32_t id = nextRequestId++;
  // After 4294967295 the counter wraps to 0, which is skipped: numbering goes on from 1.
  if (nextRequestId == 0) nextRequestId = 1;
  std::string text;
  for (auto& [type, data] : pending.contents) {
    if (type == kPlain) text = data;
  }
  uint32_t pane = pending.paneId;
  // Parked before the event goes out, so that an answer finds its entry; the pane number was read
  // first because the move empties the request.
  pendingClipboard[id] = std::move(pending);
  emitEvent(pane, "clipboard-confirm",
            "{\"request\":" + std::to_string(id) + ",\"kind\":\"" + kindName +
                "\",\"canRemember\":" + (canRemember ? "true" : "false") + ",\"text\":\"" + jsonEscape(text) + "\"}");
}

}  // namespace

// Returns 0 once the text is handed over, 1 when there is no text, 2 for another selection or a
// view without a surface. On a nonzero result the engine drops the state itself, so it must not
// have been completed or denied here.
int onReadClipboard(void* userdata, int location, engine::ClipboardRequestState* state, const char*, uint32_t,
                    bool wantTypes) {
  auto* v = static_cast<PaneView*>(userdata);
  if (location != engine::kClipboardStandard || !v || !v->surface) return 2;
  std::optional<std::string> text = X11Clipboard::shared().readText();
  if (!text) return 1;
  engine::ClipboardContent c{kPlain, text->data(), text->size()};
  const char* types[] = {kPlain};
  engine::ClipboardCompletion done{&c, 1, wantTypes ? types : nullptr, wantTypes ? 1u : 0u, false, false};
  // Not confirmed: whether the user must consent is the engine's to say,
  // and it asks through onConfirmReadClipboard.
  v->surface->completeClipboardRequest(done, state);
  return 0;
}

void onConfirmReadClipboard(void* userdata, const engine::ClipboardRequest* request,
                            engine::ClipboardRequestState* state, int kind) {
  auto* v = static_cast<PaneView*>(userdata);
  if (!v || !v->surface) return;
  if (!request) {
    v->surface->denyClipboardRequest(state);
    return;
  }
  PendingClipboardRequest p;
  p.paneId = v->paneId;
  p.kind = 0;
  p.state = state;
  p.surface = v->surface;
  // Everything is copied, since the engine's request and its content array last only for this
  // call, while the user's answer comes later. Null strings become empty ones.
  for (size_t i = 0; i < request->contentsCount; i++) {
    const engine::ClipboardContent& c = request->contents[i];
    p.contents.emplace_back(c.mime ? c.mime : "", c.data ? std::string(c.data, c.len) : "");
  }
  for (size_t i = 0; i < request->offeredTypesCount; i++) {
    if (request->offeredTypes[i]) p.offeredTypes.emplace_back(request->offeredTypes[i]);
  }
  postClipboardConfirm(std::move(p), kind == engine::kClipboardPaste ? "paste" : "read", request->canRemember);
}

void onWriteClipboard(void* userdata, int location, const engine::ClipboardContent* contents, size_t count,
                      bool confirm) {
  if (location != engine::kClipboardStandard) return;
  const engine::ClipboardContent* plain = nullptr;
  for (size_t i = 0; i < count && !plain; i++) {
    if (contents[i].mime && std::strcmp(contents[i].mime, kPlain) == 0) plain = &contents[i];
  }
  if (!plain) return;
  std::string_view text = plain->data ? std::string_view(plain->data, plain->len) : std::string_view();
  if (!confirm) {
    writePasteboardText(text);
    return;
  }
  auto* v = static_cast<PaneView*>(userdata);
  PendingClipboardRequest p;
  p.paneId = v ? v->paneId : 0;
  p.kind = 1;
  p.surface = v ? v->surface : nullptr;
  p.contents.emplace_back(kPlain, std::string(text));
  postClipboardConfirm(std::move(p), "write", false);
}

// The states need no denial here: the surface owns them and frees them with itself.
void dropClipboardRequests(uint32_t paneId) {
  std::erase_if(pendingClipboard, [&](auto& e) { return e.second.paneId == paneId; });
}

Napi::Value resolveClipboard(const Napi::CallbackInfo& info) {
  uint32_t id = u32Arg(info, 0);
  bool allow = boolArg(info, 1);
  bool remember = info.Length() > 2 && info[2].IsBoolean() && info[2].As<Napi::Boolean>().Value();
  auto it = pendingClipboard.find(id);
  if (it == pendingClipboard.end()) return info.Env().Undefined();
  // Taken out of the map before anything is done with it, so each number is answered once; a
  // second answer finds nothing and changes nothing.
  PendingClipboardRequest r = std::move(it->second);
  pendingClipboard.erase(it);
  if (r.kind == 1) {
    if (allow && !r.contents.empty()) writePasteboardText(r.contents.front().second);
    return info.Env().Undefined();
  }
  engine::Surface* s = surfaceOf(r);
  if (!s) return info.Env().Undefined();
  if (!allow) {
    s->denyClipboardRequest(r.state);
    return info.Env().Undefined();
  }
  // These arrays point into r's strings, so r must stay alive and unchanged until
  // completeClipboardRequest returns.
  std::vector<engine::ClipboardContent> contents;
  for (auto& [type, data] : r.contents) contents.push_back({type.c_str(), data.data(), data.size()});
  std::vector<const char*> types;
  for (auto& t : r.offeredTypes) types.push_back(t.c_str());
  engine::ClipboardCompletion done{contents.data(), contents.size(), types.empty() ? nullptr : types.data(),
                                   types.size(), true, remember};
  s->completeClipboardRequest(done, r.state);
  return info.Env().Undefined();
}

}  // namespace lumvane::view
