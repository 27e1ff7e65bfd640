// The real Codex CLI of testing/agents run offline: a fake model server
// (testing/agents/fake-responses.mjs) on 127.0.0.1, a CODEX_HOME that
// points Codex at it, and the background servers Codex may leave behind.
#pragma once

#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "testing/line_peer.h"

namespace lumvane::testing {

// The codex command of testing/agents; empty when it is not installed.
std::string codexProgram();
// The folder holding it (put on PATH for the panes that run it).
std::string agentBinDir();

// The fake Responses server on 127.0.0.1, started by the constructor; it
// stops when this goes.
class FakeResponses {
 public:
  FakeResponses();
  bool ok() const { return port_ > 0; }
  int port() const { return port_; }

 private:
  std::unique_ptr<LinePeer> peer_;
  int port_ = 0;
};

// config.toml for a CODEX_HOME: the model from the fake server and the
// working folder trusted, so that Codex asks nothing before its prompt.
std::string codexConfig(int port, const std::string& workDir);

// Codex background servers run from below codexHome (Codex copies itself
// there to run them), by pid.
std::vector<pid_t> codexServersOf(const std::string& codexHome);
// Ends them (SIGKILL) and waits until they are gone; returns the pids found.
std::vector<pid_t> killCodexServersOf(const std::string& codexHome);

}  // namespace lumvane::testing
