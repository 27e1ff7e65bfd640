/*
 * Sets up an offline Codex run for tests and cleans up after it. A Node script started here
 * reports the port it listens on, and that port goes into the configuration text that Codex reads.
 * Afterwards /proc is scanned for processes whose program lies below a given CODEX_HOME, and those
 * can be killed.
 */
#include "testing/codex_agent.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "testing/daemon_fixture.h"

namespace lumvane::testing {

namespace {

std::string agentsDir() { return std::string(LUMVANE_SOURCE_DIR) + "/testing/agents"; }

// A process's program: the path of its executable, else its first argument.
std::string programOf(pid_t pid) {
  const std::string proc = "/proc/" + std::to_string(pid);
  char buf[4096];
  ssize_t n = readlink((proc + "/exe").c_str(), buf, sizeof buf - 1);
  // readlink adds no terminating NUL, so the string is built from the returned length.
  if (n > 0) return std::string(buf, static_cast<size_t>(n));
  auto cmdline = readFile(proc + "/cmdline", 1 << 16);
  if (!cmdline) return "";
  return cmdline.value().substr(0, cmdline.value().find('\0'));
}

}  // namespace

std::string agentBinDir() { return agentsDir() + "/node_modules/.bin"; }

std::string codexProgram() {
  const std::string p = agentBinDir() + "/codex";
  return access(p.c_str(), X_OK) == 0 ? p : "";
}

// Each failure leaves port_ at 0, so ok() is false when node is missing, the script prints no
// line, or that line is not a JSON object with an integer port.
FakeResponses::FakeResponses() {
  const std::string node = findProgram("node");
  if (node.empty()) return;
  peer_ = std::make_unique<LinePeer>(std::vector<std::string>{node, agentsDir() + "/fake-responses.mjs"});
  auto line = peer_->readLine();
  if (!line) return;
  auto doc = nlohmann::json::parse(*line, nullptr, false);
  if (doc.is_object() && doc["port"].is_number_integer()) port_ = doc["port"].get<int>();
}

// workDir goes unescaped into a quoted TOML key, so it must hold no quote or backslash.
std::string codexConfig(int port, const std::string& workDir) {
  return "model = \"gpt-5.1-codex\"\n"
         "model_provider = \"fake\"\n"
         "\n"
         "[model_providers.fake]\n"
         "name = \"fake\"\n"
         "base_url = \"http://127.0.0.1:" +
         std::to_string(port) +
         "/v1\"\n"
         "wire_api = \"responses\"\n"
         "env_key = \"FAKE_API_KEY\"\n"
         "\n"
         "[projects.\"" +
         workDir + "\"]\ntrust_level = \"trusted\"\n";
}

std::vector<pid_t> codexServersOf(const std::string& codexHome) {
  std::vector<pid_t> found;
  // The slash keeps a home of /tmp/a from matching programs under /tmp/ab.
  const std::string prefix = codexHome + "/";
  DIR* d = opendir("/proc");
  if (!d) return found;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    // Names such as "self" parse to 0 and are skipped, which leaves the process folders.
    if (pid <= 0 || *end != '\0') continue;
    if (programOf(static_cast<pid_t>(pid)).rfind(prefix, 0) == 0) found.push_back(static_cast<pid_t>(pid));
  }
  closedir(d);
  return found;
}

std::vector<pid_t> killCodexServersOf(const std::string& codexHome) {
  std::vector<pid_t> found = codexServersOf(codexHome);
  for (pid_t pid : found) kill(pid, SIGKILL);
  // Reparented to init, they are reaped there; gone once /proc says so.
  eventually([&] { return codexServersOf(codexHome).empty(); }, std::chrono::seconds(5));
  return found;
}

}  // namespace lumvane::testing
