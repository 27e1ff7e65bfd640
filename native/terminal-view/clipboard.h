// The desktop's clipboard: the X11 CLIPBOARD selection, plain text only.
//
// The clipboard keeps an X connection of its own, served by a thread of its
// own: owning a selection means answering other programs' requests for it
// at any time, which the host's main thread cannot promise. The calls below
// may come from any thread; each waits for the clipboard thread, never
// longer than its deadline.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace lumvane::view {

class X11Clipboard {
 public:
  // Connects to the named display ("" for $DISPLAY); ok() says whether it could.
  explicit X11Clipboard(const std::string& display = "");
  ~X11Clipboard();
  X11Clipboard(const X11Clipboard&) = delete;
  X11Clipboard& operator=(const X11Clipboard&) = delete;

  bool ok() const { return ok_; }

  // The clipboard's text; none when no program owns the clipboard, its owner
  // offers no text or does not answer in time, or there is no display.
  std::optional<std::string> readText(std::chrono::milliseconds deadline = std::chrono::seconds(2));
  // Takes the clipboard with text as its contents (other programs ask us for
  // it from then on); false when the display refused or there is none.
  bool writeText(std::string text, std::chrono::milliseconds deadline = std::chrono::seconds(2));

  // The one clipboard of the process, on $DISPLAY, made on first use and
  // kept until the process ends.
  static X11Clipboard& shared();

  struct Op;
  struct X;

 private:
  std::shared_ptr<Op> run(std::shared_ptr<Op> op, std::chrono::milliseconds deadline);
  void loop();
  void wake();

  bool ok_ = false;
  std::unique_ptr<X> x_;  // touched by the clipboard thread only, once it runs
  int wakeFd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<Op>> ops_;  // under mu_
  bool stop_ = false;                     // under mu_; also set when the display is gone
  std::atomic<bool> lost_{false};         // the connection broke
  std::thread thread_;
};

}  // namespace lumvane::view
