// state.json as the daemon loads it at start: whatever it reads, it saves in
// a form that reads back the same.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "daemon/model.h"
#include "fuzz/daemon_record.h"

using namespace lumvane;
using fuzz::exactNumbers;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  bool failed = false;
  Model m = decodeModel(text, &failed);
  for (const auto& s : m.Streams) {
    (void)m.locate(0);
    for (const auto& t : s.Tabs) {
      (void)m.locate(t.ID);
      (void)m.locate(t.pane.ID);
      (void)t.quiet(0);
    }
    (void)m.stream(s.ID);
    (void)m.stream(s.Name);
  }
  for (const auto& sc : m.Schedules) (void)m.schedule(sc.ID);
  (void)m.panes();

  std::string saved = m.encode();
  bool failedAgain = false;
  Model back = decodeModel(saved, &failedAgain);
  if (failedAgain || back.encode() != saved) {
    fprintf(stderr, "state.json saved from this input does not read back the same:\n%s\n", saved.c_str());
    abort();
  }
  // The saved file is shallow: the recursion here is bounded.
  if (!exactNumbers(nlohmann::json::parse(saved))) {
    fprintf(stderr, "state.json saved a number that readers of doubles cannot take exactly:\n%s\n", saved.c_str());
    abort();
  }

  // Tabs closed one by one, by every id the file holds (shared ones too):
  // after each close the index places every id where a walk of the layout
  // finds it first.
  std::vector<int64_t> ids;
  for (const auto& s : back.Streams)
    for (const auto& t : s.Tabs)
      if (ids.size() < 128) ids.insert(ids.end(), {t.ID, t.pane.ID});
  for (int64_t id : ids) {
    if (auto loc = back.locate(id)) back.removeTab(loc);
    for (int64_t other : ids) {
      std::optional<std::pair<size_t, size_t>> want;
      for (size_t si = 0; si < back.Streams.size() && !want; si++)
        for (size_t ti = 0; ti < back.Streams[si].Tabs.size() && !want; ti++)
          if (const Tab& t = back.Streams[si].Tabs[ti]; t.ID == other || t.pane.ID == other) want = {si, ti};
      if (back.indexed(other) != want) {
        fprintf(stderr, "locate(%lld) after closing %lld is not the first tab holding it\n",
                static_cast<long long>(other), static_cast<long long>(id));
        abort();
      }
    }
  }
  return 0;
}
