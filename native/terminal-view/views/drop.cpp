// Drops into a pane: files and text dragged over the view through the X
// drag-and-drop protocol (XDND, version 5 and older), pasted into the
// terminal with file paths escaped for a shell.
#include "native/terminal-view/views/terminal_view.h"
#include "native/terminal-view/views/desktop.h"

#include <X11/Xatom.h>

namespace lumvane::views {
namespace {

// More than any sane drop; the rest of a larger one is not read.
constexpr long kMaxDropWords = 1 << 20;  // 4 MiB

// Splits a URI list at newlines, dropping blank lines and those that start with #. Each line is
// stored both as URL and as text, so dropText can paste it unchanged when it does not name a local
// file.
std::vector<DropItem> itemsOfUriList(std::string_view list) {
  std::vector<DropItem> items;
  while (!list.empty()) {
    size_t nl = list.find('\n');
    std::string_view line = list.substr(0, nl);
    // A last line without a newline empties the list, which ends the loop.
    list = nl == std::string_view::npos ? std::string_view() : list.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty() || line[0] == '#') continue;
    items.push_back(DropItem{std::string(line), std::string(line)});
  }
  return items;
}

}  // namespace

// False means nothing was pasted; handleSelection passes that on to the drag source as a refused
// drop.
bool TerminalView::dropFrom(const std::vector<DropItem>& items) {
  std::string text = dropText(items);
  if (!pane_.surface || text.empty()) return false;
  pane_.surface->pasteText(text.data(), text.size());
  return true;
}

// Sends one XDND reply, with this view's window first as the protocol asks. The action travels in
// l4 for a status and in l2 for a finish. data.l[3] stays zero. If the source window has gone, the
// X error is swallowed by the desktop's handler.
void TerminalView::sendToSource(Atom type, long l1, long l2, long l4) {
  XEvent r{};
  r.xclient.type = ClientMessage;
  r.xclient.display = dpy_;
  r.xclient.window = dndSource_;
  r.xclient.message_type = type;
  r.xclient.format = 32;
  r.xclient.data.l[0] = static_cast<long>(win_);
  r.xclient.data.l[1] = l1;
  r.xclient.data.l[2] = l2;
  r.xclient.data.l[4] = l4;
  XSendEvent(dpy_, dndSource_, False, NoEventMask, &r);
  XFlush(dpy_);
}

// Follows one drag: enter picks the type, each position is answered, and leave or drop ends it. A
// new enter resets the state even if an earlier drag never finished.
void TerminalView::handleXdnd(XClientMessageEvent& ev) {
  const Atoms& at = Desktop::existing()->atoms();
  if (ev.message_type == at.xdndEnter) {
    dndSource_ = static_cast<Window>(ev.data.l[0]);
    // The top byte is the protocol version and bit 0 says there are more than three types:
    // 0x05000001 is version 5 with its types in a property of the source window.
    dndVersion_ = static_cast<int>((static_cast<unsigned long>(ev.data.l[1]) >> 24) & 0xff);
    dndType_ = None;
    dndWaiting_ = false;
    std::vector<Atom> types;
    if (ev.data.l[1] & 1) {
      Atom actual = None;
      int format = 0;
      unsigned long n = 0, after = 0;
      unsigned char* data = nullptr;
      if (XGetWindowProperty(dpy_, dndSource_, at.xdndTypeList, 0, 1024, False, XA_ATOM, &actual, &format, &n, &after,
                             &data) == Success &&
          data && format == 32) {
        // Xlib returns format 32 data as an array of longs, the size of an Atom, even where long
        // has 64 bits.
        auto* a = reinterpret_cast<Atom*>(data);
        types.assign(a, a + n);
      }
      if (data) XFree(data);
    } else {
      for (int i = 2; i <= 4; i++) {
        if (ev.data.l[i]) types.push_back(static_cast<Atom>(ev.data.l[i]));
      }
    }
    // Files first, then text, in the order the view takes them.
    for (Atom want : {at.uriList, at.utf8String, at.textPlainUtf8, at.textPlain}) {
      for (Atom t : types) {
        if (t == want && dndType_ == None) dndType_ = t;
      }
    }
    return;
  }
  // Messages from any window but the current source, or outside a drag, are ignored.
  if (ev.data.l[0] != static_cast<long>(dndSource_) || !dndSource_) return;
  if (ev.message_type == at.xdndPosition) {
    bool ok = dndType_ != None;
    sendToSource(at.xdndStatus, ok ? 1 : 0, 0, ok ? static_cast<long>(at.xdndActionCopy) : None);
  } else if (ev.message_type == at.xdndLeave) {
    dndSource_ = 0;
    dndType_ = None;
  } else if (ev.message_type == at.xdndDrop) {
    if (dndType_ == None) {
      // Even a refused drop is answered, since the source waits for the finish message.
      sendToSource(at.xdndFinished, 0, None, 0);
      dndSource_ = 0;
      return;
    }
    // Version 0 messages carry no timestamp.
    Time t = dndVersion_ >= 1 ? static_cast<Time>(ev.data.l[2]) : CurrentTime;
    XDeleteProperty(dpy_, win_, at.dropData);
    // The data arrives later as a selection event, so dndSource_ and dndType_ must be kept until
    // handleSelection has used them.
    XConvertSelection(dpy_, at.xdndSelection, dndType_, at.dropData, win_, t);
    dndWaiting_ = true;
  }
}

void TerminalView::handleSelection(XSelectionEvent& ev) {
  const Atoms& at = Desktop::existing()->atoms();
  if (!dndWaiting_ || ev.selection != at.xdndSelection) return;
  dndWaiting_ = false;
  bool accepted = false;
  // No property means the owner could not convert the data; the finish message below still goes
  // out, as a refusal.
  if (ev.property != None) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    // The server deletes the property only when it was read to its end. What a larger drop leaves
    // behind is removed before the next conversion.
    if (XGetWindowProperty(dpy_, win_, at.dropData, 0, kMaxDropWords, True, AnyPropertyType, &actual, &format, &n,
                           &after, &data) == Success &&
        data && format == 8) {
      std::string_view got(reinterpret_cast<char*>(data), n);
      std::vector<DropItem> items;
      if (dndType_ == at.uriList) items = itemsOfUriList(got);
      else items.push_back(DropItem{std::nullopt, std::string(got)});
      accepted = dropFrom(items);
    }
    // The view got points into this buffer, so it is freed only after the paste.
    if (data) XFree(data);
  }
  // The source is 0 if it left while the data was on its way; then nobody is told.
  if (dndSource_)
    sendToSource(at.xdndFinished, accepted ? 1 : 0, accepted ? static_cast<long>(at.xdndActionCopy) : None, 0);
  dndSource_ = 0;
  dndType_ = None;
}

}  // namespace lumvane::views
