// The tab and layout commands: `new`, `ls`, the bare `lumvane`, `attach`
// and the layout words, each one request to the daemon.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "cmd/lumvane/dispatch.h"

namespace lumvane::cli {

// The client's reading of the layout tree. Fields come from the answer's
// keys of the same name compared without regard to case; others are ignored.
struct treeAttention {
  std::string Kind;
  std::string Text;
};

struct treePane {
  int64_t ID = 0;
  std::string Title;
  std::string Cwd;
  std::string Agent;
  bool Working = false;
  std::optional<treeAttention> Attention;
  int64_t Attached = 0;
};

struct treeTab {
  int64_t ID = 0;
  bool Active = false;
  bool Background = false;
  bool Settled = false;
  int64_t SnoozedUntil = 0;  // Unix milliseconds, 0 when not snoozed
  std::vector<treePane> Panes;
};

struct treeStream {
  std::string ID;
  std::string Name;
  bool Active = false;
  std::vector<treeTab> Tabs;
};

// Reads the "streams" of a tree answer; null is an empty list.
Result<std::vector<treeStream>> readTree(const nlohmann::json& streams);
// Asks the daemon for the tree.
Result<std::vector<treeStream>> getTree();
// The `ls` text of a tree, snooze marks judged against nowMillis.
std::string listing(const std::vector<treeStream>& streams, int64_t nowMillis);

// One shell command line from words, quoting those that need it.
std::string shellJoin(const std::vector<std::string>& words);
// "30m", "2h", "1d" or a bare number of minutes.
Result<int64_t> minutesOf(std::string_view text);
// A decimal integer with an optional sign and nothing else.
std::optional<int64_t> parseDecimal(std::string_view text);
// The current folder; $PWD when it names the same folder. Empty when
// unreadable.
std::string currentFolder();

// The commands.
int newTab(const Args& args);
int list();
int resume();
int attachCmd(const Args& args);
int layout(const std::string& word, const Args& args);

}  // namespace lumvane::cli
