// What the terminal view makes of X11 input before it reaches the engine:
// the modifier flags word (in the app's modifier-flag layout, which the
// JavaScript side speaks) and its mapping to the engine's modifier bits,
// shortcut combos, scroll values, and the text of dropped files. Pure
// functions, so they are tested by tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace lumvane::views {

// Modifier flags, in the layout of the app's key events.
inline constexpr uint64_t kFlagCapsLock = 0x10000, kFlagShift = 0x20000, kFlagControl = 0x40000,
                          kFlagOption = 0x80000, kFlagCommand = 0x100000;
// Device bits that tell the right-hand modifier keys apart.
inline constexpr uint64_t kFlagRightShift = 0x4, kFlagRightControl = 0x2000, kFlagRightOption = 0x40,
                          kFlagRightCommand = 0x10;
inline constexpr uint64_t kFlagsMain = kFlagShift | kFlagControl | kFlagOption | kFlagCommand;

// The engine's modifier bits of a flags word; every other bit is ignored.
uint32_t modsFromFlags(uint64_t flags);
// The flags word of an X11 key or button state (Shift, Lock, Control, Mod1
// as option, Mod4 as command) and the device bits of the right-hand
// modifier keys held.
uint64_t flagsFromX11(unsigned state, uint64_t deviceBits);
// The X11 state of a flags word (the inverse, without the device bits).
unsigned x11FromFlags(uint64_t flags);

// The name of a key for shortcut combos, by X11 key code ("enter",
// "page_up", "f5"); empty for keys named by their character.
std::string_view keyNameOf(uint32_t keycode);
// The combo of a key-down: "ctrl+", "alt+", "shift+", "cmd+" for the
// modifiers held, in that order, then the key's name, or else its
// characters with no modifier applied, lower-cased, when that is exactly
// one UTF-16 unit. Empty: the key has no combo.
std::string comboOf(uint32_t keycode, uint64_t flags, std::string_view unmodified);

// A modifier key: the engine bit it stands for and the device bit that
// marks the right-hand one (0 for the left one and caps lock).
struct ModifierKey {
  uint32_t bit = 0;
  uint64_t rightDevice = 0;
};
// By the key's unmodified keysym; nullopt for other keys.
std::optional<ModifierKey> modifierKeyOf(unsigned long keysym);
// The key action (0 release, 1 press) that a modifier change reports:
// release when its bit is not held after the change; for a right-hand key,
// press only while its device bit is set.
int modifierAction(const ModifierKey& key, uint64_t flagsAfter);

// The first UTF-16 unit of a keysym's character as the app's key events
// give it: control characters for Return, Tab, BackSpace, Escape; the
// private range 0xF700-0xF8FF for arrows, function and editing keys; 0
// when the keysym has no character.
uint32_t characterOfKeysym(unsigned long keysym);
// That character as UTF-8 (empty for 0).
std::string textOfKeysym(unsigned long keysym);

// The scroll modifier value: bit 0 for precise deltas, the momentum phase
// code in bits 1 to 3.
int scrollValue(bool precise, unsigned momentumPhase);

// A dropped path with a backslash before each character a shell would
// take as syntax.
std::string escapeDroppedPath(std::string_view path);
// file:// URLs of paths, as a file URL's absolute string writes them, and
// the path of one (nullopt when it is no file URL with a path).
std::string fileUrlOfPath(std::string_view path);
std::optional<std::string> pathOfFileUrl(std::string_view url);

// One item of a drop: a file URL, a text, either or both.
struct DropItem {
  std::optional<std::string> fileUrl;
  std::optional<std::string> text;
};
// What a drop pastes: per item its escaped path, or else its text, joined
// by single spaces.
std::string dropText(const std::vector<DropItem>& items);

}  // namespace lumvane::views
