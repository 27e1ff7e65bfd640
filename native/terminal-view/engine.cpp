/*
 * Runs a program on a pseudo-terminal for each surface and keeps the screen it draws. A reader
 * thread takes the program's output, feeds it to the scanner and the emulator under one lock, and
 * wakes the host; the host answers with App::tick on the main thread, where post turns the
 * collected events into callbacks. Keys, mouse and pastes go the other way, through writeInput
 * into a queue that either thread may flush. The host draws from frame, a copy of the visible
 * cells. The reader is joined before a surface's descriptors are closed.
 */
#include "native/terminal-view/engine.h"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "base/base64.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "term/emulator.h"
#include "term/paste.h"
#include "term/pty.h"
#include "native/terminal-view/history.h"
#include "native/terminal-view/vt_scanner.h"

extern char** environ;

namespace lumvane::engine {

// One clipboard access under way. The surface's request list owns it and the host holds only the
// pointer, which it hands back to complete or deny the access.
struct ClipboardRequestState {
  ClipboardRequestKind kind = kClipboardPaste;
  std::string text;  // the text waiting for the user's consent
};

namespace {

constexpr size_t kReadBuffer = 64 * 1024;
// Input the program has not taken yet; past this, further input is dropped.
constexpr size_t kMaxPendingInput = 64u << 20;
// Upper limit for both columns and rows in setSize, whatever the window's pixel size.
constexpr int kMaxSide = 2048;

using Clock = std::chrono::steady_clock;

// A position in the whole screen: rows count from the first row that ever
// entered the scrollback, so they stay put while the screen scrolls.
struct Pos {
  int64_t row = 0;
  int col = 0;
  // Reading order: row first, then column, so row 3 column 10 comes before row 4 column 0. Taking
  // min and max of a selection's two ends relies on this.
  bool operator<(const Pos& o) const { return row != o.row ? row < o.row : col < o.col; }
  bool operator==(const Pos&) const = default;
};

// An empty cell counts as a space, so text after a gap keeps its column. Unused combining slots
// are 0 and add nothing.
void appendCellText(std::string& out, const term::Cell& c) {
  if (c.ch == 0) {
    out.push_back(' ');
    return;
  }
  appendUTF8(out, c.ch);
  for (char32_t m : c.comb) {
    if (m != 0) appendUTF8(out, m);
  }
}

// The SGR sequence that gives a cell its look, from a reset.
void appendSgr(std::string& out, const term::Cell& c) {
  // The base is 38 for the foreground and 48 for the background. Colour 1 as foreground gives 30 +
  // 1 = 31, colour 9 gives 38 + 44 + 9 = 91, and a default gives 39 or 49. Other values below 256
  // are palette indexes; anything larger is read as red, green and blue bytes.
  auto colour = [&](uint32_t v, int base) {
    if (v == term::kDefaultFg || v == term::kDefaultBg) {
      out += std::to_string(base + 1);
    } else if (v < 8) {
      out += std::to_string(base - 8 + static_cast<int>(v));
    } else if (v < 16) {
      out += std::to_string(base + 44 + static_cast<int>(v));
    } else if (v < 256) {
      out += std::to_string(base) + ";5;" + std::to_string(v);
    } else {
      out += std::to_string(base) + ";2;" + std::to_string((v >> 16) & 0xff) + ";" + std::to_string((v >> 8) & 0xff) +
             ";" + std::to_string(v & 0xff);
    }
  };
  bool reverse = c.attrs & term::kAttrReverse;
  out += "\x1b[0";
  if (c.attrs & term::kAttrBold) out += ";1";
  if (c.attrs & term::kAttrItalic) out += ";3";
  if (c.attrs & term::kAttrUnderline) out += ";4";
  if (reverse) out += ";7";
  out.push_back(';');
  // A reversed cell's two colours go out exchanged, because the 7 sent before them makes the
  // receiving terminal exchange them once more; the cell then ends up with its stored fg and bg.
  colour(reverse ? c.bg : c.fg, 38);
  out.push_back(';');
  colour(reverse ? c.fg : c.bg, 48);
  out.push_back('m');
}

// Tries $SHELL, then the account's entry in the password database, then /bin/sh. The first two
// count only as absolute paths.
std::string userShell() {
  const char* sh = std::getenv("SHELL");
  if (sh && sh[0] == '/') return sh;
  if (struct passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_shell && pw->pw_shell[0] == '/') return pw->pw_shell;
  return "/bin/sh";
}

bool isDir(const std::string& p) {
  struct stat st;
  return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// "\n", "\t", "\r", "\e", "\\" and "\xHH" in a text: binding action.
std::string unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    // A backslash at the very end has nothing to escape and stays as it is.
    if (s[i] != '\\' || i + 1 == s.size()) {
      out.push_back(s[i]);
      continue;
    }
    char c = s[++i];
    switch (c) {
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      case 'e': out.push_back('\x1b'); break;
      case 'x':
        // Both digits must be there: for "\x1b" i stands on the x, and i + 2 = 3 is below the size
        // 4, which yields byte 27. With fewer digits the "\x" vanishes and what follows is kept as
        // text.
        if (i + 2 < s.size()) {
          out.push_back(static_cast<char>(std::strtol(std::string(s.substr(i + 1, 2)).c_str(), nullptr, 16)));
          i += 2;
        }
        break;
      default: out.push_back(c); break;
    }
  }
  return out;
}

}  // namespace

int init(int, char**) { return 0; }

// What the reader thread and the main thread share. mu guards the screen and outMu the queued
// input; where both are held mu is taken first, since the emulator's output callback locks outMu
// during a feed. Neither lock is recursive, so a method that locks mu, such as modes, must not be
// called with it held.
struct Surface::State {
  explicit State(size_t historyLimit) : history(historyLimit) {}

  int master = -1;
  pid_t pid = -1;
  int wakeFd = -1;
  std::thread reader;
  std::atomic<bool> stop{false};

  // The screen's lock: everything the reader changes and the reads take.
  mutable std::mutex mu;
  std::unique_ptr<term::Emulator> emu;
  History history;
  VtScanner scanner;
  std::vector<ScanEvent> events;
  std::string title;
  bool titleChanged = false;
  // The reader sets exited after collecting the child; exitPosted makes post announce it just
  // once.
  bool exited = false, exitPosted = false;
  int exitCode = 0;
  bool dirty = true;
  // 0 follows the newest output; the largest value is the history's size, with the oldest kept row
  // on top.
  int64_t viewport = 0;   // rows scrolled back from the bottom
  int64_t pushed = 0;     // rows that entered the scrollback in this feed
  bool selActive = false;
  bool selRect = false;
  Pos selA, selB;  // anchor and moving end
  std::string preedit;

  // Input for the program, written by the reader when the program takes it.
  std::mutex outMu;
  std::string out;

  // Main thread only.
  uint32_t widthPx = 0, heightPx = 0;
  double scaleX = 1, scaleY = 1;
  bool focused = false, visible = true;
  bool leftDown = false, selecting = false;
  // One bit per button, numbered by the MouseButton value, so mousePos can tell a drag from a
  // plain move.
  uint32_t buttonsHeld = 0;
  int lastCol = -1, lastRow = -1;
  double mouseX = 0, mouseY = 0;
  Clock::time_point lastClick{};
  int clicks = 0;
  Pos clickPos;
  // The part of a row that precise scrolling has not used up yet.
  double scrollRest = 0;
  bool rememberRead = false;
  // Owner of every clipboard request still waiting; a state pointer missing from here is taken as
  // already settled.
  std::vector<std::unique_ptr<ClipboardRequestState>> requests;
  Clock::time_point commandStart{};
  bool commandRunning = false;
  // The search: the rows of its matches, one entry per match, and the
  // selected one (-1 for none).
  int pointerShape = -1;  // the shape last asked of the host
  std::string searchNeedle;
  std::vector<int64_t> searchRows;
  int64_t searchSelected = -1;

  // Whole-screen row numbers (under mu).
  int64_t firstRow() const { return static_cast<int64_t>(history.dropped()); }
  // With 100 rows dropped and 50 kept, history covers rows 100 to 149 and the active screen starts
  // at 150. Scrolled back by 20, the view starts at 130.
  int64_t activeTop() const { return firstRow() + static_cast<int64_t>(history.size()); }
  int64_t viewTop() const { return activeTop() - viewport; }
  int64_t lastRow_() const { return activeTop() + emu->rows() - 1; }
  int cols() const { return emu->cols(); }

  // The cell at a whole-screen position; blank past a row's end.
  term::Cell cellAt(int64_t row, int col) const {
    if (row < firstRow()) return term::Cell{};
    if (row < activeTop()) {
      // A history row may hold fewer cells than the screen has columns, hence the length check.
      const auto& r = history.row(static_cast<size_t>(row - firstRow()));
      return col < static_cast<int>(r.size()) ? r[static_cast<size_t>(col)] : term::Cell{};
    }
    return emu->cell(col, static_cast<int>(row - activeTop()));
  }

  bool selected(int64_t row, int col) const {
    if (!selActive) return false;
    // The moving end may lie before the anchor, so the ends are sorted first. A rectangle sorts
    // its columns separately, because its first row need not hold its leftmost column.
    Pos a = std::min(selA, selB), b = std::max(selA, selB);
    if (selRect) {
      int l = std::min(selA.col, selB.col), r = std::max(selA.col, selB.col);
      return row >= a.row && row <= b.row && col >= l && col <= r;
    }
    Pos p{row, col};
    return !(p < a) && !(b < p);
  }

  // The text from a to b, both included; rows joined by "\n", each
  // without its trailing blanks, trailing empty rows dropped.
  std::string textBetween(Pos a, Pos b, bool rect) const {
    std::string out;
    // Rows outside what is kept are cut off, so a selection whose start has left the scrollback
    // yields only the part that remains.
    a.row = std::max(a.row, firstRow());
    b.row = std::min(b.row, lastRow_());
    int l = std::min(a.col, b.col), r = std::max(a.col, b.col);
    // The length up to the last row that had text. Rows "ab", "", "c" give "ab\n\nc", while "ab",
    // "", "" give just "ab".
    size_t keep = 0;
    for (int64_t row = a.row; row <= b.row; row++) {
      if (row > a.row) out.push_back('\n');
      int from = rect ? l : (row == a.row ? a.col : 0);
      int to = rect ? r : (row == b.row ? b.col : cols() - 1);
      size_t start = out.size();
      for (int c = std::max(from, 0); c <= std::min(to, cols() - 1); c++) {
        term::Cell cell = cellAt(row, c);
        if (cell.width == 0) continue;
        appendCellText(out, cell);
      }
      size_t end = out.size();
      while (end > start && out[end - 1] == ' ') end--;
      out.resize(end);
      if (end > start) keep = out.size();
    }
    out.resize(keep);
    return out;
  }

  // The URL written across the cell at (row, col), or empty: a run of
  // printable cells holding a scheme's "://" (or "mailto:"), without the
  // punctuation that ends a sentence around it.
  std::string linkAt(int64_t row, int col) const {
    // One entry per cell, so that an index into line is also a column.
    std::u32string line;
    for (int c = 0; c < cols(); c++) {
      term::Cell cell = cellAt(row, c);
      line.push_back(cell.width == 0 ? U'\0' : cell.ch == 0 ? U' ' : cell.ch);
    }
    auto stop = [](char32_t c) { return c <= ' ' || c == '"' || c == '\'' || c == '<' || c == '>' || c == '`'; };
    if (col < 0 || col >= cols() || stop(line[static_cast<size_t>(col)])) return "";
    // Widens from the clicked cell in both directions until a blank, a quote, an angle bracket or
    // an end of the row.
    size_t a = static_cast<size_t>(col), b = a;
    while (a > 0 && !stop(line[a - 1])) a--;
    while (b + 1 < line.size() && !stop(line[b + 1])) b++;
    std::string word;
    for (size_t i = a; i <= b; i++) {
      if (line[i] != U'\0') appendUTF8(word, line[i]);
    }
    static constexpr std::string_view kSchemes[] = {"https://", "http://", "file://", "ftp://", "mailto:"};
    size_t start = std::string::npos;
    // npos is the largest size_t, so a scheme that isn't found never wins the min and the earliest
    // one in the word does.
    for (std::string_view sch : kSchemes) start = std::min(start, word.find(sch));
    if (start == std::string::npos) return "";
    std::string url = word.substr(start);
    while (!url.empty() && std::string_view(".,;:!?)]}").find(url.back()) != std::string_view::npos) url.pop_back();
    // The click must fall on the URL itself, not on what leads up to it.
    size_t lead = 0;
    for (size_t i = a; i < static_cast<size_t>(col); i++) {
      if (line[i] != U'\0') {
        std::string ch;
        appendUTF8(ch, line[i]);
        lead += ch.size();
      }
    }
    if (lead < start || lead >= start + url.size()) return "";
    return url;
  }

  // Rows as plain text or with their colours as SGR sequences.
  std::string formatRows(int64_t from, int64_t to, bool vt) const {
    if (!vt) return textBetween(Pos{from, 0}, Pos{to, cols() - 1}, false);
    std::string out;
    for (int64_t row = std::max(from, firstRow()); row <= std::min(to, lastRow_()); row++) {
      // Trailing cells are cut only when they look like untouched ones; blanks with a background
      // colour or an attribute are part of the picture and stay.
      int width = cols();
      while (width > 0) {
        term::Cell c = cellAt(row, width - 1);
        if ((c.ch == 0 || c.ch == ' ') && c.bg == term::kDefaultBg && c.attrs == 0) width--;
        else break;
      }
      bool first = true;
      term::Cell last;
      for (int x = 0; x < width; x++) {
        term::Cell c = cellAt(row, x);
        if (c.width == 0) continue;
        // A new sequence is written only where the look changes from the cell before. Each row
        // starts afresh and ends with a reset, so rows can be used on their own.
        if (first || c.fg != last.fg || c.bg != last.bg || c.attrs != last.attrs) appendSgr(out, c);
        first = false;
        last = c;
        appendCellText(out, c);
      }
      if (!first) out += "\x1b[0m";
      out.push_back('\n');
    }
    return out;
  }
};

// --- App -------------------------------------------------------------------

std::unique_ptr<App> App::create(const Runtime& rt, const Config& cfg) {
  // wake calls this callback without a check, from the reader thread too, so an app cannot exist
  // without it.
  if (!rt.wakeup) return nullptr;
  return std::unique_ptr<App>(new App(rt, cfg));
}

App::~App() = default;

// Called from the reader and the main thread, at times with a surface's mu held. The host's
// callback must therefore only schedule a tick: running one in place would lock that mutex again
// in post.
void App::wake() { rt_.wakeup(rt_.userdata); }

void App::tick() {
  // Works on a copy of the pointers, because callbacks may add or free surfaces while post runs.
  std::vector<Surface*> now;
  for (auto& s : surfaces_) now.push_back(s.get());
  for (Surface* s : now) {
    // A callback may have freed a surface that is later in the list.
    bool alive = std::any_of(surfaces_.begin(), surfaces_.end(), [&](auto& p) { return p.get() == s; });
    if (alive) s->post();
  }
}

void App::setFocus(bool focused) { focused_ = focused; }

// The size is what the host measured at forScale; cellSize converts it to other scales. Without
// measurements cellSize estimates from the font size.
void App::setCellMetrics(uint32_t w, uint32_t h, double forScale) {
  metricW_ = w;
  metricH_ = h;
  metricScale_ = forScale > 0 ? forScale : 1;
}

std::pair<uint32_t, uint32_t> App::cellSize(double scale) const {
  if (scale <= 0) scale = 1;
  if (metricW_ && metricH_) {
    // A cell 9 pixels wide measured at scale 1.5 becomes 9 * 2 / 1.5 = 12 at scale 2. The lower
    // bound of 1 keeps later divisions by the cell size valid.
    double f = scale / metricScale_;
    return {std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(metricW_ * f))),
            std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(metricH_ * f)))};
  }
  // Points at 72 per inch to pixels at the given scale.
  double px = cfg_.fontSize * scale;
  // 12 points at scale 1 give lround(7.2) = 7 by 15 pixels; at scale 2, lround(14.4) = 14 by 30.
  return {std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(px * 0.6))),
          std::max<uint32_t>(1, static_cast<uint32_t>(std::lround(px * 1.25)))};
}

// Builds a surface, starts its program and only then its reader. Returns null when the program
// cannot start; the half-made surface then goes with the unique_ptr, having no process, thread or
// descriptor to clean up.
Surface* App::newSurface(const SurfaceConfig& sc) {
  std::unique_ptr<Surface> s(new Surface(this, sc.userdata));
  Surface::State& st = *s->s_;
  st.scaleX = st.scaleY = sc.scaleFactor > 0 ? sc.scaleFactor : 1;

  std::vector<std::string> argv;
  std::string command = !sc.command.empty() ? sc.command : cfg_.command;
  // A configured command runs through sh -c, so it may use shell syntax; the user's shell is
  // started directly.
  if (!command.empty()) {
    argv = {"/bin/sh", "-c", command};
  } else {
    argv = {userShell()};
  }
  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++) env.emplace_back(*e);
  env.push_back("TERM=" + cfg_.term);
  env.push_back("COLORTERM=truecolor");
  env.push_back("TERM_PROGRAM=lumvane");
  for (const auto& [k, v] : sc.env) env.push_back(k + "=" + v);
  std::string dir = !sc.workingDirectory.empty() ? sc.workingDirectory : cfg_.workingDirectory;
  if (!isDir(dir)) dir.clear();

  // A starting size; the first setSize that yields another grid changes both the emulator and the
  // pty.
  const int cols = 80, rows = 24;
  auto child = term::startOnPty(argv, dir, env, cols, rows);
  if (!child) {
    logLine("terminal: cannot start " + argv[0] + ": " + child.error());
    return nullptr;
  }
  st.master = child->master;
  st.pid = child->pid;
  ::fcntl(st.master, F_SETFL, ::fcntl(st.master, F_GETFL) | O_NONBLOCK);
  // Wakes the reader out of its poll, for input it must finish writing or for a stop.
  st.wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Surface::State* sp = &st;
  // What the emulator sends back joins the program's input. It runs inside feed with mu held, so
  // it only queues the bytes and leaves the writing to the reader. A piece that doesn't fit is
  // left out whole. The State pointer stays valid because the surface holds its State by pointer.
  st.emu = term::newEmulator(cols, rows, [sp](std::string_view b) {
    std::lock_guard lk(sp->outMu);
    if (sp->out.size() + b.size() <= kMaxPendingInput) sp->out.append(b);
  });
  // Keeps each row that leaves the top of the screen and counts it, so readLoop can hold a
  // scrolled-back view still.
  st.emu->setScrollOff([sp](const term::Screen& scr, int y) {
    sp->history.push(scr, y);
    sp->pushed++;
  });
  Surface* raw = s.get();
  // Started last: the thread uses the descriptors and the emulator from its first moment without
  // any check that they exist.
  st.reader = std::thread([raw] { raw->readLoop(); });
  surfaces_.push_back(std::move(s));
  return raw;
}

// Erasing runs the destructor, which waits for the reader thread. A pointer that isn't in the list
// is ignored.
void App::freeSurface(Surface* s) {
  std::erase_if(surfaces_, [&](auto& p) { return p.get() == s; });
}

// --- Surface ---------------------------------------------------------------

Surface::Surface(App* app, void* userdata)
    : app_(app), userdata_(userdata), s_(std::make_unique<State>(app->config().scrollbackLimit)) {}

// Shuts down in a fixed order: hang up the program, tell the reader to stop, wait for it, then
// close the descriptors it was using. The reader collects the child, by SIGKILL if the hangup has
// not ended it yet.
Surface::~Surface() {
  State& st = *s_;
  if (st.pid > 0) {
    bool done;
    {
      std::lock_guard lk(st.mu);
      done = st.exited;
    }
    // Once exited is set the child has been collected and its number may belong to another
    // process, so no signal is sent.
    if (!done) {
      ::kill(-st.pid, SIGHUP);
      ::kill(st.pid, SIGHUP);
    }
  }
  // Set before the wake, so that a reader roused by it sees the stop.
  st.stop = true;
  if (st.wakeFd >= 0) {
    uint64_t one = 1;
    (void)!::write(st.wakeFd, &one, sizeof one);
  }
  // Must come before the closes: the reader still polls both descriptors, and a closed number
  // could be reused for something else.
  if (st.reader.joinable()) st.reader.join();
  if (st.master >= 0) ::close(st.master);
  if (st.wakeFd >= 0) ::close(st.wakeFd);
}

// The reader thread's whole life: move output to the screen and queued input to the program until
// the pty ends or a stop comes, then collect the child's exit.
void Surface::readLoop() {
  State& st = *s_;
  std::unique_ptr<char[]> buf(new char[kReadBuffer]);
  bool eof = false;
  // While the program writes faster than it is read, the next read comes
  // straight after the last one: a poll per chunk would double the calls.
  bool readable = false;
  while (!st.stop && !eof) {
    bool wantOut;
    {
      std::lock_guard lk(st.outMu);
      wantOut = !st.out.empty();
    }
    pollfd p[2] = {{st.master, static_cast<short>(POLLIN | (wantOut ? POLLOUT : 0)), 0}, {st.wakeFd, POLLIN, 0}};
    // After a successful read the poll is skipped and its answer assumed. If nothing is there, the
    // read fails with EAGAIN, readable turns false and the next round polls. Waiting input forces
    // a real poll, since only that tells when the program can take it.
    if (readable && !wantOut) {
      p[0].revents = POLLIN;
    } else {
      if (::poll(p, 2, -1) < 0 && errno != EINTR) break;
      // The counter must be read back to zero, or each later poll would return at once.
      if (p[1].revents & POLLIN) {
        uint64_t v;
        (void)!::read(st.wakeFd, &v, sizeof v);
      }
    }
    if (p[0].revents & POLLOUT) flushInput();
    if (p[0].revents & (POLLIN | POLLHUP | POLLERR)) {
      ssize_t n = ::read(st.master, buf.get(), kReadBuffer);
      readable = n > 0;
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      // On Linux a pty master reports EIO, not end of file, once the last program on the other
      // side has closed it, so an error ends the loop just like 0 does.
      if (n <= 0) {
        eof = true;
        break;
      }
      std::string_view chunk(buf.get(), static_cast<size_t>(n));
      {
        // Scanner and emulator see the same bytes under one lock, so nobody on the main thread
        // finds modes that don't fit the screen.
        std::lock_guard lk(st.mu);
        st.pushed = 0;
        st.scanner.scan(chunk, st.events);
        st.emu->feed(chunk);
        // Scrolled back by 10 when 3 rows are pushed, the view moves to 13 and goes on showing the
        // same rows. At 0 it stays with the newest output.
        if (st.viewport > 0) st.viewport = std::min<int64_t>(st.viewport + st.pushed, st.history.size());
        if (st.emu->title() != st.title) {
          st.title = st.emu->title();
          st.titleChanged = true;
        }
        st.dirty = true;
      }
      // Sends what the emulator queued during the feed. It happens after mu is released, as does
      // the wake.
      flushInput();
      app_->wake();
    }
  }
  // The program's end: collect its exit without blocking a stop.
  int status = 0;
  // The pty can close while the program still runs, so this checks about every 20 ms rather than
  // blocking. On a stop it kills the group and the child and can then afford to wait, which leaves
  // no zombie.
  for (;;) {
    pid_t w = ::waitpid(st.pid, &status, WNOHANG);
    if (w == st.pid || (w < 0 && errno != EINTR)) break;
    if (st.stop) {
      ::kill(-st.pid, SIGKILL);
      ::kill(st.pid, SIGKILL);
      while (::waitpid(st.pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    pollfd p{st.wakeFd, POLLIN, 0};
    (void)::poll(&p, 1, 20);
  }
  {
    std::lock_guard lk(st.mu);
    st.exited = true;
    // A program ended by a signal has no exit code and is reported as -1.
    st.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  app_->wake();
}

// Both threads call this. Holding outMu across the write keeps the bytes in order, and since the
// master is non-blocking a program that doesn't read cannot stall the caller.
void Surface::flushInput() {
  State& st = *s_;
  std::lock_guard lk(st.outMu);
  while (!st.out.empty()) {
    ssize_t n = ::write(st.master, st.out.data(), st.out.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // EAGAIN waits for the next POLLOUT; any other error means the
      // program is gone, and its input with it.
      if (n < 0 && errno != EAGAIN) st.out.clear();
      return;
    }
    // A write may take only part of the queue; the rest stays in front for the next try.
    st.out.erase(0, static_cast<size_t>(n));
  }
}

// Queues input for the program, then tries to write it straight away. Input goes in whole or not
// at all, so an escape sequence is not cut in the middle by the limit.
void Surface::writeInput(std::string_view b) {
  State& st = *s_;
  if (b.empty()) return;
  {
    std::lock_guard lk(st.outMu);
    if (st.out.size() + b.size() > kMaxPendingInput) {
      logLine("terminal: the program isn't reading its input; " + std::to_string(b.size()) + " bytes dropped");
      return;
    }
    st.out.append(b);
  }
  flushInput();
  std::lock_guard lk(st.outMu);
  // The reader may be in a poll that doesn't watch for POLLOUT; the wake makes it look at the
  // queue again.
  if (!st.out.empty()) {
    uint64_t one = 1;
    (void)!::write(st.wakeFd, &one, sizeof one);
  }
}

// Delivers to the host what the reader collected. State is taken out under mu, but callbacks run
// with it released, because they come back into methods that lock it, such as
// completeClipboardRequest.
void Surface::post() {
  State& st = *s_;
  std::vector<ScanEvent> events;
  std::string title;
  bool titleChanged, exited;
  int exitCode;
  {
    std::lock_guard lk(st.mu);
    events.swap(st.events);
    titleChanged = st.titleChanged;
    st.titleChanged = false;
    title = st.title;
    exited = st.exited && !st.exitPosted;
    if (exited) st.exitPosted = true;
    exitCode = st.exitCode;
  }
  const Runtime& rt = app_->runtime();
  ActionTarget target{ActionTarget::kSurface, this};
  auto act = [&](Action a) { return rt.action ? rt.action(app_, target, a) : false; };
  if (titleChanged) {
    Action a{ActionTag::SetTitle};
    // Text pointers in an action refer to locals here, so they hold only while the callback runs.
    a.text = title.c_str();
    act(a);
  }
  const Config& cfg = app_->config();
  for (ScanEvent& e : events) {
    switch (e.kind) {
      case ScanEvent::Kind::Bell:
        act(Action{ActionTag::RingBell});
        break;
      case ScanEvent::Kind::Pwd: {
        Action a{ActionTag::Pwd};
        a.text = e.text.c_str();
        act(a);
        break;
      }
      case ScanEvent::Kind::Notification: {
        Action a{ActionTag::DesktopNotification};
        a.text = e.text.c_str();
        a.text2 = e.text2.c_str();
        act(a);
        break;
      }
      case ScanEvent::Kind::Progress: {
        Action a{ActionTag::ProgressReport, e.number, static_cast<uint64_t>(e.number2)};
        act(a);
        break;
      }
      case ScanEvent::Kind::CommandStarted:
        st.commandStart = Clock::now();
        st.commandRunning = true;
        break;
      case ScanEvent::Kind::CommandFinished: {
        // Stays 0 when a finish arrives without a start before it.
        uint64_t ns = 0;
        if (st.commandRunning) {
          ns = static_cast<uint64_t>(
              std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - st.commandStart).count());
        }
        st.commandRunning = false;
        act(Action{ActionTag::CommandFinished, e.number, ns});
        break;
      }
      case ScanEvent::Kind::MouseShape:
        act(Action{ActionTag::MouseShape, e.number});
        break;
      case ScanEvent::Kind::ClipboardWrite: {
        if (cfg.clipboardWrite == ClipboardPolicy::Deny || !rt.writeClipboard) break;
        ClipboardContent c{"text/plain", e.text.data(), e.text.size()};
        // The selection clipboard is the host's to take or leave.
        rt.writeClipboard(userdata_, e.number == 1 ? kClipboardSelection : kClipboardStandard, &c, 1,
                          cfg.clipboardWrite == ClipboardPolicy::Ask);
        break;
      }
      case ScanEvent::Kind::ClipboardRead: {
        if (cfg.clipboardRead == ClipboardPolicy::Deny || !rt.readClipboard) break;
        // The request must be listed before the call, since the host may complete it from inside
        // readClipboard.
        ClipboardRequestState* state = newRequest(kClipboardOsc52Read);
        int r = rt.readClipboard(userdata_, e.number == 1 ? kClipboardSelection : kClipboardStandard, state,
                                 "text/plain", 0, false);
        // Nonzero means the host did not take the request on, so nobody else will settle it.
        if (r != 0) dropRequest(state);
        break;
      }
    }
  }
  // Handled last, because closeSurface may free this surface; nothing after it touches the object.
  // The surface is closed only if the host did not handle the exit itself.
  if (exited) {
    Action a{ActionTag::ShowChildExited, exitCode};
    if (!act(a) && rt.closeSurface) rt.closeSurface(userdata_, false);
  }
}

ClipboardRequestState* Surface::newRequest(ClipboardRequestKind kind) {
  auto r = std::make_unique<ClipboardRequestState>();
  r->kind = kind;
  ClipboardRequestState* p = r.get();
  s_->requests.push_back(std::move(r));
  return p;
}

// Compares pointers without following them, so a state that is already gone is simply not found;
// the result says whether it was there.
bool Surface::dropRequest(ClipboardRequestState* state) {
  auto& v = s_->requests;
  size_t before = v.size();
  std::erase_if(v, [&](auto& p) { return p.get() == state; });
  return v.size() != before;
}

// Takes the host's clipboard text for a request. A request may pass here twice: first unconfirmed,
// when it may be turned into a question for the user, then with confirmed set once the user has
// agreed. Each path that doesn't ask drops the state; asking keeps it alive until the host
// answers.
void Surface::completeClipboardRequest(const ClipboardCompletion& c, ClipboardRequestState* state) {
  State& st = *s_;
  auto it = std::find_if(st.requests.begin(), st.requests.end(), [&](auto& p) { return p.get() == state; });
  // The request may have been denied or completed before; only a state found in the list is
  // followed.
  if (it == st.requests.end()) return;
  std::string text;
  bool found = false;
  for (size_t i = 0; i < c.contentsCount; i++) {
    const ClipboardContent& e = c.contents[i];
    if (e.mime && std::strcmp(e.mime, "text/plain") == 0) {
      text.assign(e.data ? e.data : "", e.data ? e.len : 0);
      found = true;
      break;
    }
  }
  if (!found) {
    dropRequest(state);
    return;
  }
  const Config& cfg = app_->config();
  const Runtime& rt = app_->runtime();
  Modes m = modes();
  ClipboardContent shown{"text/plain", nullptr, 0};
  ClipboardRequest req{&shown, 1, nullptr, 0, false};
  if (state->kind == kClipboardPaste) {
    // A line break can make a shell run the pasted text at once, and "\x1b[201~" is the sequence
    // that ends a bracketed paste. "ls\n" is asked about with protection on, unless the program
    // has bracketed paste on and the configuration accepts that as enough.
    bool bracketSafe = m.bracketedPaste && cfg.pasteBracketedSafe;
    bool unsafe = cfg.pasteProtection && !bracketSafe &&
                  (text.find_first_of("\r\n") != std::string::npos || text.find("\x1b[201~") != std::string::npos);
    if (unsafe && !c.confirmed && rt.confirmReadClipboard) {
      // The request shown to the host points at this copy, not at the local text.
      state->text = text;
      shown.data = state->text.data();
      shown.len = state->text.size();
      rt.confirmReadClipboard(userdata_, &req, state, kClipboardPaste);
      return;
    }
    // The state is finished with; text is a local copy, so pasting it afterwards is fine.
    dropRequest(state);
    paste(text);
    return;
  }
  // A program's read of the clipboard.
  if (cfg.clipboardRead == ClipboardPolicy::Ask && !c.confirmed && !st.rememberRead && rt.confirmReadClipboard) {
    state->text = text;
    shown.data = state->text.data();
    shown.len = state->text.size();
    req.canRemember = true;
    rt.confirmReadClipboard(userdata_, &req, state, kClipboardOsc52Read);
    return;
  }
  // Remembered for this surface as long as it lives: later reads by its program are answered
  // without asking.
  if (c.confirmed && c.remember) st.rememberRead = true;
  dropRequest(state);
  // The OSC 52 reply, with the text in base64 so that no byte of it can end the sequence early.
  writeInput("\x1b]52;c;" + base64Std(text) + "\x1b\\");
}

void Surface::denyClipboardRequest(ClipboardRequestState* state) { dropRequest(state); }

void Surface::paste(std::string_view text) {
  bool bracketed = modes().bracketedPaste;
  if (bracketed) {
    writeInput(term::bracketedPaste(text));
  } else {
    // Line breaks as the Return key sends them.
    std::string t;
    t.reserve(text.size());
    for (size_t i = 0; i < text.size(); i++) {
      // The "\r" of a pair is skipped and the "\n" then becomes "\r", so "a\r\nb" is sent as
      // "a\rb", one line break and not two.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
      t.push_back(text[i] == '\n' ? '\r' : text[i]);
    }
    writeInput(t);
  }
  scrollToBottom();
}

void Surface::scrollToBottom() {
  std::lock_guard lk(s_->mu);
  if (s_->viewport != 0) {
    s_->viewport = 0;
    s_->dirty = true;
  }
}

// Goes through the same completion as a clipboard paste, so the same paste protection applies.
void Surface::pasteText(const char* p, size_t n) {
  if (n == 0) return;
  ClipboardContent c{"text/plain", p, n};
  ClipboardRequestState* state = newRequest(kClipboardPaste);
  completeClipboardRequest(ClipboardCompletion{&c, 1, nullptr, 0, false, false}, state);
}

void Surface::text(const char* p, size_t n) {
  if (n == 0) return;
  typed(std::string_view(p, n));
}

void Surface::preedit(const char* p, size_t n) {
  std::lock_guard lk(s_->mu);
  s_->preedit.assign(p ? p : "", p ? n : 0);
  s_->dirty = true;
}

SurfaceSize Surface::size() const {
  State& st = *s_;
  auto [cw, ch] = app_->cellSize(st.scaleY);
  std::lock_guard lk(st.mu);
  return SurfaceSize{static_cast<uint16_t>(st.emu->cols()), static_cast<uint16_t>(st.emu->rows()), st.widthPx,
                     st.heightPx, cw, ch};
}

void Surface::setContentScale(double x, double y) {
  s_->scaleX = x > 0 ? x : 1;
  s_->scaleY = y > 0 ? y : 1;
  // The cell size in pixels depends on the scale, so the grid is worked out again for the
  // unchanged window size.
  setSize(s_->widthPx, s_->heightPx);
}

void Surface::setSize(uint32_t w, uint32_t h) {
  State& st = *s_;
  st.widthPx = w;
  st.heightPx = h;
  // A zero size is recorded but leaves the grid alone, so a window without an area doesn't squeeze
  // the program's screen to one cell.
  if (w == 0 || h == 0) return;
  auto [cw, ch] = app_->cellSize(st.scaleY);
  // Whole cells only: 800 pixels at 9 per cell give 88 columns, and the remaining 8 pixels are not
  // used.
  int cols = std::clamp(static_cast<int>(w / cw), 1, kMaxSide);
  int rows = std::clamp(static_cast<int>(h / ch), 1, kMaxSide);
  std::lock_guard lk(st.mu);
  // A resize that doesn't change the grid ends here; otherwise it would clear the selection for
  // nothing.
  if (cols == st.emu->cols() && rows == st.emu->rows()) return;
  st.emu->resize(cols, rows);
  (void)term::setWindowSize(st.master, cols, rows);
  // The ends of the selection are rows and columns of the old grid.
  st.selActive = false;
  st.dirty = true;
}

void Surface::setFocus(bool focused) {
  State& st = *s_;
  if (st.focused == focused) return;
  st.focused = focused;
  // Written before mu is taken, as modes locks it too.
  if (modes().focusEvents) writeInput(focused ? "\x1b[I" : "\x1b[O");
  std::lock_guard lk(st.mu);
  st.dirty = true;
}

void Surface::setOcclusion(bool visible) { s_->visible = visible; }

Modes Surface::modes() const {
  std::lock_guard lk(s_->mu);
  return s_->scanner.modes();
}

pid_t Surface::pid() const { return s_->pid; }

size_t Surface::historySize() const {
  std::lock_guard lk(s_->mu);
  return s_->history.size();
}

// Reads and clears the flag in one step. A caller should take it before calling frame: a change in
// between then sets it again and leads to another draw.
bool Surface::takeDirty() {
  std::lock_guard lk(s_->mu);
  bool d = s_->dirty;
  s_->dirty = false;
  return d;
}

// --- Keys --------------------------------------------------------------------

bool Surface::keyIsBinding(const KeyEvent& e, uint32_t* flags) {
  if (flags) *flags = 0;
  if (e.action == KeyAction::Release) return false;
  return app_->config().findKeybind(e.keycode, e.unshiftedCodepoint, e.mods) != nullptr;
}

bool Surface::key(const KeyEvent& e) {
  if (e.action == KeyAction::Release) return false;
  if (const Keybind* kb = app_->config().findKeybind(e.keycode, e.unshiftedCodepoint, e.mods)) {
    std::string action = kb->action;  // the binding may change the configuration's list
    // A binding that could not act falls through, and the key goes to the program. With nothing
    // selected, copy_to_clipboard returns false and its keys are encoded like others.
    if (bindingAction(action)) return true;
  }
  std::string bytes = encodeKey(e, modes());
  if (bytes.empty()) return false;
  typed(bytes);
  return true;
}

// The common path of keys and committed text: the selection ends and the view returns to the
// bottom before the bytes go out. The inner block releases mu, which scrollToBottom locks again.
void Surface::typed(std::string_view bytes) {
  {
    std::lock_guard lk(s_->mu);
    if (s_->selActive) s_->dirty = true;
    s_->selActive = false;
  }
  scrollToBottom();
  writeInput(bytes);
}

void Surface::imePoint(double* x, double* y, double* w, double* h) const {
  State& st = *s_;
  auto [cw, ch] = app_->cellSize(st.scaleY);
  term::CursorPos c;
  {
    std::lock_guard lk(st.mu);
    c = st.emu->cursor();
  }
  // Cell pixels divided by the scale give points. The y reported is the bottom edge of the
  // cursor's row: with rows of 8 points and the cursor on row 3, it is 32.
  double pw = cw / st.scaleX, ph = ch / st.scaleY;
  if (x) *x = c.x * pw;
  if (y) *y = (c.y + 1) * ph;
  if (w) *w = pw;
  if (h) *h = ph;
}

// --- Mouse -------------------------------------------------------------------

namespace {

// One mouse report in the program's chosen form; empty when it cannot be
// told (a position past what the old forms can carry).
std::string mouseReport(const Modes& m, int code, int col, int row, bool release) {
  // Reports count from 1, the grid from 0.
  int x = col + 1, y = row + 1;
  switch (m.mouseFormat) {
    case MouseFormat::Sgr:
      // This form keeps the button's code on release and tells the two apart by the last letter;
      // the others use 3 for any release.
      return "\x1b[<" + std::to_string(code) + ";" + std::to_string(x) + ";" + std::to_string(y) + (release ? "m" : "M");
    case MouseFormat::Urxvt:
      return "\x1b[" + std::to_string(32 + (release ? 3 : code)) + ";" + std::to_string(x) + ";" + std::to_string(y) + "M";
    case MouseFormat::Utf8: {
      // 2015 + 32 = 2047, the largest number two UTF-8 bytes can hold.
      if (x > 2015 || y > 2015) return "";
      std::string s = "\x1b[M";
      // On release the low two bits become 3 while the modifier bits stay: 16, ctrl with the left
      // button, turns into 19.
      s.push_back(static_cast<char>(32 + (release ? (code & ~3) | 3 : code)));
      appendUTF8(s, static_cast<uint32_t>(32 + x));
      appendUTF8(s, static_cast<uint32_t>(32 + y));
      return s;
    }
    case MouseFormat::X10:
      // 223 + 32 = 255, the most one byte can carry.
      if (x > 223 || y > 223) return "";
      return std::string("\x1b[M") + static_cast<char>(32 + (release ? (code & ~3) | 3 : code)) +
             static_cast<char>(32 + x) + static_cast<char>(32 + y);
  }
  return "";
}

int modBits(uint32_t mods) {
  return ((mods & kModShift) ? 4 : 0) | ((mods & kModAlt) ? 8 : 0) | ((mods & kModCtrl) ? 16 : 0);
}

}  // namespace

// Uses the cell stored by the last mousePos, since a button event brings no position. It goes to
// the program as a report if that tracks the mouse and shift is up; otherwise the left button
// opens a link or selects. The result says whether the event was used.
bool Surface::mouseButton(MouseState state, MouseButton button, uint32_t mods) {
  State& st = *s_;
  const bool press = state == MouseState::Press;
  int b = static_cast<int>(button);
  if (b >= 1 && b <= 5) {
    uint32_t bit = 1u << b;
    st.buttonsHeld = press ? st.buttonsHeld | bit : st.buttonsHeld & ~bit;
  }
  Modes m = modes();
  // Shift lets the user select even while the program takes the mouse.
  if (m.mouse != MouseTracking::None && !(mods & kModShift)) {
    // This mode reports presses only; the release counts as handled but sends nothing.
    if (m.mouse == MouseTracking::X10 && !press) return true;
    int code;
    switch (button) {
      case MouseButton::Left: code = 0; break;
      case MouseButton::Middle: code = 1; break;
      case MouseButton::Right: code = 2; break;
      case MouseButton::Four: code = 64; break;
      case MouseButton::Five: code = 65; break;
      default: return false;
    }
    if (m.mouse != MouseTracking::X10) code |= modBits(mods);
    writeInput(mouseReport(m, code, std::max(st.lastCol, 0), std::max(st.lastRow, 0), !press));
    return true;
  }
  if (button != MouseButton::Left) return false;
  if (press && (mods & kModCtrl)) {
    // Ctrl and a click open the link under the pointer.
    std::string url;
    {
      std::lock_guard lk(st.mu);
      // Copied out under the lock, which is released before the host is called. With no link
      // there, the click goes on to start a selection.
      url = st.linkAt(st.viewTop() + std::clamp(st.lastRow, 0, st.emu->rows() - 1), st.lastCol);
    }
    if (!url.empty()) {
      Action a{ActionTag::OpenUrl, 0};
      a.text = url.c_str();
      a.textLen = url.size();
      const Runtime& rt = app_->runtime();
      if (rt.action) rt.action(app_, ActionTarget{ActionTarget::kSurface, this}, a);
      return true;
    }
  }
  std::lock_guard lk(st.mu);
  if (press) {
    int col = std::clamp(st.lastCol, 0, st.cols() - 1);
    Pos p{st.viewTop() + std::clamp(st.lastRow, 0, st.emu->rows() - 1), col};
    auto now = Clock::now();
    // Counts 1, 2, 3 and then 1 again (3 % 3 + 1), as long as each click lands on the same cell
    // within half a second of the last.
    st.clicks = (now - st.lastClick < std::chrono::milliseconds(500) && p == st.clickPos) ? st.clicks % 3 + 1 : 1;
    st.lastClick = now;
    st.clickPos = p;
    st.leftDown = st.selecting = true;
    st.selRect = (mods & kModAlt) != 0;
    st.selA = st.selB = p;
    if (st.clicks == 1) {
      // A single click only sets the anchor; mousePos makes the selection active once the pointer
      // reaches another cell.
      st.selActive = false;
    } else if (st.clicks == 2) {
      // A word: the run of non-blank cells around the click.
      auto blank = [&](int c) {
        term::Cell cell = st.cellAt(p.row, c);
        return cell.ch == 0 || cell.ch == ' ';
      };
      // On a blank cell both ends stay put, so just that cell is selected.
      int l = p.col, r = p.col;
      if (!blank(p.col)) {
        while (l > 0 && !blank(l - 1)) l--;
        while (r < st.cols() - 1 && !blank(r + 1)) r++;
      }
      st.selA = Pos{p.row, l};
      st.selB = Pos{p.row, r};
      st.selActive = true;
    } else {
      st.selA = Pos{p.row, 0};
      st.selB = Pos{p.row, st.cols() - 1};
      st.selActive = true;
    }
  } else {
    // Ends the drag but keeps whatever was selected.
    st.leftDown = st.selecting = false;
  }
  st.dirty = true;
  return true;
}

void Surface::mousePos(double x, double y, uint32_t mods) {
  State& st = *s_;
  auto [cw, ch] = app_->cellSize(st.scaleY);
  int col, row;
  {
    std::lock_guard lk(st.mu);
    // Left of or above the grid is recorded as -1; past the right or bottom edge the last column
    // or row is used, so a drag can run over that edge.
    if (x < 0 || y < 0) {
      col = row = -1;
    } else {
      // The position comes in points: 100 at scale 2 with cells 16 pixels wide is 200 / 16, column
      // 12.
      col = std::min(static_cast<int>(x * st.scaleX / cw), st.cols() - 1);
      row = std::min(static_cast<int>(y * st.scaleY / ch), st.emu->rows() - 1);
    }
  }
  bool moved = col != st.lastCol || row != st.lastRow;
  st.lastCol = col;
  st.lastRow = row;
  // Nothing more happens within one cell, so the program gets at most one report per cell crossed.
  if (col < 0 || !moved) return;
  Modes m = modes();
  {
    // The pointer: the arrow while the program takes the mouse, a hand
    // over a link that ctrl and a click would open, else the text beam.
    int shape = 8;
    if (m.mouse != MouseTracking::None && !(mods & kModShift)) {
      shape = 0;
    } else if (mods & kModCtrl) {
      std::lock_guard lk(st.mu);
      if (!st.linkAt(st.viewTop() + row, col).empty()) shape = 3;
    }
    // The host hears only about changes, not about each move.
    if (shape != st.pointerShape) {
      st.pointerShape = shape;
      const Runtime& rt = app_->runtime();
      if (rt.action) rt.action(app_, ActionTarget{ActionTarget::kSurface, this}, Action{ActionTag::MouseShape, shape});
    }
  }
  if (m.mouse != MouseTracking::None && !(mods & kModShift)) {
    // Bits 1 to 3, the left, right and middle buttons.
    bool held = (st.buttonsHeld & 0x0e) != 0;
    if (m.mouse == MouseTracking::Any || (m.mouse == MouseTracking::Button && held)) {
      // 32 marks movement. Dragging the left button with ctrl held gives 32 + 16 + 0 = 48; with no
      // button held the low bits are 3.
      int code = 32 | modBits(mods);
      if (st.buttonsHeld & (1u << 1)) code |= 0;
      else if (st.buttonsHeld & (1u << 3)) code |= 1;
      else if (st.buttonsHeld & (1u << 2)) code |= 2;
      else code |= 3;
      writeInput(mouseReport(m, code, col, row, false));
    }
    return;
  }
  std::lock_guard lk(st.mu);
  // Only a selection begun by a single click follows the pointer; the word or row picked by a
  // double or triple click stays as it is.
  if (st.selecting && st.clicks == 1) {
    st.selB = Pos{st.viewTop() + row, col};
    st.selActive = !(st.selA == st.selB);
    st.dirty = true;
    app_->wake();
  }
}

// Sends a scroll to one of three places: reports to a program that tracks the mouse, arrow keys to
// one on the alternate screen, or else the view into the scrollback. A positive dy goes back in
// time.
void Surface::mouseScroll(double dx, double dy, int scrollMods) {
  State& st = *s_;
  if (dy == 0) return;
  auto [cw, ch] = app_->cellSize(st.scaleY);
  double lines;
  if (scrollMods & kScrollPrecise) {
    // Precise deltas come in points: a row's height in points is one row.
    st.scrollRest += dy / (ch / st.scaleY);
    // Cuts toward zero and carries the rest in either direction: three deltas of 0.4 rows add up
    // to 1.2, which scrolls one row and leaves 0.2.
    lines = std::trunc(st.scrollRest);
    st.scrollRest -= lines;
  } else {
    lines = dy * 3;
  }
  int n = static_cast<int>(lines);
  if (n == 0) return;
  Modes m = modes();
  if (m.mouse != MouseTracking::None) {
    // A wheel step was made three rows above, so dividing by 3 gives back one report per step.
    int steps = std::max(1, std::abs(n) / 3);
    for (int i = 0; i < steps; i++) {
      writeInput(mouseReport(m, n > 0 ? 64 : 65, std::max(st.lastCol, 0), std::max(st.lastRow, 0), false));
    }
    return;
  }
  if (m.altScreen) {
    if (m.alternateScroll) {
      // Programs that switched the cursor keys to application mode expect ESC O instead of ESC [.
      std::string arrow = m.cursorKeys ? (n > 0 ? "\x1bOA" : "\x1bOB") : (n > 0 ? "\x1b[A" : "\x1b[B");
      std::string out;
      for (int i = 0; i < std::abs(n); i++) out += arrow;
      writeInput(out);
    }
    return;
  }
  std::lock_guard lk(st.mu);
  st.viewport = std::clamp<int64_t>(st.viewport + n, 0, static_cast<int64_t>(st.history.size()));
  st.dirty = true;
  app_->wake();
}

bool Surface::hasSelection() const {
  std::lock_guard lk(s_->mu);
  return s_->selActive;
}

// --- Reads -------------------------------------------------------------------

bool Surface::readText(const Selection& sel, Text* out) const {
  if (!out) return false;
  State& st = *s_;
  std::lock_guard lk(st.mu);
  // The first and last whole-screen rows of an area, both included.
  auto area = [&](PointTag t) -> std::pair<int64_t, int64_t> {
    switch (t) {
      case PointTag::Active: return {st.activeTop(), st.lastRow_()};
      case PointTag::Viewport: return {st.viewTop(), st.viewTop() + st.emu->rows() - 1};
      case PointTag::Screen: return {st.firstRow(), st.lastRow_()};
      case PointTag::History: return {st.firstRow(), st.activeTop() - 1};
    }
    return {0, -1};
  };
  auto resolve = [&](const Point& p) -> Pos {
    auto [top, bottom] = area(p.tag);
    switch (p.coord) {
      case PointCoord::TopLeft: return Pos{top, 0};
      case PointCoord::BottomRight: return Pos{bottom, st.cols() - 1};
      case PointCoord::Exact: break;
    }
    return Pos{top + p.y, static_cast<int>(std::min<uint32_t>(p.x, static_cast<uint32_t>(st.cols() - 1)))};
  };
  Pos a = resolve(sel.topLeft), b = resolve(sel.bottomRight);
  // The two points may come in either order.
  if (b < a) std::swap(a, b);
  std::string text = b.row < a.row ? "" : st.textBetween(a, b, sel.rectangle);
  // Allocated with malloc because freeText releases it with free. The ending zero byte is not
  // counted in textLen.
  char* copy = static_cast<char*>(std::malloc(text.size() + 1));
  if (!copy) return false;
  std::memcpy(copy, text.data(), text.size());
  copy[text.size()] = '\0';
  *out = Text{};
  out->text = copy;
  out->textLen = text.size();
  return true;
}

// Writes the sequences that bring a fresh terminal to this screen, its title and its modes. Only
// modes that differ from a terminal's starting state are written.
bool Surface::vtState(Text* out) const {
  if (!out) return false;
  State& st = *s_;
  std::string s;
  {
    std::lock_guard lk(st.mu);
    const Modes& m = st.scanner.modes();
    if (!st.title.empty()) s += "\x1b]2;" + st.title + "\x1b\\";
    // Switched before the repaint, so that the picture lands on the alternate screen.
    if (m.altScreen) s += "\x1b[?1049h";
    s += term::renderScreen(*st.emu);
    // Modes that move the cursor or change how text is written come after
    // the repaint, and the cursor is placed again.
    if (m.scrollTop || m.scrollBottom)
      s += "\x1b[" + std::to_string(m.scrollTop) + ";" + std::to_string(m.scrollBottom) + "r";
    term::CursorPos c = st.emu->cursor();
    int cy = c.y;
    if (m.originMode) {
      s += "\x1b[?6h";
      // In origin mode rows count from the top margin: with the margin at row 5 and the cursor at
      // index 9, 9 - 4 = 5 is sent as row 6.
      cy -= std::max(m.scrollTop, 1) - 1;
    }
    s += "\x1b[" + std::to_string(cy + 1) + ";" + std::to_string(c.x + 1) + "H";
    if (!m.autowrap) s += "\x1b[?7l";
    if (m.insertMode) s += "\x1b[4h";
    if (m.cursorKeys) s += "\x1b[?1h";
    if (m.keypad) s += "\x1b=";
    if (!m.alternateScroll) s += "\x1b[?1007l";
    switch (m.mouse) {
      case MouseTracking::None: break;
      case MouseTracking::X10: s += "\x1b[?9h"; break;
      case MouseTracking::Normal: s += "\x1b[?1000h"; break;
      case MouseTracking::Button: s += "\x1b[?1002h"; break;
      case MouseTracking::Any: s += "\x1b[?1003h"; break;
    }
    switch (m.mouseFormat) {
      case MouseFormat::X10: break;
      case MouseFormat::Utf8: s += "\x1b[?1005h"; break;
      case MouseFormat::Sgr: s += "\x1b[?1006h"; break;
      case MouseFormat::Urxvt: s += "\x1b[?1015h"; break;
    }
    if (m.focusEvents) s += "\x1b[?1004h";
    if (m.bracketedPaste) s += "\x1b[?2004h";
  }
  char* copy = static_cast<char*>(std::malloc(s.size() + 1));
  if (!copy) return false;
  std::memcpy(copy, s.data(), s.size());
  copy[s.size()] = '\0';
  *out = Text{};
  out->topLeftX = out->topLeftY = -1.0;
  out->text = copy;
  out->textLen = s.size();
  return true;
}

// Clears the pointer after freeing, so a second call on the same Text does nothing more.
void Surface::freeText(Text* t) const {
  if (!t) return;
  std::free(const_cast<char*>(t->text));
  t->text = nullptr;
  t->textLen = 0;
}

// Copies the visible part of the screen under a single lock, so the drawing works on one
// consistent moment while the reader goes on.
Frame Surface::frame() const {
  State& st = *s_;
  const Config& cfg = app_->config();
  // Stored colours are a default marker, a palette index below 256, or a direct RGB value. They
  // are resolved here, so the emulator's cells stay independent of the configuration.
  auto colour = [&](uint32_t v, bool fg) {
    if (v == term::kDefaultFg) return cfg.foreground;
    if (v == term::kDefaultBg) return cfg.background;
    if (v < 256) return cfg.palette[v];
    return v & 0xffffff;
  };
  Frame f;
  std::lock_guard lk(st.mu);
  f.cols = st.cols();
  f.rows = st.emu->rows();
  f.cells.resize(static_cast<size_t>(f.cols) * f.rows);
  int64_t top = st.viewTop();
  for (int y = 0; y < f.rows; y++) {
    for (int x = 0; x < f.cols; x++) {
      term::Cell c = st.cellAt(top + y, x);
      DrawCell& d = f.cells[static_cast<size_t>(y) * f.cols + x];
      d.ch = c.ch;
      d.comb[0] = c.comb[0];
      d.comb[1] = c.comb[1];
      d.fg = colour(c.fg, true);
      d.bg = colour(c.bg, false);
      d.attrs = c.attrs;
      d.width = c.width;
      d.selected = st.selected(top + y, x);
    }
  }
  term::CursorPos c = st.emu->cursor();
  f.cursorX = c.x;
  f.cursorY = c.y;
  // While scrolled back, the cursor's row isn't where the view would draw it.
  f.cursorVisible = st.emu->cursorVisible() && st.viewport == 0;
  f.background = cfg.background;
  f.cursorColor = cfg.cursorColor;
  f.preedit = st.preedit;
  return f;
}

// --- Binding actions -----------------------------------------------------------

bool Surface::writeScreenFile(std::string_view what, std::string_view param) {
  // param: copy, paste or open, then optionally ",plain" or ",vt".
  std::string_view how = param, format = "plain";
  // "open,vt" gives how = "open" and format = "vt"; without a comma the format stays plain.
  if (size_t comma = param.find(','); comma != std::string_view::npos) {
    how = param.substr(0, comma);
    format = param.substr(comma + 1);
  }
  if (how.empty()) how = "paste";
  if ((how != "copy" && how != "paste" && how != "open") || (format != "plain" && format != "vt")) return false;
  State& st = *s_;
  std::string content;
  {
    // Held only while the text is built, so slow file writing doesn't stop the reader.
    std::lock_guard lk(st.mu);
    bool vt = format == "vt";
    if (what == "screen") {
      content = st.formatRows(st.firstRow(), st.lastRow_(), vt);
    } else if (what == "scrollback") {
      content = st.formatRows(st.firstRow(), st.activeTop() - 1, vt);
    } else {
      if (!st.selActive) return false;
      content = st.textBetween(std::min(st.selA, st.selB), std::max(st.selA, st.selB), st.selRect);
    }
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp && tmp[0] == '/' ? tmp : "/tmp") + "/lumvane-XXXXXX";
  // mkdtemp fills in the X's in place and creates the directory for this user alone.
  if (!::mkdtemp(dir.data())) return false;
  std::string path = dir + "/" + std::string(what) + ".txt";
  // O_EXCL insists on creating the file, and 0600 lets only its owner read what was on the screen.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  ::close(fd);
  // An incomplete file is not passed on.
  if (done < content.size()) return false;
  const Runtime& rt = app_->runtime();
  // In all three cases it is the file's path that is handed over, not its text.
  if (how == "copy") {
    if (!rt.writeClipboard) return false;
    ClipboardContent c{"text/plain", path.data(), path.size()};
    rt.writeClipboard(userdata_, kClipboardStandard, &c, 1, false);
  } else if (how == "paste") {
    paste(path);
  } else {
    Action a{ActionTag::OpenUrl, 1};
    a.text = path.c_str();
    a.textLen = path.size();
    if (rt.action) rt.action(app_, ActionTarget{ActionTarget::kSurface, this}, a);
  }
  return true;
}

// Collects the matches as they stand now, from the oldest row down, and reports the total with
// nothing selected. Each row is searched alone, so text wrapped over two rows is not found. An
// empty needle clears the search.
bool Surface::search(std::string_view needle) {
  State& st = *s_;
  st.searchNeedle = needle;
  st.searchRows.clear();
  st.searchSelected = -1;
  if (!needle.empty()) {
    std::lock_guard lk(st.mu);
    for (int64_t row = st.firstRow(); row <= st.lastRow_(); row++) {
      std::string line = st.textBetween(Pos{row, 0}, Pos{row, st.cols() - 1}, false);
      // Continues after each match, so "aa" is found twice in "aaaa". A row with two matches is
      // listed twice.
      for (size_t at = line.find(needle); at != std::string::npos; at = line.find(needle, at + needle.size())) {
        st.searchRows.push_back(row);
      }
    }
  }
  const Runtime& rt = app_->runtime();
  ActionTarget target{ActionTarget::kSurface, this};
  if (rt.action) {
    rt.action(app_, target, Action{ActionTag::SearchTotal, static_cast<int64_t>(st.searchRows.size())});
    rt.action(app_, target, Action{ActionTag::SearchSelected, -1});
  }
  return true;
}

// Carries out an action written as "name" or "name:parameter", split at the first colon, so
// "text:a:b" sends "a:b". False means the action is unknown or could not be done, which makes key
// pass the press to the program.
bool Surface::bindingAction(std::string_view action) {
  std::string_view name = action, param;
  bool hasParam = false;
  if (size_t colon = action.find(':'); colon != std::string_view::npos) {
    name = action.substr(0, colon);
    param = action.substr(colon + 1);
    hasParam = true;
  }
  State& st = *s_;
  const Runtime& rt = app_->runtime();
  auto appAction = [&](ActionTag tag, int64_t number = 0) {
    return rt.action ? rt.action(app_, ActionTarget{ActionTarget::kSurface, this}, Action{tag, number}) : false;
  };
  auto whole = [&](std::string_view s, int64_t& v) {
    // At most nine characters are accepted, which keeps later arithmetic far from overflow.
    auto n = s.size() > 9 ? std::nullopt : decimal<int64_t>(s);
    if (n) v = *n;
    return n.has_value();
  };
  // Positive goes back into the history; the clamp stops at both ends.
  auto scrollBy = [&](int64_t n) {
    std::lock_guard lk(st.mu);
    st.viewport = std::clamp<int64_t>(st.viewport + n, 0, static_cast<int64_t>(st.history.size()));
    st.dirty = true;
    app_->wake();
    return true;
  };
  if (!hasParam) {
    if (name == "copy_to_clipboard") {
      std::string text;
      {
        std::lock_guard lk(st.mu);
        if (!st.selActive) return false;
        text = st.textBetween(std::min(st.selA, st.selB), std::max(st.selA, st.selB), st.selRect);
      }
      if (!rt.writeClipboard) return false;
      ClipboardContent c{"text/plain", text.data(), text.size()};
      rt.writeClipboard(userdata_, kClipboardStandard, &c, 1, false);
      return true;
    }
    if (name == "paste_from_clipboard") {
      if (!rt.readClipboard) return false;
      ClipboardRequestState* state = newRequest(kClipboardPaste);
      if (rt.readClipboard(userdata_, kClipboardStandard, state, "text/plain", 0, false) != 0) dropRequest(state);
      // True even when there was nothing to paste, so the shortcut itself is not sent to the
      // program.
      return true;
    }
    if (name == "select_all") {
      std::lock_guard lk(st.mu);
      st.selA = Pos{st.firstRow(), 0};
      st.selB = Pos{st.lastRow_(), st.cols() - 1};
      st.selRect = false;
      st.selActive = true;
      st.dirty = true;
      app_->wake();
      return true;
    }
    // More than any distance the view can move, so the clamp lands on the end. The sum is made in
    // 64 bits and cannot overflow.
    if (name == "scroll_to_top") return scrollBy(INT32_MAX);
    if (name == "scroll_to_bottom") return scrollBy(-static_cast<int64_t>(INT32_MAX));
    if (name == "scroll_page_up" || name == "scroll_page_down") {
      int rows;
      {
        std::lock_guard lk(st.mu);
        rows = st.emu->rows();
      }
      return scrollBy(name == "scroll_page_up" ? rows : -rows);
    }
    if (name == "clear_screen") {
      {
        std::lock_guard lk(st.mu);
        st.history.clear();
        st.viewport = 0;
        st.selActive = false;
        st.dirty = true;
      }
      writeInput("\x0c");  // the shell draws its prompt again
      return true;
    }
    if (name == "reset") {
      std::lock_guard lk(st.mu);
      std::vector<ScanEvent> ignored;
      // Both get the reset, so the scanner's modes stay in step with the emulator's screen. The
      // literal is split because "\x1bc" would be read as one longer hex number.
      st.scanner.scan("\x1b" "c", ignored);
      st.emu->feed("\x1b" "c");
      st.dirty = true;
      return true;
    }
    if (name == "close_surface") {
      if (!rt.closeSurface) return false;
      bool alive;
      {
        std::lock_guard lk(st.mu);
        alive = !st.exited;
      }
      // Tells the host whether a program is still running, which it may want to ask the user
      // about.
      rt.closeSurface(userdata_, alive);
      return true;
    }
    if (name == "ignore") return true;
    if (name == "quit") return appAction(ActionTag::Quit);
    if (name == "new_window") return appAction(ActionTag::NewWindow);
    if (name == "new_tab") return appAction(ActionTag::NewTab);
    if (name == "close_tab") return appAction(ActionTag::CloseTab);
    if (name == "close_window") return appAction(ActionTag::CloseWindow);
    // Negative numbers stand for relative targets here; goto_tab accepts only numbers from 1 up,
    // so the two cannot mix.
    if (name == "previous_tab") return appAction(ActionTag::GotoTab, -1);
    if (name == "next_tab") return appAction(ActionTag::GotoTab, -2);
    if (name == "last_tab") return appAction(ActionTag::GotoTab, -3);
    if (name == "equalize_splits") return appAction(ActionTag::EqualizeSplits);
    if (name == "toggle_split_zoom") return appAction(ActionTag::ToggleSplitZoom);
    if (name == "start_search") return appAction(ActionTag::StartSearch);
    if (name == "end_search") {
      st.searchNeedle.clear();
      st.searchRows.clear();
      st.searchSelected = -1;
      return appAction(ActionTag::EndSearch);
    }
    return false;
  }
  int64_t n = 0;
  if (name == "goto_tab") return whole(param, n) && n >= 1 && appAction(ActionTag::GotoTab, n);
  if (name == "new_split") {
    // The place in this list is the number the host receives, "down" being 1, so the order must
    // not change.
    static constexpr std::string_view kDirs[] = {"right", "down", "left", "up"};
    for (size_t i = 0; i < std::size(kDirs); i++) {
      if (param == kDirs[i]) return appAction(ActionTag::NewSplit, static_cast<int64_t>(i));
    }
    if (param == "auto") return appAction(ActionTag::NewSplit, 0);
    return false;
  }
  if (name == "goto_split") {
    static constexpr std::string_view kDirs[] = {"previous", "next", "up", "left", "down", "right"};
    for (size_t i = 0; i < std::size(kDirs); i++) {
      if (param == kDirs[i]) return appAction(ActionTag::GotoSplit, static_cast<int64_t>(i));
    }
    return false;
  }
  if (name == "search") return search(param);
  if (name == "navigate_search") {
    if (param != "next" && param != "previous") return false;
    size_t n = st.searchRows.size();
    if (n == 0) return true;
    // Matches count from the bottom up: "next" goes further back.
    int64_t& i = st.searchSelected;
    // Wraps at both ends. With 3 matches "next" goes from -1 to 0, 1, 2 and back to 0; "previous"
    // from -1 or 0 goes to 2.
    i = param == "next" ? (i + 1) % static_cast<int64_t>(n) : (i <= 0 ? static_cast<int64_t>(n) - 1 : i - 1);
    {
      std::lock_guard lk(st.mu);
      // searchRows runs from top to bottom, so match 0 is its last entry.
      int64_t row = st.searchRows[n - 1 - static_cast<size_t>(i)];
      int64_t rows = st.emu->rows();
      // A match out of view is scrolled to the middle of it.
      if (row < st.viewTop() || row >= st.viewTop() + rows) {
        // With the active screen at row 150, 24 rows and a match on row 100, the view scrolls back
        // by 62. It then starts at row 88, with the match 12 rows down.
        st.viewport = std::clamp<int64_t>(st.activeTop() - row + rows / 2, 0,
                                          static_cast<int64_t>(st.history.size()));
        st.dirty = true;
      }
    }
    app_->wake();
    return appAction(ActionTag::SearchSelected, i);
  }
  // The sign is turned around: a positive count moves toward the bottom.
  if (name == "scroll_page_lines") return whole(param, n) && scrollBy(-n);
  if (name == "write_screen_file") return writeScreenFile("screen", param);
  if (name == "write_scrollback_file") return writeScreenFile("scrollback", param);
  if (name == "write_selection_file") return writeScreenFile("selection", param);
  if (name == "text") {
    // Only this action understands backslash escapes; csi and esc send their parameter as written
    // after the prefix.
    writeInput(unescape(param));
    return true;
  }
  if (name == "csi") {
    writeInput("\x1b[" + std::string(param));
    return true;
  }
  if (name == "esc") {
    writeInput("\x1b" + std::string(param));
    return true;
  }
  return false;
}

}  // namespace lumvane::engine
