/*
 * Turns the command line into one call of a handler. The first word is looked up in a constant
 * table, and the row found there says how help is printed and whether further words are allowed. A
 * request for help is answered first, then surplus words are refused, and only then does the
 * handler run, its result becoming the exit status. An unknown command or a refused word gives 2
 * and a message on standard error.
 */
#include "cmd/lumvane/dispatch.h"

#include <cstdio>

#include "base/terminal_text.h"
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

// Written by length, since a string_view need not end in a NUL.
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

// These wrappers give functions that don't take the command word the shape of a Handler.
int attachWord(const std::string&, const Args& args) { return attachCmd(args); }
int newWord(const std::string&, const Args& args) { return newTab(args); }
int listWord(const std::string&, const Args&) { return list(); }
int hookWord(const std::string&, const Args& args) { return hook(args); }

// Fields left out of a row take the defaults of Command: any words, and the usage lines of
// "lumvane WORD" as help. An alias names the synopsis of its main word instead, as kill does with
// "lumvane close". Each word may stand here once, as the lookup stops at the first match.
const std::vector<Command> kCommands = {
    {"a", attachWord, Words::any, Help::lines, {"lumvane attach", "While attached,"}},
    {"attach", attachWord, Words::any, Help::lines, {"lumvane attach", "While attached,"}},
    {"new", newWord},
    {"ls", listWord, Words::none},
    {"list", listWord, Words::none, Help::lines, {"lumvane ls"}},
    // One layout request each: layout, given the word.
    {"tree", layout},
    {"new-tab", layout},
    {"split", layout},
    {"send", layout},
    {"key", layout},
    {"close", layout},
    {"kill", layout, Words::any, Help::lines, {"lumvane close"}},
    {"focus", layout},
    {"equalize", layout},
    {"settle", layout},
    {"unsettle", layout, Words::any, Help::lines, {"lumvane settle"}},
    {"snooze", layout},
    {"unsnooze", layout, Words::any, Help::lines, {"lumvane snooze"}},
    {"whoami", layout},
    {"background", layout},
    {"foreground", layout},
    {"new-stream", layout},
    {"rename-stream", layout},
    {"read", readWait},
    {"wait", readWait},
    {"show", showCmd},
    {"secret", secretCmd},
    {"approvals", approvalsCmd, Words::none},
    {"approve", approveCmd},
    {"devices", devicesCmd},
    {"device", devicesCmd, Words::any, Help::lines, {"lumvane devices"}},
    {"status", statusCmd, Words::none},
    {"service", serviceCmd, Words::none},
    {"pair", pairCmd},
    {"install", installCmd},
    {"hook", hookWord, Words::data},
    {"stop", stopCmd, Words::none},
    {"serve", serveCmd, Words::none},
    {"daemon", serveCmd, Words::none, Help::lines, {"lumvane serve"}},
    {"mcp", mcpWord, Words::any, Help::own},
    {"schedule", scheduleCmd, Words::any, Help::own},
    {"schedules", scheduleCmd, Words::any, Help::own},
    {"history", historyWord, Words::any, Help::own},
    {"help", helpCmd, Words::any, Help::whole},
    {"-h", helpCmd, Words::any, Help::whole},
    {"--help", helpCmd, Words::any, Help::whole},
    {"version", versionCmd, Words::none},
    {"-v", versionCmd, Words::none, Help::lines, {"lumvane version"}},
    {"--version", versionCmd, Words::none, Help::lines, {"lumvane version"}},
};

bool isHelp(const std::string& w) { return w == "-h" || w == "--help"; }

// Whether the words ask for the command's help: -h or --help before a
// "--" (after it they are the program's), or, for data, as the first word.
bool asksHelp(const Command& c, const Args& words) {
  // In `hook claude --help` the first word is claude, so the --help is left to the handler as
  // data.
  if (c.words == Words::data) return !words.empty() && isHelp(words[0]);
  for (const auto& w : words) {
    // In `secret NAME -- cmd -h` the scan ends at "--" and never sees the -h.
    if (w == "--") return false;
    if (isHelp(w)) return true;
  }
  return false;
}

}  // namespace

const std::vector<Command>& commands() { return kCommands; }

// The pointer leads into the constant table, so callers may keep it but don't own it; it is null
// for an unknown word.
const Command* findCommand(std::string_view word) {
  for (const auto& c : kCommands)
    if (c.word == word) return &c;
  return nullptr;
}

std::string helpOf(const Command& c) {
  if (c.help == Help::whole) return std::string(usageText());
  // Only the first slot is tested, so a row with a single synopsis must put it there.
  if (c.synopses[0].empty()) return usageLines("lumvane " + std::string(c.word));
  std::string text;
  for (std::string_view s : c.synopses)
    if (!s.empty()) text += usageLines(s);
  return text;
}

int refuseWord(const std::string& word, const std::string& bad) {
  std::string text = "lumvane " + word + ": " + (bad.starts_with("-") ? "unknown option " : "unknown word ") +
                     terminalLine(bad) + "\n";
  // Commands with help of their own, or with the whole text as help, get only the one line.
  if (const Command* c = findCommand(word); c && c->help == Help::lines) text += helpOf(*c);
  fwrite(text.data(), 1, text.size(), stderr);
  return 2;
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
  Args words(args.begin() + 1, args.end());
  // Must come before the check for surplus words: otherwise `stop --help` would be refused as an
  // unknown option.
  if (asksHelp(*c, words)) {
    // The other words are dropped, so `history search x --help` runs history with --help alone.
    if (c->help == Help::own) return c->run(word, {"--help"});
    out(helpOf(*c));
    return 0;
  }
  if (c->words == Words::none && !words.empty()) return refuseWord(word, words[0]);
  return c->run(word, words);
}

}  // namespace lumvane::cli
