// The tools `lumvane mcp` serves: five that look (the streams, an agent's
// latest turn, waiting for a turn to end, past sessions searched and shown)
// and five that act (typing, a new stream, a new tab, settling and moving
// tabs). Each daemon tool is one control request through the control
// client; the history tools read the history store in this process. A tool
// never fails the exchange: every failure is a text with the error flag set.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumvane::cli {

// What a tool call gives the calling model.
struct ToolOutcome {
  std::string text;
  bool isError = false;
};

// The arguments of one call: an object (anything else reads as empty).
class mcpArgs {
 public:
  explicit mcpArgs(nlohmann::json obj) : obj_(std::move(obj)) {}

  // Present with any value, null included.
  bool has(const std::string& name) const;
  // Present with a value other than null.
  bool given(const std::string& name) const;
  // A string as it is, a number in its shortest decimal form without
  // exponent; anything else, absence and null give "".
  std::string str(const std::string& name) const;
  // Absent or null: def, ok. A number: truncated toward zero, ok only when
  // whole (and within 64 bits). A string: the whole decimal number it spells
  // after trimming. Anything else: 0, not ok.
  std::pair<int64_t, bool> num(const std::string& name, int64_t def) const;
  // A boolean as it is; a string true exactly when "true" or "1"; anything
  // else, absence and null give def.
  bool flag(const std::string& name, bool def) const;

 private:
  const nlohmann::json* find(const std::string& name) const;
  nlohmann::json obj_;
};

struct mcpTool {
  std::string Name{}, Title{}, Description{};
  nlohmann::json Props = nlohmann::json::object();  // argument name -> its JSON schema
  std::vector<std::string> Required{};
  bool ReadOnly = false, Destructive = false, Idempotent = false, OpenWorld = false;
  std::function<ToolOutcome(std::stop_token, const mcpArgs&)> run{};
};

// The ten tools in the order they are listed.
std::vector<mcpTool> mcpTools();

// A control answer: its "error" text and true, or the whole answer as
// compact JSON and false.
ToolOutcome socketResult(const nlohmann::json& answer);
// The answer of "read" or "wait": its "out" (with a note when the agent is
// still working); failed unless "ok" or "timedOut" is true.
ToolOutcome readResult(const nlohmann::json& answer);

}  // namespace lumvane::cli
