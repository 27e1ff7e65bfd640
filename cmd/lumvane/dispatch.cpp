#include "cmd/lumvane/dispatch.h"

#include <cstdio>

#include "cmd/lumvane/agent_commands.h"
#include "cmd/lumvane/attach.h"
#include "cmd/lumvane/client.h"
#include "cmd/lumvane/history_cmd.h"
#include "cmd/lumvane/hook_cmd.h"
#include "cmd/lumvane/install.h"
#include "cmd/lumvane/layout_cmds.h"
#include "cmd/lumvane/mcp.h"
#include "cmd/lumvane/pair_cmd.h"
#include "cmd/lumvane/schedule_cmd.h"
#include "cmd/lumvane/usage.h"

namespace lumvane::cli {

namespace {

void out(std::string_view s) { fwrite(s.data(), 1, s.size(), stdout); }

int helpCmd(const std::string&, const Args&) {
  out(usageText());
  return 0;
}

int versionCmd(const std::string&, const Args&) {
  out("lumvane " + std::string(buildID()) + "\n");
  return 0;
}

int statusCmd(const std::string&, const Args&) {
  nlohmann::json req{{"cmd", "status"}};
  return printJSON(call(req));
}

int stopCmd(const std::string&, const Args&) { return stopDaemon(); }

int attachWord(const std::string&, const Args& args) { return attachCmd(args); }
int newWord(const std::string&, const Args& args) { return newTab(args); }
int listWord(const std::string&, const Args&) { return list(); }
int hookWord(const std::string&, const Args& args) { return hook(args); }

const std::vector<Command> kCommands = {
    {"a", attachWord},
    {"attach", attachWord},
    {"new", newWord},
    {"ls", listWord},
    {"list", listWord},
    // One layout request each: layout, given the word.
    {"tree", layout},
    {"new-tab", layout},
    {"split", layout},
    {"send", layout},
    {"key", layout},
    {"close", layout},
    {"kill", layout},
    {"focus", layout},
    {"equalize", layout},
    {"settle", layout},
    {"unsettle", layout},
    {"snooze", layout},
    {"unsnooze", layout},
    {"whoami", layout},
    {"background", layout},
    {"foreground", layout},
    {"new-stream", layout},
    {"rename-stream", layout},
    {"read", readWait},
    {"wait", readWait},
    {"show", showCmd},
    {"secret", secretCmd},
    {"approvals", approvalsCmd},
    {"approve", approveCmd},
    {"devices", devicesCmd},
    {"device", devicesCmd},
    {"status", statusCmd},
    {"service", serviceCmd},
    {"pair", pairCmd},
    {"install", installCmd},
    {"hook", hookWord},
    {"stop", stopCmd},
    {"serve", serveCmd},
    {"daemon", serveCmd},
    {"mcp", mcpWord},
    {"schedule", scheduleCmd},
    {"schedules", scheduleCmd},
    {"history", historyWord},
    {"help", helpCmd},
    {"-h", helpCmd},
    {"--help", helpCmd},
    {"version", versionCmd},
    {"-v", versionCmd},
    {"--version", versionCmd},
};

}  // namespace

const std::vector<Command>& commands() { return kCommands; }

const Command* findCommand(std::string_view word) {
  for (const auto& c : kCommands)
    if (c.word == word) return &c;
  return nullptr;
}

int dispatch(const Args& args) {
  // The bare `lumvane`: back to the last tab.
  if (args.empty()) return resume();
  const std::string& word = args[0];
  const Command* c = findCommand(word);
  if (!c) {
    fprintf(stderr, "lumvane: unknown command %s (lumvane help)\n", word.c_str());
    return 2;
  }
  return c->run(word, Args(args.begin() + 1, args.end()));
}

}  // namespace lumvane::cli
