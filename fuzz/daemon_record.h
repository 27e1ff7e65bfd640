// What the fuzz targets that serve a daemon record share: the small layout
// they start each input from, the check on the numbers the host sends, and
// a private data folder that goes with the process.
#pragma once

#include <stdlib.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/daemon.h"

namespace lumvane::fuzz {

// Two streams, three tabs (one in the background and snoozed, one settled),
// and no running pane.
inline constexpr const char* kSampleState = R"({"streams":[
 {"id":"s1","name":"work","tabs":[{"id":2,"pane":{"id":1,"title":"vim","cwd":"/src"}},
                                 {"id":4,"pane":{"id":3},"background":true,"snoozedUntil":1799999999999}]},
 {"id":"s2","name":"Ops","lastCwd":"/var","tabs":[{"id":6,"pane":{"id":5,"title":"logs"},"settled":true}]}],
 "nextId":6,"activeStream":"s1","activeTab":2})";

// Whole numbers beyond 2^53 - 1 do not read back exactly where numbers are
// doubles (the command line, JavaScript, the phones).
inline bool exactNumbers(const nlohmann::json& v, int depth = 0) {
  constexpr int64_t kMaxExact = (int64_t{1} << 53) - 1;
  if (v.is_number_integer()) {
    int64_t n = v.get<int64_t>();
    return n >= -kMaxExact && n <= kMaxExact;
  }
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= uint64_t(kMaxExact);
  if (v.is_structured() && depth < 64)
    for (const auto& e : v)
      if (!exactNumbers(e, depth + 1)) return false;
  return true;
}

// Gives d a data folder of its own under /tmp, removed when the process
// exits (libFuzzer's fork mode starts many).
inline void useTempFolder(lumvane::Daemon& d) {
  char tmpl[] = "/tmp/lumvane-fuzz-XXXXXX";
  if (!mkdtemp(tmpl)) abort();
  d.dir = tmpl;
  d.socket = d.dir + "/control.sock";
  static std::vector<std::string> folders;
  if (folders.empty())
    atexit([] {
      std::error_code ec;
      for (const auto& f : folders) std::filesystem::remove_all(f, ec);
    });
  folders.push_back(d.dir);
}

}  // namespace lumvane::fuzz
