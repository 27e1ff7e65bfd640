// The persisted layout: streams, which hold tabs, each holding exactly one
// pane, plus the schedules. Plain data; the daemon's lock guards it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/result.h"

namespace lumvane {

struct Attention {
  std::string Kind;  // "approval", "done", "notify" ("failed" is recognised)
  std::string Text;
};

struct Pane {
  int64_t ID = 0;
  std::string Title;
  std::string Cwd;
  std::string Command;
  std::string Run;
  // What is known of the pane while the daemon runs; never saved, so a
  // restored pane starts with none of it.
  struct Live {
    std::string agent;
    std::string transcript;
    std::shared_ptr<Attention> attention;
    bool working = false;
    bool stopped = false;  // the agent's Stop came after its last prompt
  } live;
};

struct Tab {
  int64_t ID = 0;
  Pane pane;
  bool Background = false;
  bool Settled = false;
  int64_t SnoozedUntil = 0;
  int64_t ActiveAt = 0;

  // Wakes the tab; true when it changed in a way worth saving.
  bool stir(bool wake, int64_t now);
  void settle(bool on);
  bool quiet(int64_t now) const;
  // True when the pane's working flag changed.
  bool setWorking(bool working, int64_t now);
};

struct Schedule {
  int64_t ID = 0;
  std::string Name;
  std::string Every;
  std::string At;
  std::string Stream;
  std::string Run;
  std::string Cwd;
  int64_t Pane = 0;
  int64_t Next = 0;
  int64_t Last = 0;
  std::string LastResult;

  // In schedules.cpp.
  std::optional<std::string> check() const;  // the first rule broken
  int64_t nextAfter(int64_t nowMillis) const;
  std::string title() const;
};

struct Stream {
  std::string ID;
  std::string Name;
  std::vector<Tab> Tabs;
  std::string LastCwd;
};

struct Model {
  std::vector<Stream> Streams;
  int64_t NextID = 0;
  std::string ActiveStream;
  int64_t ActiveTab = 0;
  std::vector<Schedule> Schedules;

  int64_t newID() { return ++NextID; }
  // The first tab whose own id or whose pane's id equals id.
  struct Located {
    Stream* stream = nullptr;
    Tab* tab = nullptr;
    explicit operator bool() const { return tab != nullptr; }
  };
  Located locate(int64_t id);
  // Streams and tabs are added and removed through these, which keep the
  // index of locate in step. A layout changed in place otherwise (a test's
  // set-up) is still found, by a walk that then rebuilds the index, as long
  // as no two tabs share an id; reindex after such a change makes it exact.
  Stream& addStream(Stream s);
  Tab& addTab(Stream& s, Tab t);
  // Takes the tab out of its stream, and the stream out of the model when
  // that was its last tab; the tab taken.
  Tab removeTab(Located at);
  // Builds the index afresh from the streams as they are.
  void reindex();
  // The index's own answer, without the walk: the stream's and the tab's
  // positions of the first tab holding id.
  std::optional<std::pair<size_t, size_t>> indexed(int64_t id) const;
  std::vector<Pane*> panes();
  // By id exactly, then by name ignoring case.
  Stream* stream(const std::string& key);
  bool autoSettle(int64_t now, double days);
  Schedule* schedule(int64_t id);
  // Schedules whose time passed while the daemon was stopped move on to
  // their next time, without running (schedules.cpp).
  void resumeSchedules(int64_t nowMillis);

  std::string encode() const;
  Status save(const std::string& path) const;

 private:
  struct Place {
    size_t stream = 0, tab = 0;
    bool operator==(const Place&) const = default;
    auto operator<=>(const Place&) const = default;
  };
  // Where the first tab holding an id (as its own or its pane's) sits, and
  // how many tabs hold it.
  struct Held {
    Place first;
    size_t tabs = 0;
  };
  std::unordered_map<int64_t, Held> places_;
  Located walk(int64_t id);
  void place(const Tab& t, Place at);
  // The tabs from `from` on moved one place back, to `to`.
  void shiftBack(Place from, Place to);
};

// Reads state.json; never fails (a bad file gives an empty model). When
// `decodeFailed` is given it is set when the file was there but not usable.
Model loadModel(const std::string& path, bool* decodeFailed = nullptr);
Model decodeModel(const std::string& text, bool* decodeFailed = nullptr);

// One schedule as state.json and the control answers write it.
nlohmann::ordered_json scheduleJSON(const Schedule& s);

// Unicode simple case folding comparison of two UTF-8 texts.
bool equalFold(const std::string& a, const std::string& b);

}  // namespace lumvane
