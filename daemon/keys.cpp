/*
 * Turns a key name such as "alt-shift-tab" into the bytes a terminal program reads for it. The
 * name is split at its dashes: the last piece is the key and the pieces before it are modifiers. A
 * longer key name is looked up in a table, while a single character stands for itself and takes
 * shift or ctrl. Alt is applied last, as an ESC put in front of whatever the rest produced. A name
 * that fits nowhere gives an error and no bytes.
 */
#include "daemon/keys.h"

#include <map>
#include <vector>

#include "base/quote.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace lumvane {

namespace {


const std::map<std::string, std::string>& keyTable() {
  // Names here must be lower case, because lookups use the asciiLower form of the key.
  static const std::map<std::string, std::string> t = {
      {"enter", "\r"},          {"return", "\r"},        {"escape", "\x1b"},      {"esc", "\x1b"},
      {"tab", "\t"},            {"backspace", "\x7f"},   {"delete", "\x1b[3~"},   {"space", " "},
      {"up", "\x1b[A"},         {"down", "\x1b[B"},      {"right", "\x1b[C"},     {"left", "\x1b[D"},
      {"home", "\x1b[H"},       {"end", "\x1b[F"},       {"pageup", "\x1b[5~"},   {"pagedown", "\x1b[6~"},
      {"f1", "\x1bOP"},         {"f2", "\x1bOQ"},        {"f3", "\x1bOR"},        {"f4", "\x1bOS"},
      {"f5", "\x1b[15~"},       {"f6", "\x1b[17~"},      {"f7", "\x1b[18~"},      {"f8", "\x1b[19~"},
      {"f9", "\x1b[20~"},       {"f10", "\x1b[21~"},     {"f11", "\x1b[23~"},     {"f12", "\x1b[24~"},
  };
  return t;
}

// Upper-cases one character by Unicode's simple case mapping.
std::string upperChar(const std::string& ch) {
  uint32_t cp;
  if (decodeUTF8(ch, &cp) == 0) return ch;
  std::string out;
  appendUTF8(out, upperRune(cp));
  return out;
}

// Counts characters, not bytes: "é" is two bytes but counts as 1. A decode of length 0 still moves
// on one byte, so the loop ends on bad input.
size_t runeCount(const std::string& s) {
  size_t n = 0, i = 0;
  while (i < s.size()) {
    uint32_t cp;
    size_t k = decodeUTF8(std::string_view(s).substr(i), &cp);
    i += k ? k : 1;
    n++;
  }
  return n;
}

}  // namespace

Result<std::string> keyBytes(const std::string& name) {
  std::vector<std::string> pieces;
  if (name == "-") {
    pieces = {"-"};
  } else {
    size_t start = 0;
    for (;;) {
      size_t dash = name.find('-', start);
      if (dash == std::string::npos) {
        pieces.push_back(name.substr(start));
        break;
      }
      pieces.push_back(name.substr(start, dash - start));
      start = dash + 1;
    }
    // A trailing "--" means the dash key: "ctrl--" splits into "ctrl", "", "" and becomes "ctrl",
    // "-". A bare "--" becomes "", "-", and its empty modifier is refused below.
    if (name.size() >= 2 && name.compare(name.size() - 2, 2, "--") == 0) {
      pieces.pop_back();
      pieces.back() = "-";
    }
  }
  std::string key = pieces.back();
  bool alt = false, ctrl = false, shift = false;
  for (size_t i = 0; i + 1 < pieces.size(); i++) {
    std::string m = asciiLower(pieces[i]);
    if (m == "alt" || m == "opt" || m == "option" || m == "meta") alt = true;
    else if (m == "ctrl" || m == "control") ctrl = true;
    else if (m == "shift") shift = true;
    else return errorf("unknown modifier " + quote(pieces[i]) + " in " + quote(name) + " (ctrl, alt, shift)");
  }
  std::string bytes;
  std::string lk = asciiLower(key);
  // Must come before the table lookup, which would find "tab" and drop the shift. Other table keys
  // ignore shift and ctrl.
  if (shift && lk == "tab") {
    bytes = "\x1b[Z";
  } else if (runeCount(key) > 1 && keyTable().count(lk)) {
    bytes = keyTable().at(lk);
  } else if (runeCount(key) == 1) {
    bytes = shift ? upperChar(key) : key;
    if (ctrl) {
      // The ctrl byte replaces the shifted character, so ctrl-shift-a equals ctrl-a. Letters keep
      // their low five bits: 'c' is 0x63 and gives 0x03.
      unsigned char c = static_cast<unsigned char>(asciiLower(key)[0]);
      // Built by length, since the literal "\0" would convert to an empty string.
      if (c == ' ' || c == '2' || c == '@') bytes = std::string(1, '\0');
      else if (c == '-' || c == '/' || c == '7') bytes = "\x1f";
      else if (c == '3' || c == '[') bytes = "\x1b";
      else if (c == '4' || c == '\\') bytes = "\x1c";
      else if (c == '5' || c == ']') bytes = "\x1d";
      else if (c >= 'a' && c <= 'z') bytes = std::string(1, static_cast<char>(c & 0x1f));
      else return errorf("no ctrl- for " + quote(key));
    }
  } else {
    return errorf("unknown key " + quote(name) +
                  " (names: enter, escape, tab, backspace, delete, space, up, down, left, right, home, end, "
                  "pageup, pagedown, f1\u2013f12, or a character; with ctrl-, alt-, shift-)");
  }
  if (alt) bytes = "\x1b" + bytes;
  return bytes;
}

}  // namespace lumvane
