/*
 * Translates between X11 input and the forms the terminal engine and the app's key combos use, and
 * turns dropped items into text to paste. Key state goes through one 64-bit flag set: flagsFromX11
 * builds it, and modsFromFlags, comboOf and modifierAction read it. Keysyms become characters
 * separately, and dropText relies on the URL and escaping helpers. The functions keep no state
 * besides constant tables, so they can be called in any order.
 */
#include "native/terminal-view/views/input.h"
#include "base/utf8.h"
#include "native/terminal-view/keys.h"

#include <map>

#include <X11/X.h>
#include <X11/keysym.h>

namespace lumvane::views {

// Each flag maps on its own: a right-hand flag does not set the general bit of its modifier, so
// the caller must supply both.
uint32_t modsFromFlags(uint64_t flags) {
  struct Row {
    uint64_t flag;
    uint32_t bit;
  };
  static constexpr Row kRows[] = {
      {kFlagShift, engine::kModShift},          {kFlagControl, engine::kModCtrl},
      {kFlagOption, engine::kModAlt},           {kFlagCommand, engine::kModSuper},
      {kFlagCapsLock, engine::kModCaps},        {kFlagRightShift, engine::kModShiftRight},
      {kFlagRightControl, engine::kModCtrlRight}, {kFlagRightOption, engine::kModAltRight},
      {kFlagRightCommand, engine::kModSuperRight},
  };
  uint32_t mods = 0;
  for (const Row& r : kRows) {
    if (flags & r.flag) mods |= r.bit;
  }
  return mods;
}

// X's state mask does not tell left from right, so the right-hand flags come from deviceBits,
// whose other bits are dropped. Mod1 is taken as Alt and Mod4 as Super, the usual layout, without
// asking the server's modifier map.
uint64_t flagsFromX11(unsigned state, uint64_t deviceBits) {
  uint64_t f = deviceBits & (kFlagRightShift | kFlagRightControl | kFlagRightOption | kFlagRightCommand);
  if (state & ShiftMask) f |= kFlagShift;
  if (state & LockMask) f |= kFlagCapsLock;
  if (state & ControlMask) f |= kFlagControl;
  if (state & Mod1Mask) f |= kFlagOption;
  if (state & Mod4Mask) f |= kFlagCommand;
  return f;
}

// The way back from flagsFromX11 for the five general modifiers; right-hand flags have no X bit
// and are lost.
unsigned x11FromFlags(uint64_t flags) {
  unsigned s = 0;
  if (flags & kFlagShift) s |= ShiftMask;
  if (flags & kFlagCapsLock) s |= LockMask;
  if (flags & kFlagControl) s |= ControlMask;
  if (flags & kFlagOption) s |= Mod1Mask;
  if (flags & kFlagCommand) s |= Mod4Mask;
  return s;
}

// Key codes name positions, so these names hold in any layout, and both Enter keys share one. An
// unlisted key gives an empty view, which sends comboOf to the key's character instead.
std::string_view keyNameOf(uint32_t keycode) {
  // Built once; X11 key codes of a PC keyboard (evdev + 8).
  static const std::map<uint32_t, std::string_view> kNames = {
      {36, "enter"},  {104, "enter"},    {23, "tab"},       {65, "space"},  {22, "backspace"}, {9, "escape"},
      {119, "delete"}, {110, "home"},    {115, "end"},      {112, "page_up"}, {117, "page_down"}, {113, "left"},
      {114, "right"}, {116, "down"},     {111, "up"},       {67, "f1"},     {68, "f2"},        {69, "f3"},
      {70, "f4"},     {71, "f5"},        {72, "f6"},        {73, "f7"},     {74, "f8"},        {75, "f9"},
      {76, "f10"},    {95, "f11"},       {96, "f12"},
  };
  auto it = kNames.find(keycode);
  return it == kNames.end() ? std::string_view() : it->second;
}

// Prefixes come in a fixed order, ctrl, alt, shift, cmd, so the same keys give the same string.
// Control and Shift with "K" give "ctrl+shift+k". An empty result means the key has no combo.
std::string comboOf(uint32_t keycode, uint64_t flags, std::string_view unmodified) {
  std::string name(keyNameOf(keycode));
  if (name.empty()) {
    uint32_t cp = 0;
    size_t n = decodeUTF8(unmodified, &cp);
    // One UTF-16 unit: one character of the basic plane, nothing after it.
    if (n == 0 || n != unmodified.size() || cp > 0xFFFF) return "";
    appendUTF8(name, lowerRune(cp));
  }
  std::string combo;
  if (flags & kFlagControl) combo += "ctrl+";
  if (flags & kFlagOption) combo += "alt+";
  if (flags & kFlagShift) combo += "shift+";
  if (flags & kFlagCommand) combo += "cmd+";
  return combo + name;
}

// Left keys get a zero rightDevice because no flag stands for them alone. Meta counts as Alt; any
// other keysym is not treated as a modifier.
std::optional<ModifierKey> modifierKeyOf(unsigned long keysym) {
  switch (keysym) {
    case XK_Shift_L: return ModifierKey{engine::kModShift, 0};
    case XK_Shift_R: return ModifierKey{engine::kModShift, kFlagRightShift};
    case XK_Control_L: return ModifierKey{engine::kModCtrl, 0};
    case XK_Control_R: return ModifierKey{engine::kModCtrl, kFlagRightControl};
    case XK_Alt_L:
    case XK_Meta_L: return ModifierKey{engine::kModAlt, 0};
    case XK_Alt_R:
    case XK_Meta_R: return ModifierKey{engine::kModAlt, kFlagRightOption};
    case XK_Super_L: return ModifierKey{engine::kModSuper, 0};
    case XK_Super_R: return ModifierKey{engine::kModSuper, kFlagRightCommand};
    case XK_Caps_Lock: return ModifierKey{engine::kModCaps, 0};
    default: return std::nullopt;
  }
}

// Tells whether the key is down after its event, 1 or 0. An X event's state describes the moment
// before it, so flagsAfter must already include the change.
int modifierAction(const ModifierKey& key, uint64_t flagsAfter) {
  uint32_t held = modsFromFlags(flagsAfter & (kFlagsMain | kFlagCapsLock));
  if (!(held & key.bit)) return 0;
  // With both Shifts held and the right one released, the shared bit stays set; only the
  // right-hand flag shows that this key went up.
  if (key.rightDevice) return (flagsAfter & key.rightDevice) ? 1 : 0;
  return 1;
}

// Returns 0 for a keysym with no character here. Keys without a printable one, such as arrows and
// F1 to F35, get the private-use code points AppKit gives them: F3 is 0xF706.
uint32_t characterOfKeysym(unsigned long ks) {
  // Latin-1 keysyms equal their code points.
  if ((ks >= 0x20 && ks <= 0x7e) || (ks >= 0xa0 && ks <= 0xff)) return static_cast<uint32_t>(ks);
  // Other Unicode keysyms are the code point plus 0x01000000, so 0x010020ac gives 0x20ac. The low
  // 24 bits can exceed the Unicode range, hence the check.
  if ((ks & 0xff000000) == 0x01000000) {
    uint32_t cp = static_cast<uint32_t>(ks & 0x00ffffff);
    return cp <= 0x10ffff ? cp : 0;
  }
  if (ks >= XK_F1 && ks <= XK_F35) return static_cast<uint32_t>(0xF704 + (ks - XK_F1));
  switch (ks) {
    case XK_BackSpace: return 0x7f;
    case XK_Tab:
    // Shift with Tab usually arrives as this keysym.
    case XK_ISO_Left_Tab: return 0x09;
    case XK_Return:
    case XK_KP_Enter: return 0x0d;
    case XK_Escape: return 0x1b;
    case XK_Up: case XK_KP_Up: return 0xF700;
    case XK_Down: case XK_KP_Down: return 0xF701;
    case XK_Left: case XK_KP_Left: return 0xF702;
    case XK_Right: case XK_KP_Right: return 0xF703;
    case XK_Insert: case XK_KP_Insert: return 0xF727;
    case XK_Delete: case XK_KP_Delete: return 0xF728;
    case XK_Home: case XK_KP_Home: return 0xF729;
    case XK_End: case XK_KP_End: return 0xF72B;
    case XK_Page_Up: case XK_KP_Page_Up: return 0xF72C;
    case XK_Page_Down: case XK_KP_Page_Down: return 0xF72D;
    case XK_KP_Space: return ' ';
    case XK_KP_Multiply: return '*';
    case XK_KP_Add: return '+';
    case XK_KP_Subtract: return '-';
    case XK_KP_Decimal: return '.';
    case XK_KP_Divide: return '/';
    case XK_KP_Equal: return '=';
    default: break;
  }
  // The keypad sends digits with Num Lock on; its navigation keysyms are handled above.
  if (ks >= XK_KP_0 && ks <= XK_KP_9) return static_cast<uint32_t>('0' + (ks - XK_KP_0));
  return 0;
}

std::string textOfKeysym(unsigned long keysym) {
  std::string s;
  if (uint32_t cp = characterOfKeysym(keysym)) appendUTF8(s, cp);
  return s;
}

// Bit 0 holds precise and the bits above it the phase number. The phase comes in as a single bit
// and leaves as its position: a precise scroll in phase 4 gives 3 << 1 | 1 = 7. Combined or
// unknown bits count as phase 0.
int scrollValue(bool precise, unsigned momentumPhase) {
  int code;
  switch (momentumPhase) {
    case 0: code = 0; break;
    case 1: code = 1; break;
    case 2: code = 2; break;
    case 4: code = 3; break;
    case 8: code = 4; break;
    case 16: code = 5; break;
    case 32: code = 6; break;
    default: code = 0; break;
  }
  return (precise ? 1 : 0) | (code << 1);
}

std::string escapeDroppedPath(std::string_view path) {
  static constexpr std::string_view kSpecial = "\\ ()[]{}<>\"'`!#$&;|*?\t";
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

// The path must start with a slash, or pathOfFileUrl would read its first part as a host. Percent,
// ? and # are encoded, so the path comes back whole; a space becomes %20.
std::string fileUrlOfPath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string url = "file://";
  for (char ch : path) {
    // A signed char above 0x7f would be negative and index outside kHex.
    unsigned char c = static_cast<unsigned char>(ch);
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("/-._~!$&'()*+,;=:@").find(ch) != std::string_view::npos;
    if (keep) {
      url.push_back(ch);
    } else {
      url.push_back('%');
      url.push_back(kHex[c >> 4]);
      url.push_back(kHex[c & 15]);
    }
  }
  return url;
}

// Accepts the scheme in any case, but only an empty host or exactly "localhost". Null means the
// URL gives no local path.
std::optional<std::string> pathOfFileUrl(std::string_view url) {
  constexpr std::string_view kScheme = "file://";
  if (url.size() < kScheme.size()) return std::nullopt;
  for (size_t i = 0; i < kScheme.size(); i++) {
    if (static_cast<char>(lowerRune(static_cast<unsigned char>(url[i]))) != kScheme[i]) return std::nullopt;
  }
  std::string_view rest = url.substr(kScheme.size());
  size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  std::string_view host = rest.substr(0, slash);
  if (!host.empty() && host != "localhost") return std::nullopt;  // another machine's file
  std::string_view enc = rest.substr(slash);
  // Cut before decoding, so an encoded %3F or %23 remains part of the path.
  if (size_t q = enc.find_first_of("?#"); q != std::string_view::npos) enc = enc.substr(0, q);
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string path;
  for (size_t i = 0; i < enc.size(); i++) {
    if (enc[i] != '%') {
      path.push_back(enc[i]);
      continue;
    }
    // One broken escape, such as "%4" at the end, rejects the whole URL. A valid one joins two
    // digits: %41 is 4 * 16 + 1 = 65, "A".
    if (i + 2 >= enc.size() || hex(enc[i + 1]) < 0 || hex(enc[i + 2]) < 0) return std::nullopt;
    path.push_back(static_cast<char>(hex(enc[i + 1]) * 16 + hex(enc[i + 2])));
    i += 2;
  }
  // An encoded %00 is refused, because a C path would end there.
  if (path.empty() || path.find('\0') != std::string::npos) return std::nullopt;
  return path;
}

std::string dropText(const std::vector<DropItem>& items) {
  std::string out;
  for (const DropItem& it : items) {
    std::optional<std::string> part;
    if (it.fileUrl) {
      if (auto p = pathOfFileUrl(*it.fileUrl)) part = escapeDroppedPath(*p);
    }
    // Text is the fallback when there is no usable file URL, and it goes in unescaped.
    if (!part && it.text) part = *it.text;
    if (!part) continue;
    if (!out.empty()) out.push_back(' ');
    out += *part;
  }
  return out;
}

}  // namespace lumvane::views
