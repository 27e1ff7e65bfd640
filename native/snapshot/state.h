// The snapshot tool's process-wide state, its command line, and its one
// result line. Every run ends in emit: one compact JSON object on one line of
// standard output, exit status 1 exactly when its "ok" is false.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumvane::snapshot {

using Clock = std::chrono::steady_clock;

struct State {
  std::vector<std::string> args;  // the arguments after the program's name
  std::string command;
  std::map<std::string, std::string> opts;  // "window-id" -> value; the last one given counts
  std::set<std::string> flags;              // only "request"
  int64_t maxDepth = 40;
  int64_t maxNodes = 4000;
  int64_t nodeCount = 0;
  bool truncated = false;
  // Start-up plus 10 s: one budget shared by every step of the run.
  Clock::time_point deadline = Clock::now() + std::chrono::seconds(10);
};

State& state();

// A failure before any command runs: its code and error text.
struct Failure {
  std::string code, error;
};

// Start-up steps 1, 2 and 4: the command, the options and flags, and the two
// tree limits, in that order; the first failure met is returned.
std::optional<Failure> parseCommandLine(const std::vector<std::string>& argv, State& st);

// The option's value, the default when it was not given, or the usage failure
// when it is not a whole decimal number inside [lo, hi].
struct IntOpt {
  int64_t value = 0;
  std::optional<Failure> failure;
};
IntOpt intOpt(const State& st, const std::string& name, int64_t def, int64_t lo, int64_t hi);

// A decimal whole number: an optional sign (when allowSign; "+" is always
// allowed) and digits only, inside [lo, hi].
std::optional<int64_t> parseWhole(const std::string& s, bool allowMinus, int64_t lo, int64_t hi);

// The result as its line is written (without the line feed): keys sorted,
// compact, "/" escaped as "\/".
std::string encodeResult(const nlohmann::json& result);

// Where emit writes; standard output unless redirected at start-up.
void setResultFd(int fd);

[[noreturn]] void emit(const nlohmann::json& result);
[[noreturn]] void fail(const std::string& code, const std::string& error,
                       const nlohmann::json& extra = nlohmann::json::object());

}  // namespace lumvane::snapshot
