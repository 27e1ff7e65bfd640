/*
 * Sorts command words into named options and positional words in a single pass, a later value
 * replacing an earlier one of the same name.
 */
#include "cmd/lumvane/options.h"

namespace lumvane::cli {

Flags parseFlags(const std::vector<std::string>& words, const std::set<std::string>& booleans) {
  Flags f;
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    if (w.size() <= 2 || w.compare(0, 2, "--") != 0) {
      f.positional.push_back(w);
      continue;
    }
    std::string body = w.substr(2);
    size_t eq = body.find('=');
    if (eq != std::string::npos) {
      f.options[body.substr(0, eq)] = body.substr(eq + 1);
      continue;
    }
    if (booleans.count(body)) {
      f.options[body] = "1";
    } else if (i + 1 < words.size()) {
      // The next word is taken unseen, so "--run --json" gives run the value "--json".
      f.options[body] = words[++i];
    } else {
      f.options[body] = "";
    }
  }
  return f;
}

}  // namespace lumvane::cli
