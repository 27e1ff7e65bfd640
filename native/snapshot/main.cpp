// lumvane-snapshot: lists on-screen windows and takes one window's snapshot
// (its accessibility tree and its image). Every run answers with exactly one
// JSON object on one line of standard output and exits 1 exactly when that
// object's "ok" is false; nothing is written to standard error.
//
//   lumvane-snapshot check [--request]
//       {"accessibility":B,"ok":true,"screen":B}: whether the X display can
//       be reached ("screen") and whether the accessibility bus answers with
//       accessibility switched on ("accessibility"); --request switches
//       accessibility on first.
//   lumvane-snapshot list
//       {"ok":true,"screen":B,"windows":[{"app","bundleId","frame","id",
//       "pid","title"},...]}: the on-screen windows, front to back.
//   lumvane-snapshot capture --out DIR [--window-id N | --pid P | --app NAME]
//                            [--max-depth 1-200] [--max-nodes 1-50000] [--request]
//       Writes DIR/tree.json (the window's accessibility tree) and
//       DIR/window.png (its image) and answers with both paths, the app, the
//       window, and "warnings" for what could not be had. Without a target
//       option the active window's application is taken; --app matches an
//       application's name or id in any letter case, then part of a name.
//
// Options take their value as the next argument; the flag and the options
// are accepted with every command. Failures carry "code" ("usage",
// "permissions", "no-window", "no-app", "io", "nothing", "internal") and an
// "error" sentence.
#include <fcntl.h>
#include <glib.h>
#include <unistd.h>

#include "native/snapshot/commands.h"
#include "native/snapshot/permissions.h"
#include "native/snapshot/state.h"

using namespace lumvane::snapshot;

namespace {

void quietLog(const gchar*, GLogLevelFlags, const gchar*, gpointer) {}
GLogWriterOutput quietWriter(GLogLevelFlags, const GLogField*, gsize, gpointer) { return G_LOG_WRITER_HANDLED; }

int displayGone(Display*) { fail("internal", "the X display went away"); }

}  // namespace

int main(int argc, char** argv) {
  // The result line is the only output: the libraries below (Xlib, GLib,
  // D-Bus) find their standard output and error on /dev/null.
  int result = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (result >= 0) setResultFd(result);
  int null = open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    dup2(null, STDERR_FILENO);
    if (result >= 0) dup2(null, STDOUT_FILENO);
  }
  g_log_set_default_handler(quietLog, nullptr);
  g_log_set_writer_func(quietWriter, nullptr, nullptr);
  XSetIOErrorHandler(displayGone);

  State& st = state();
  st.deadline = Clock::now() + std::chrono::seconds(10);
  if (auto f = parseCommandLine(std::vector<std::string>(argv + 1, argv + argc), st)) fail(f->code, f->error);
  if (st.command == "check") check();
  if (st.command == "list") list();
  if (st.command == "capture") capture();
  fail("usage", "lumvane-snapshot check|list|capture (see the top of native/snapshot/main)");
}
