// The daemon's view of the history keeper: the calls the core makes into it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace lumvane {

class HistoryKeeper {
 public:
  virtual ~HistoryKeeper() = default;
  virtual void record(int64_t at, const std::string& agent, const std::string& sessionID,
                      const std::string& transcript, const std::string& host, const std::string& stream,
                      const std::string& title, const std::string& cwd, int64_t pane) = 0;
  virtual void soon() = 0;
};

// None when LUMVANE_HISTORY_OFF is "1" or the store cannot be opened; every
// later history call is then nothing.
std::unique_ptr<HistoryKeeper> newHistoryKeeper(const std::string& folder);

}  // namespace lumvane
