// Running a helper command to completion: its own process group, a time
// limit after which the whole group is killed, one input text, and its
// standard output collected up to a cap (standard error discarded).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace lumvane {

struct RunOptions {
  std::string path;               // the program, run as given (no search)
  std::vector<std::string> args;  // without the program name
  std::vector<std::string> env;   // NAME=value entries, the whole environment
  std::string dir;                // working folder; empty keeps ours
  std::string input;              // written to its standard input, then closed
  size_t maxOutput = 1 << 20;     // output past this is read and dropped
  int64_t timeoutMs = 60000;
};

struct RunResult {
  bool started = false;
  bool timedOut = false;
  int exitCode = -1;  // -1 unless it exited normally
  std::string output;
};

// In a child about to exec: every signal back to its default disposition
// and an empty mask. System calls only, so it is safe after fork or vfork.
void resetSignalsForExec();

// Blocks until the command ends or its time runs out. The child starts
// with default signal dispositions and an empty mask, in a process group
// of its own, with no descriptor of ours but its three standard ones.
RunResult runCommand(const RunOptions& o);

// Appends each write while fewer than max bytes are held (the last one
// accepted may pass max) and drops later ones; a write never fails.
struct capped {
  size_t max;
  std::string data;
  size_t Write(std::string_view p) {
    if (data.size() < max) data.append(p);
    return p.size();
  }
};

}  // namespace lumvane
