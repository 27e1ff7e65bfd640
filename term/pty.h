// Starting a program on a new pseudo-terminal, and the terminal's window size.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "base/result.h"

namespace lumvane::term {

struct PtyChild {
  int master = -1;  // the master side, O_CLOEXEC
  pid_t pid = -1;
};

// Starts argv[0] (looked up in PATH when it holds no slash) with the rest of
// argv as arguments, in dir (empty: ours), with exactly env as its environment
// (a later NAME=value wins over an earlier one), in a new session whose
// controlling terminal is the new pseudo-terminal's slave side, which is also
// its standard input, output and error. Fails, leaving nothing behind, when
// the terminal cannot be made or the program cannot be started.
Result<PtyChild> startOnPty(const std::vector<std::string>& argv, const std::string& dir,
                            const std::vector<std::string>& env, int cols, int rows);

Status setWindowSize(int fd, int cols, int rows);

// env without the earlier entries of names that occur again later.
std::vector<std::string> dedupEnv(const std::vector<std::string>& env);

}  // namespace lumvane::term
