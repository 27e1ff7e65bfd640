/*
 * Reads configuration text into the fields of Config. The constructor feeds the built-in key
 * bindings through set, the same path that each line of a file takes by way of loadFile and
 * loadText, so a file's bindings replace the defaults by trigger. A config-file line only queues
 * its path; loadRecursiveFiles, called after the files themselves, works through that queue. Key
 * presses are then matched against the resulting bindings by findKeybind.
 */
#include "native/terminal-view/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "base/result.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "native/terminal-view/keys.h"

namespace lumvane::engine {
namespace {

constexpr size_t kMaxFile = 1 << 20;
// Counts every file loaded so far, those given to loadFile directly as well as the included ones.
constexpr size_t kMaxIncludes = 64;

// The xterm palette: 16 colours, the 6x6x6 cube and the grey ramp.
std::array<uint32_t, 256> defaultPalette() {
  static constexpr uint32_t kBase[16] = {0x1d1f21, 0xcc6666, 0xb5bd68, 0xf0c674, 0x81a2be, 0xb294bb,
                                         0x8abeb7, 0xc5c8c6, 0x666666, 0xd54e53, 0xb9ca4a, 0xe7c547,
                                         0x7aa6da, 0xc397d8, 0x70c0b1, 0xeaeaea};
  std::array<uint32_t, 256> p{};
  for (int i = 0; i < 16; i++) p[i] = kBase[i];
  static constexpr uint32_t kSteps[6] = {0, 95, 135, 175, 215, 255};
  // The offset is a three-digit number in base 6, red first. Entry 196 has i = 180: 180/36 = 5,
  // 180/6%6 = 0, 180%6 = 0, which gives 0xff0000.
  for (int i = 0; i < 216; i++) p[16 + i] = kSteps[i / 36] << 16 | kSteps[i / 6 % 6] << 8 | kSteps[i % 6];
  for (int i = 0; i < 24; i++) {
    // From 8 for entry 232 to 238 for entry 255, in steps of 10.
    uint32_t v = 8 + 10 * static_cast<uint32_t>(i);
    p[232 + i] = v << 16 | v << 8 | v;
  }
  return p;
}

// Takes six hex digits with or without a leading "#", in either case. On failure out is left
// alone, so the caller's earlier colour stands.
bool parseColour(std::string_view s, uint32_t& out) {
  if (!s.empty() && s[0] == '#') s.remove_prefix(1);
  if (s.size() != 6) return false;
  uint32_t v = 0;
  for (char c : s) {
    int d = (c >= '0' && c <= '9') ? c - '0' : (c >= 'a' && c <= 'f') ? c - 'a' + 10 : (c >= 'A' && c <= 'F') ? c - 'A' + 10 : -1;
    if (d < 0) return false;
    v = v << 4 | static_cast<uint32_t>(d);
  }
  out = v;
  return true;
}

// The comma expression stores the value and then returns true, so the result says whether the word
// was understood, not which word it was.
bool parseBool(std::string_view s, bool& out) {
  if (s == "true") return out = true, true;
  if (s == "false") return out = false, true;
  return false;
}

bool parsePolicy(std::string_view s, ClipboardPolicy& out) {
  if (s == "allow") return out = ClipboardPolicy::Allow, true;
  if (s == "ask") return out = ClipboardPolicy::Ask, true;
  if (s == "deny") return out = ClipboardPolicy::Deny, true;
  return false;
}

// Both bounds are included. The 12-character limit keeps the number far below what a long long
// holds, and out changes only on success.
bool parseWhole(std::string_view s, long long lo, long long hi, long long& out) {
  if (s.empty() || s.size() > 12 || s[0] == '-') return false;
  auto v = decimal<long long>(s);
  if (!v || *v < lo || *v > hi) return false;
  out = *v;
  return true;
}

// A regular file of at most kMaxFile bytes, never a FIFO or a device.
Result<std::string> readConfigFile(const std::string& path) {
  // O_NONBLOCK makes opening a FIFO that has no writer return at once instead of hanging; the
  // check below then turns it away. The check uses the open descriptor, so it is about the very
  // file that is read, even if the path is replaced meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return sysError("open " + path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errorf(path + ": not a regular file");
  }
  if (static_cast<size_t>(st.st_size) > kMaxFile) {
    ::close(fd);
    return errorf(path + ": larger than 1 MiB");
  }
  std::string out;
  char buf[16384];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    // The file may grow after its size was checked, so the loop has its own stop.
    if (out.size() > kMaxFile) break;
  }
  ::close(fd);
  return out;
}

// "/etc/a.conf" gives "/etc", "/a.conf" gives "/" (the max keeps the slash) and "a.conf" gives
// ".".
std::string dirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "." : path.substr(0, std::max<size_t>(slash, 1));
}

// The bindings every terminal starts with.
constexpr std::string_view kDefaultKeybinds[] = {
    "ctrl+shift+c=copy_to_clipboard", "ctrl+shift+v=paste_from_clipboard", "ctrl+shift+a=select_all",
    "ctrl+shift+t=new_tab",           "ctrl+shift+n=new_window",           "ctrl+shift+w=close_surface",
    "ctrl+shift+q=quit",              "ctrl+page_up=previous_tab",         "ctrl+page_down=next_tab",
    "ctrl+tab=next_tab",              "ctrl+shift+tab=previous_tab",       "alt+1=goto_tab:1",
    "alt+2=goto_tab:2",               "alt+3=goto_tab:3",                  "alt+4=goto_tab:4",
    "alt+5=goto_tab:5",               "alt+6=goto_tab:6",                  "alt+7=goto_tab:7",
    "alt+8=goto_tab:8",               "alt+9=last_tab",                    "ctrl+shift+o=new_split:right",
    "ctrl+shift+e=new_split:down",    "ctrl+alt+up=goto_split:up",         "ctrl+alt+down=goto_split:down",
    "ctrl+alt+left=goto_split:left",  "ctrl+alt+right=goto_split:right",   "ctrl+shift+enter=toggle_split_zoom",
    "ctrl+shift+f=start_search",      "shift+page_up=scroll_page_up",      "shift+page_down=scroll_page_down",
    "shift+home=scroll_to_top",       "shift+end=scroll_to_bottom",        "ctrl+shift+j=write_screen_file:paste",
    "ctrl+shift+alt+j=write_screen_file:open",
};

}  // namespace

// Peels modifiers off the front at each "+", searching from the second character. "ctrl++" thus
// gives ctrl and the key "+". What remains is looked up as a key name first and taken as a
// character only when the table has no such key, so exactly one of keycode and ch is set on
// success.
bool parseTrigger(std::string_view trigger, Keybind& out) {
  out = Keybind{};
  while (true) {
    size_t plus = trigger.find('+', 1);  // "+" alone names the key
    if (plus == std::string_view::npos) break;
    std::string_view m = trigger.substr(0, plus);
    if (m == "shift") out.mods |= kModShift;
    else if (m == "ctrl" || m == "control") out.mods |= kModCtrl;
    else if (m == "alt" || m == "opt" || m == "option") out.mods |= kModAlt;
    else if (m == "super" || m == "cmd" || m == "command") out.mods |= kModSuper;
    else return false;
    trigger.remove_prefix(plus + 1);
  }
  std::string name = asciiLower(trigger);
  out.keycode = x11FromName(name);
  if (out.keycode != 0) return true;
  uint32_t cp = 0;
  // The decoded character must use up the whole name, so a longer word that is no key name is
  // refused.
  if (!name.empty() && decodeUTF8(name, &cp) == name.size()) {
    out.ch = lowerRune(cp);
    return true;
  }
  return false;
}

// A relative XDG_CONFIG_HOME is ignored, as if unset. With no HOME either the result is empty,
// which loadDefaultFiles takes as no file.
std::string defaultConfigPath() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  std::string base;
  if (xdg && xdg[0] == '/') {
    base = xdg;
  } else {
    const char* home = std::getenv("HOME");
    if (!home || !*home) return "";
    base = std::string(home) + "/.config";
  }
  return base + "/lumvane/terminal.conf";
}

Config::Config() : palette(defaultPalette()) {
  for (std::string_view b : kDefaultKeybinds) set("keybind", b, "defaults");
}

void Config::loadDefaultFiles() {
  std::string path = defaultConfigPath();
  struct stat st;
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) loadFile(path);
}

void Config::loadFile(const std::string& path) {
  auto text = readConfigFile(path);
  if (!text) {
    diagnostics.push_back(text.error());
    return;
  }
  // Noted before its text is parsed, and only when it could be read. The base directory is put
  // back afterwards, so that each file's relative includes start from its own directory.
  loaded_.push_back(path);
  std::string saved = baseDir_;
  baseDir_ = dirOf(path);
  loadText(*text, path);
  baseDir_ = saved;
}

void Config::loadRecursiveFiles() {
  // Included files may include more: read until no new one is named.
  for (size_t i = 0; i < includes_.size() && loaded_.size() < kMaxIncludes; i++) {
    // A copy, because loadFile can append to includes_ and move its elements; the loop goes by
    // index for the same reason.
    std::string path = includes_[i];
    bool optional = !path.empty() && path[0] == '?';
    if (optional) path.erase(0, 1);
    // Ends cycles: when a includes b and b includes a, the second a is skipped. Paths are compared
    // as strings.
    if (std::find(loaded_.begin(), loaded_.end(), path) != loaded_.end()) continue;
    struct stat st;
    if (optional && ::stat(path.c_str(), &st) != 0) continue;
    loadFile(path);
  }
  includes_.clear();
}

// Values from a file were range-checked in set; this covers the public fields when they are
// written directly.
void Config::finalize() {
  if (scrollbackLimit > 1000000) scrollbackLimit = 1000000;
  if (fontSize < 4) fontSize = 4;
  if (fontSize > 200) fontSize = 200;
}

void Config::loadText(std::string_view text, const std::string& name) {
  int lineNo = 0;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    lineNo++;
    std::string t = trimSpace(line);
    if (t.empty() || t[0] == '#') continue;
    // Only the first "=" splits the line, so "palette = 1=#cc6666" has the key "palette" and the
    // value "1=#cc6666".
    size_t eq = t.find('=');
    std::string where = name + ":" + std::to_string(lineNo);
    if (eq == std::string::npos) {
      diagnostics.push_back(where + ": expected key = value");
      continue;
    }
    set(trimSpace(std::string_view(t).substr(0, eq)), trimSpace(std::string_view(t).substr(eq + 1)), where);
  }
}

// Applies one setting. A value that does not parse adds a diagnostic naming where it stood and
// leaves the field as it was.
void Config::set(std::string_view key, std::string_view value, const std::string& where) {
  auto bad = [&] { diagnostics.push_back(where + ": bad value for " + std::string(key) + ": " + std::string(value)); };
  long long n = 0;
  if (key == "scrollback-limit") {
    if (parseWhole(value, 0, 1000000, n)) scrollbackLimit = static_cast<size_t>(n);
    else bad();
  } else if (key == "clipboard-read") {
    if (!parsePolicy(value, clipboardRead)) bad();
  } else if (key == "clipboard-write") {
    if (!parsePolicy(value, clipboardWrite)) bad();
  } else if (key == "clipboard-paste-protection") {
    if (!parseBool(value, pasteProtection)) bad();
  } else if (key == "clipboard-paste-bracketed-safe") {
    if (!parseBool(value, pasteBracketedSafe)) bad();
  } else if (key == "font-family") {
    fontFamily = std::string(value);
  } else if (key == "font-size") {
    char* end = nullptr;
    std::string v(value);
    double d = std::strtod(v.c_str(), &end);
    // The whole value must be consumed, so "12pt" is refused. The range is tested in the positive
    // and then negated, which refuses NaN too.
    if (v.empty() || *end != '\0' || !(d >= 4 && d <= 200)) bad();
    else fontSize = d;
  } else if (key == "foreground") {
    if (!parseColour(value, foreground)) bad();
  } else if (key == "background") {
    if (!parseColour(value, background)) bad();
  } else if (key == "cursor-color") {
    if (!parseColour(value, cursorColor)) bad();
  } else if (key == "selection-background") {
    if (!parseColour(value, selectionBackground)) bad();
  } else if (key == "palette") {
    size_t eq = value.find('=');
    uint32_t c = 0;
    if (eq == std::string_view::npos || !parseWhole(value.substr(0, eq), 0, 255, n) ||
        !parseColour(value.substr(eq + 1), c)) {
      bad();
    } else {
      palette[static_cast<size_t>(n)] = c;
    }
  } else if (key == "command") {
    command = std::string(value);
  } else if (key == "working-directory") {
    workingDirectory = std::string(value);
  } else if (key == "term") {
    if (value.empty() || value.find_first_of(" \t/") != std::string_view::npos) bad();
    else term = std::string(value);
  } else if (key == "keybind") {
    if (value == "clear") {
      keybinds.clear();
      return;
    }
    // Searching from the second character lets "=" itself be the key of a binding.
    size_t eq = value.find('=', 1);
    Keybind kb;
    if (eq == std::string_view::npos || !parseTrigger(value.substr(0, eq), kb)) {
      bad();
      return;
    }
    kb.action = std::string(value.substr(eq + 1));
    // A later binding of the same trigger replaces the earlier one;
    // "unbind" only removes it.
    std::erase_if(keybinds, [&](const Keybind& k) { return k.keycode == kb.keycode && k.ch == kb.ch && k.mods == kb.mods; });
    if (kb.action != "unbind") keybinds.push_back(std::move(kb));
  } else if (key == "config-file") {
    // In a file under /etc/app, "?extra.conf" is queued as "?/etc/app/extra.conf": the mark comes
    // off while the path is made absolute and goes back on for loadRecursiveFiles to see.
    std::string path(value);
    bool optional = !path.empty() && path[0] == '?';
    std::string p = optional ? path.substr(1) : path;
    if (p.empty()) {
      bad();
      return;
    }
    if (p[0] != '/') p = baseDir_.empty() ? p : baseDir_ + "/" + p;
    includes_.push_back(optional ? "?" + p : p);
  } else {
    diagnostics.push_back(where + ": unknown key " + std::string(key));
  }
}

// Bits outside kModMain are ignored. A binding with a key code matches by that code alone; one
// without matches by the lowered unshifted character, where 0 matches nothing. The pointer is good
// only until keybinds changes.
const Keybind* Config::findKeybind(uint32_t keycode, char32_t unshifted, uint32_t mods) const {
  mods &= kModMain;
  for (const Keybind& k : keybinds) {
    if (k.mods != mods) continue;
    if (k.keycode != 0 ? k.keycode == keycode : (unshifted != 0 && k.ch == lowerRune(unshifted))) return &k;
  }
  return nullptr;
}

}  // namespace lumvane::engine
