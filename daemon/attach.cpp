// The attach server: a control connection turned into a live view of one
// pane's terminal, carrying frames both ways.
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "base/json_out.h"
#include "daemon/daemon.h"
#include "daemon/frames.h"

namespace lumvane {

using nlohmann::json;

namespace {

constexpr auto kWriteDeadline = std::chrono::seconds(5);

// One attached connection, as a viewer of the terminal.
class AttachViewer : public term::Viewer {
 public:
  explicit AttachViewer(int fd) : fd_(fd) {}

  void Output(std::string_view bytes) override {
    std::lock_guard lk(mu);
    sendLocked('o', bytes);
  }
  // Writes a frame under the lock already held; a failed write kills the
  // viewer and shuts the connection, which ends the frame loop.
  void sendLocked(char type, std::string_view payload) {
    if (dead) return;
    Status s = writeAllBefore(fd_, encodeFrame(type, payload), std::chrono::steady_clock::now() + kWriteDeadline);
    if (!s) {
      dead = true;
      ::shutdown(fd_, SHUT_RDWR);
    }
  }

  std::mutex mu;
  bool dead = false;

 private:
  int fd_;
};

}  // namespace

void Daemon::attach(Conn& c, const Req& r) {
  auto [pane, found] = r.num("pane");
  TermPtr t = found ? term(pane) : nullptr;
  if (!t) {
    writeAnswer(c.fd, json{{"error", "no terminal " + r.str("pane")}});
    return;
  }
  std::string stream, title;
  {
    std::lock_guard lk(mu);
    if (auto loc = model.locate(pane)) {
      stream = loc.stream->Name;
      title = paneTitleLocked(loc.tab->pane);
    }
  }
  writeAnswer(c.fd, json{{"ok", true}, {"pane", pane}, {"stream", stream}, {"title", title}});
  setActive(pane);
  if (auto cols = r.num("cols"); cols.second) {
    auto rows = r.num("rows");
    t->Resize(static_cast<int>(cols.first), static_cast<int>(rows.first));
  }

  auto v = std::make_shared<AttachViewer>(c.fd);
  {
    // The repaint and the registration happen under one hold of the
    // terminal's lock, and the repaint is sent before the reader can pass
    // the viewer any later output: nothing is lost or doubled in between.
    std::lock_guard lk(v->mu);
    std::string screen = t->AttachWithRender(v);
    v->sendLocked('o', screen);
  }
  std::thread([t] { t->Redraw(); }).detach();

  auto ended = std::make_shared<Event>();
  std::thread exitWatcher([t, v, ended, fd = c.fd] {
    while (!ended->fired()) {
      if (t->Exited().waitFor(std::chrono::milliseconds(100))) {
        std::lock_guard lk(v->mu);
        v->sendLocked('x', std::to_string(t->ExitCode()));
        v->dead = true;
        ::shutdown(fd, SHUT_RDWR);
        return;
      }
    }
  });

  FrameReader reader(c.fd, std::move(c.buffered));
  for (;;) {
    auto f = reader.ReadFrame();
    if (!f) break;
    if (f->type == 'd') break;
    if (f->type == 'i') {
      std::lock_guard typing(typingLock());
      (void)t->Write(f->payload);
    } else if (f->type == 'r' && f->payload.size() == 4) {
      auto u16 = [&](size_t i) {
        return (static_cast<unsigned char>(f->payload[i]) << 8) | static_cast<unsigned char>(f->payload[i + 1]);
      };
      t->Resize(u16(0), u16(2));
    }
  }
  ended->fire();
  exitWatcher.join();
  t->Detach(v);
  // The reader may still hold this viewer from a list it copied before the
  // detach. Once the connection closes its descriptor number can be reused,
  // so no later output may be written through it.
  std::lock_guard lk(v->mu);
  v->dead = true;
}

}  // namespace lumvane
