/*
 * Drives a tmux server on its own socket by running the tmux client once per command, with the
 * same leading options each time. Constructing the object starts no server, so session must
 * succeed before anything that names a target. Typing does not wait for the program to react, so a
 * single screen capture afterwards may be too early.
 */
#include "testing/tmux.h"

#include <unistd.h>

#include <cstdio>

namespace lumvane::testing {

std::string tmuxPath() {
  for (const char* p : {"/usr/bin/tmux", "/usr/local/bin/tmux", "/bin/tmux"})
    if (access(p, X_OK) == 0) return p;
  return "tmux";
}

Tmux::Tmux(std::vector<std::string> env, int cols, int rows) : env_(std::move(env)), cols_(cols), rows_(rows) {
  sock_ = dir_.path() + "/t.sock";
  env_.insert(env_.end(), {"TMUX=", "TERM=xterm-256color", "PS1=$ ", "LANG=C.UTF-8"});
}

// Runs before dir_ is destroyed, so the socket is still there to reach the server.
Tmux::~Tmux() { tmux({"kill-server"}); }

RunResult Tmux::tmux(const std::vector<std::string>& args) {
  // The empty configuration file keeps the user's own tmux settings out of the tests.
  std::vector<std::string> argv = {tmuxPath(), "-u", "-S", sock_, "-f", "/dev/null"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, env_);
}

bool Tmux::session(const std::string& name) {
  return tmux({"new-session", "-d", "-s", name, "-x", std::to_string(cols_), "-y", std::to_string(rows_),
               "bash --norc --noprofile"})
             .status == 0;
}

void Tmux::run(const std::string& target, const std::string& line) {
  // With -l a line such as "Enter" is typed as text, not taken as a key name.
  tmux({"send-keys", "-t", target, "-l", line});
  tmux({"send-keys", "-t", target, "Enter"});
}

void Tmux::bytes(const std::string& target, const std::vector<int>& bs) {
  std::vector<std::string> args = {"send-keys", "-t", target, "-H"};
  for (int b : bs) {
    char h[4];
    // Two hex digits per byte, so 3 becomes "03"; values are expected within 0 to 255.
    snprintf(h, sizeof h, "%02x", b);
    args.push_back(h);
  }
  tmux(args);
}

// Joining wrapped lines with -J lets shows find text that is wider than the pane.
std::string Tmux::screen(const std::string& target) { return tmux({"capture-pane", "-p", "-J", "-t", target}).out; }

bool Tmux::shows(const std::string& target, const std::string& text) {
  return eventually([&] { return screen(target).find(text) != std::string::npos; });
}

std::string Tmux::tty(const std::string& target) {
  std::string t = tmux({"display-message", "-p", "-t", target, "#{pane_tty}"}).out;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

std::string Tmux::title(const std::string& target) {
  std::string t = tmux({"display-message", "-p", "-t", target, "#{pane_title}"}).out;
  if (!t.empty() && t.back() == '\n') t.pop_back();
  return t;
}

bool Tmux::raw(const std::string& target) {
  std::string dev = tty(target);
  return eventually([&] { return runProgram({"/bin/stty", "-F", dev, "-a"}).out.find("-icanon") != std::string::npos; });
}

}  // namespace lumvane::testing
