#include "native/snapshot/capture.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xdamage.h>
#include <fcntl.h>
#include <png.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "native/snapshot/permissions.h"

// Xlib names a type Status, as base does.
#undef Status

namespace lumvane::snapshot {

namespace {

using Clock = std::chrono::steady_clock;

// How long the window's program may take to repaint what other windows
// covered, once it draws into a picture of its own: quiet for 100 ms, at
// most 1 s in all.
constexpr auto kQuiet = std::chrono::milliseconds(100);
constexpr auto kRepaintLimit = std::chrono::milliseconds(1000);

int lastXError = 0;
int recordXError(Display*, XErrorEvent* e) {
  lastXError = e->error_code;
  return 0;
}

Error notCaptured(uint32_t window) {
  return errorf("window " + std::to_string(window) + " can't be captured (it may have closed)");
}

// The window's ancestor that is a child of the root: what the window
// manager stacks, and what is redirected.
Window topLevel(Display* d, Window w) {
  for (;;) {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    if (!XQueryTree(d, w, &root, &parent, &kids, &n)) return None;
    if (kids) XFree(kids);
    if (parent == root || parent == None) return w;
    w = parent;
  }
}

// Waits until the window's program has stopped drawing for a moment.
void awaitRepaint(Display* d, Window w, int damageEvent) {
  Damage damage = XDamageCreate(d, w, XDamageReportNonEmpty);
  XSync(d, False);
  auto end = Clock::now() + kRepaintLimit;
  auto quietUntil = Clock::now() + kQuiet;
  while (Clock::now() < end && Clock::now() < quietUntil) {
    while (XPending(d)) {
      XEvent ev;
      XNextEvent(d, &ev);
      if (ev.type == damageEvent + XDamageNotify) {
        XDamageSubtract(d, damage, None, None);
        quietUntil = Clock::now() + kQuiet;
      }
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(std::min(end, quietUntil) - Clock::now());
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    if (left.count() > 0) poll(&p, 1, static_cast<int>(left.count()));
  }
  XDamageDestroy(d, damage);
  XSync(d, False);
}

int shiftOf(unsigned long mask) {
  int s = 0;
  while (mask && !(mask & 1)) {
    mask >>= 1;
    s++;
  }
  return s;
}

uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (!mask) return 0;
  unsigned long v = (pixel & mask) >> shiftOf(mask);
  unsigned long max = mask >> shiftOf(mask);
  return static_cast<uint8_t>(max == 255 ? v : v * 255 / max);
}

}  // namespace

Result<void> writePNG(const std::string& file, int width, int height, const std::vector<uint8_t>& rgba, bool alpha) {
  int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  FILE* f = fd >= 0 ? fdopen(fd, "wb") : nullptr;
  if (!f) {
    if (fd >= 0) close(fd);
    return errorf("can't write " + file);
  }
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png ? png_create_info_struct(png) : nullptr;
  if (!png || !info || setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    fclose(f);
    return errorf("can't write " + file);
  }
  png_init_io(png, f);
  png_set_IHDR(png, info, static_cast<png_uint_32>(width), static_cast<png_uint_32>(height), 8,
               alpha ? PNG_COLOR_TYPE_RGBA : PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  png_set_compression_level(png, 3);  // speed over the last few per cent of size
  png_write_info(png, info);
  if (!alpha) png_set_filler(png, 0, PNG_FILLER_AFTER);
  for (int y = 0; y < height; y++)
    png_write_row(png, const_cast<png_bytep>(rgba.data() + static_cast<size_t>(y) * width * 4));
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  if (fclose(f) != 0) return errorf("can't write " + file);
  return {};
}

Result<double> capturePNG(uint32_t window, const std::string& file) {
  Display* d = display();
  if (!d) return notCaptured(window);
  auto old = XSetErrorHandler(recordXError);
  struct Restore {
    decltype(old) h;
    ~Restore() { XSetErrorHandler(h); }
  } restore{old};
  lastXError = 0;

  XWindowAttributes wa;
  if (!XGetWindowAttributes(d, window, &wa) || wa.map_state != IsViewable || wa.width <= 0 || wa.height <= 0)
    return notCaptured(window);
  int cev, cerr, dev, derr;
  bool composite = XCompositeQueryExtension(d, &cev, &cerr) && XDamageQueryExtension(d, &dev, &derr);
  if (composite) {
    // Drawn into a picture of its own, the window has all its pixels, also
    // those other windows hide; the redirection ends with this connection.
    Window top = topLevel(d, window);
    if (top != None) {
      XCompositeRedirectWindow(d, top, CompositeRedirectAutomatic);
      awaitRepaint(d, window, dev);
    }
  }
  lastXError = 0;
  XImage* img = XGetImage(d, window, 0, 0, static_cast<unsigned>(wa.width), static_cast<unsigned>(wa.height),
                          AllPlanes, ZPixmap);
  if (!img || lastXError) {
    if (img) XDestroyImage(img);
    return notCaptured(window);
  }
  bool alpha = wa.depth == 32;
  std::vector<uint8_t> rgba(static_cast<size_t>(wa.width) * wa.height * 4);
  size_t i = 0;
  for (int y = 0; y < wa.height; y++) {
    for (int x = 0; x < wa.width; x++) {
      unsigned long p = XGetPixel(img, x, y);
      rgba[i++] = channel(p, img->red_mask);
      rgba[i++] = channel(p, img->green_mask);
      rgba[i++] = channel(p, img->blue_mask);
      rgba[i++] = alpha ? static_cast<uint8_t>(p >> 24) : 255;
    }
  }
  XDestroyImage(img);
  if (Result<void> s = writePNG(file, wa.width, wa.height, rgba, alpha); !s) return Error{s.error()};
  return 1.0;
}

}  // namespace lumvane::snapshot
