// paint_window TITLE WIDTH HEIGHT X Y PATTERN [TITLE X Y PATTERN]...
//
// X windows painted in known colours, for the snapshot tool's tests, all of
// one process and one size. PATTERN is "quadrants" (red, green / blue,
// white) or a colour RRGGBB for the whole window. It repaints on every
// exposure, names its process in _NET_WM_PID, and prints each window's id in
// decimal on a line of its own once it has asked for them to be mapped.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

void fill(Display* d, Window w, GC gc, unsigned long rgb, int x, int y, int width, int height) {
  XSetForeground(d, gc, rgb);  // a 24-bit TrueColor visual: the pixel is the colour
  XFillRectangle(d, w, gc, x, y, static_cast<unsigned>(width), static_cast<unsigned>(height));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 7 || (argc - 7) % 4 != 0) {
    fputs("usage: paint_window TITLE WIDTH HEIGHT X Y quadrants|RRGGBB [TITLE X Y quadrants|RRGGBB]...\n", stderr);
    return 2;
  }
  int width = atoi(argv[2]), height = atoi(argv[3]);
  struct Painted {
    Window w;
    std::string pattern;
  };
  std::vector<Painted> windows;
  Display* d = XOpenDisplay(nullptr);
  if (!d) return 1;
  GC gc = nullptr;
  for (int i = 1; i < argc; i += i == 1 ? 6 : 4) {
    const char* title = argv[i];
    char** place = argv + (i == 1 ? i + 3 : i + 1);
    int x = atoi(place[0]), y = atoi(place[1]);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), x, y, static_cast<unsigned>(width),
                                   static_cast<unsigned>(height), 0, 0, 0);
    XStoreName(d, w, title);
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                    PropModeReplace, reinterpret_cast<const unsigned char*>(title), static_cast<int>(strlen(title)));
    long pid = getpid();
    XChangeProperty(d, w, XInternAtom(d, "_NET_WM_PID", False), XA_CARDINAL, 32, PropModeReplace,
                    reinterpret_cast<unsigned char*>(&pid), 1);
    XClassHint hint{const_cast<char*>("paint_window"), const_cast<char*>("PaintWindow")};
    XSetClassHint(d, w, &hint);
    XSizeHints size{};
    size.flags = USPosition | USSize | PMinSize | PMaxSize;
    size.x = x;
    size.y = y;
    size.width = size.min_width = size.max_width = width;
    size.height = size.min_height = size.max_height = height;
    XSetWMNormalHints(d, w, &size);
    XSelectInput(d, w, ExposureMask | StructureNotifyMask);
    XMapWindow(d, w);
    if (!gc) gc = XCreateGC(d, w, 0, nullptr);
    windows.push_back({w, place[2]});
  }
  XSync(d, False);
  for (const Painted& p : windows) printf("%lu\n", p.w);
  fflush(stdout);
  for (;;) {
    XEvent ev;
    XNextEvent(d, &ev);
    if (ev.type != Expose) continue;
    const Painted* p = nullptr;
    for (const Painted& c : windows)
      if (c.w == ev.xexpose.window) p = &c;
    if (!p) continue;
    Window w = p->w;
    if (p->pattern == "quadrants") {
      int hw = width / 2, hh = height / 2;
      fill(d, w, gc, 0xff0000, 0, 0, hw, hh);
      fill(d, w, gc, 0x00ff00, hw, 0, width - hw, hh);
      fill(d, w, gc, 0x0000ff, 0, hh, hw, height - hh);
      fill(d, w, gc, 0xffffff, hw, hh, width - hw, height - hh);
    } else {
      fill(d, w, gc, strtoul(p->pattern.c_str(), nullptr, 16), 0, 0, width, height);
    }
    XFlush(d);
  }
}
