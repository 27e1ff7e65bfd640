/*
 * Turns command-line words into JSON requests to the daemon, and its answers into text and an exit
 * status. Each command but service follows one path: check the arguments, build a request, pass it
 * to call, then read the answer through helpers that tolerate missing or mistyped fields. Bad
 * arguments give 2 before anything is sent, and a refusal or failure gives 1; wait and secret add
 * further statuses that scripts can tell apart. secret goes on after its answer, writing the value
 * to a file, running a program with it, or both. service just prints text and contacts no daemon.
 */
#include "cmd/lumvane/agent_commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>

#include "base/process.h"
#include "base/terminal_text.h"
#include "cmd/lumvane/client.h"
#include "cmd/lumvane/layout_cmds.h"
#include "term/pty.h"

// POSIX leaves this declaration to the program. secretCmd copies the list to build the environment
// of the command it runs.
extern char** environ;

namespace lumvane::cli {

using nlohmann::json;

namespace {

// A missing key, a value of another type and an answer that is no object all give "". Calling get
// on a value that isn't a string would throw.
std::string text(const json& a, const char* key) {
  auto it = a.find(key);
  return it != a.end() && it->is_string() ? it->get<std::string>() : "";
}

// Strict on purpose of type: the string "true" or the number 1 counts as false.
bool isTrue(const json& a, const char* key) {
  auto it = a.find(key);
  return it != a.end() && it->is_boolean() && it->get<bool>();
}

// The day depends on the local zone: 0 is 1970-01-01 in UTC but 1969-12-31 west of it.
std::string localDate(int64_t ms) {
  time_t t = static_cast<time_t>(ms / 1000);
  struct tm tm;
  localtime_r(&t, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

}  // namespace

// Serves both read and wait, which differ here just in the word sent as cmd. Options and the pane
// may come in any order, and if several panes are named the last one counts.
int readWait(const std::string& word, const Args& args) {
  json req = {{"cmd", word}};
  std::string pane;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    if (a == "--screen") {
      req["screen"] = true;
    } else if (a == "--max" || a == "--timeout") {
      // A missing value and one that is no number both end up empty, so they share one error.
      std::optional<int64_t> n = i + 1 < args.size() ? parseDecimal(args[i + 1]) : std::nullopt;
      if (!n) {
        std::cerr << "lumvane " << word << ": " << a << " needs a number\n";
        return 2;
      }
      // Dropping the two dashes gives the request key: --max becomes max.
      req[a.substr(2)] = *n;
      // Skips the value; otherwise the 50 in "--max 50 7" would be read as a pane.
      i++;
    } else if (parseDecimal(a)) {
      // The pane is checked as a number but sent as the text that was typed.
      pane = a;
    } else {
      pane.clear();
      std::cerr << "lumvane " << word << ": name a pane number (lumvane ls lists them)\n";
      return 2;
    }
  }
  if (pane.empty()) {
    std::cerr << "lumvane " << word << ": name a pane number (lumvane ls lists them)\n";
    return 2;
  }
  req["pane"] = pane;
  json answer = call(req);
  if (failed(answer)) return 1;
  // Printed before the status is looked at, so a message such as "No pane 3." reaches stdout even
  // though the command then returns 1.
  std::cout << terminalLines(text(answer, "out")) << "\n";
  if (isTrue(answer, "ok")) return 0;
  // 124 is also what the timeout tool returns when time runs out.
  if (isTrue(answer, "timedOut")) return 124;
  return 1;
}

int approvalsCmd(const std::string&, const Args&) {
  json req = {{"cmd", "approvals"}};
  json answer = call(req);
  if (failed(answer)) return 1;
  auto items = answer.find("items");
  // An answer without a usable list reads the same as an empty one.
  if (items == answer.end() || !items->is_array() || items->empty()) {
    std::cout << "Nothing waiting.\n";
    return 0;
  }
  for (const auto& it : *items) {
    int64_t pane = 0;
    // contains comes first because operator[] on a const object must not be given a missing key. A
    // pane that can't be read shows as 0.
    if (it.is_object() && it.contains("pane")) pane = wholeNumber(it["pane"]).value_or(0);
    std::cout << terminalLine(text(it, "id")) << "  pane " << pane << "  " << terminalLine(text(it, "agent"))
              << ": " << terminalLine(text(it, "summary")) << "\n";
  }
  return 0;
}

int approveCmd(const std::string&, const Args& args) {
  // Just the two exact words are accepted, so a slip such as "yes" is an error and is not sent as
  // a denial.
  if (args.size() != 2 || (args[1] != "allow" && args[1] != "deny")) {
    std::cerr << "lumvane approve ID allow|deny (lumvane approvals lists them)\n";
    return 2;
  }
  json req = {{"cmd", "approve"}, {"id", args[0]}, {"allow", args[1] == "allow"}};
  return failed(call(req)) ? 1 : 0;
}

// With no arguments it lists the devices; with an operation and an ID it changes one.
int devicesCmd(const std::string&, const Args& args) {
  if (args.empty()) {
    json req = {{"cmd", "devices"}};
    json answer = call(req);
    if (failed(answer)) return 1;
    auto list = answer.find("devices");
    if (list == answer.end() || !list->is_array() || list->empty()) {
      std::cout << "No devices paired: lumvane pair\n";
      return 0;
    }
    for (const auto& dev : *list) {
      std::vector<std::string> notes;
      if (isTrue(dev, "connected")) notes.push_back("connected");
      if (isTrue(dev, "pending")) notes.push_back("waiting for approval: lumvane devices approve " + text(dev, "cid"));
      // Full access is the unmarked case and gets no note.
      if (text(dev, "role") == "view") notes.push_back("view only");
      std::string joined;
      for (size_t i = 0; i < notes.size(); i++) joined += (i ? ", " : "") + notes[i];
      // Milliseconds since 1970; a missing or unreadable time shows as the date of 0.
      int64_t paired = dev.contains("pairedAt") ? wholeNumber(dev["pairedAt"]).value_or(0) : 0;
      std::cout << terminalLine(text(dev, "cid")) << "  " << terminalLine(text(dev, "name")) << "  paired "
                << localDate(paired) << "  " << terminalLine(joined) << "\n";
    }
    return 0;
  }
  json req = {{"cmd", "device"}};
  // An unknown operation or a wrong number of arguments leaves op unset, and the check below
  // catches both.
  if (args.size() == 2) {
    const std::string& op = args[0];
    req["cid"] = args[1];
    if (op == "approve") {
      req["op"] = "approve";
    } else if (op == "remove" || op == "rm" || op == "revoke") {
      req["op"] = "remove";
    } else if (op == "view" || op == "full") {
      req["op"] = "role";
      // The word typed is itself the role that is sent.
      req["role"] = op;
    }
  }
  if (!req.contains("op")) {
    std::cerr << "lumvane devices [approve|remove|view|full ID]\n";
    return 2;
  }
  if (failed(call(req))) return 1;
  std::cout << "Done.\n";
  return 0;
}

int showCmd(const std::string&, const Args& args) {
  std::string title, file;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // A --title at the very end has no value to take, so it falls through and is reported as an
    // unknown option.
    if (a == "--title" && i + 1 < args.size()) {
      title = args[++i];
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << "lumvane show: unknown option " << a << "\n";
      return 2;
    } else {
      file = a;
    }
  }
  if (file.empty()) {
    std::cerr << "lumvane show: name a file (.html, .svg, .png, .jpg)\n";
    return 2;
  }
  // The daemon is another process with its own working directory, so a relative path would mean a
  // different place there. The empty check above makes file[0] valid.
  if (file[0] != '/') {
    char cwd[PATH_MAX];
    if (!getcwd(cwd, sizeof cwd)) {
      std::cerr << "lumvane show: " << strerror(errno) << "\n";
      return 2;
    }
    file = std::string(cwd) + "/" + file;
  }
  json req = here();
  req["cmd"] = "show";
  req["path"] = file;
  req["title"] = title;
  json answer = call(req);
  // Reads the answer without failed, because a refusal can arrive in out; it then goes to stdout,
  // and the missing ok makes the status 1.
  if (answer.contains("out") && answer["out"].is_string()) {
    std::cout << terminalLines(answer["out"].get<std::string>()) << "\n";
  } else if (answer.contains("error") && answer["error"].is_string()) {
    std::cerr << "lumvane show: " << answer["error"].get<std::string>() << "\n";
  }
  return isTrue(answer, "ok") ? 0 : 1;
}

int secretCmd(const std::string&, const Args& args) {
  std::string name, why, out;
  bool haveOut = false;
  std::vector<std::string> command;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& a = args[i];
    // Everything after -- belongs to the command, including words that begin with a dash.
    if (a == "--") {
      command.assign(args.begin() + static_cast<long>(i) + 1, args.end());
      break;
    }
    if (a == "--why" || a == "--out") {
      if (i + 1 >= args.size()) {
        std::cerr << "lumvane secret: " << a << " needs a value\n";
        return 2;
      }
      (a == "--why" ? why : out) = args[++i];
      // Remembered apart from the path, so an empty --out value still counts as given and fails at
      // open.
      if (a == "--out") haveOut = true;
    } else if (!a.empty() && a[0] == '-') {
      std::cerr << "lumvane secret: unknown option " << a << "\n";
      return 2;
    } else if (name.empty()) {
      name = a;
    } else {
      std::cerr << "lumvane secret: one NAME, then -- CMD (or --out FILE)\n";
      return 2;
    }
  }
  // Both targets may be given at once: the file is written first, then the command runs.
  if (name.empty() || (command.empty() && !haveOut)) {
    std::cerr << "lumvane secret: say where it goes: lumvane secret NAME -- CMD… (in $NAME) or --out FILE. It's "
                 "never printed.\n";
    return 2;
  }
  // Outside a tab the daemon refuses: say so before claiming to ask, and
  // without starting a daemon only to be refused.
  const char* pane = getenv("LUMVANE_PANE_ID");
  if (!pane || !*pane) {
    std::cerr << "lumvane secret: only works in a Lumvane terminal (lumvane new opens one)\n";
    return 1;
  }
  json req = {{"cmd", "secret"}, {"name", name}, {"why", why}, {"pane", pane}};
  std::cerr << "lumvane secret: asking for " << name << " (answer on your phone)…\n";
  json answer = call(req);
  std::string value = text(answer, "value");
  // An empty value counts as a refusal, so a file is not emptied for nothing.
  if (value.empty()) {
    std::string e = text(answer, "error");
    std::cerr << "lumvane secret: " << (e.empty() ? "no answer" : e) << "\n";
    return 1;
  }
  if (haveOut) {
    // Never through a symlink someone left at the path, and private before
    // the value goes in, whatever mode the file had.
    int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    // The mode passed to open applies just to a file it creates. A file that was 0644 would stay
    // so without this call.
    bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0;
    size_t off = 0;
    // write may take fewer bytes than asked, so off tracks how far it got.
    while (ok && off < value.size()) {
      ssize_t w = ::write(fd, value.data() + off, value.size() - off);
      if (w <= 0) ok = false;
      else off += static_cast<size_t>(w);
    }
    // Saved before close, which can overwrite errno. A failed close counts as the error only if
    // all went well until then.
    int err = errno;
    if (fd >= 0 && ::close(fd) != 0 && ok) ok = false, err = errno;
    if (!ok) {
      std::cerr << "lumvane secret: open " << out << ": " << strerror(err) << "\n";
      return 1;
    }
    std::cerr << "lumvane secret: " << name << " written to " << out << "\n";
    if (command.empty()) return 0;
  }
  auto path = lookPath(command[0]);
  if (!path) {
    std::cerr << "lumvane secret: " << path.error() << "\n";
    return 127;
  }
  std::vector<std::string> env;
  for (char** e = environ; e && *e; e++) env.emplace_back(*e);
  env.push_back(name + "=" + value);
  env = term::dedupEnv(env);  // the last entry of a name wins, so NAME is the secret
  // These arrays point into the strings of command and env, so neither may change before execve.
  // Both need a null at the end.
  std::vector<char*> av, ev;
  for (auto& a : command) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  // On success this does not return: the command takes over the process, and its exit status is
  // what the caller sees. The lines below run after a failure.
  execve(path.value().c_str(), av.data(), ev.data());
  int e = errno;
  std::cerr << "lumvane secret: fork/exec " << path.value() << ": " << strerror(e) << "\n";
  // As a shell says it: 127 for a command not found, 126 for one that can't run.
  return e == ENOENT || e == ENOTDIR ? 127 : 126;
}

// KillMode=process makes systemd stop just the main process and leave its children running, and
// on-failure means a clean exit is not restarted. The instructions are # comments, so the output
// can be saved as it stands.
std::string serviceUnit(const std::string& exe) {
  return "# Save as ~/.config/systemd/user/lumvane.service, then:\n"
         "#   systemctl --user daemon-reload && systemctl --user enable --now lumvane\n"
         "#   loginctl enable-linger $USER   (keep it running when you're logged out)\n"
         "[Unit]\n"
         "Description=Lumvane (terminals and agents, for the Lumvane iPhone app)\n"
         "\n"
         "[Service]\n"
         "ExecStart=" + exe + " serve\n"
         "Restart=on-failure\n"
         "KillMode=process\n"
         "\n"
         "[Install]\n"
         "WantedBy=default.target\n";
}

int serviceCmd(const std::string&, const Args&) {
  auto exe = executablePath();
  // If the program's own path can't be found, the bare name is used.
  std::cout << serviceUnit(exe ? exe.value() : "lumvane");
  return 0;
}

}  // namespace lumvane::cli
