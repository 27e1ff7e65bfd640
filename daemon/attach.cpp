// The attach server: a control connection turned into a live view of one
// pane's terminal, carrying frames both ways.
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/fd_io.h"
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

  void Output(std::string_view bytes) override { Output(bytes, std::chrono::steady_clock::now()); }
  // Every viewer of a chunk has until the same moment: a number of them
  // that stopped reading hold the program up once, not once each.
  void Output(std::string_view bytes, std::chrono::steady_clock::time_point handedOut) override {
    std::lock_guard lk(mu);
    sendLocked('o', bytes, handedOut + kWriteDeadline);
  }
  // Writes a frame under the lock already held; a failed write kills the
  // viewer and shuts the connection, which ends the frame loop.
  void sendLocked(char type, std::string_view payload,
                  std::chrono::steady_clock::time_point until = std::chrono::steady_clock::now() + kWriteDeadline) {
    if (dead) return;
    Status s = sendAll(fd_, encodeFrame(type, payload), until);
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

void Daemon::noteViewerSize(int64_t pane, const void* viewer, int cols, int rows) {
  std::lock_guard lk(viewSizesMu);
  auto& list = viewSizes[pane];
  for (auto& e : list)
    if (e.viewer == viewer) {
      e = {viewer, cols, rows, ++viewSizeClock};
      return;
    }
  list.push_back({viewer, cols, rows, ++viewSizeClock});
}

std::optional<std::pair<int, int>> Daemon::dropViewerSize(int64_t pane, const void* viewer) {
  std::lock_guard lk(viewSizesMu);
  auto it = viewSizes.find(pane);
  if (it == viewSizes.end()) return std::nullopt;
  auto& list = it->second;
  std::erase_if(list, [&](const ViewerSize& e) { return e.viewer == viewer; });
  if (list.empty()) {
    viewSizes.erase(it);
    return std::nullopt;
  }
  const ViewerSize* last = &list[0];
  for (const auto& e : list)
    if (e.at > last->at) last = &e;
  return std::pair{last->cols, last->rows};
}

void Daemon::attach(Conn& c, const Req& r) {
  auto [pane, found] = r.num("pane");
  TermPtr t = found ? term(pane) : nullptr;
  if (!t) {
    writeAnswer(c.fd, json{{"error", "no terminal " + r.str("pane")}});
    return;
  }
  std::string stream, title;
  {
    Lock lk(*this);
    if (auto loc = model.locate(pane)) {
      stream = loc.stream->Name;
      title = paneTitleLocked(loc.tab->pane);
    }
  }
  writeAnswer(c.fd, json{{"ok", true}, {"pane", pane}, {"stream", stream}, {"title", title}});
  setActive(pane);
  auto v = std::make_shared<AttachViewer>(c.fd);
  if (auto cols = r.num("cols"); cols.second) {
    auto rows = r.num("rows");
    int cw = static_cast<int>(std::clamp<int64_t>(cols.first, 0, 65535));
    int rw = static_cast<int>(std::clamp<int64_t>(rows.first, 0, 65535));
    t->Resize(cw, rw);
    if (cw >= 1 && rw >= 1) noteViewerSize(pane, v.get(), cw, rw);
  }

  {
    // The repaint and the registration happen under one hold of the
    // terminal's lock, and the repaint is sent before the reader can pass
    // the viewer any later output: nothing is lost or doubled in between.
    std::lock_guard lk(v->mu);
    std::string screen = t->AttachWithRender(v);
    v->sendLocked('o', screen);
  }
  (void)tasks.spawn([t](std::stop_token) { t->Redraw(); });

  // Sleeps until the terminal ends or the viewer goes, whichever is first.
  std::jthread exitWatcher([t, v, fd = c.fd](std::stop_token st) {
    if (!t->Exited().wait(st)) return;
    std::lock_guard lk(v->mu);
    v->sendLocked('x', std::to_string(t->ExitCode()));
    v->dead = true;
    ::shutdown(fd, SHUT_RDWR);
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
      if (u16(0) >= 1 && u16(2) >= 1) noteViewerSize(pane, v.get(), u16(0), u16(2));
    }
  }
  exitWatcher.request_stop();
  exitWatcher.join();
  t->Detach(v);
  if (auto size = dropViewerSize(pane, v.get())) t->Resize(size->first, size->second);
  // The reader may still hold this viewer from a list it copied before the
  // detach. Once the connection closes its descriptor number can be reused,
  // so no later output may be written through it.
  std::lock_guard lk(v->mu);
  v->dead = true;
}

}  // namespace lumvane
