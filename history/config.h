// The embedding settings in config.json: a JSON object indented by two
// spaces, keys in this order and left out when empty, then a line feed.
#pragma once

#include <string>

#include "base/result.h"
#include "history/store.h"

namespace lumvane::history {

struct Config {
  std::string URL{};
  std::string Format{};
  std::string Model{};
  std::string KeyFile{};
  std::string Prefix{};  // "queryPrefix"

  // The file's text.
  std::string fileText() const;
};

// The stored settings; a missing or undecodable file gives empty ones.
Config readConfig(const Store& st);
Status writeConfig(const Store& st, const Config& c);

}  // namespace lumvane::history
