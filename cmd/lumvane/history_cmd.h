// `lumvane history`: the history store read and kept up in this process,
// with no daemon. The MCP history tools use since, hitsJSON and
// historyShowText as well.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "history/search.h"
#include "history/store.h"

namespace lumvane::cli {

// The words after `history`; the exit status.
int historyCmd(const std::vector<std::string>& words);
// The dispatcher's entry.
int historyWord(const std::string& word, const std::vector<std::string>& args);

// "7d", "12h", "2w" (back from now) or "2026-11-01" (the start of that local
// day) as Unix ms; 0 for an empty text; nullopt when refused.
std::optional<int64_t> since(const std::string& text, int64_t nowMillis);

// One line about a session: local start time, "stream · title", folder.
std::string describe(const history::Session& s);
nlohmann::ordered_json hitsJSON(const std::vector<history::Hit>& hits, const std::string& query);

struct TurnRange {
  history::Session session;
  std::vector<std::string> turns;
  int64_t first = 0, last = 0;  // both 0: the whole session
};
Result<TurnRange> historyTurns(const history::Store& st, const std::string& ref, int64_t around);
Result<std::string> historyShowText(const history::Store& st, const std::string& ref, int64_t around);

}  // namespace lumvane::cli
