// Keys of the terminal engine: the physical keys it knows, from X11 key
// codes (the evdev codes plus 8 that Xorg and Xvfb use), their names in
// bindings, and what a key press sends to the program for the terminal's
// current modes.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "native/terminal-view/vt_scanner.h"

namespace lumvane::engine {

// Modifier bits of key and mouse events.
inline constexpr uint32_t kModShift = 1, kModCtrl = 2, kModAlt = 4, kModSuper = 8, kModCaps = 16, kModNum = 32,
                          kModShiftRight = 64, kModCtrlRight = 128, kModAltRight = 256, kModSuperRight = 512;
// The four that bindings and encodings look at.
inline constexpr uint32_t kModMain = kModShift | kModCtrl | kModAlt | kModSuper;

enum class KeyAction : uint32_t { Release = 0, Press = 1, Repeat = 2 };

struct KeyEvent {
  KeyAction action = KeyAction::Press;
  uint32_t mods = 0;
  uint32_t consumedMods = 0;  // used up by the text translation
  uint32_t keycode = 0;       // X11 key code
  const char* text = nullptr;  // NUL-terminated UTF-8, or null
  uint32_t unshiftedCodepoint = 0;
  bool composing = false;
};

enum class Key : uint8_t {
  Unknown,
  // Keys that write a character: their unshifted character is in the table.
  Char,
  Enter, Tab, Backspace, Escape, Space,
  Insert, Delete, Home, End, PageUp, PageDown, Up, Down, Left, Right,
  F1, F2, F3, F4, F5, F6, F7, F8, F9, F10, F11, F12,
  KpEnter, Kp0, Kp1, Kp2, Kp3, Kp4, Kp5, Kp6, Kp7, Kp8, Kp9, KpDecimal, KpAdd, KpSubtract, KpMultiply, KpDivide,
  ShiftLeft, ShiftRight, CtrlLeft, CtrlRight, AltLeft, AltRight, SuperLeft, SuperRight, CapsLock,
};

struct KeyInfo {
  Key key = Key::Unknown;
  char32_t ch = 0;  // for Key::Char: the character without modifiers
};

// What the key with this X11 key code is.
KeyInfo keyFromX11(uint32_t keycode);
// The X11 key code of a key name as bindings write it ("a", "f5",
// "page_up"), 0 when there is none.
uint32_t x11FromName(std::string_view name);
// The binding name of a key ("enter", "a"); empty for Unknown.
std::string keyName(KeyInfo k);

// The bytes a press or repeat of e sends to the program under modes; empty
// when the key sends nothing (a release, a modifier, a composition).
std::string encodeKey(const KeyEvent& e, const Modes& modes);

}  // namespace lumvane::engine
