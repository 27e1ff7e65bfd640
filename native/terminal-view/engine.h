// The terminal engine behind the terminal view addon: an app with the host's
// runtime callbacks, and one surface per pane, each a program on a
// pseudo-terminal with an emulated screen, a scrollback and a selection.
//
// Threads: each surface has a reader thread that feeds the program's output
// to its screen under the surface's lock and queues what the host must hear
// about; it then calls the wakeup callback, which may come on any thread.
// Everything else, every callback but wakeup included, runs on the host's
// main thread: the host answers a wakeup by calling tick() there, and the
// queued actions and clipboard requests reach it from inside tick().
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "native/terminal-view/config.h"
#include "native/terminal-view/keys.h"
#include "term/screen.h"

namespace lumvane::engine {

class App;
class Surface;

// Starts the engine once per process; 0 on success.
int init(int argc, char** argv);

// What the engine asks of its host. The numbering is the engine's own: the
// host binds each tag by its name, never by its number.
enum class ActionTag : uint32_t {
  Quit,
  NewWindow,
  NewTab,
  CloseTab,
  NewSplit,             // number: 0 right, 1 down, 2 left, 3 up
  GotoTab,              // number: -1 previous, -2 next, -3 last, or the tab
  GotoSplit,            // number: 0 previous, 1 next, 2 up, 3 left, 4 down, 5 right
  EqualizeSplits,
  ToggleSplitZoom,
  DesktopNotification,  // text: title, text2: body
  SetTitle,             // text
  Pwd,                  // text
  MouseShape,           // number: the shape (mouseShapeByName's numbers)
  CloseWindow,
  RingBell,
  OpenUrl,              // number: kind (0 unknown, 1 text file), text and textLen: the URL
  ShowChildExited,      // number: exit code
  ProgressReport,       // number: state, number2: percent or -1
  CommandFinished,      // number: exit code or -1, number2: duration in nanoseconds
  StartSearch,
  EndSearch,
  SearchTotal,          // number: the matches
  SearchSelected,       // number: the selected match, -1 for none
};

struct Action {
  ActionTag tag = ActionTag::Quit;
  int64_t number = 0;
  uint64_t number2 = 0;
  const char* text = nullptr;   // NUL-terminated, or null
  const char* text2 = nullptr;  // NUL-terminated, or null
  size_t textLen = 0;
};

struct ActionTarget {
  enum Kind : uint32_t { kApp = 0, kSurface = 1 } kind = kApp;
  Surface* surface = nullptr;
};

// Clipboard records.
enum ClipboardLocation : int { kClipboardStandard = 0, kClipboardSelection = 1 };
// The kinds of request handed to the confirm callback.
enum ClipboardRequestKind : int { kClipboardPaste = 0, kClipboardOsc52Read = 1 };

struct ClipboardContent {
  const char* mime = nullptr;  // NUL-terminated
  const char* data = nullptr;
  size_t len = 0;
};
struct ClipboardCompletion {
  const ClipboardContent* contents = nullptr;
  size_t contentsCount = 0;
  const char* const* offeredTypes = nullptr;
  size_t offeredTypesCount = 0;
  bool confirmed = false;
  bool remember = false;
};
// What the confirm callback is shown of a request.
struct ClipboardRequest {
  const ClipboardContent* contents = nullptr;
  size_t contentsCount = 0;
  const char* const* offeredTypes = nullptr;
  size_t offeredTypesCount = 0;
  bool canRemember = false;
};
// One open clipboard request; handed back in exactly one completion or
// denial (or dropped with its surface).
struct ClipboardRequestState;

struct Runtime {
  void* userdata = nullptr;
  bool supportsSelectionClipboard = false;
  void (*wakeup)(void* userdata) = nullptr;
  bool (*action)(App* app, ActionTarget target, const Action& action) = nullptr;
  // Answers 0 when the request was completed (or will be), 1 when there is
  // nothing to give, 2 when the location is not handled.
  int (*readClipboard)(void* surfaceUserdata, int location, ClipboardRequestState* state, const char* mime,
                       uint32_t flags, bool wantTypes) = nullptr;
  void (*confirmReadClipboard)(void* surfaceUserdata, const ClipboardRequest* request, ClipboardRequestState* state,
                               int kind) = nullptr;
  void (*writeClipboard)(void* surfaceUserdata, int location, const ClipboardContent* contents, size_t count,
                         bool confirm) = nullptr;
  void (*closeSurface)(void* surfaceUserdata, bool processAlive) = nullptr;
};

struct SurfaceConfig {
  void* userdata = nullptr;
  double scaleFactor = 1.0;
  std::string workingDirectory;  // empty: the configuration's, else the host's
  std::string command;           // run by /bin/sh -c; empty: the configuration's, else the user's shell
  std::vector<std::pair<std::string, std::string>> env;  // added to the host's environment
  int context = 0;
};

struct SurfaceSize {
  uint16_t columns = 0, rows = 0;
  uint32_t widthPx = 0, heightPx = 0, cellWidthPx = 0, cellHeightPx = 0;
};

// Where a text read starts and ends.
enum class PointTag : uint32_t { Active = 0, Viewport = 1, Screen = 2, History = 3 };
enum class PointCoord : uint32_t { Exact = 0, TopLeft = 1, BottomRight = 2 };
struct Point {
  PointTag tag = PointTag::Active;
  PointCoord coord = PointCoord::Exact;
  uint32_t x = 0, y = 0;
};
struct Selection {
  Point topLeft, bottomRight;
  bool rectangle = false;
};

struct Text {
  double topLeftX = 0, topLeftY = 0;
  uint32_t offsetStart = 0, offsetLen = 0;
  const char* text = nullptr;  // NUL-terminated, owned: release with freeText
  size_t textLen = 0;          // without the NUL
};

enum class MouseState : int { Release = 0, Press = 1 };
enum class MouseButton : int { Unknown = 0, Left = 1, Right = 2, Middle = 3, Four = 4, Five = 5 };

// Bit 0 of the scroll value: precise (pixel) deltas.
inline constexpr int kScrollPrecise = 1;

// What the view draws: the rows shown, as cells with their colours
// resolved, the cursor, and the text being composed.
struct DrawCell {
  char32_t ch = 0;  // 0 for a blank
  char32_t comb[2] = {0, 0};
  uint32_t fg = 0, bg = 0;  // 0xRRGGBB
  uint16_t attrs = 0;
  uint8_t width = 1;
  bool selected = false;
};
struct Frame {
  int cols = 0, rows = 0;
  std::vector<DrawCell> cells;  // rows * cols
  int cursorX = 0, cursorY = 0;
  bool cursorVisible = true;  // false also while the viewport is scrolled back
  uint32_t background = 0, cursorColor = 0;
  std::string preedit;
};

class App {
 public:
  // Null when the runtime lacks a wakeup callback.
  static std::unique_ptr<App> create(const Runtime& rt, const Config& cfg);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Delivers what the surfaces queued. Main thread.
  void tick();
  void setFocus(bool focused);
  bool focused() const { return focused_; }

  // A surface running its program, or null when it could not start.
  Surface* newSurface(const SurfaceConfig& cfg);
  void freeSurface(Surface* s);

  const Runtime& runtime() const { return rt_; }
  const Config& config() const { return cfg_; }
  void* userdata() const { return rt_.userdata; }
  void wake();

  // Cell metrics for a scale, set by the view that measures its font; by
  // default a cell is 0.6 by 1.25 font sizes.
  void setCellMetrics(uint32_t widthPx, uint32_t heightPx, double forScale);
  std::pair<uint32_t, uint32_t> cellSize(double scale) const;

 private:
  App(const Runtime& rt, const Config& cfg) : rt_(rt), cfg_(cfg) {}
  friend class Surface;
  Runtime rt_;
  Config cfg_;
  std::vector<std::unique_ptr<Surface>> surfaces_;
  bool focused_ = true;
  uint32_t metricW_ = 0, metricH_ = 0;
  double metricScale_ = 1;
};

class Surface {
 public:
  ~Surface();
  Surface(const Surface&) = delete;
  Surface& operator=(const Surface&) = delete;

  void* userdata() const { return userdata_; }
  App* app() const { return app_; }

  SurfaceSize size() const;
  void setSize(uint32_t widthPx, uint32_t heightPx);
  void setContentScale(double x, double y);
  void setFocus(bool focused);
  void setOcclusion(bool visible);

  // Keys: true when the key was used (sent, or ran a binding).
  bool key(const KeyEvent& e);
  bool keyIsBinding(const KeyEvent& e, uint32_t* flags);
  // Alt chooses no characters on X11 (AltGr is a level of its own), so
  // the terminal sends it as an escape before the key's text.
  uint32_t keyTranslationMods(uint32_t mods) const { return mods & ~(kModAlt | kModAltRight); }
  // Committed text of the keyboard or the host: typed, its bytes sent as
  // they are ("\r" is Return), never framed as a paste.
  void text(const char* p, size_t n);
  void preedit(const char* p, size_t n);
  void imePoint(double* x, double* y, double* w, double* h) const;

  // The mouse, in view points from the top left.
  bool mouseButton(MouseState state, MouseButton button, uint32_t mods);
  void mousePos(double x, double y, uint32_t mods);
  void mouseScroll(double dx, double dy, int scrollMods);
  void mousePressure(uint32_t stage, double pressure) {}
  bool hasSelection() const;

  // Reads: true when out was filled; release it with freeText.
  bool readText(const Selection& sel, Text* out) const;
  // The active area (the last rows, as many as the screen has) with the
  // terminal's modes, as VT text that repaints it on a fresh terminal.
  bool vtState(Text* out) const;
  void freeText(Text* t) const;

  // text (exactly n bytes, NUL or not) as a clipboard paste, with the
  // paste's confirmation rules.
  void pasteText(const char* p, size_t n);
  bool bindingAction(std::string_view action);

  void completeClipboardRequest(const ClipboardCompletion& c, ClipboardRequestState* state);
  void denyClipboardRequest(ClipboardRequestState* state);

  // Whether the view should draw again since it last asked.
  bool takeDirty();
  Frame frame() const;

  // For tests and the host's diagnostics.
  pid_t pid() const;
  size_t historySize() const;
  Modes modes() const;

 private:
  friend class App;
  struct State;
  Surface(App* app, void* userdata);
  void post();  // main thread: deliver queued events
  void readLoop();
  void flushInput();
  void writeInput(std::string_view b);
  void paste(std::string_view text);
  // Bytes as the keyboard sends them: the selection goes, the view follows.
  void typed(std::string_view bytes);
  void scrollToBottom();
  ClipboardRequestState* newRequest(ClipboardRequestKind kind);
  bool dropRequest(ClipboardRequestState* state);
  bool writeScreenFile(std::string_view what, std::string_view param);
  bool search(std::string_view needle);
  App* app_;
  void* userdata_;
  std::unique_ptr<State> s_;
};

}  // namespace lumvane::engine
