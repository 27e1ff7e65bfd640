#include "base/hook_guard.h"

namespace lumvane {
namespace {

// text for the inside of a double-quoted shell string.
std::string doubleQuoted(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c == '"' || c == '\\' || c == '$' || c == '`') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

}  // namespace

std::string hookProgramGuard(std::string_view quotedBin, std::string_view mark, std::string_view fix,
                             std::string_view leave, std::string_view indent) {
  // The data folder as the program finds it: LUMVANE_HOME, else ~/.lumvane.
  const std::string markPath = "\"${LUMVANE_HOME:-$HOME/.lumvane}/" + std::string(mark) + "\"";
  const std::string i(indent);
  std::string out;
  out += i + "if [ ! -x " + std::string(quotedBin) + " ]; then\n";
  out += i + "  if [ ! -e " + markPath + " ]; then\n";
  out += i + "    { : >" + markPath + "; } 2>/dev/null\n";
  out += i + "    printf '%s\\n' \"lumvane: \"" + std::string(quotedBin) +
         "\" is gone (moved, or removed by make clean): " + doubleQuoted(fix) + "\" >&2\n";
  out += i + "  fi\n";
  out += i + "  " + std::string(leave) + "\n";
  out += i + "fi\n";
  return out;
}

}  // namespace lumvane
