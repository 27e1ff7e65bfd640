// The option parser of the subcommands that take long options (schedule,
// history). It knows only which options are boolean and never fails: each
// caller decides which options and how many positional words it accepts.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

namespace lumvane::cli {

struct Flags {
  // Option name to value; a boolean option given bare has the value "1".
  // Callers treat a non-empty value as switched on and a missing one as "".
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
};

// "--name value", "--name=value" and, for the boolean names, "--name".
// Words not beginning with "--", and "--" itself, are positional; parsing
// goes on after "--".
Flags parseFlags(const std::vector<std::string>& words, const std::set<std::string>& booleans);

}  // namespace lumvane::cli
