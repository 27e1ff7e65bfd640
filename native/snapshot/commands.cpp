/*
 * Carries out the tool's commands and answers each with one JSON object. A capture goes in a fixed
 * order: what may be read, which window is meant, the folder, then the tree and the image, so a
 * usage or target failure leaves nothing on disk. Once the folder exists, a part that can't be had
 * becomes a warning, and the answer turns to a failure only when neither file was written.
 * Options, flags and the tree's counters are shared through state(); the counters are read only
 * after node() has walked the tree.
 */
#include "native/snapshot/commands.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "native/snapshot/ax.h"
#include "native/snapshot/capture.h"
#include "native/snapshot/permissions.h"
#include "native/snapshot/state.h"
#include "native/snapshot/windows.h"

namespace lumvane::snapshot {

namespace {

using nlohmann::json;

// Creates the folder and its missing parents, mode 0700; an existing folder
// stays as it is. Returns 0 or the errno of the failure.
int makeFolder(const std::string& path) {
  if (mkdir(path.c_str(), 0700) == 0) return 0;
  int e = errno;
  struct stat st;
  // A plain file of that name also gives EEXIST, so only a folder counts as success. stat follows
  // links, so a link to a folder will do.
  if (e == EEXIST) return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : EEXIST;
  if (e != ENOENT) return e;
  // The parent ends before the last slash and before any slashes doubled with it: "new//shots"
  // gives "new".
  size_t slash = path.find_last_of('/');
  while (slash != std::string::npos && slash > 0 && path[slash - 1] == '/') slash--;
  // A bare name, or a name directly under "/", has no parent left to make; this ends the
  // recursion.
  if (slash == std::string::npos || slash == 0) return e;
  if (int pe = makeFolder(path.substr(0, slash))) return pe;
  if (mkdir(path.c_str(), 0700) == 0) return 0;
  e = errno;
  // For "a/b/" the parent computed above is "a/b", so the folder is already there by now and
  // EEXIST is no failure.
  return e == EEXIST && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? 0 : e;
}

std::string absolute(const std::string& path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  char buf[4096];
  if (!getcwd(buf, sizeof buf)) return cleanPath(path);
  // Paths in the answer don't depend on the caller's working folder; only when getcwd fails does a
  // relative path stay relative.
  return cleanPath(std::string(buf) + "/" + path);
}

json appJSON(const std::optional<App>& a, const Win& w) {
  return {{"name", a && !a->name.empty() ? a->name : w.owner()},
          {"bundleId", a ? a->bundleId : ""},
          {"pid", w.pid()}};
}

bool writeWhole(const std::string& file, const std::string& data) {
  FILE* f = fopen(file.c_str(), "wb");
  if (!f) return false;
  bool ok = fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose writes out what is still buffered, so a full disk may show only here. It stands before
  // ok so that the file is closed after a short write too.
  return fclose(f) == 0 && ok;
}

}  // namespace

void check() {
  Permissions p = permissions(state().flags.count("request") > 0);
  emit({{"ok", true}, {"screen", p.screen}, {"accessibility", p.ax}});
}

void list() {
  std::vector<App> apps = runningApplications();
  json windows = json::array();
  for (const Win& w : onScreenWindows()) {
    const App* a = nullptr;
    // The pointer goes into apps, which must stay unchanged while the windows are walked.
    for (const App& x : apps)
      if (x.pid == w.pid()) a = &x;
    windows.push_back({{"id", w.id()},
                       {"pid", w.pid()},
                       {"app", a && !a->name.empty() ? a->name : w.owner()},
                       {"bundleId", a ? a->bundleId : ""},
                       {"title", w.title()},
                       {"frame", rectJSON(w.bounds())}});
  }
  emit({{"ok", true}, {"windows", windows}, {"screen", screenAllowed()}});
}

void capture() {
  State& st = state();
  auto out = st.opts.find("out");
  if (out == st.opts.end()) fail("usage", "capture needs --out DIR");
  Permissions perm = permissions(st.flags.count("request") > 0);
  if (!perm.screen && !perm.ax)
    fail("permissions", "Screen Recording and Accessibility are both off",
         {{"screen", false}, {"accessibility", false}});

  // Holds windows that aren't on screen as well, so --window-id can name a minimised one.
  std::vector<Win> all = windowList(0);
  std::optional<Win> target;
  std::optional<int32_t> pid;
  // The first option present decides: window, then pid, then app, then the application in front.
  // Each branch leaves either target or pid set, and the uses of *pid below depend on that.
  if (auto id = st.opts.find("window-id"); id != st.opts.end()) {
    auto n = parseWhole(id->second, false, 0, UINT32_MAX);
    if (!n) fail("usage", "--window-id must be a number");
    for (const Win& w : all)
      if (w.id() == *n) {
        target = w;
        break;
      }
    if (!target) fail("no-window", "there is no window " + id->second + " (lumvane snapshot --list shows them)");
  } else if (auto p = st.opts.find("pid"); p != st.opts.end()) {
    auto n = parseWhole(p->second, true, INT32_MIN, INT32_MAX);
    if (!n) fail("usage", "--pid must be a number");
    pid = static_cast<int32_t>(*n);
  } else if (auto a = st.opts.find("app"); a != st.opts.end()) {
    auto app = matchApp(runningApplications(), a->second);
    if (!app) fail("no-app", "no app named " + a->second + " is running");
    pid = app->pid;
  } else {
    auto front = frontmostApplication();
    if (!front) fail("no-window", "no app is in front");
    pid = front->pid;
  }
  if (!target && perm.ax) {
    // The focused window: AT-SPI cannot say which X window an element is,
    // but the window manager names the active one.
    if (auto active = activeWindow()) {
      for (const Win& w : all)
        if (w.id() == *active) {
          // An active window of another application, or one not on screen, doesn't count; the
          // search below then takes over.
          if (w.pid() == *pid && w.onScreen()) target = w;
          break;
        }
    }
  }
  if (!target) {
    // This list runs front to back, so the first match is the application's frontmost window.
    for (const Win& w : onScreenWindows())
      if (w.pid() == *pid) {
        target = w;
        break;
      }
    if (!target) {
      auto app = appForPid(*pid);
      std::string name = app && !app->name.empty() ? app->name : "pid " + std::to_string(*pid);
      fail("no-window", name + " has no window on screen");
    }
  }
  const Win& t = *target;
  std::optional<App> app = appForPid(t.pid());

  const std::string& dirArg = out->second;
  if (int e = makeFolder(dirArg)) fail("io", "can't make " + dirArg + ": " + strerror(e));
  std::string dir = absolute(dirArg);

  json result = {{"ok", true}, {"app", appJSON(app, t)}, {"screen", perm.screen}, {"accessibility", perm.ax}};
  json warnings = json::array();
  std::string title = t.title();

  if (perm.ax) {
    // Chromium's fuller tree on request has no AT-SPI counterpart to ask
    // for, so the window's tree is walked as the application gives it.
    Element w = axWindow(t);
    if (!w) {
      warnings.push_back("no-ax-window: the app didn't show this window to Accessibility");
    } else {
      json tree = node(w, 0);
      // Must come before the tree is moved into doc.
      if (title.empty() && tree.contains("title") && tree["title"].is_string()) title = tree["title"];
      std::string file = dir + "/tree.json";
      json doc = {{"root", std::move(tree)},
                  {"nodes", st.nodeCount},
                  {"truncated", st.truncated},
                  {"maxDepth", st.maxDepth},
                  {"maxNodes", st.maxNodes}};
      bool written = false;
      try {
        // An exception here leaves written false and ends as the tree-io warning, so the image is
        // still tried.
        written = writeWhole(file, encodeResult(doc));
      } catch (...) {
      }
      if (written) {
        result["tree"] = file;
        result["nodes"] = st.nodeCount;
        result["truncated"] = st.truncated;
      } else {
        warnings.push_back("tree-io: can't write " + file);
      }
    }
  } else {
    warnings.push_back("accessibility-off");
  }

  // The image: no system here is too old for it, so that warning never arises.
  if (!perm.screen) {
    warnings.push_back("screen-off");
  } else {
    std::string file = dir + "/window.png";
    Result<double> scale = capturePNG(t.id(), file);
    if (scale.ok()) {
      result["scale"] = scale.value();
      result["png"] = file;
    } else {
      warnings.push_back("capture-failed: " + scale.error());
    }
  }

  result["window"] = {{"id", t.id()}, {"title", title}, {"frame", rectJSON(t.bounds())}};
  result["warnings"] = warnings;
  if (!result.contains("png") && !result.contains("tree")) {
    result["ok"] = false;
    result["code"] = "nothing";
    result["error"] = "nothing could be captured";
  }
  emit(result);
}

}  // namespace lumvane::snapshot
