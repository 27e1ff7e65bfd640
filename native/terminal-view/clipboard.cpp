/*
 * Reads, owns and serves the X11 CLIPBOARD selection from one background thread with its own
 * display connection. Callers queue an Op under mu_, wake the thread through an eventfd and wait
 * on a condition variable until the Op is done or its deadline passes. The thread answers other
 * clients from a stored copy of the text, asks the current owner when someone else holds the
 * selection, and moves large texts in pieces in both directions. Once the thread runs, the
 * connection and the state in X belong to it alone; mu_ guards the queue, the stop flag and the
 * results of an Op.
 */
#include "native/terminal-view/clipboard.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "base/log.h"
#include "base/utf8.h"

namespace lumvane::view {

namespace {

using Clock = std::chrono::steady_clock;

// A text larger than this is read no further: nothing a terminal pastes
// or a program asks for comes near it.
constexpr size_t kMaxText = 64u << 20;

// Protocol errors on our connection (a requestor's window that went away
// before we answered it) are expected and harmless; others go to whoever
// handled them before us.
Display* ourDisplays[8] = {};
// The handler in place before ours, which gets the errors of displays that are not ours.
XErrorHandler previousHandler = nullptr;
std::mutex handlerMu;

// Returning 0 swallows the error. Without this, Xlib's default handler would end the process when
// a requestor's window has vanished.
int onXError(Display* d, XErrorEvent* e) {
  for (Display* o : ourDisplays) {
    if (o == d) return 0;
  }
  return previousHandler ? previousHandler(d, e) : 0;
}

// Xlib has one error handler for the whole process, so displays are told apart by the ourDisplays
// slots.
void watchErrors(Display* d, bool on) {
  std::lock_guard lk(handlerMu);
  for (Display*& o : ourDisplays) {
    if (on && !o) {
      o = d;
      break;
    }
    if (!on && o == d) o = nullptr;
  }
  if (on) {
    XErrorHandler prev = XSetErrorHandler(onXError);
    // With a second clipboard the handler found is already onXError; storing it would make
    // onXError call itself without end.
    if (prev != onXError) previousHandler = prev;
  }
}

// STRING is Latin-1.
std::string latin1ToUtf8(std::string_view s) {
  // Each byte is its own code point: 0xE9 becomes the two bytes C3 A9. The loop variable is
  // unsigned so that bytes from 0x80 up do not turn negative.
  std::string out;
  for (unsigned char c : s) appendUTF8(out, c);
  return out;
}
std::string utf8ToLatin1(std::string_view s) {
  std::string out;
  while (!s.empty()) {
    uint32_t cp = 0;
    size_t n = decodeUTF8(s, &cp);
    // A byte that does not decode becomes one '?', and n = 1 makes sure the loop moves on.
    // Characters above 255 also become '?': U+00E9 is kept as one byte, U+20AC is not.
    if (n == 0) {
      n = 1;
      cp = '?';
    }
    out.push_back(cp < 256 ? static_cast<char>(cp) : '?');
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace

// Shared between the caller and the thread, so it outlives a caller that has given up. kind and
// deadline are set before queueing; done, ok and the answer are written under mu_.
struct X11Clipboard::Op {
  enum Kind { Read, Write } kind = Read;
  std::string text;  // a write's contents; a read's answer
  Clock::time_point deadline;
  bool done = false, ok = false;
};

// Filled by the constructor, then used by the thread alone until the destructor has joined it, so
// it needs no lock.
struct X11Clipboard::X {
  Display* dpy = nullptr;
  Window win = 0;
  Atom clipboard = 0, utf8 = 0, targets = 0, timestamp = 0, text = 0, incr = 0, plainUtf8 = 0, plain = 0, prop = 0,
       stamp = 0;
  size_t chunk = 0;  // the largest property written in one request

  // What we own.
  bool owner = false;
  // The server time our ownership began; requests stamped earlier are refused.
  Time ownedAt = 0;
  std::string owned;

  // The read under way, and the ones waiting for it.
  std::shared_ptr<Op> reading;
  // Reads run one at a time because they all receive their data in the same property of our
  // window.
  std::deque<std::shared_ptr<Op>> reads;
  Atom readTarget = 0;
  bool readIncr = false;
  std::string readBuf;

  // Large answers going out in pieces, each after the requestor took the last.
  struct Transfer {
    // Holds its own copy of the text, so a new write or a lost selection does not change a
    // transfer that is half sent.
    Window requestor;
    Atom property, type;
    std::string data;
    size_t offset = 0;
  };
  std::vector<Transfer> sending;
};

// Every early return leaves ok_ false, and run then hands operations back at once as failed.
X11Clipboard::X11Clipboard(const std::string& display) : x_(std::make_unique<X>()) {
  X& x = *x_;
  x.dpy = XOpenDisplay(display.empty() ? nullptr : display.c_str());
  if (!x.dpy) return;
  watchErrors(x.dpy, true);
  // A display that goes away ends the clipboard, not the process.
  XSetIOErrorExitHandler(
      x.dpy, [](Display*, void* self) { static_cast<X11Clipboard*>(self)->lost_ = true; }, this);
  // A tiny window that is not mapped here; it exists to own the selection, request conversions and
  // hold the properties.
  x.win = XCreateSimpleWindow(x.dpy, DefaultRootWindow(x.dpy), -10, -10, 1, 1, 0, 0, 0);
  // Property events on our window carry both the server time for taking ownership and the arrival
  // of each piece of a large read.
  XSelectInput(x.dpy, x.win, PropertyChangeMask);
  auto atom = [&](const char* n) { return XInternAtom(x.dpy, n, False); };
  x.clipboard = atom("CLIPBOARD");
  x.utf8 = atom("UTF8_STRING");
  x.targets = atom("TARGETS");
  x.timestamp = atom("TIMESTAMP");
  x.text = atom("TEXT");
  x.incr = atom("INCR");
  x.plainUtf8 = atom("text/plain;charset=utf-8");
  x.plain = atom("text/plain");
  x.prop = atom("LUMVANE_CLIPBOARD");
  x.stamp = atom("LUMVANE_TIMESTAMP");
  // Gives 0 when the server lacks the extension for big requests; the ordinary limit applies then.
  long maxReq = XExtendedMaxRequestSize(x.dpy);
  if (maxReq == 0) maxReq = XMaxRequestSize(x.dpy);
  // Request sizes count 4-byte units; leave room for the request's header.
  x.chunk = std::clamp<size_t>(static_cast<size_t>(maxReq) * 4 / 2, 4096, 1u << 20);
  XFlush(x.dpy);
  wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd_ < 0) return;
  ok_ = true;
  thread_ = std::thread([this] { loop(); });
}

// The order matters: the thread must be told to stop, woken from its poll and joined before the
// display and the eventfd it uses are closed.
X11Clipboard::~X11Clipboard() {
  {
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  wake();
  if (thread_.joinable()) thread_.join();
  if (x_->dpy) {
    XDestroyWindow(x_->dpy, x_->win);
    XCloseDisplay(x_->dpy);
    watchErrors(x_->dpy, false);
  }
  if (wakeFd_ >= 0) ::close(wakeFd_);
}

X11Clipboard& X11Clipboard::shared() {
  // Never destroyed: the thread serves the clipboard until the process ends.
  static X11Clipboard* c = new X11Clipboard();
  return *c;
}

// The eventfd adds up its writes, so several wake-ups before the thread looks become one.
void X11Clipboard::wake() {
  if (wakeFd_ < 0) return;
  uint64_t one = 1;
  (void)!::write(wakeFd_, &one, sizeof one);
}

// Returns an Op that is not done when the clipboard cannot be used, has stopped or was too slow;
// callers check done and ok together.
std::shared_ptr<X11Clipboard::Op> X11Clipboard::run(std::shared_ptr<Op> op, std::chrono::milliseconds deadline) {
  if (!ok_) return op;
  op->deadline = Clock::now() + deadline;
  std::unique_lock lk(mu_);
  if (stop_) return op;
  ops_.push_back(op);
  lk.unlock();
  wake();
  lk.lock();
  // The predicate covers an Op finished between the wake-up and this wait, whose notification
  // nobody heard.
  cv_.wait_until(lk, op->deadline, [&] { return op->done; });
  if (!op->done) op->ok = false;
  return op;
}

// Empty text is a valid answer; nullopt means failure, such as no owner, no text form or a passed
// deadline.
std::optional<std::string> X11Clipboard::readText(std::chrono::milliseconds deadline) {
  auto op = std::make_shared<Op>();
  op->kind = Op::Read;
  op = run(op, deadline);
  std::lock_guard lk(mu_);
  if (!op->done || !op->ok) return std::nullopt;
  return op->text;
}

// True means the server confirmed us as owner. The text is not sent anywhere yet; it is handed out
// when other clients ask.
bool X11Clipboard::writeText(std::string text, std::chrono::milliseconds deadline) {
  auto op = std::make_shared<Op>();
  op->kind = Op::Write;
  op->text = std::move(text);
  op = run(op, deadline);
  std::lock_guard lk(mu_);
  return op->done && op->ok;
}

void X11Clipboard::loop() {
  X& x = *x_;
  Display* dpy = x.dpy;

  // Takes mu_ itself, so it must not be called with the lock held. A write's text is left alone.
  auto finish = [&](const std::shared_ptr<Op>& op, bool ok, std::string text) {
    std::lock_guard lk(mu_);
    op->ok = ok;
    if (op->kind == Op::Read) op->text = std::move(text);
    op->done = true;
    cv_.notify_all();
  };
  // Also resets the piecewise state, so the next read starts clean.
  auto finishRead = [&](bool ok, std::string text) {
    if (x.reading) finish(x.reading, ok, std::move(text));
    x.reading = nullptr;
    x.readIncr = false;
    x.readBuf.clear();
  };
  // The property our reads land in, taken off our window; false when none.
  auto takeProperty = [&](Atom* type, std::string* data) {
    // The True argument deletes the property once it is read, which in a piecewise transfer asks
    // the owner for the next piece.
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* p = nullptr;
    if (XGetWindowProperty(dpy, x.win, x.prop, 0, LONG_MAX / 4, True, AnyPropertyType, &actual, &format, &n, &after,
                           &p) != Success) {
      return false;
    }
    *type = actual;
    data->clear();
    // Only 8-bit data is text. The INCR marker is 32-bit, so it gives its type and an empty
    // string.
    if (p && format == 8) data->assign(reinterpret_cast<char*>(p), n);
    if (p) XFree(p);
    return actual != None;
  };
  // Goes round until one read is waiting for another client or the queue is empty: three queued
  // reads of our own text are all answered in one call.
  auto startRead = [&]() {
    while (!x.reading && !x.reads.empty()) {
      x.reading = x.reads.front();
      x.reads.pop_front();
      // Another client may have taken the selection before its
      // SelectionClear reached us: the server says who owns it now.
      if (x.owner && XGetSelectionOwner(dpy, x.clipboard) != x.win) {
        x.owner = false;
        x.owned.clear();
      }
      if (x.owner) {
        finishRead(true, x.owned);
        continue;
      }
      x.readTarget = x.utf8;
      // Removes what an abandoned read may have left, so it is not taken for the new answer.
      XDeleteProperty(dpy, x.win, x.prop);
      XConvertSelection(dpy, x.clipboard, x.utf8, x.prop, x.win, CurrentTime);
    }
  };
  auto takeOwnership = [&](std::shared_ptr<Op> op) {
    // A selection is owned from a server time, which a property change on
    // our own window tells us.
    XChangeProperty(dpy, x.win, x.stamp, XA_INTEGER, 8, PropModeAppend, nullptr, 0);
    XEvent e;
    struct Want {
      Window w;
      Atom a;
    } want{x.win, x.stamp};
    // Appending no bytes leaves the property as it was but still raises the event. XIfEvent takes
    // out just that one and leaves the others queued for the main loop.
    XIfEvent(
        dpy, &e,
        [](Display*, XEvent* ev, XPointer arg) -> Bool {
          auto* w = reinterpret_cast<Want*>(arg);
          return ev->type == PropertyNotify && ev->xproperty.window == w->w && ev->xproperty.atom == w->a;
        },
        reinterpret_cast<XPointer>(&want));
    Time t = e.xproperty.time;
    XSetSelectionOwner(dpy, x.clipboard, x.win, t);
    // XSetSelectionOwner has no reply, and the server ignores it when its time is older than the
    // last change, so asking for the owner is how success is known.
    bool ok = XGetSelectionOwner(dpy, x.clipboard) == x.win;
    if (ok) {
      x.owner = true;
      x.ownedAt = t;
      x.owned = op->text;
    }
    finish(op, ok, "");
  };
  // Every request gets a reply. The property stays None unless an answer was written, which tells
  // the requestor it was refused and need not wait.
  auto answerRequest = [&](const XSelectionRequestEvent& r) {
    XEvent reply{};
    reply.xselection.type = SelectionNotify;
    reply.xselection.display = dpy;
    reply.xselection.requestor = r.requestor;
    reply.xselection.selection = r.selection;
    reply.xselection.target = r.target;
    reply.xselection.time = r.time;
    reply.xselection.property = None;
    Atom prop = r.property != None ? r.property : r.target;  // obsolete clients name no property
    bool ours = r.selection == x.clipboard && x.owner && (r.time == CurrentTime || r.time >= x.ownedAt);
    if (ours) {
      if (r.target == x.targets) {
        Atom list[] = {x.targets, x.timestamp, x.utf8, x.plainUtf8, x.plain, x.text, XA_STRING};
        XChangeProperty(dpy, r.requestor, prop, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list),
                        static_cast<int>(std::size(list)));
        reply.xselection.property = prop;
      } else if (r.target == x.timestamp) {
        // Xlib takes 32-bit property data as an array of long, even where long has 64 bits.
        long t = static_cast<long>(x.ownedAt);
        XChangeProperty(dpy, r.requestor, prop, XA_INTEGER, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&t),
                        1);
        reply.xselection.property = prop;
      } else if (r.target == x.utf8 || r.target == x.plainUtf8 || r.target == x.plain || r.target == x.text ||
                 r.target == XA_STRING) {
        // TEXT lets the owner choose the encoding, so it is answered as UTF8_STRING; the other
        // targets give their own name as the type.
        Atom type = r.target == XA_STRING ? XA_STRING : r.target == x.text ? x.utf8 : r.target;
        std::string data = r.target == XA_STRING ? utf8ToLatin1(x.owned) : x.owned;
        if (data.size() > x.chunk) {
          // Too large for one property: the INCR protocol, a piece each
          // time the requestor deletes the property.
          XSelectInput(dpy, r.requestor, PropertyChangeMask);
          // The marker property carries the total size in bytes; the text itself follows from the
          // PropertyNotify case.
          long total = static_cast<long>(std::min<size_t>(data.size(), LONG_MAX));
          XChangeProperty(dpy, r.requestor, prop, x.incr, 32, PropModeReplace,
                          reinterpret_cast<unsigned char*>(&total), 1);
          std::erase_if(x.sending, [&](auto& t) { return t.requestor == r.requestor && t.property == prop; });
          x.sending.push_back(X::Transfer{r.requestor, prop, type, std::move(data), 0});
        } else {
          XChangeProperty(dpy, r.requestor, prop, type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size()));
        }
        reply.xselection.property = prop;
      }
    }
    // Sent after the property is written, since the requestor reads it on this event.
    XSendEvent(dpy, r.requestor, False, NoEventMask, &reply);
  };
  auto handle = [&](XEvent& e) {
    switch (e.type) {
      case SelectionRequest:
        answerRequest(e.xselectionrequest);
        break;
      case SelectionClear:
        if (e.xselectionclear.selection == x.clipboard && e.xselectionclear.window == x.win) {
          x.owner = false;
          x.owned.clear();
        }
        break;
      case SelectionNotify: {
        const XSelectionEvent& s = e.xselection;
        // Drops answers that belong to no current read, or that come while pieces are already
        // arriving.
        if (!x.reading || x.readIncr || s.requestor != x.win || s.selection != x.clipboard) break;
        if (s.property == None) {
          // No UTF-8 text: older programs may still give Latin-1.
          if (x.readTarget == x.utf8) {
            // One retry only: readTarget is now STRING, so a second refusal ends the read as
            // failed. With no owner at all, the server refuses both.
            x.readTarget = XA_STRING;
            XConvertSelection(dpy, x.clipboard, XA_STRING, x.prop, x.win, CurrentTime);
          } else {
            finishRead(false, "");
          }
          break;
        }
        Atom type = None;
        std::string data;
        if (!takeProperty(&type, &data)) {
          finishRead(false, "");
        } else if (type == x.incr) {
          // Deleting the property (done above) asks for the first piece.
          x.readIncr = true;
          x.readBuf.clear();
        } else {
          finishRead(true, type == XA_STRING ? latin1ToUtf8(data) : std::move(data));
        }
        break;
      }
      case PropertyNotify: {
        const XPropertyEvent& p = e.xproperty;
        // readIncr must already be set: the property event for the marker itself arrives before
        // its SelectionNotify and is passed over.
        if (p.window == x.win && p.atom == x.prop && p.state == PropertyNewValue && x.reading && x.readIncr) {
          Atom type = None;
          std::string piece;
          if (!takeProperty(&type, &piece)) break;
          // An empty piece is the owner's sign that the text is complete; its type decides whether
          // the whole buffer needs converting from Latin-1.
          if (piece.empty()) {
            finishRead(true, type == XA_STRING ? latin1ToUtf8(x.readBuf) : std::move(x.readBuf));
          } else if (x.readBuf.size() + piece.size() > kMaxText) {
            finishRead(false, "");
          } else {
            x.readBuf += piece;
          }
          break;
        }
        if (p.state != PropertyDelete) break;
        auto it = std::find_if(x.sending.begin(), x.sending.end(),
                               [&](auto& t) { return t.requestor == p.window && t.property == p.atom; });
        if (it == x.sending.end()) break;
        // Each deletion by the requestor draws the next piece. With a chunk of 131070, a text of
        // 300000 bytes goes out as 131070, 131070, 37860 and then 0.
        size_t n = std::min(x.chunk, it->data.size() - it->offset);
        XChangeProperty(dpy, it->requestor, it->property, it->type, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(it->data.data() + it->offset), static_cast<int>(n));
        it->offset += n;
        if (n == 0) {
          // The empty piece ends the transfer.
          Window w = it->requestor;
          x.sending.erase(it);
          // Another transfer to the same window still depends on its property events, so they are
          // turned off after the last one.
          if (std::none_of(x.sending.begin(), x.sending.end(), [&](auto& t) { return t.requestor == w; })) {
            XSelectInput(dpy, w, NoEventMask);
          }
        }
        break;
      }
      default:
        break;
    }
  };

  while (!lost_) {
    std::deque<std::shared_ptr<Op>> ops;
    {
      std::lock_guard lk(mu_);
      if (stop_) break;
      // Takes the whole queue in one swap, so callers are not blocked during X traffic and finish
      // can lock mu_.
      ops.swap(ops_);
    }
    for (auto& op : ops) {
      if (op->kind == Op::Write) {
        takeOwnership(op);
      } else {
        x.reads.push_back(op);
      }
    }
    startRead();
    while (XPending(dpy) > 0) {
      XEvent e;
      XNextEvent(dpy, &e);
      handle(e);
      // An event may have finished the current read, which lets the next one begin.
      startRead();
    }
    if (x.reading && Clock::now() >= x.reading->deadline) {
      // The owner never answered; a late answer finds no read and is dropped.
      finishRead(false, "");
      startRead();
    }
    // Flushing may read events into Xlib's queue, where a poll of the
    // connection cannot see them: handle those first.
    XFlush(dpy);
    if (XEventsQueued(dpy, QueuedAlready) > 0) continue;
    // With no read under way there is no deadline to watch, so poll sleeps until the display or
    // the eventfd has something.
    int timeout = -1;
    if (x.reading) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(x.reading->deadline - Clock::now()).count();
      // The cast drops fractions, so 0.4 ms left would give 0 and a busy loop; adding 1 rounds up.
      // A passed deadline gives 0.
      timeout = static_cast<int>(std::clamp<long long>(left + 1, 0, 1000));
    }
    pollfd p[2] = {{ConnectionNumber(dpy), POLLIN, 0}, {wakeFd_, POLLIN, 0}};
    if (::poll(p, 2, timeout) < 0 && errno != EINTR) break;
    // Reading resets the counter; otherwise the next poll would return at once.
    if (p[1].revents & POLLIN) {
      uint64_t v;
      (void)!::read(wakeFd_, &v, sizeof v);
    }
    if (p[0].revents & (POLLHUP | POLLERR)) break;
  }
  // Nothing waits in vain once the thread is gone.
  std::lock_guard lk(mu_);
  // If stop_ is not yet set, the loop ended by itself and not through the destructor.
  if (!stop_) logLine("clipboard: the display went away");
  // From here on run returns at once instead of queueing work no thread will take.
  stop_ = true;
  // ok is still false in these, so their callers wake up and report failure.
  for (auto& op : ops_) op->done = true;
  if (x.reading) x.reading->done = true;
  for (auto& op : x.reads) op->done = true;
  ops_.clear();
  cv_.notify_all();
}

}  // namespace lumvane::view
