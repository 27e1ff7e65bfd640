// The command dispatcher: the first command-line word picks a command from
// one table; the command gets the words after it and returns the process's
// exit status.
#pragma once

#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace lumvane::cli {

using Args = std::vector<std::string>;

// A command: given its command word (one operation may serve several) and
// the words after it, returns the exit status.
using Handler = int (*)(const std::string& word, const Args& args);

// Which words a command takes.
enum class Words {
  any,   // its own handler judges them
  none,  // any word at all is refused, before the command does anything
  data,  // they are data (a hook's event): only the first can ask for help
};

// What -h and --help print, in place of running the command.
enum class Help {
  lines,  // the command's lines of the usage text
  own,    // the command's own help: it is run with the one word --help
  whole,  // the whole usage text
};

struct Command {
  std::string_view word;
  Handler run;
  Words words = Words::any;
  Help help = Help::lines;
  // The synopses whose usage lines are its help; by default "lumvane WORD".
  std::array<std::string_view, 2> synopses{};
};

// Every command word, matched exactly and case-sensitively.
const std::vector<Command>& commands();
const Command* findCommand(std::string_view word);

// Runs the command line (the words after the program name); returns the
// exit status: 2 for an unknown command. A command asked for its help
// (-h or --help among its words, before a "--") prints it and does nothing
// else.
int dispatch(const Args& args);

// What the command's -h prints.
std::string helpOf(const Command& c);
// Refuses a word the command does not take: says so with the command's
// help on standard error; returns 2.
int refuseWord(const std::string& word, const std::string& bad);

// The commands of this file's table that need more than a line.
int serveCmd(const std::string& word, const Args& args);

}  // namespace lumvane::cli
