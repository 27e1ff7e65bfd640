// The agents' model pickers and context window sizes, for the chat meta.
// Claude Code's list comes from asking the installed `claude` command in
// the background now and then, oh-my-pi's picker from its config.yml and
// its window sizes from `omp models ls --json`. No caller ever waits for an
// outside command: each gets what is known now.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/tasks.h"

namespace lumvane::chat {

// The owner of the background runs (Claude Code's model list, oh-my-pi's
// window sizes): while one lives they run on its tasks, and with none they
// do not start, so a run never outlives its owner. stop() (the destructor
// too) ends them, killing a command that still runs, and joins them.
class ModelFetches {
 public:
  ModelFetches();
  ~ModelFetches();
  ModelFetches(const ModelFetches&) = delete;
  ModelFetches& operator=(const ModelFetches&) = delete;
  void stop();

  // Starts fn on the tasks of the newest owner that has not stopped; false
  // when there is none.
  static bool start(std::function<void(std::stop_token)> fn);

 private:
  TaskSet tasks_;
};

struct ModelChoice {
  std::string Label;
  std::string Command;
  bool operator==(const ModelChoice&) const = default;
};
using ModelChoiceList = std::shared_ptr<const std::vector<ModelChoice>>;

// The picker of the agent; never null, possibly empty.
ModelChoiceList ModelChoices(std::string_view agent);
// The context window in tokens for the agent's model with used tokens in
// use; 0 when unknown.
int64_t ContextLimit(std::string_view agent, std::string_view model, int64_t used);

std::string ompDir();
std::vector<ModelChoice> OmpRoles(std::string_view configText);
// The context windows of `omp models ls --json` (selector, tokens); none
// when the output is not that listing.
std::optional<std::vector<std::pair<std::string, int64_t>>> OmpWindows(std::string_view output);
std::vector<ModelChoice> ClaudePickerModels(std::string_view output);
bool claudeDefaultIsLong();

namespace detail {
// For tests: forget every fetched answer and cached value, and set the time
// limits and the first pause after a fetch that gave nothing.
void resetModelState(int64_t claudeTimeoutMs = 60000, int64_t ompTimeoutMs = 30000, int64_t firstBackoffMs = 60000);
// Whether a background run of each kind is under way.
bool claudeFetchRunning();
bool ompListingRunning();
// How many Claude fetches were started.
int64_t claudeFetches();
}  // namespace detail

}  // namespace lumvane::chat
