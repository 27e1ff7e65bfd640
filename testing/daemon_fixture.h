// Test harness shared by every test that needs a real daemon: a private data
// folder under a short /tmp path, `lumvane serve` started on it, one-line
// control requests, runs of the real command line, and a clean stop.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace lumvane::testing {

struct RunResult {
  int status = -1;  // exit status, or 128+signal
  std::string out;
  std::string err;
};

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// This process's environment with `extra` applied: NAME=value entries are
// added or replace the same name; "NAME=" with an empty value clears NAME.
std::vector<std::string> mergedEnv(const std::vector<std::string>& extra);
struct SpawnOptions {
  int in = 0, out = 1, err = 2;  // its standard descriptors
  std::vector<int> keep;          // placed on 3, 4, ... in this order
  // A session of its own whose controlling terminal is `in` (a pty's
  // slave side), rather than only a process group of its own.
  bool controllingTerminal = false;
};
// Starts argv[0] (a path) with exactly `env`, in a process group of its
// own, with every signal at its default and none blocked. Returns the pid,
// or -1; a program that cannot be run exits with 127.
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, const SpawnOptions& o);
pid_t spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env, int in, int out, int err);

// Runs a program with the given arguments and extra environment (NAME=value
// entries added to, or replacing, this process's environment; "NAME=" with
// an empty value clears NAME), feeding stdin, and collects its output.
RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
                     const std::string& input = "", std::chrono::seconds timeout = std::chrono::seconds(30));

class DaemonUnderTest {
 public:
  // Starts `lumvane serve` on a fresh data folder and waits for its socket.
  // `home` names an existing data folder to use instead of a fresh one (it
  // is not removed afterwards); `socket` the path the daemon will listen on
  // when it is not control.sock in the data folder.
  explicit DaemonUnderTest(std::vector<std::string> extraEnv = {}, std::string home = "", std::string socket = "");
  ~DaemonUnderTest();
  DaemonUnderTest(const DaemonUnderTest&) = delete;
  DaemonUnderTest& operator=(const DaemonUnderTest&) = delete;

  const std::string& home() const { return homePath_; }
  std::string socket() const;
  pid_t pid() const { return pid_; }
  // The environment every client of this daemon runs with.
  std::vector<std::string> env() const;

  // One raw request line (a line feed is added when missing); the answer's
  // line without leading keep-alive spaces and the final line feed.
  std::string rawRequest(const std::string& line);
  nlohmann::json request(const nlohmann::json& req);
  // `lumvane ARGS...` with this daemon's environment.
  RunResult cli(const std::vector<std::string>& args, const std::string& input = "",
                const std::vector<std::string>& extraEnv = {});

  // Sends a signal and waits for the process to end; returns its exit status.
  int stop(int sig = 15);
  // The daemon's log (its standard error), as far as written.
  std::string log() const;
  bool running() const { return pid_ > 0; }

 private:
  TempDir home_;
  std::string homePath_;
  std::string socket_;
  std::vector<std::string> extraEnv_;
  pid_t pid_ = -1;
  int status_ = -1;
};

// Connects to a Unix socket; -1 on failure, with errno from connect().
int connectUnix(const std::string& path);
// Polls until pred() holds or the timeout passes.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10));

// The whole of a file, or "" when it can't be read.
std::string slurp(const std::string& path);
// How many times what stands in text, none of them overlapping.
size_t countOf(const std::string& text, const std::string& what);

}  // namespace lumvane::testing
