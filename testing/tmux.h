// A private tmux server for tests of interactive programs: its socket sits
// in a folder of its own, its sessions run a plain bash with the given
// environment, and keys are typed with send-keys and the screen read with
// capture-pane, as a user at a real terminal would.
#pragma once

#include <string>
#include <vector>

#include "testing/daemon_fixture.h"

namespace lumvane::testing {

class Tmux {
 public:
  // env: the environment of the server and its shells (TERM, PS1 and LANG
  // are set to plain values on top).
  explicit Tmux(std::vector<std::string> env, int cols = 100, int rows = 30);
  ~Tmux();
  Tmux(const Tmux&) = delete;
  Tmux& operator=(const Tmux&) = delete;

  const std::string& dir() const { return dir_.path(); }
  RunResult tmux(const std::vector<std::string>& args);
  // A new detached session "name" running bash; false when tmux failed.
  bool session(const std::string& name);
  // A command line typed into the shell, then Enter.
  void run(const std::string& target, const std::string& line);
  // Bytes typed as they are, in one write to the terminal.
  void bytes(const std::string& target, const std::vector<int>& bs);
  std::string screen(const std::string& target);
  bool shows(const std::string& target, const std::string& text);
  // The pane's terminal device.
  std::string tty(const std::string& target);
  // The pane's terminal is in raw (non-canonical) mode.
  // (Ctrl-\ in a cooked terminal would be a quit signal.)
  bool raw(const std::string& target);
  // The title the pane's program set.
  std::string title(const std::string& target);

 private:
  TempDir dir_;
  std::string sock_;
  std::vector<std::string> env_;
  int cols_, rows_;
};

// The path of tmux.
std::string tmuxPath();

}  // namespace lumvane::testing
