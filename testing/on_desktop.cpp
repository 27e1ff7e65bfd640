// on_desktop [--window WIDTH HEIGHT] -- PROGRAM ARGS...
//
// Runs a program on a private desktop of its own (testing/display.h: Xvfb,
// openbox and a D-Bus session), for test suites written outside C++ that
// need a display. With --window, a window painted in one colour
// (paint_window) stands for an application's window first, and its id is
// given to the program in LUMVANE_TEST_WINDOW. Exits with the program's
// status; the desktop goes with it.
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "testing/display.h"

namespace {

int usage() {
  std::fputs("usage: on_desktop [--window WIDTH HEIGHT] -- PROGRAM ARGS...\n", stderr);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string width, height;
  int i = 1;
  if (i < argc && std::string(argv[i]) == "--window") {
    if (i + 2 >= argc) return usage();
    width = argv[i + 1];
    height = argv[i + 2];
    i += 3;
  }
  if (i >= argc || std::string(argv[i]) != "--" || i + 1 >= argc) return usage();
  std::vector<std::string> program(argv + i + 1, argv + argc);
  if (program[0].find('/') == std::string::npos) {
    // A bare name is looked up on PATH, as a shell would.
    std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
    for (size_t start = 0; start <= path.size();) {
      size_t end = path.find(':', start);
      if (end == std::string::npos) end = path.size();
      std::string cand = path.substr(start, end - start) + "/" + program[0];
      if (end > start && access(cand.c_str(), X_OK) == 0) {
        program[0] = cand;
        break;
      }
      start = end + 1;
    }
  }

  lumvane::testing::TestDisplay desk;
  if (!desk.ok()) {
    std::fprintf(stderr, "on_desktop: %s\n", desk.error().c_str());
    return 1;
  }
  std::vector<std::string> env;
  if (!width.empty()) {
    lumvane::testing::TempDir dir;
    std::string out = dir.path() + "/window";
    if (desk.start({PAINT_WINDOW_BIN, "app", width, height, "0", "0", "1c1c1c"}, out) <= 0) {
      std::fputs("on_desktop: cannot start paint_window\n", stderr);
      return 1;
    }
    std::string id;
    lumvane::testing::eventually([&] {
      std::ifstream f(out);
      return std::getline(f, id) && !id.empty();
    });
    if (id.empty()) {
      std::fputs("on_desktop: the window did not show\n", stderr);
      return 1;
    }
    env.push_back("LUMVANE_TEST_WINDOW=" + id);
  }
  std::vector<std::string> all = desk.env();
  all.insert(all.end(), env.begin(), env.end());
  pid_t pid = lumvane::testing::spawn(program, lumvane::testing::mergedEnv(all), 0, 1, 2);
  if (pid <= 0) {
    std::fprintf(stderr, "on_desktop: cannot run %s\n", program[0].c_str());
    return 1;
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}
