// desktop_peer windows PARENT PLACE:CLASS...
// desktop_peer cursor-shapes
// desktop_peer cursor
//
// Another X client for the view tests, to do and see what the addon's
// windows cannot show of themselves.
//
// windows: makes mapped child windows that stand for the app's own views,
// each PLACE:CLASS one window of that WM_CLASS class, inside PARENT when
// PLACE is "-" and inside the PLACE-th window of the list (from 0)
// otherwise; later ones stack above earlier ones. Prints their ids in
// decimal, one a line, and keeps them until its standard input closes.
//
// cursor-shapes: shows each cursor of the font that the views use on a
// window of its own under the pointer and prints "NAME PRINT" for each,
// PRINT being what `cursor` prints for it.
//
// cursor: prints a print of the cursor the pointer shows now (its size, hot
// spot and a hash of its pixels), as the XFixes extension gives it.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/cursorfont.h>
#include <X11/extensions/Xfixes.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int usage() {
  std::fputs("usage: desktop_peer windows PARENT PLACE:CLASS... | cursor-shapes | cursor\n", stderr);
  return 2;
}

std::string cursorPrint(Display* d) {
  XFixesCursorImage* img = XFixesGetCursorImage(d);
  if (!img) return "none";
  uint64_t h = 1469598103934665603ull;
  for (size_t i = 0; i < size_t(img->width) * img->height; i++) {
    h = (h ^ (img->pixels[i] & 0xffffffffu)) * 1099511628211ull;
  }
  char out[96];
  std::snprintf(out, sizeof out, "%ux%u@%u,%u:%016llx", img->width, img->height, img->xhot, img->yhot,
                static_cast<unsigned long long>(h));
  XFree(img);
  return out;
}

int windows(Display* d, int argc, char** argv) {
  Window parent = std::strtoul(argv[0], nullptr, 0);
  std::vector<Window> made;
  for (int i = 1; i < argc; i++) {
    std::string spec = argv[i];
    size_t colon = spec.find(':');
    if (colon == std::string::npos) return usage();
    std::string place = spec.substr(0, colon), cls = spec.substr(colon + 1);
    Window in = parent;
    if (place != "-") {
      size_t at = std::strtoul(place.c_str(), nullptr, 10);
      if (at >= made.size()) return usage();
      in = made[at];
    }
    Window w = XCreateSimpleWindow(d, in, 0, 0, 40, 30, 0, 0, 0x404040);
    XClassHint hint{const_cast<char*>("stand_in"), const_cast<char*>(cls.c_str())};
    XSetClassHint(d, w, &hint);
    XMapWindow(d, w);
    made.push_back(w);
  }
  XSync(d, False);
  for (Window w : made) std::printf("%lu\n", w);
  std::fflush(stdout);
  char buf[256];
  while (read(0, buf, sizeof buf) > 0) {
  }
  return 0;
}

int cursorShapes(Display* d) {
  struct Shape {
    const char* name;
    unsigned shape;
  };
  constexpr Shape kShapes[] = {{"hand2", XC_hand2}, {"xterm", XC_xterm}, {"left_ptr", XC_left_ptr}};
  XSetWindowAttributes a{};
  a.override_redirect = True;
  for (const Shape& s : kShapes) {
    a.cursor = XCreateFontCursor(d, s.shape);
    Window w = XCreateWindow(d, DefaultRootWindow(d), 0, 0, 64, 64, 0, CopyFromParent, InputOutput, CopyFromParent,
                             CWOverrideRedirect | CWCursor, &a);
    XMapRaised(d, w);
    XSync(d, False);
    XWarpPointer(d, None, w, 0, 0, 0, 0, 32, 32);
    XSync(d, False);
    std::printf("%s %s\n", s.name, cursorPrint(d).c_str());
    XDestroyWindow(d, w);
    XFreeCursor(d, a.cursor);
  }
  XSync(d, False);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return usage();
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::fputs("desktop_peer: no display\n", stderr);
    return 1;
  }
  int major = 5, minor = 0;
  XFixesQueryVersion(d, &major, &minor);  // before any other request of the extension
  std::string cmd = argv[1];
  if (cmd == "windows" && argc >= 3) return windows(d, argc - 2, argv + 2);
  if (cmd == "cursor-shapes") return cursorShapes(d);
  if (cmd == "cursor") {
    std::printf("%s\n", cursorPrint(d).c_str());
    return 0;
  }
  return usage();
}
