// A whole capture (accessibility tree and image) by lumvane-snapshot as a
// process, of Debian's GTK 3 demo where installed (else the small GTK test
// application), on a private Xvfb desktop; beside it, the same tree walked by
// AT-SPI's own Python binding as a process, for scale.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include "testing/daemon_fixture.h"
#include "testing/display.h"

using namespace lumvane::testing;
using Clock = std::chrono::steady_clock;

namespace {

double medianMs(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  TestDisplay x;
  if (!x.ok()) {
    printf("bench_snapshot: no test desktop (%s)\n", x.error().c_str());
    return 0;
  }
  TempDir d;
  bool factory = access("/usr/bin/gtk3-widget-factory", X_OK) == 0;
  pid_t pid = factory ? x.start({"/usr/bin/gtk3-widget-factory"}, "", {"GTK_THEME=Adwaita", "GDK_BACKEND=x11"})
                      : x.start({ACCESSIBLE_APP_BIN, "Bench app"});
  std::vector<std::string> capture = {SNAPSHOT_BIN, "capture", "--out", d.path(), "--pid", std::to_string(pid)};
  nlohmann::json r;
  bool up = eventually(
      [&] {
        r = nlohmann::json::parse(x.run(capture).out, nullptr, false);
        return r.is_object() && r.contains("tree") && r.contains("png");
      },
      std::chrono::seconds(30));
  if (!up) {
    printf("bench_snapshot: the application did not come up: %s\n", r.dump().c_str());
    return 1;
  }
  std::vector<double> ours, walk;
  for (int i = 0; i < 7; i++) {
    auto t0 = Clock::now();
    x.run(capture);
    auto t1 = Clock::now();
    x.run({"/usr/bin/python3", LUMVANE_SOURCE_DIR "/testing/atspi_walk.py", std::to_string(pid)});
    auto t2 = Clock::now();
    ours.push_back(std::chrono::duration<double, std::milli>(t1 - t0).count());
    walk.push_back(std::chrono::duration<double, std::milli>(t2 - t1).count());
  }
  double o = medianMs(ours), w = medianMs(walk);
  printf("snapshot capture of %s (%d nodes, %gx%g window): median %.0f ms (target: well under 1000 ms)\n",
         factory ? "gtk3-widget-factory" : "the GTK test application", r["nodes"].get<int>(),
         r["window"]["frame"]["width"].get<double>(), r["window"]["frame"]["height"].get<double>(), o);
  printf("tree alone through AT-SPI's Python binding: median %.0f ms; capture/walk ratio %.2f\n", w, o / w);
  return 0;
}
