/*
 * Turns a program's output into host requests and terminal modes. VtScanner::scan hands each chunk
 * to the inherited scanWith, which calls back into Hooks for bells, text, escapes, control
 * sequences and OSC strings. OSC payloads go on to oscEnd, which appends a ScanEvent for those it
 * recognises, while escapes and control sequences update the scanner's own mode fields.
 * VtScanner::modes then merges those fields with the base tracker's modes into one snapshot, so it
 * reflects the chunks scanned so far.
 */
#include "native/terminal-view/vt_scanner.h"

#include <cstring>

#include "base/base64.h"
#include "base/strings.h"
#include "term/modes_scan.h"

namespace lumvane::engine {
namespace {

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// "%20" becomes 2 * 16 + 0 = 32, a space. A '%' without two hex digits after it is copied as it
// stands, so malformed input is kept, not rejected.
std::string percentDecode(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    int hi, lo;
    if (s[i] == '%' && i + 2 < s.size() && (hi = hexDigit(s[i + 1])) >= 0 &&
        (lo = hexDigit(s[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// A whole decimal number, or fallback.
int64_t number(std::string_view s, int64_t fallback) {
  // Any 18-digit number fits in int64_t, whose maximum has 19 digits; longer input gets the
  // fallback without being parsed.
  return s.size() > 18 ? fallback : decimal<int64_t>(s).value_or(fallback);
}

// s cut at the first n fields separated by ';' (the last keeps the rest).
std::vector<std::string_view> fields(std::string_view s, size_t n) {
  // There is at least one field even for empty input, so callers may read f[0] unchecked but must
  // test the size before f[1] or f[2]. The fields are views into s and must not outlive its bytes.
  std::vector<std::string_view> out;
  while (out.size() + 1 < n) {
    size_t at = s.find(';');
    if (at == std::string_view::npos) break;
    out.push_back(s.substr(0, at));
    s.remove_prefix(at + 1);
  }
  out.push_back(s);
  return out;
}

// A program's request in an OSC string.
void oscEnd(std::string_view s, std::vector<ScanEvent>& out) {
  size_t semi = s.find(';');
  std::string_view cmd = s.substr(0, semi);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : s.substr(semi + 1);
  using K = ScanEvent::Kind;
  if (cmd == "7") {
    // file://host/path, or a bare path.
    std::string_view path = rest;
    if (path.substr(0, 7) == "file://") {
      path.remove_prefix(7);
      size_t slash = path.find('/');
      path = slash == std::string_view::npos ? std::string_view() : path.substr(slash);
    }
    if (!path.empty() && path[0] == '/') out.push_back(ScanEvent{K::Pwd, 0, 0, percentDecode(path)});
  } else if (cmd == "9") {
    // "4;1;50" is progress, state 1 at 50 percent, while "4 files done" is a notification because
    // no semicolon follows the 4.
    if (rest.substr(0, 2) == "4;" || rest == "4") {
      auto f = fields(rest, 3);
      int64_t st = f.size() > 1 ? number(f[1], 0) : 0;
      int64_t pct = f.size() > 2 ? number(f[2], -1) : -1;
      // An unknown state counts as 0, which removes the progress.
      if (st < 0 || st > 4) st = 0;
      if (pct > 100) pct = 100;
      out.push_back(ScanEvent{K::Progress, st, pct});
    } else {
      out.push_back(ScanEvent{K::Notification, 0, 0, "", std::string(rest)});
    }
  } else if (cmd == "777") {
    // The last field keeps its semicolons, so "notify;Build;a;b" has the title "Build" and the
    // body "a;b".
    auto f = fields(rest, 3);
    if (f[0] == "notify") {
      out.push_back(ScanEvent{K::Notification, 0, 0, f.size() > 1 ? std::string(f[1]) : "",
                              f.size() > 2 ? std::string(f[2]) : ""});
    }
  } else if (cmd == "133") {
    // Splitting in three keeps the exit code apart from whatever follows it: "D;0;x" gives 0,
    // where a split in two would leave "0;x". A bare "D" gives -1.
    auto f = fields(rest, 3);
    if (f[0] == "C") {
      out.push_back(ScanEvent{K::CommandStarted});
    } else if (f[0] == "D") {
      out.push_back(ScanEvent{K::CommandFinished, f.size() > 1 ? number(f[1], -1) : -1});
    }
  } else if (cmd == "22") {
    int shape = mouseShapeByName(rest);
    if (shape >= 0) out.push_back(ScanEvent{K::MouseShape, shape});
  } else if (cmd == "52") {
    auto f = fields(rest, 2);
    if (f.size() < 2) return;
    // "c" (or nothing) is the clipboard; "p" and "s" the selection.
    int64_t location = f[0].find_first_of("ps") != std::string_view::npos && f[0].find('c') == std::string_view::npos;
    // A question mark asks for the contents; anything else is base64 data to store, and is dropped
    // when it does not decode.
    if (f[1] == "?") {
      out.push_back(ScanEvent{K::ClipboardRead, location});
    } else {
      auto data = decodeBase64Std(f[1]);
      if (data) out.push_back(ScanEvent{K::ClipboardWrite, location, 0, std::move(*data)});
    }
  }
}

}  // namespace

// The result is the name's index in the table ("default" is 0, "pointer" 3), so reordering or
// inserting names changes the numbers sent to the host. The match is exact, including case.
int mouseShapeByName(std::string_view name) {
  static constexpr std::string_view kShapes[] = {
      "default",  "context-menu", "help",    "pointer",       "progress",  "wait",        "cell",
      "crosshair", "text",        "vertical-text", "alias",   "copy",      "move",        "no-drop",
      "not-allowed", "grab",      "grabbing", "all-scroll",   "col-resize", "row-resize", "n-resize",
      "e-resize", "s-resize",     "w-resize", "ne-resize",    "nw-resize", "se-resize",   "sw-resize",
      "ew-resize", "ns-resize",   "nesw-resize", "nwse-resize", "zoom-in", "zoom-out"};
  for (size_t i = 0; i < std::size(kShapes); i++) {
    if (kShapes[i] == name) return static_cast<int>(i);
  }
  return -1;
}

// Lives for one scan call and holds references only; whatever must last between chunks belongs in
// VtScanner, whose private fields this nested type can write.
struct VtScanner::Hooks {
  static constexpr bool kKeepsStrings = true;
  VtScanner& s;
  std::vector<ScanEvent>& out;

  void bell() { out.push_back(ScanEvent{ScanEvent::Kind::Bell}); }
  void text(std::string_view t) {
    // A text run may contain BEL bytes, and each one found rings once; b++ steps past it so that
    // the next search does not find it again.
    for (const char* b = t.data(); (b = static_cast<const char*>(std::memchr(b, 0x07, t.data() + t.size() - b)));
         b++)
      bell();
  }
  void control(unsigned char c) {
    if (c == 0x07) bell();
  }
  void escape(unsigned char c) {
    if (c == 'c') {  // RIS
      // Back to the values the fields start with in the class.
      s.originMode_ = s.insertMode_ = false;
      s.autowrap_ = s.alternateScroll_ = true;
      s.scrollTop_ = s.scrollBottom_ = 0;
    }
  }
  void sequence(const term::ControlSeq& q) {
    if (q.inter == 0 && (q.final == 'h' || q.final == 'l')) {
      bool on = q.final == 'h';
      // One sequence may carry several modes: "?6;7h" turns on both origin mode and autowrap. The
      // marker matters, since 4 means insert mode only without the '?'.
      for (int k = 0; k < q.kept(); k++) {
        uint32_t m = q.params[k];
        if (q.marker == '?') {
          if (m == 6) s.originMode_ = on;
          if (m == 7) s.autowrap_ = on;
          if (m == 1007) s.alternateScroll_ = on;
        } else if (q.marker == 0 && m == 4) {
          s.insertMode_ = on;
        }
      }
    } else if (q.final == 'r' && q.marker == 0 && q.inter == 0) {
      s.scrollTop_ = static_cast<int>(q.param(0));
      s.scrollBottom_ = static_cast<int>(q.param(1));
    } else if (q.final == 'p' && q.marker == 0 && q.inter == '!' && q.count == 0) {  // DECSTR, the soft reset
      // Unlike the full reset above, this leaves alternateScroll_ as it was.
      s.insertMode_ = s.originMode_ = false;
      s.autowrap_ = true;
      s.scrollTop_ = s.scrollBottom_ = 0;
    }
  }
  void osc(std::string_view payload) { oscEnd(payload, out); }
};

void VtScanner::scan(std::string_view chunk, std::vector<ScanEvent>& out) {
  Hooks hooks{*this, out};
  scanWith(chunk, hooks);
}

Modes VtScanner::modes() const {
  // The qualified name is needed because this method hides the base's modes(); unqualified, the
  // call would be to itself.
  const term::TermModes& t = ModeTracker::modes();
  Modes m;
  m.cursorKeys = t.appCursor;
  m.keypad = t.appKeypad;
  m.bracketedPaste = t.bracketedPaste;
  m.focusEvents = t.focus;
  m.altScreen = t.altScreen;
  // The tracker holds the private mode number the program set; 1002 reports motion while a button
  // is held, 1003 all motion. Any number not listed reads as no tracking.
  switch (t.mouse) {
    case 9: m.mouse = MouseTracking::X10; break;
    case 1000: m.mouse = MouseTracking::Normal; break;
    case 1002: m.mouse = MouseTracking::Button; break;
    case 1003: m.mouse = MouseTracking::Any; break;
    default: m.mouse = MouseTracking::None; break;
  }
  switch (t.mouseEncoding) {
    case 1005: m.mouseFormat = MouseFormat::Utf8; break;
    case 1006: m.mouseFormat = MouseFormat::Sgr; break;
    case 1015: m.mouseFormat = MouseFormat::Urxvt; break;
    default: m.mouseFormat = MouseFormat::X10; break;
  }
  m.originMode = originMode_;
  m.autowrap = autowrap_;
  m.insertMode = insertMode_;
  m.alternateScroll = alternateScroll_;
  m.scrollTop = scrollTop_;
  m.scrollBottom = scrollBottom_;
  return m;
}

}  // namespace lumvane::engine
