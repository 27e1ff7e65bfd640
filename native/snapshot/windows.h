// The window list as the tool sees it: the window manager's clients (EWMH),
// front to back, or the top-level windows when no such manager runs; the
// running applications behind them; and the matching of a window to its
// accessibility element.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumvane::snapshot {

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};

// One window: an X client window, its owner process and where it stands.
class Win {
 public:
  Win(uint32_t id, int32_t pid, std::string owner, std::string title, Rect bounds, int64_t layer, bool onScreen)
      : id_(id), pid_(pid), owner_(std::move(owner)), title_(std::move(title)), bounds_(bounds), layer_(layer),
        onScreen_(onScreen) {}
  uint32_t id() const { return id_; }
  int32_t pid() const { return pid_; }
  const std::string& owner() const { return owner_; }
  const std::string& title() const { return title_; }
  const Rect& bounds() const { return bounds_; }
  int64_t layer() const { return layer_; }
  bool onScreen() const { return onScreen_; }

 private:
  uint32_t id_;
  int32_t pid_;
  std::string owner_;
  std::string title_;
  Rect bounds_;
  int64_t layer_;
  bool onScreen_;
};

// Window-list option bits.
inline constexpr unsigned kOnScreenOnly = 1;
inline constexpr unsigned kExcludeDesktop = 16;

// Layers: normal windows stand on 0; panels, menus and desktops elsewhere.
inline constexpr int64_t kDesktopLayer = -2147483623;
inline constexpr int64_t kAboveLayer = 3;
inline constexpr int64_t kDockLayer = 20;
inline constexpr int64_t kMenuLayer = 101;

std::vector<Win> windowList(unsigned options);
std::vector<Win> onScreenWindows();
// The on-screen filter: layer 0 and at least 40 by 40.
bool listedOnScreen(const Win& w);
nlohmann::json rectJSON(const Rect& r);

// A running application: the process behind one or more client windows.
struct App {
  int32_t pid = 0;
  std::string name;      // the window class, else the process name
  std::string bundleId;  // the application id, else the window instance name
  bool regular = false;  // it has an ordinary window for the user
  bool active = false;   // it owns the active window
};

// The window the window manager names active (the one with the keyboard),
// or none without such a manager or an active window.
std::optional<uint32_t> activeWindow();

// In the order their first windows were mapped.
std::vector<App> runningApplications();
std::optional<App> appForPid(int32_t pid);
std::optional<App> frontmostApplication();

// The case-insensitive choice of --app among apps (the regular ones):
// exact name or id first, then a name that contains it; the active match
// before the others. None when nothing matches.
std::optional<App> matchApp(const std::vector<App>& apps, const std::string& wanted);

}  // namespace lumvane::snapshot
