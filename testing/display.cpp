#include "testing/display.h"

#include <X11/Xlib.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace lumvane::testing {

namespace {

// Reads one line from fd within the time limit.
std::string readLine(int fd, std::chrono::milliseconds limit) {
  std::string s;
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) != 1) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    if (c == '\n') return s;
    s += c;
  }
  return s;
}

}  // namespace

TestDisplay::TestDisplay(DisplayOptions opts) : opts_(opts) {
  ok_ = startX() && (!opts_.accessibility || startBus()) && (!opts_.windowManager || startWindowManager());
}

TestDisplay::~TestDisplay() {
  if (probeConnection_) XCloseDisplay(probeConnection_);
  for (auto it = groups_.rbegin(); it != groups_.rend(); ++it) {
    kill(-*it, SIGTERM);
    for (int i = 0; i < 100; i++) {
      if (waitpid(*it, nullptr, WNOHANG) == *it) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      if (i == 99) {
        kill(-*it, SIGKILL);
        waitpid(*it, nullptr, 0);
      }
    }
    kill(-*it, SIGKILL);  // what the group's leader left behind
  }
}

bool TestDisplay::fail(const std::string& e) {
  error_ = e;
  return false;
}

std::vector<std::string> TestDisplay::env() const {
  std::vector<std::string> e = {"DISPLAY=" + display_, "XDG_RUNTIME_DIR=" + dir_.path(), "AT_SPI_BUS_ADDRESS=",
                                "NO_AT_BRIDGE=", "XAUTHORITY=", "WAYLAND_DISPLAY=", "HOME=" + dir_.path()};
  e.push_back(bus_.empty() ? "DBUS_SESSION_BUS_ADDRESS=disabled:" : "DBUS_SESSION_BUS_ADDRESS=" + bus_);
  return e;
}

RunResult TestDisplay::run(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv) const {
  std::vector<std::string> e = env();
  e.insert(e.end(), extraEnv.begin(), extraEnv.end());
  return runProgram(argv, e);
}

pid_t TestDisplay::start(const std::vector<std::string>& argv, const std::string& outFile,
                         const std::vector<std::string>& extraEnv) {
  std::vector<std::string> e = env();
  e.insert(e.end(), extraEnv.begin(), extraEnv.end());
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  int out = outFile.empty() ? null : open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_t pid = spawn(argv, mergedEnv(e), null, out, null);
  if (out != null) close(out);
  close(null);
  if (pid > 0) groups_.push_back(pid);
  return pid;
}

bool TestDisplay::startX() {
  // Xvfb picks a free display number itself (its lock files make that safe
  // against other servers starting at once) and writes it to the pipe.
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return fail("pipe");
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  // The write end becomes the child's descriptor 3 through its standard error slot.
  std::vector<std::string> argv = {"/bin/sh", "-c",
                                   "exec /usr/bin/Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -noreset "
                                   "+extension Composite +extension DAMAGE 3>&2 2>/dev/null"};
  pid_t pid = spawn(argv, mergedEnv({}), null, null, p[1]);
  close(null);
  close(p[1]);
  if (pid <= 0) {
    close(p[0]);
    return fail("cannot start Xvfb");
  }
  groups_.push_back(pid);
  std::string n = readLine(p[0], std::chrono::seconds(20));
  close(p[0]);
  if (n.empty()) return fail("Xvfb did not start");
  display_ = ":" + n;
  return true;
}

bool TestDisplay::startBus() {
  int p[2];
  if (pipe2(p, O_CLOEXEC) != 0) return fail("pipe");
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  std::vector<std::string> e = env();
  std::vector<std::string> argv = {"/usr/bin/dbus-daemon", "--session", "--nofork", "--nopidfile",
                                   "--address=unix:dir=" + dir_.path(), "--print-address=1"};
  pid_t pid = spawn(argv, mergedEnv(e), null, p[1], null);
  close(null);
  close(p[1]);
  if (pid <= 0) {
    close(p[0]);
    return fail("cannot start dbus-daemon");
  }
  groups_.push_back(pid);
  bus_ = readLine(p[0], std::chrono::seconds(20));
  close(p[0]);
  if (bus_.empty()) return fail("dbus-daemon did not start");
  // The accessibility bus, started here rather than on demand so that it
  // is this desktop's and stops with it.
  if (start({"/usr/libexec/at-spi-bus-launcher", "--launch-immediately"}) <= 0)
    return fail("cannot start at-spi-bus-launcher");
  std::string address;
  bool up = eventually([&] {
    RunResult r = run({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                       "org.a11y.Bus.GetAddress"});
    return r.status == 0 && r.out.find("unix:") != std::string::npos;
  });
  if (!up) return fail("the accessibility bus did not start");
  if (opts_.accessibilityOn) {
    RunResult r = run({"/usr/bin/dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                       "org.freedesktop.DBus.Properties.Set", "string:org.a11y.Status", "string:IsEnabled",
                       "variant:boolean:true"});
    if (r.status != 0) return fail("cannot switch accessibility on: " + r.err);
  }
  return true;
}

bool TestDisplay::startWindowManager() {
  if (start({"/usr/bin/openbox", "--sm-disable"}) <= 0) return fail("cannot start openbox");
  // Up is when it manages windows: openbox announces itself before it is
  // done starting, and a window mapped meanwhile can stay unmapped. A probe
  // window is mapped (again, while it is not taken) until openbox frames it.
  Display* d = XOpenDisplay(display_.c_str());
  if (!d) return fail("cannot open " + display_);
  Window probe = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 10, 10, 0, 0, 0);
  auto framed = [&] {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    bool ok = XQueryTree(d, probe, &root, &parent, &kids, &n) && parent != root;
    if (kids) XFree(kids);
    return ok;
  };
  bool up = false;
  for (int i = 0; i < 40 && !up; i++) {
    XMapWindow(d, probe);
    XSync(d, False);
    up = eventually(framed, std::chrono::milliseconds(500));
    if (!up) XUnmapWindow(d, probe);
  }
  // Once destroyed, the probe is unmanaged whenever the window manager gets
  // to it. Were the connection closed now, the next client (a test's first
  // window) would be given the same ids, and a late unmanage would act on
  // that window instead: put back to the probe's place and size, unmapped.
  XDestroyWindow(d, probe);
  XSync(d, False);
  probeConnection_ = d;
  return up || fail("openbox did not start");
}

}  // namespace lumvane::testing
