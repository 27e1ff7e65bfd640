#include "native/terminal-view/vt_scanner.h"

#include <cstring>

#include "base/base64.h"

namespace lumvane::engine {
namespace {

// A CSI longer than this is no sequence a program means; it is still read
// to its end, and ignored.
constexpr size_t kMaxCsi = 64;
// The largest OSC payload kept: enough for a clipboard write of a few MiB.
constexpr size_t kMaxOsc = 8u << 20;

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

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
  if (s.empty() || s.size() > 18) return fallback;
  bool neg = s[0] == '-';
  if (neg) s.remove_prefix(1);
  if (s.empty()) return fallback;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return fallback;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

// s cut at the first n fields separated by ';' (the last keeps the rest).
std::vector<std::string_view> fields(std::string_view s, size_t n) {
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

}  // namespace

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

void VtScanner::scan(std::string_view chunk, std::vector<ScanEvent>& out) {
  const char* p = chunk.data();
  const size_t n = chunk.size();
  size_t i = 0;
  while (i < n) {
    if (state_ == State::Ground) {
      // Text is most of the output: jump to the next ESC, and report the
      // bells before it.
      const void* esc = std::memchr(p + i, 0x1b, n - i);
      size_t end = esc ? static_cast<size_t>(static_cast<const char*>(esc) - p) : n;
      for (const char* b = p + i; b < p + end; b++) {
        b = static_cast<const char*>(std::memchr(b, 0x07, static_cast<size_t>(p + end - b)));
        if (!b) break;
        out.push_back(ScanEvent{ScanEvent::Kind::Bell});
      }
      if (!esc) return;
      state_ = State::Esc;
      i = end + 1;
      continue;
    }
    if (state_ == State::Osc) {
      // The payload runs to BEL, ESC, CAN or SUB.
      size_t j = i;
      while (j < n && p[j] != 0x07 && p[j] != 0x1b && p[j] != 0x18 && p[j] != 0x1a) j++;
      if (!oscOverflow_) {
        if (osc_.size() + (j - i) > kMaxOsc) {
          oscOverflow_ = true;
          osc_.clear();
        } else {
          osc_.append(p + i, j - i);
        }
      }
      if (j == n) return;
      if (p[j] == 0x07) {
        oscEnd(out);
        state_ = State::Ground;
      } else if (p[j] == 0x1b) {
        state_ = State::OscEsc;
      } else {
        state_ = State::Ground;
      }
      i = j + 1;
      continue;
    }
    if (state_ == State::Csi && seq_.empty()) {
      // Most sequences are whole within a chunk: find the final byte, and
      // look at the rest only for the few finals that matter here.
      size_t j = i;
      while (j < n && static_cast<unsigned char>(p[j]) >= 0x20 && static_cast<unsigned char>(p[j]) < 0x40) j++;
      if (j < n && static_cast<unsigned char>(p[j]) >= 0x40 && static_cast<unsigned char>(p[j]) <= 0x7e) {
        char f = p[j];
        if ((f == 'h' || f == 'l' || f == 'r' || f == 'p') && j - i <= kMaxCsi) {
          seq_.assign(p + i, j - i);
          csiFinal(static_cast<unsigned char>(f));
          seq_.clear();
        }
        state_ = State::Ground;
        i = j + 1;
        continue;
      }
    }
    unsigned char c = static_cast<unsigned char>(p[i++]);
    if (c == 0x18 || c == 0x1a) {  // CAN and SUB cancel any sequence
      state_ = State::Ground;
      continue;
    }
    switch (state_) {
      case State::Ground:
      case State::Osc:
        break;
      case State::Esc:
        if (c == 0x1b) break;
        if (c >= 0x20 && c < 0x30) {
          state_ = State::EscInter;
        } else if (c == '[') {
          seq_.clear();
          state_ = State::Csi;
        } else if (c == ']') {
          osc_.clear();
          oscOverflow_ = false;
          state_ = State::Osc;
        } else if (c == 'P' || c == 'X' || c == '^' || c == '_') {
          state_ = State::Str;
        } else if (c < 0x20) {
          if (c == 0x07) out.push_back(ScanEvent{ScanEvent::Kind::Bell});
        } else {
          escFinal(c);
          state_ = State::Ground;
        }
        break;
      case State::EscInter:
        if (c == 0x1b) {
          state_ = State::Esc;
        } else if (c >= 0x30) {
          state_ = State::Ground;
        }
        break;
      case State::Csi:
        if (c == 0x1b) {
          state_ = State::Esc;
        } else if (c < 0x20) {
          // Controls inside a CSI act as they stand.
          if (c == 0x07) out.push_back(ScanEvent{ScanEvent::Kind::Bell});
        } else if (c >= 0x40 && c <= 0x7e) {
          if (seq_.size() <= kMaxCsi) csiFinal(c);
          state_ = State::Ground;
        } else if (seq_.size() <= kMaxCsi) {
          seq_.push_back(static_cast<char>(c));
        }
        break;
      case State::OscEsc:
        if (c == '\\') {
          oscEnd(out);
          state_ = State::Ground;
        } else {
          // Any other ESC sequence aborts the string and starts anew.
          state_ = State::Esc;
          i--;
        }
        break;
      case State::Str:
        if (c == 0x1b) state_ = State::StrEsc;
        if (c == 0x07) state_ = State::Ground;
        break;
      case State::StrEsc:
        if (c == '\\') {
          state_ = State::Ground;
        } else {
          state_ = State::Esc;
          i--;
        }
        break;
    }
  }
}

void VtScanner::escFinal(unsigned char c) {
  switch (c) {
    case '=':
      modes_.keypad = true;
      break;
    case '>':
      modes_.keypad = false;
      break;
    case 'c':  // RIS
      modes_ = Modes{};
      break;
    default:
      break;
  }
}

void VtScanner::setDecMode(int mode, bool on) {
  switch (mode) {
    case 1:
      modes_.cursorKeys = on;
      break;
    case 6:
      modes_.originMode = on;
      break;
    case 7:
      modes_.autowrap = on;
      break;
    case 9:
      modes_.mouse = on ? MouseTracking::X10 : MouseTracking::None;
      break;
    case 1000:
      modes_.mouse = on ? MouseTracking::Normal : MouseTracking::None;
      break;
    case 1002:
      modes_.mouse = on ? MouseTracking::Button : MouseTracking::None;
      break;
    case 1003:
      modes_.mouse = on ? MouseTracking::Any : MouseTracking::None;
      break;
    case 1004:
      modes_.focusEvents = on;
      break;
    case 1005:
      modes_.mouseFormat = on ? MouseFormat::Utf8 : MouseFormat::X10;
      break;
    case 1006:
      modes_.mouseFormat = on ? MouseFormat::Sgr : MouseFormat::X10;
      break;
    case 1015:
      modes_.mouseFormat = on ? MouseFormat::Urxvt : MouseFormat::X10;
      break;
    case 1007:
      modes_.alternateScroll = on;
      break;
    case 47:
    case 1047:
    case 1049:
      modes_.altScreen = on;
      break;
    case 2004:
      modes_.bracketedPaste = on;
      break;
    default:
      break;
  }
}

void VtScanner::csiFinal(unsigned char c) {
  std::string_view s = seq_;
  bool dec = !s.empty() && s[0] == '?';
  if (dec) s.remove_prefix(1);
  if (c == 'h' || c == 'l') {
    for (std::string_view f : fields(s, SIZE_MAX)) {
      int64_t m = number(f, -1);
      if (m < 0) continue;
      if (dec) {
        setDecMode(static_cast<int>(m), c == 'h');
      } else if (m == 4) {
        modes_.insertMode = c == 'h';
      }
    }
  } else if (c == 'r' && !dec) {
    auto f = fields(s, 2);
    modes_.scrollTop = static_cast<int>(number(f[0], 0));
    modes_.scrollBottom = f.size() > 1 ? static_cast<int>(number(f[1], 0)) : 0;
  } else if (c == 'p' && s == "!") {  // DECSTR, the soft reset
    modes_.cursorKeys = modes_.keypad = modes_.insertMode = modes_.originMode = false;
    modes_.autowrap = true;
    modes_.scrollTop = modes_.scrollBottom = 0;
  }
}

void VtScanner::oscEnd(std::vector<ScanEvent>& out) {
  if (oscOverflow_) return;
  std::string_view s = osc_;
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
    if (rest.substr(0, 2) == "4;" || rest == "4") {
      auto f = fields(rest, 3);
      int64_t st = f.size() > 1 ? number(f[1], 0) : 0;
      int64_t pct = f.size() > 2 ? number(f[2], -1) : -1;
      if (st < 0 || st > 4) st = 0;
      if (pct > 100) pct = 100;
      out.push_back(ScanEvent{K::Progress, st, pct});
    } else {
      out.push_back(ScanEvent{K::Notification, 0, 0, "", std::string(rest)});
    }
  } else if (cmd == "777") {
    auto f = fields(rest, 3);
    if (f[0] == "notify") {
      out.push_back(ScanEvent{K::Notification, 0, 0, f.size() > 1 ? std::string(f[1]) : "",
                              f.size() > 2 ? std::string(f[2]) : ""});
    }
  } else if (cmd == "133") {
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
    if (f[1] == "?") {
      out.push_back(ScanEvent{K::ClipboardRead, location});
    } else {
      auto data = decodeBase64Std(f[1]);
      if (data) out.push_back(ScanEvent{K::ClipboardWrite, location, 0, std::move(*data)});
    }
  }
}

}  // namespace lumvane::engine
