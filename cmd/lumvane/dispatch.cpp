#include "cmd/lumvane/dispatch.h"

#include <cstdio>

#include "cmd/lumvane/client.h"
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

int notBuilt(const std::string& word) {
  fprintf(stderr, "lumvane: %s isn't available in this build yet\n", word.c_str());
  return 1;
}

// The bare `lumvane`: back to the last tab (resume).
constexpr Handler kResume = nullptr;

// The comments name the operation each null entry is waiting for.
const std::vector<Command> kCommands = {
    {"a", nullptr},       // attachCmd
    {"attach", nullptr},  // attachCmd
    {"new", nullptr},     // newTab
    {"ls", nullptr},      // list
    {"list", nullptr},    // list
    // One layout request each: layout, given the word.
    {"tree", nullptr},
    {"new-tab", nullptr},
    {"split", nullptr},
    {"send", nullptr},
    {"key", nullptr},
    {"close", nullptr},
    {"kill", nullptr},
    {"focus", nullptr},
    {"equalize", nullptr},
    {"settle", nullptr},
    {"unsettle", nullptr},
    {"snooze", nullptr},
    {"unsnooze", nullptr},
    {"whoami", nullptr},
    {"background", nullptr},
    {"foreground", nullptr},
    {"new-stream", nullptr},
    {"rename-stream", nullptr},
    {"read", nullptr},       // readWait, given the word
    {"wait", nullptr},       // readWait, given the word
    {"show", nullptr},       // showCmd
    {"secret", nullptr},     // secretCmd
    {"approvals", nullptr},  // approvals
    {"approve", nullptr},    // approve
    {"devices", nullptr},    // devices
    {"device", nullptr},     // devices
    {"status", statusCmd},
    {"service", nullptr},  // service
    {"pair", nullptr},     // pair
    {"install", nullptr},  // install
    {"hook", nullptr},     // hook
    {"stop", stopCmd},
    {"serve", serveCmd},
    {"daemon", serveCmd},
    {"mcp", nullptr},        // mcpCmd
    {"schedule", nullptr},   // scheduleCmd
    {"schedules", nullptr},  // scheduleCmd
    {"history", nullptr},    // historyCmd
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
  if (args.empty()) return kResume ? kResume("", args) : notBuilt("resume");
  const std::string& word = args[0];
  const Command* c = findCommand(word);
  if (!c) {
    fprintf(stderr, "lumvane: unknown command %s (lumvane help)\n", word.c_str());
    return 2;
  }
  if (!c->run) return notBuilt(word);
  return c->run(word, Args(args.begin() + 1, args.end()));
}

}  // namespace lumvane::cli
