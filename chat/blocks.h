// Shell command blocks: for panes that run a plain shell, one block per
// command the shell integration reported, with its command line, times,
// exit code and the output it left on the screen. Kept in memory only, at
// most 100 per pane.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace lumvane::chat {

struct ShellBlock {
  std::string ID;  // "b1", "b2", … from one counter for all panes
  std::string Command;
  int64_t StartedAt = 0;  // Unix ms
  bool Running = false;
  std::optional<int> Exit;
  std::optional<int64_t> Ms;
  std::string Output;
  bool Truncated = false;

  std::string MarshalJSON() const;
  bool operator==(const ShellBlock&) const = default;
};

class Blocks {
 public:
  static constexpr size_t kPerPane = 100;
  using Clock = std::function<int64_t()>;

  // A null clock means the system clock.
  explicit Blocks(Clock now = {});

  ShellBlock Start(int64_t pane, std::string command);
  // Ends the newest running block of this exact command (a new one when
  // there is none) and stops the pane's other running blocks; screen is
  // the pane's screen text, empty when it has no terminal.
  ShellBlock End(int64_t pane, const std::string& command, int exitCode, std::string_view screen);
  // The newest running block with its output recomputed, when it changed.
  std::optional<ShellBlock> Refresh(int64_t pane, std::string_view screen);
  std::vector<ShellBlock> List(int64_t pane) const;
  void Forget(int64_t pane);

 private:
  ShellBlock& startLocked(int64_t pane, std::string command, int64_t t);

  const Clock now_;
  mutable std::mutex mu_;
  std::map<int64_t, std::vector<ShellBlock>> panes_;
  int64_t seq_ = 0;
};

inline constexpr size_t kBlockLines = 400;
inline constexpr size_t kBlockUnits = 32768;

// The output the command left on the screen below its command line, up to
// the next prompt; true when it was cut to 400 lines or 32,768 units.
std::pair<std::string, bool> OutputAfter(std::string_view screen, std::string_view command);

}  // namespace lumvane::chat
