// A private desktop for tests that need one: an Xvfb server on a display
// number it picks itself (so tests running at once never share one),
// optionally the openbox window manager, and a D-Bus session with the
// accessibility bus. Everything is stopped, process group by process group,
// when the object goes; nothing reaches another display or the user's
// session bus.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "testing/daemon_fixture.h"

struct _XDisplay;

namespace lumvane::testing {

struct DisplayOptions {
  bool windowManager = true;
  bool accessibility = true;  // the session bus and the accessibility bus
  bool accessibilityOn = true;  // and accessibility switched on in it
};

class TestDisplay {
 public:
  explicit TestDisplay(DisplayOptions opts = {});
  ~TestDisplay();
  TestDisplay(const TestDisplay&) = delete;
  TestDisplay& operator=(const TestDisplay&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  // ":N"
  const std::string& name() const { return display_; }
  // The entries that point a program at this desktop (and away from any other).
  std::vector<std::string> env() const;
  // RunProgram with this desktop's environment.
  RunResult run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {}) const;
  // Starts a program on this desktop in a process group of its own, stopped
  // with the desktop; its standard output goes to outFile when given.
  pid_t start(const std::vector<std::string>& argv, const std::string& outFile = "",
              const std::vector<std::string>& extraEnv = {});

 private:
  bool fail(const std::string& e);
  bool startX();
  bool startBus();
  bool startWindowManager();

  DisplayOptions opts_;
  TempDir dir_;
  std::string display_, bus_;
  std::vector<pid_t> groups_;  // stopped in reverse order
  // The connection that made the window manager's probe window, open as
  // long as the desktop: while it is, no other client is given that
  // window's id, which the window manager may still be acting on.
  _XDisplay* probeConnection_ = nullptr;
  bool ok_ = false;
  std::string error_;
};

}  // namespace lumvane::testing
