// A helper program spoken to one line at a time: the phone-link test peers
// (testing/phone-link) read commands on standard input and print one JSON
// line per answer or per message they receive.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace lumvane::testing {

// The full path of a program found on PATH, or empty.
std::string findProgram(const std::string& name);
// The folder of the phone-link peers and their node_modules.
std::string phoneLinkDir();
// node's path; empty when node or the peers' packages are missing (the
// caller fails with a hint to run scripts/setup.sh).
std::string nodeForPeers();

class LinePeer {
 public:
  // Starts argv (argv[0] a path), its standard error going to this process's.
  explicit LinePeer(const std::vector<std::string>& argv, const std::vector<std::string>& extraEnv = {});
  ~LinePeer();
  LinePeer(const LinePeer&) = delete;
  LinePeer& operator=(const LinePeer&) = delete;

  bool send(const std::string& line);
  // The next line without its newline, or nothing at the deadline or end.
  std::optional<std::string> readLine(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Closes standard input; the peer is expected to finish.
  void closeInput();
  // Waits up to timeout for the exit; kills the peer after it. The status.
  int wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buf_;
  int status_ = -1;
};

}  // namespace lumvane::testing
