/*
 * Turns key events into the bytes a terminal program reads, and maps keys to and from their
 * binding names. One table, kKeys, serves both directions, so a key added there is known to the
 * lookups and the encoder alike. encodeKey finds the key by its code, tries the keys with fixed
 * sequences first, then the application keypad, and last treats the key as a character. The small
 * helpers above it build the escape sequences and control characters. Nothing here keeps state
 * between calls: the modes come in with each call.
 */
#include "native/terminal-view/keys.h"

#include "base/utf8.h"

namespace lumvane::engine {
namespace {

// One physical key. ch is set only for Key::Char rows; Space has its own key and a zero ch, so
// encodeKey supplies its character itself.
struct Row {
  uint32_t code;
  Key key;
  char32_t ch;
  std::string_view name;
};

// X11 key codes of a PC keyboard (evdev + 8), the same on Xorg and Xvfb.
constexpr Row kKeys[] = {
    {9, Key::Escape, 0, "escape"},     {10, Key::Char, '1', "1"},        {11, Key::Char, '2', "2"},
    {12, Key::Char, '3', "3"},         {13, Key::Char, '4', "4"},        {14, Key::Char, '5', "5"},
    {15, Key::Char, '6', "6"},         {16, Key::Char, '7', "7"},        {17, Key::Char, '8', "8"},
    {18, Key::Char, '9', "9"},         {19, Key::Char, '0', "0"},        {20, Key::Char, '-', "minus"},
    {21, Key::Char, '=', "equal"},     {22, Key::Backspace, 0, "backspace"}, {23, Key::Tab, 0, "tab"},
    {24, Key::Char, 'q', "q"},         {25, Key::Char, 'w', "w"},        {26, Key::Char, 'e', "e"},
    {27, Key::Char, 'r', "r"},         {28, Key::Char, 't', "t"},        {29, Key::Char, 'y', "y"},
    {30, Key::Char, 'u', "u"},         {31, Key::Char, 'i', "i"},        {32, Key::Char, 'o', "o"},
    {33, Key::Char, 'p', "p"},         {34, Key::Char, '[', "bracket_left"}, {35, Key::Char, ']', "bracket_right"},
    {36, Key::Enter, 0, "enter"},      {37, Key::CtrlLeft, 0, "control_left"}, {38, Key::Char, 'a', "a"},
    {39, Key::Char, 's', "s"},         {40, Key::Char, 'd', "d"},        {41, Key::Char, 'f', "f"},
    {42, Key::Char, 'g', "g"},         {43, Key::Char, 'h', "h"},        {44, Key::Char, 'j', "j"},
    {45, Key::Char, 'k', "k"},         {46, Key::Char, 'l', "l"},        {47, Key::Char, ';', "semicolon"},
    {48, Key::Char, '\'', "quote"},    {49, Key::Char, '`', "backquote"}, {50, Key::ShiftLeft, 0, "shift_left"},
    {51, Key::Char, '\\', "backslash"}, {52, Key::Char, 'z', "z"},       {53, Key::Char, 'x', "x"},
    {54, Key::Char, 'c', "c"},         {55, Key::Char, 'v', "v"},        {56, Key::Char, 'b', "b"},
    {57, Key::Char, 'n', "n"},         {58, Key::Char, 'm', "m"},        {59, Key::Char, ',', "comma"},
    {60, Key::Char, '.', "period"},    {61, Key::Char, '/', "slash"},    {62, Key::ShiftRight, 0, "shift_right"},
    {63, Key::KpMultiply, 0, "kp_multiply"}, {64, Key::AltLeft, 0, "alt_left"}, {65, Key::Space, 0, "space"},
    {66, Key::CapsLock, 0, "caps_lock"}, {67, Key::F1, 0, "f1"},          {68, Key::F2, 0, "f2"},
    {69, Key::F3, 0, "f3"},            {70, Key::F4, 0, "f4"},           {71, Key::F5, 0, "f5"},
    {72, Key::F6, 0, "f6"},            {73, Key::F7, 0, "f7"},           {74, Key::F8, 0, "f8"},
    {75, Key::F9, 0, "f9"},            {76, Key::F10, 0, "f10"},         {79, Key::Kp7, 0, "kp_7"},
    {80, Key::Kp8, 0, "kp_8"},         {81, Key::Kp9, 0, "kp_9"},        {82, Key::KpSubtract, 0, "kp_subtract"},
    {83, Key::Kp4, 0, "kp_4"},         {84, Key::Kp5, 0, "kp_5"},        {85, Key::Kp6, 0, "kp_6"},
    {86, Key::KpAdd, 0, "kp_add"},     {87, Key::Kp1, 0, "kp_1"},        {88, Key::Kp2, 0, "kp_2"},
    {89, Key::Kp3, 0, "kp_3"},         {90, Key::Kp0, 0, "kp_0"},        {91, Key::KpDecimal, 0, "kp_decimal"},
    {95, Key::F11, 0, "f11"},          {96, Key::F12, 0, "f12"},         {104, Key::KpEnter, 0, "kp_enter"},
    {105, Key::CtrlRight, 0, "control_right"}, {106, Key::KpDivide, 0, "kp_divide"}, {108, Key::AltRight, 0, "alt_right"},
    {110, Key::Home, 0, "home"},       {111, Key::Up, 0, "up"},          {112, Key::PageUp, 0, "page_up"},
    {113, Key::Left, 0, "left"},       {114, Key::Right, 0, "right"},    {115, Key::End, 0, "end"},
    {116, Key::Down, 0, "down"},       {117, Key::PageDown, 0, "page_down"}, {118, Key::Insert, 0, "insert"},
    {119, Key::Delete, 0, "delete"},   {133, Key::SuperLeft, 0, "super_left"}, {134, Key::SuperRight, 0, "super_right"},
};

// Scans the table because the codes have gaps (76 is followed by 79), so a code can't serve as an
// index.
const Row* rowOf(uint32_t code) {
  for (const Row& r : kKeys) {
    if (r.code == code) return &r;
  }
  return nullptr;
}

// The xterm modifier parameter: 1 plus shift 1, alt 2, ctrl 4, super 8.
int modParam(uint32_t mods) {
  // The bits can't be added as they are: kModCtrl is 2 and kModAlt is 4, while the parameter wants
  // ctrl 4 and alt 2. Shift with ctrl gives 1 + 1 + 4 = 6.
  return 1 + ((mods & kModShift) ? 1 : 0) + ((mods & kModAlt) ? 2 : 0) + ((mods & kModCtrl) ? 4 : 0) +
         ((mods & kModSuper) ? 8 : 0);
}

// CSI 1;m X with modifiers, else SS3 X in application mode or CSI X.
std::string letterKey(char x, uint32_t mods, bool app) {
  int m = modParam(mods);
  // A parameter of 1 means no modifiers. With any modifier the CSI form is used even in
  // application mode, since SS3 has no place for the parameter.
  if (m > 1) return "\x1b[1;" + std::to_string(m) + x;
  return std::string(app ? "\x1bO" : "\x1b[") + x;
}

// CSI n ~, with the modifier as a second parameter only when there is one: Delete is ESC [3~ and
// ctrl+Delete is ESC [3;5~.
std::string tildeKey(int n, uint32_t mods) {
  int m = modParam(mods);
  if (m > 1) return "\x1b[" + std::to_string(n) + ";" + std::to_string(m) + "~";
  return "\x1b[" + std::to_string(n) + "~";
}

// The control character of c with ctrl held, or -1.
int controlOf(char32_t c) {
  // Both cases give the same code: c and C are 3.
  if (c >= 'a' && c <= 'z') return static_cast<int>(c - 'a' + 1);
  if (c >= 'A' && c <= 'Z') return static_cast<int>(c - 'A' + 1);
  // The digits 2 to 8 stand in for the symbols whose codes they share, so ctrl+3 sends ESC.
  // encodeKey passes the unshifted character, so ctrl+shift+2 arrives here as 2 and gives 0. The
  // table holds no @, ^, ~, _ or ?, so these come only from an event's unshiftedCodepoint.
  switch (c) {
    case ' ':
    case '@':
    case '2':
      return 0;
    case '[':
    case '3':
      return 0x1b;
    case '\\':
    case '4':
      return 0x1c;
    case ']':
    case '5':
      return 0x1d;
    case '^':
    case '6':
    case '~':
      return 0x1e;
    case '_':
    case '7':
    case '/':
    case '-':
      return 0x1f;
    case '8':
    case '?':
      return 0x7f;
    default:
      return -1;
  }
}

}  // namespace

KeyInfo keyFromX11(uint32_t keycode) {
  const Row* r = rowOf(keycode);
  return r ? KeyInfo{r->key, r->ch} : KeyInfo{};
}

uint32_t x11FromName(std::string_view name) {
  for (const Row& r : kKeys) {
    if (r.name == name) return r.code;
  }
  // A few other spellings bindings use.
  if (name == "return") return 36;
  // These codes must agree with the table: 9 is its escape row.
  if (name == "esc") return 9;
  if (name == "arrow_up") return 111;
  if (name == "arrow_down") return 116;
  if (name == "arrow_left") return 113;
  if (name == "arrow_right") return 114;
  if (name == "grave" || name == "`") return 49;
  if (name == "plus") return 21;  // shift+equal on a PC layout
  // Finds punctuation written as itself: "[" matches no name but is the character of code 34. Only
  // unshifted characters are in the table, so "A" gives 0.
  if (name.size() == 1) {
    for (const Row& r : kKeys) {
      if (r.key == Key::Char && r.ch == static_cast<unsigned char>(name[0])) return r.code;
    }
  }
  return 0;
}

std::string keyName(KeyInfo k) {
  for (const Row& r : kKeys) {
    // All character keys share Key::Char, so they are told apart by ch; for the others the key
    // alone decides.
    if (r.key == k.key && (k.key != Key::Char || r.ch == k.ch)) return std::string(r.name);
  }
  return "";
}

std::string encodeKey(const KeyEvent& e, const Modes& modes) {
  // A repeat goes on and sends the same bytes as a press.
  if (e.action == KeyAction::Release || e.composing) return "";
  // A code outside the table gives Key::Unknown, which falls through the switch and can still send
  // the event's text.
  const KeyInfo k = keyFromX11(e.keycode);
  const uint32_t mods = e.mods & kModMain;
  // Alt that the text translation used up has already shaped the text, so it must not add an ESC
  // prefix as well.
  const bool alt = (mods & kModAlt) && !(e.consumedMods & kModAlt);
  const bool ctrl = mods & kModCtrl;
  auto withAlt = [&](std::string s) { return alt ? "\x1b" + s : s; };
  switch (k.key) {
    case Key::Enter:
    case Key::KpEnter:
      // In keypad mode this comes before withAlt, so modifiers don't change the sequence.
      if (k.key == Key::KpEnter && modes.keypad) return "\x1bOM";
      return withAlt("\r");
    case Key::Tab:
      // Shift decides first: alt+shift+Tab sends the back-tab sequence without a prefix.
      if (mods & kModShift) return "\x1b[Z";
      return withAlt("\t");
    case Key::Backspace:
      return withAlt(ctrl ? "\x08" : "\x7f");
    case Key::Escape:
      return withAlt("\x1b");
    case Key::Up:
      // cursorKeys picks the form for the arrows, Home and End: Up sends ESC O A when it is set
      // and ESC [A when not, while ctrl+Up sends ESC [1;5A either way.
      return letterKey('A', mods, modes.cursorKeys);
    case Key::Down:
      return letterKey('B', mods, modes.cursorKeys);
    case Key::Right:
      return letterKey('C', mods, modes.cursorKeys);
    case Key::Left:
      return letterKey('D', mods, modes.cursorKeys);
    case Key::Home:
      return letterKey('H', mods, modes.cursorKeys);
    case Key::End:
      return letterKey('F', mods, modes.cursorKeys);
    case Key::Insert:
      return tildeKey(2, mods);
    case Key::Delete:
      return tildeKey(3, mods);
    case Key::PageUp:
      return tildeKey(5, mods);
    case Key::PageDown:
      return tildeKey(6, mods);
    case Key::F1:
    case Key::F2:
    case Key::F3:
    case Key::F4: {
      // Relies on F1 to F4 being adjacent in Key: F3 is 2 past F1, so its letter is R. Unlike the
      // arrows, these use SS3 in every mode.
      char x = static_cast<char>('P' + (static_cast<int>(k.key) - static_cast<int>(Key::F1)));
      int m = modParam(mods);
      if (m > 1) return "\x1b[1;" + std::to_string(m) + x;
      return std::string("\x1bO") + x;
    }
    case Key::F5:
    case Key::F6:
    case Key::F7:
    case Key::F8:
    case Key::F9:
    case Key::F10:
    case Key::F11:
    case Key::F12: {
      // The numbers skip 16 and 22, so they are looked up by distance from F5: F6 is 17 and sends
      // ESC [17~. The table must follow the order of Key.
      static constexpr int kCodes[] = {15, 17, 18, 19, 20, 21, 23, 24};
      return tildeKey(kCodes[static_cast<int>(k.key) - static_cast<int>(Key::F5)], mods);
    }
    case Key::ShiftLeft:
    case Key::ShiftRight:
    case Key::CtrlLeft:
    case Key::CtrlRight:
    case Key::AltLeft:
    case Key::AltRight:
    case Key::SuperLeft:
    case Key::SuperRight:
    case Key::CapsLock:
      // Returning here keeps a modifier key from reaching the text path below.
      return "";
    default:
      break;
  }
  // Also relies on the order of Key, from Kp0 to KpDivide. With shift held, or outside keypad
  // mode, a keypad key goes on to the text path.
  if (modes.keypad && k.key >= Key::Kp0 && k.key <= Key::KpDivide && !(mods & kModShift)) {
    static constexpr char kApp[] = "pqrstuvwxynkmjo";  // 0-9 . + - * /
    // Ties the string's length, without its NUL, to the span of keypad keys, so a key added
    // between them fails to compile. Kp5 is index 5 and sends ESC O u.
    static_assert(sizeof kApp - 1 == static_cast<int>(Key::KpDivide) - static_cast<int>(Key::Kp0) + 1);
    return std::string("\x1bO") + kApp[static_cast<int>(k.key) - static_cast<int>(Key::Kp0)];
  }
  // A character key: with ctrl, its control character; otherwise its text.
  char32_t base = k.key == Key::Space ? U' ' : k.ch;
  // Keypad keys and codes outside the table have no character of their own; the event's may be 0
  // too.
  if (base == 0) base = e.unshiftedCodepoint;
  if (ctrl) {
    int cc = controlOf(base);
    // Zero is a real result (ctrl+space sends a NUL byte), hence -1 for none and a string built by
    // count, which keeps that byte.
    if (cc >= 0) return withAlt(std::string(1, static_cast<char>(cc)));
  }
  std::string text = e.text ? e.text : "";
  // Only an event without text gets here. Ctrl and super are left out so that an unmatched
  // shortcut doesn't type its letter: super+a without text sends nothing.
  if (text.empty() && base != 0 && !ctrl && !(mods & kModSuper)) {
    char32_t c = base;
    if ((mods & kModShift) && c < 0x80) c = static_cast<char32_t>(upperRune(c));
    appendUTF8(text, c);
  }
  if (text.empty()) return "";
  // Alt+x sends ESC x.
  return withAlt(text);
}

}  // namespace lumvane::engine
