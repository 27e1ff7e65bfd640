// xdnd_source TARGET TYPE DATA
//
// Drags DATA (offered as the one type TYPE, e.g. text/uri-list) over the X
// window TARGET and drops it there, speaking the drag-and-drop protocol
// (XDND version 5) as a file manager would. Prints "refused" when the
// target does not accept the drag, else "finished ACCEPTED ACTION" with the
// target's answer; exits 1 when the target does not answer in time.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

Display* d;
Window self, target;

void send(Atom type, long l1, long l2, long l3, long l4) {
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.display = d;
  e.xclient.window = target;
  e.xclient.message_type = type;
  e.xclient.format = 32;
  e.xclient.data.l[0] = static_cast<long>(self);
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  e.xclient.data.l[3] = l3;
  e.xclient.data.l[4] = l4;
  XSendEvent(d, target, False, NoEventMask, &e);
  XFlush(d);
}

// The next client message of this type, answering selection requests
// meanwhile; false after the time limit.
bool waitFor(Atom type, XClientMessageEvent* out, Atom selection, Atom dataType, const std::string& data) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    if (!XPending(d)) {
      pollfd p{ConnectionNumber(d), POLLIN, 0};
      poll(&p, 1, 100);
      continue;
    }
    XEvent e;
    XNextEvent(d, &e);
    if (e.type == SelectionRequest && e.xselectionrequest.selection == selection) {
      XSelectionRequestEvent& r = e.xselectionrequest;
      XEvent n{};
      n.xselection.type = SelectionNotify;
      n.xselection.requestor = r.requestor;
      n.xselection.selection = r.selection;
      n.xselection.target = r.target;
      n.xselection.time = r.time;
      n.xselection.property = None;
      if (r.target == dataType && r.property != None) {
        XChangeProperty(d, r.requestor, r.property, dataType, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        n.xselection.property = r.property;
      }
      XSendEvent(d, r.requestor, False, NoEventMask, &n);
      XFlush(d);
    } else if (e.type == ClientMessage && e.xclient.message_type == type) {
      *out = e.xclient;
      return true;
    }
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fputs("usage: xdnd_source TARGET TYPE DATA\n", stderr);
    return 2;
  }
  d = XOpenDisplay(nullptr);
  if (!d) return 1;
  target = static_cast<Window>(std::strtoul(argv[1], nullptr, 0));
  Atom dataType = XInternAtom(d, argv[2], False);
  std::string data = argv[3];
  auto atom = [](const char* n) { return XInternAtom(d, n, False); };
  Atom selection = atom("XdndSelection"), copy = atom("XdndActionCopy");
  self = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
  XSetSelectionOwner(d, selection, self, CurrentTime);
  send(atom("XdndEnter"), 5L << 24, static_cast<long>(dataType), 0, 0);
  int x = 0, y = 0;
  Window child;
  XTranslateCoordinates(d, target, DefaultRootWindow(d), 5, 5, &x, &y, &child);
  send(atom("XdndPosition"), 0, (static_cast<long>(x) << 16) | y, CurrentTime, static_cast<long>(copy));
  XClientMessageEvent status{};
  if (!waitFor(atom("XdndStatus"), &status, selection, dataType, data)) return 1;
  if (!(status.data.l[1] & 1)) {
    send(atom("XdndLeave"), 0, 0, 0, 0);
    std::puts("refused");
    return 0;
  }
  send(atom("XdndDrop"), 0, CurrentTime, 0, 0);
  XClientMessageEvent finished{};
  if (!waitFor(atom("XdndFinished"), &finished, selection, dataType, data)) return 1;
  char* action = finished.data.l[2] ? XGetAtomName(d, static_cast<Atom>(finished.data.l[2])) : nullptr;
  std::printf("finished %ld %s\n", finished.data.l[1] & 1, action ? action : "None");
  if (action) XFree(action);
  XCloseDisplay(d);
  return 0;
}
