// Starting other programs: finding them, the pieces every fork-and-exec
// needs (descriptors placed on 0-2, signals reset), and running a helper
// command to completion (its own process group, a time limit after which
// the whole group is killed, one input text, and its standard output
// collected up to a cap, standard error discarded).
#pragma once

#include <signal.h>

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace lumvane {

// The path that running name would execute: name itself when it holds a
// slash, else the first executable file of that name in PATH.
Result<std::string> lookPath(const std::string& name);

// Whether the shell command line `line`, run by /bin/sh in dir, would find
// the program it starts with: its first word, when that is a plain word (a
// line that begins with a keyword, a builtin, an assignment, a quote, an
// expansion or other shell syntax is taken as it is). The error names the
// program and the reason, worded as a failed start of it would be.
Status commandStartable(const std::string& line, const std::string& dir);

// The running program's own path (what the shell hooks, the started daemon
// and the service unit run).
Result<std::string> executablePath();

// A null-terminated array of pointers into v, for execve. Built before the
// fork, since the child may not allocate; v must outlive it.
std::vector<char*> cStrings(const std::vector<std::string>& v);

// fd moved to 3 or above (O_CLOEXEC, the original closed) when it is 0, 1
// or 2, so that placing descriptors on 0-2 in a child never overwrites one
// still to be placed. Any other fd, and -1, is returned as it is.
int aboveStdio(int fd);

// In a child about to exec: in, out and err placed on 0, 1 and 2, each
// open across exec (-1 leaves that one as it is); any of them may itself
// be one of 0-2. System calls only; false, with errno set, when one cannot
// be placed. Other descriptors of the child that must survive the placing
// are kept above 2 beforehand (see aboveStdio).
bool placeStdio(int in, int out, int err);

struct RunOptions {
  std::string path;               // the program, run as given (no search)
  std::vector<std::string> args;  // without the program name
  std::vector<std::string> env;   // NAME=value entries, the whole environment
  std::string dir;                // working folder; empty keeps ours
  std::string input;              // written to its standard input, then closed
  size_t maxOutput = 1 << 20;     // output past this is read and dropped
  int64_t timeoutMs = 60000;
  std::stop_token stop;           // a stop ends it as its time limit does
};

struct RunResult {
  bool started = false;
  bool timedOut = false;  // out of time, or stopped
  int exitCode = -1;  // -1 unless it exited normally
  std::string output;
};

// In a child about to exec: every signal back to its default disposition
// and an empty mask. System calls only, so it is safe after fork or vfork.
void resetSignalsForExec();

// Raises this process's soft limit of open descriptors to its hard limit,
// at most to `most`: a daemon holds a descriptor for every client whose
// line it is reading. The limit it had is kept for its children.
void raiseDescriptorLimit(unsigned long most);
// In a child about to exec: the soft limit of open descriptors that the
// process had before raiseDescriptorLimit (programs that use select()
// expect the usual one). A system call only, as resetSignalsForExec.
void restoreDescriptorLimitForExec();

// Every signal blocked in this thread while it lives, so that no handler
// of ours runs in a child forked meanwhile before the child resets them.
class SignalsBlocked {
 public:
  SignalsBlocked();
  ~SignalsBlocked();
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;

 private:
  sigset_t old_;
};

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
