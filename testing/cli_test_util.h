// For the command tests: the shared test harness names in one namespace
// (`using namespace lumvane::cli::testing;`), and runs of the real program.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "testing/daemon_fixture.h"

namespace lumvane::cli::testing {

using lumvane::testing::DaemonUnderTest;
using lumvane::testing::eventually;
using lumvane::testing::RunResult;
using lumvane::testing::runProgram;
using lumvane::testing::TempDir;
using nlohmann::json;

// `lumvane ARGS...` with extra environment entries (as runProgram takes
// them), fed input on stdin.
inline RunResult runLumvane(const std::vector<std::string>& args, const std::vector<std::string>& env = {},
                            const std::string& input = "") {
  std::vector<std::string> argv = {LUMVANE_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, env, input);
}

// The pane of that id in the daemon's tree; null when there is none.
inline json paneInTree(DaemonUnderTest& d, int64_t id) {
  json tree = d.request({{"cmd", "layout"}, {"op", "tree"}});
  for (const auto& s : tree["streams"])
    for (const auto& t : s["tabs"])
      for (const auto& p : t["panes"])
        if (p["id"] == id) return p;
  return nullptr;
}

// A new tab through `lumvane new -d`; its pane's id.
inline int64_t newDetachedPane(DaemonUnderTest& d) {
  RunResult made = d.cli({"new", "-d"});
  if (made.status != 0) return -1;
  return std::stoll(made.out);
}

}  // namespace lumvane::cli::testing
