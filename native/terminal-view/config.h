// The terminal engine's configuration: a small text file of "key = value"
// lines ("#" starts a comment), read in layers: the built-in defaults, the
// user's file ($XDG_CONFIG_HOME/lumvane/terminal.conf, by default
// ~/.config/lumvane/terminal.conf), a file the host names, and the files
// those include with "config-file". A line that cannot be used is noted in
// the diagnostics and skipped; nothing in a file stops the others.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace lumvane::engine {

// What a program's clipboard access (OSC 52) may do without asking.
enum class ClipboardPolicy : uint8_t { Allow, Ask, Deny };

// One key binding: a key (by X11 key code, or by its unshifted character
// when the trigger names a character no key of the table has) and the four
// main modifiers, bound to an action in the binding-action syntax.
struct Keybind {
  uint32_t keycode = 0;
  char32_t ch = 0;
  uint32_t mods = 0;
  std::string action;
};

// "ctrl+shift+c" as a keybind with no action; false when it names no key.
bool parseTrigger(std::string_view trigger, Keybind& out);

struct Config {
  size_t scrollbackLimit = 10000;  // lines kept above the screen
  ClipboardPolicy clipboardRead = ClipboardPolicy::Ask;
  ClipboardPolicy clipboardWrite = ClipboardPolicy::Allow;
  bool pasteProtection = true;     // ask before pasting text with line breaks
  bool pasteBracketedSafe = true;  // unless the program takes bracketed pastes
  std::string fontFamily = "monospace";
  double fontSize = 12;  // points
  uint32_t foreground = 0xd8d8d8, background = 0x1c1c1c, cursorColor = 0xd8d8d8, selectionBackground = 0x44475a;
  std::array<uint32_t, 256> palette{};
  std::string command;           // the program of a new terminal; empty: the user's shell
  std::string workingDirectory;  // empty: the host's
  std::string term = "xterm-256color";
  std::vector<Keybind> keybinds;
  std::vector<std::string> diagnostics;  // "path:line: what was wrong"

  Config();  // the built-in defaults

  // The user's default file, when it exists.
  void loadDefaultFiles();
  // One file; a file that cannot be read is a diagnostic.
  void loadFile(const std::string& path);
  // The files named by "config-file" so far, and the ones they name in turn
  // (each file once; "?" before a path: no diagnostic when it is missing).
  void loadRecursiveFiles();
  void finalize();

  // Reads the text of one file (name is used in diagnostics).
  void loadText(std::string_view text, const std::string& name);
  // The binding of a key press, or null.
  const Keybind* findKeybind(uint32_t keycode, char32_t unshifted, uint32_t mods) const;

 private:
  void set(std::string_view key, std::string_view value, const std::string& where);
  std::vector<std::string> includes_;
  std::vector<std::string> loaded_;
  std::string baseDir_;  // of the file being read: relative includes start there
};

// The path of the user's default file.
std::string defaultConfigPath();

}  // namespace lumvane::engine
