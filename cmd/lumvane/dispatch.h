// The command dispatcher: the first command-line word picks a command from
// one table; the command gets the words after it and returns the process's
// exit status.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace lumvane::cli {

using Args = std::vector<std::string>;

// A command: given its command word (one operation may serve several) and
// the words after it, returns the exit status.
using Handler = int (*)(const std::string& word, const Args& args);

struct Command {
  std::string_view word;
  Handler run;
};

// Every command word, matched exactly and case-sensitively.
const std::vector<Command>& commands();
const Command* findCommand(std::string_view word);

// Runs the command line (the words after the program name); returns the
// exit status: 2 for an unknown command.
int dispatch(const Args& args);

// The commands of this file's table that need more than a line.
int serveCmd(const std::string& word, const Args& args);

}  // namespace lumvane::cli
