/*
 * Turns the words after `lumvane schedule` into one JSON request to the daemon and prints its
 * answer. scheduleCmd parses the flags and picks a subcommand; add and byID check their usage
 * before they send, and each subcommand passes the answer to refused before reading anything else
 * from it. The exit status is 2 for a usage error, 1 for an answer with an error or a run that
 * wasn't ok, and 0 otherwise. Records are read by readSchedule, which turns missing fields into
 * empty strings and zeros.
 */
#include "cmd/lumvane/schedule_cmd.h"

#include <cstdio>
#include <ctime>

#include "base/json_out.h"
#include "base/quote.h"
#include "cmd/lumvane/client.h"
#include "cmd/lumvane/layout_cmds.h"
#include "cmd/lumvane/options.h"

namespace lumvane::cli {

using nlohmann::json;

namespace {

constexpr std::string_view kHelp =
    "lumvane schedule: commands the daemon runs by itself, every so often or daily.\n"
    "\n"
    "  lumvane schedule add (--every 1h | --at HH:MM) --run CMD [--stream S] [--name N] [--cwd DIR]\n"
    "      --every: a duration (30m, 1h, 1h30m; at least 1m), the first run that long from now.\n"
    "      --at: daily at that time (the server's local time).\n"
    "      The stream (default \"scheduled\") gets a tab for the schedule: CMD is typed into its\n"
    "      shell each time (the tab opens again if it was closed), so its output stays there.\n"
    "      A run is skipped while the last one is still going.\n"
    "  lumvane schedule ls              the schedules, when each runs next, how the last run went\n"
    "  lumvane schedule rm ID           remove one (its tab stays)\n"
    "  lumvane schedule run ID          run one now\n"
    "\n"
    "Runs missed while the daemon was stopped aren't made up. The Mac app doesn't run\n"
    "schedules: this is for the server daemon.\n";

void out(std::string_view s) { fwrite(s.data(), 1, s.size(), stdout); }
void err(std::string_view s) { fwrite(s.data(), 1, s.size(), stderr); }

std::string text(const json& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// A value that wholeNumber rejects reads as 0, the same as a missing one, so callers can't tell
// the two apart.
int64_t number(const json& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end()) return 0;
  return wholeNumber(*it).value_or(0);
}

std::string when(const Schedule& s) { return s.Every.empty() ? "daily at " + s.At : "every " + s.Every; }

std::string joined(const std::vector<std::string>& words) {
  std::string o;
  for (const auto& w : words) o += (o.empty() ? "" : " ") + w;
  return o;
}

// The answer's error, in words for this command; true when there was one.
bool refused(const json& answer) {
  // An error that is missing or isn't a string counts as none, and the caller goes on to read the
  // answer.
  auto it = answer.find("error");
  if (it == answer.end() || !it->is_string()) return false;
  std::string msg = it->get<std::string>();
  // A control socket without schedules (the Mac app's) knows no such request.
  if (msg.rfind("unknown command", 0) == 0)
    msg = "this host doesn't run schedules (the Mac app doesn't: they're for the server daemon)";
  err("lumvane: " + msg + "\n");
  return true;
}

int add(const Flags& f) {
  // An unquoted command ends up here: --run make backup gives --run the word make and leaves
  // backup over. Without this check a shortened command would be scheduled.
  if (!f.positional.empty()) {
    err("lumvane schedule add: unexpected " + quote(joined(f.positional)) + " (quote the command: --run \"…\")\n");
    return 2;
  }
  // json is missing on purpose: scheduleCmd parses flags before it picks the subcommand, so add
  // --json arrives as an option and is refused here.
  static const std::set<std::string> known = {"every", "at", "run", "stream", "name", "cwd"};
  for (const auto& [name, value] : f.options) {
    if (known.count(name)) continue;
    err("lumvane schedule add: unknown option --" + name + "\n");
    return 2;
  }
  auto opt = [&](const char* name) {
    auto it = f.options.find(name);
    return it == f.options.end() ? std::string() : it->second;
  };
  json req = {{"cmd", "schedule"}, {"op", "add"}};
  // All six keys are sent, empty when not given. Nothing here checks the times or that a command
  // was given; the daemon's error is printed instead.
  for (const char* name : {"every", "at", "run", "stream", "name", "cwd"}) req[name] = opt(name);
  // The daemon is another process with its own folder, so the caller's folder has to travel with
  // the request. An explicit --cwd= counts as not given.
  if (opt("cwd").empty()) req["cwd"] = currentFolder();
  json answer = call(req);
  if (refused(answer)) return 1;
  Schedule s = readSchedule(answer.value("schedule", json::object()));
  out("Schedule " + std::to_string(s.ID) + ": " + when(s) + ", next at " + localMinute(s.Next) + ".\n");
  return 0;
}

int list(const Flags& f) {
  json req = {{"cmd", "schedule"}, {"op", "ls"}};
  json answer = call(req);
  if (refused(answer)) return 1;
  std::vector<Schedule> schedules;
  // A null or missing list is printed as an empty one, not as an error.
  if (auto it = answer.find("schedules"); it != answer.end() && it->is_array())
    for (const auto& v : *it) schedules.push_back(readSchedule(v));
  auto js = f.options.find("json");
  // An empty value, as in --json=, leaves the plain listing on.
  if (js != f.options.end() && !js->second.empty()) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& s : schedules) list.push_back(scheduleJSON(s));
    out(writeJSONIndent(list) + "\n");
    return 0;
  }
  out(scheduleListing(schedules));
  return 0;
}

int byID(const std::string& sub, const Flags& f) {
  if (f.positional.size() != 1) {
    err("lumvane schedule " + sub + " ID (lumvane schedule ls lists them)\n");
    return 2;
  }
  // This only checks the form. The word itself is sent as typed, so +5 goes out as the string
  // "+5".
  if (!parseDecimal(f.positional[0])) {
    err("lumvane schedule " + sub + ": ID is a number (lumvane schedule ls lists them)\n");
    return 2;
  }
  json req = {{"cmd", "schedule"}, {"op", sub == "run" ? "run" : "rm"}, {"id", f.positional[0]}};
  json answer = call(req);
  if (refused(answer)) return 1;
  if (sub != "run") {
    out("Removed.\n");
    return 0;
  }
  std::string result = text(answer, "result");
  if (!result.empty()) {
    // Raises an ASCII first letter, so "skipped: …" prints as "Skipped: …"; any other first byte
    // stays as it is.
    if (result[0] >= 'a' && result[0] <= 'z') result[0] = static_cast<char>(result[0] - 'a' + 'A');
    out(result + ".\n");
  }
  auto ok = answer.find("ok");
  // The status follows ok alone, whatever the result says. A missing or non-boolean ok gives 1.
  return ok != answer.end() && ok->is_boolean() && ok->get<bool>() ? 0 : 1;
}

}  // namespace

Schedule readSchedule(const json& v) {
  Schedule s;
  if (!v.is_object()) return s;
  s.ID = number(v, "id");
  s.Name = text(v, "name");
  s.Every = text(v, "every");
  s.At = text(v, "at");
  s.Stream = text(v, "stream");
  s.Run = text(v, "run");
  s.Cwd = text(v, "cwd");
  s.Pane = number(v, "pane");
  s.Next = number(v, "next");
  s.Last = number(v, "last");
  s.LastResult = text(v, "lastResult");
  return s;
}

std::string localMinute(int64_t ms) {
  // Division truncates toward zero, so a negative remainder takes one more second off to round
  // down: -1 ms becomes second -1, and 1999 ms becomes second 1.
  time_t t = static_cast<time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  struct tm lt {};
  localtime_r(&t, &lt);
  char buf[64];
  strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &lt);
  return buf;
}

std::string scheduleListing(const std::vector<Schedule>& schedules) {
  if (schedules.empty()) return "No schedules: lumvane schedule add\n";
  std::string o;
  for (const auto& s : schedules) {
    o += std::to_string(s.ID) + (s.Name.empty() ? "" : "  " + s.Name) + "  " + when(s) + ", in stream " + s.Stream +
         ", next " + localMinute(s.Next) + "\n";
    o += "    " + s.Run + "\n";
    // A Last of 0, which is also how a missing field reads, leaves this line out.
    if (s.Last > 0) o += "    last " + localMinute(s.Last) + ": " + s.LastResult + "\n";
  }
  return o;
}

int scheduleCmd(const std::string&, const Args& args) {
  if (args.empty() || args[0] == "help" || args[0] == "-h" || args[0] == "--help") {
    out(kHelp);
    return 0;
  }
  const std::string& sub = args[0];
  Flags f = parseFlags(Args(args.begin() + 1, args.end()), {"json"});
  if (sub == "add" || sub == "new") return add(f);
  if (sub == "ls" || sub == "list") return list(f);
  if (sub == "rm" || sub == "remove" || sub == "run") return byID(sub, f);
  err("lumvane schedule: unknown command " + sub + " (lumvane schedule help)\n");
  return 2;
}

}  // namespace lumvane::cli
