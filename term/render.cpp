// Screen text and the repaint of a screen for a client that attaches late.
#include <charconv>

#include "base/utf8.h"
#include "term/emulator.h"

namespace lumvane::term {
namespace {

void appendInt(std::string& out, uint32_t v) {
  char buf[16];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, r.ptr);
}

void appendChar(std::string& out, const Cell& c) {
  if (c.ch == 0) {
    out.push_back(' ');
    return;
  }
  appendUTF8(out, c.ch);
  for (char32_t m : c.comb) {
    if (m != 0) appendUTF8(out, m);
  }
}

// The SGR colour code of v; base is 38 for a foreground, 48 for a background.
void appendColour(std::string& out, uint32_t v, uint32_t base) {
  if (base == 38 && v == kDefaultFg) {
    out += "39";
  } else if (base == 48 && v == kDefaultBg) {
    out += "49";
  } else if (v < 8) {
    appendInt(out, base - 8 + v);
  } else if (v < 16) {
    appendInt(out, base + 44 + v);
  } else if (v < 256) {
    appendInt(out, base);
    out += ";5;";
    appendInt(out, v);
  } else {
    appendInt(out, base);
    out += ";2;";
    appendInt(out, (v >> 16) & 0xff);
    out.push_back(';');
    appendInt(out, (v >> 8) & 0xff);
    out.push_back(';');
    appendInt(out, v & 0xff);
  }
}

void appendAttrs(std::string& out, const Cell& c) {
  out += "\x1b[0";
  if (c.attrs & kAttrBold) out += ";1";
  if (c.attrs & kAttrItalic) out += ";3";
  if (c.attrs & kAttrUnderline) out += ";4";
  bool reverse = c.attrs & kAttrReverse;
  if (reverse) out += ";7";
  // A reverse cell holds its colours exchanged; ";7" exchanges them back.
  out.push_back(';');
  appendColour(out, reverse ? c.bg : c.fg, 38);
  out.push_back(';');
  appendColour(out, reverse ? c.fg : c.bg, 48);
  out.push_back('m');
}

}  // namespace

std::string screenText(const Emulator& e) {
  std::string out;
  const int cols = e.cols(), rows = e.rows();
  for (int y = 0; y < rows; y++) {
    if (y > 0) out.push_back('\n');
    size_t start = out.size();
    for (int x = 0; x < cols; x++) {
      Cell c = e.cell(x, y);
      if (c.width == 0) continue;  // right half of a wide character
      appendChar(out, c);
    }
    size_t end = out.size();
    while (end > start && out[end - 1] == ' ') end--;
    out.resize(end);
  }
  return out;
}

namespace {

// A DEC private mode set.
void appendMode(std::string& out, int mode) {
  out += "\x1b[?";
  appendInt(out, static_cast<uint32_t>(mode));
  out.push_back('h');
}

// What sets the modes of m that are on, other than the screen.
void appendModes(std::string& out, const TermModes& m) {
  if (m.appCursor) appendMode(out, 1);
  if (m.appKeypad) out += "\x1b=";
  if (m.mouse != 0) appendMode(out, m.mouse);
  if (m.mouseEncoding != 0) appendMode(out, m.mouseEncoding);
  if (m.focus) appendMode(out, 1004);
  if (m.bracketedPaste) appendMode(out, 2004);
  if (m.cursorStyle != 0) {
    out += "\x1b[";
    appendInt(out, static_cast<uint32_t>(m.cursorStyle));
    out += " q";
  }
}

}  // namespace

std::string renderScreen(const Emulator& e, const TermModes& m) {
  std::string out;
  // The program's main screen is not at hand: the terminal's is cleared
  // before the alternate screen comes up, so nothing stale shows once the
  // program leaves it.
  if (m.altScreen) out += "\x1b[0m\x1b[H\x1b[2J\x1b[?1049h";
  out += "\x1b[0m\x1b[H\x1b[2J";
  const int cols = e.cols(), rows = e.rows();
  bool first = true;
  uint32_t fg = 0, bg = 0;
  uint16_t attrs = 0;
  for (int y = 0; y < rows; y++) {
    out += "\x1b[";
    appendInt(out, static_cast<uint32_t>(y) + 1);
    out += ";1H";
    int width = cols;
    while (width > 0) {
      Cell c = e.cell(width - 1, y);
      if ((c.ch == 0 || c.ch == ' ') && c.bg == kDefaultBg) {
        width--;
      } else {
        break;
      }
    }
    for (int x = 0; x < width; x++) {
      Cell c = e.cell(x, y);
      if (c.width == 0) continue;
      if (first || c.fg != fg || c.bg != bg || c.attrs != attrs) {
        appendAttrs(out, c);
        first = false;
        fg = c.fg;
        bg = c.bg;
        attrs = c.attrs;
      }
      appendChar(out, c);
    }
  }
  CursorPos cur = e.cursor();
  out += "\x1b[0m\x1b[";
  appendInt(out, static_cast<uint32_t>(cur.y) + 1);
  out.push_back(';');
  appendInt(out, static_cast<uint32_t>(cur.x) + 1);
  out.push_back('H');
  out += e.cursorVisible() ? "\x1b[?25h" : "\x1b[?25l";
  appendModes(out, m);
  return out;
}

}  // namespace lumvane::term
