/*
 * Turns the embedding settings into JSON text and back: writeConfig stores what fileText makes,
 * and readConfig reads the same five keys, so a key added to one must be added to the other.
 */
#include "history/config.h"

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_out.h"
#include "history/index.h"
#include "history/json_lines.h"

namespace lumvane::history {

std::string Config::fileText() const {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  auto add = [&](const char* k, const std::string& v) {
    if (!v.empty()) o[k] = v;
  };
  add("url", URL);
  add("format", Format);
  add("model", Model);
  add("keyFile", KeyFile);
  add("queryPrefix", Prefix);
  return writeJSONIndent(o) + "\n";
}

Config readConfig(const Store& st) {
  Config c;
  Result<std::string> text = readFile(st.Dir + "/config.json");
  if (!text) return c;
  bool ok = readObject(*text, [&](const std::string& k, JSONValue& v) {
    if (k == "url") return takeText(v, c.URL);
    if (k == "format") return takeText(v, c.Format);
    if (k == "model") return takeText(v, c.Model);
    if (k == "keyFile") return takeText(v, c.KeyFile);
    if (k == "queryPrefix") return takeText(v, c.Prefix);
    return true;
  });
  // Keys read before a failure are already in c, so a failed read gives a new empty Config instead
  // of a half-filled one.
  return ok ? c : Config{};
}

Status writeConfig(const Store& st, const Config& c) { return writeAtomic(st.Dir + "/config.json", c.fileText()); }

}  // namespace lumvane::history
