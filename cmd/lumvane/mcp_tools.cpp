/*
 * Turns tool calls into daemon requests or history lookups and shapes what comes back into a text
 * with an error flag. mcpTools() pairs each tool's name, argument schema and hint flags with a
 * handler from the unnamed namespace. A handler reads its arguments through mcpArgs, which accepts
 * loose types such as "7" for 7, and gives back an error text where a checked one can't be used,
 * before anything is sent or searched. The daemon handlers then pass one JSON request and the
 * caller's stop token to callCtx, and shape the answer with readResult, socketResult or, for the
 * stream tree, indented JSON. The history handlers open the store anew for each call, so handlers
 * share no changing state.
 */
#include "cmd/lumvane/mcp_tools.h"

#include <cmath>

#include "base/json_out.h"
#include "base/strings.h"
#include "base/time_util.h"
#include "cmd/lumvane/client.h"
#include "cmd/lumvane/history_cmd.h"
#include "daemon/request.h"
#include "cmd/lumvane/layout_cmds.h"
#include "daemon/request.h"
#include "history/store.h"

namespace lumvane::cli {

using nlohmann::json;

// The pointer leads into obj_, so it is good only while this mcpArgs lives. A null pointer means
// the name is absent; an explicit JSON null gives a real pointer to a null value, which is the
// difference between has() and given().
const json* mcpArgs::find(const std::string& name) const {
  if (!obj_.is_object()) return nullptr;
  auto it = obj_.find(name);
  return it == obj_.end() ? nullptr : &*it;
}

bool mcpArgs::has(const std::string& name) const { return find(name) != nullptr; }

// Null counts as not given, so {"pane":null,"tab":12} is read as naming only the tab.
bool mcpArgs::given(const std::string& name) const {
  const json* v = find(name);
  return v && !v->is_null();
}

// A wrong type and an absent name both come back as "", so a caller that must tell them apart
// needs given() as well. Numbers pass as text: {"text":12} reads as "12".
std::string mcpArgs::str(const std::string& name) const {
  const json* v = find(name);
  if (!v || !(v->is_string() || v->is_number())) return "";
  return jsonValueText(*v);
}

// The second member must be checked before the first is used: a refused number may still carry a
// value, as 7.5 gives {7, false}.
std::pair<int64_t, bool> mcpArgs::num(const std::string& name, int64_t def) const {
  const json* v = find(name);
  if (!v || v->is_null()) return {def, true};
  switch (v->type()) {
    case json::value_t::number_integer: return {v->get<int64_t>(), true};
    // The JSON parser stores a non-negative whole number as unsigned, so an ordinary 12 arrives
    // here and only negative ones take the case above. Values past INT64_MAX are refused because
    // the cast would turn them negative.
    case json::value_t::number_unsigned: {
      uint64_t u = v->get<uint64_t>();
      if (u > static_cast<uint64_t>(INT64_MAX)) return {0, false};
      return {static_cast<int64_t>(u), true};
    }
    case json::value_t::number_float: {
      double d = v->get<double>();
      // The range is tested before the cast, since converting an infinite, NaN or too large double
      // to int64_t is undefined. The lower bound is exactly representable and allowed, hence <
      // there and >= at the top.
      double t = std::trunc(d);
      // 2^63 is the first double past the range.
      if (!std::isfinite(d) || t < -9223372036854775808.0 || t >= 9223372036854775808.0) return {0, false};
      // The value is whole only if truncation changed nothing: -3.0 gives {-3, true}, 7.5 gives
      // {7, false}.
      return {static_cast<int64_t>(t), t == d};
    }
    case json::value_t::string: return jsonValueNum(*v);
    default: return {0, false};
  }
}

// A number isn't a flag and falls back to def, so {"submit":0} still submits, while the string
// "no" is false even when def is true.
bool mcpArgs::flag(const std::string& name, bool def) const {
  const json* v = find(name);
  return v ? jsonValueFlag(*v, def) : def;
}

// Only a string under "error" marks a failure. An answer such as {"ok":false,"out":"No pane 4."}
// is passed on whole as a success here, where readResult would flag it.
ToolOutcome socketResult(const json& answer) {
  if (auto it = answer.find("error"); it != answer.end() && it->is_string()) return {it->get<std::string>(), true};
  return {writeJSON(answer), false};
}

ToolOutcome readResult(const json& answer) {
  if (auto it = answer.find("error"); it != answer.end() && it->is_string()) return {it->get<std::string>(), true};
  // Only a JSON boolean counts, so "ok":"true" is not a success and "working":"true" adds no note.
  auto isTrue = [&](const char* key) {
    auto it = answer.find(key);
    return it != answer.end() && it->is_boolean() && it->get<bool>();
  };
  std::string text;
  if (auto it = answer.find("out"); it != answer.end()) text = jsonValueText(*it);
  if (isTrue("working")) text += "\n\n(The agent is still working.)";
  // A timeout is a normal result: {"ok":false,"timedOut":true} comes back without the error flag,
  // so the caller can simply wait again.
  return {text, !(isTrue("ok") || isTrue("timedOut"))};
}

namespace {

ToolOutcome failure(std::string text) { return {std::move(text), true}; }

json arg(const char* type, const char* description) { return json{{"type", type}, {"description", description}}; }

// Built on the first call and kept for the life of the program, so the returned reference stays
// valid. The tools copy it into their own Props.
const json& paneSchema() {
  static const json pane = arg("integer", "A pane's id (list_streams shows them).");
  return pane;
}

ToolOutcome listStreams(std::stop_token ctx, const mcpArgs&) {
  json req{{"cmd", "layout"}, {"op", "tree"}};
  json answer = callCtx(ctx, req);
  // The error is picked out here rather than by socketResult because that would write the tree in
  // compact form, and this tool returns it indented.
  if (auto it = answer.find("error"); it != answer.end() && it->is_string()) return failure(it->get<std::string>());
  return {writeJSONIndent(answer), false};
}

ToolOutcome readAgent(std::stop_token ctx, const mcpArgs& a) {
  auto pane = a.num("pane", 0);
  auto max = a.num("max_chars", 8000);
  // Nothing is sent unless both numbers are whole. A pane given as "7" goes out as the number 7;
  // 7.5 is refused.
  if (!pane.second || !max.second) return failure("pane and max_chars are numbers.");
  json req{{"cmd", "read"}, {"pane", pane.first}, {"screen", a.flag("screen", false)}, {"max", max.first}};
  return readResult(callCtx(ctx, req));
}

ToolOutcome waitAgent(std::stop_token ctx, const mcpArgs& a) {
  auto pane = a.num("pane", 0);
  auto timeout = a.num("timeout_seconds", 120);
  // The parse results come first, so the range is tested only on a real number. Both ends are
  // allowed: 1 and 3600 pass, 0 and 3601 don't.
  if (!pane.second || !timeout.second || timeout.first < 1 || timeout.first > 3600)
    return failure("pane is a number; timeout_seconds is 1 to 3600.");
  json req{{"cmd", "wait"}, {"pane", pane.first}, {"timeout", timeout.first}};
  return readResult(callCtx(ctx, req));
}

ToolOutcome sendText(std::stop_token ctx, const mcpArgs& a) {
  auto pane = a.num("pane", 0);
  if (!pane.second) return failure("pane is a number.");
  json req{{"cmd", "layout"},
           {"op", "send"},
           {"pane", pane.first},
           {"text", a.str("text")},
           {"submit", a.flag("submit", true)}};
  return socketResult(callCtx(ctx, req));
}

ToolOutcome newStream(std::stop_token ctx, const mcpArgs& a) {
  json req{{"cmd", "layout"}, {"op", "new-stream"}, {"name", a.str("name")}};
  return socketResult(callCtx(ctx, req));
}

ToolOutcome newTabTool(std::stop_token ctx, const mcpArgs& a) {
  json req{{"cmd", "layout"}, {"op", "new-tab"}};
  // Absent, null and empty values are left out of the request instead of being sent as "", so the
  // daemon sees only the keys that were really named.
  for (const char* name : {"stream", "title", "cwd", "run", "command"})
    if (std::string v = a.str(name); !v.empty()) req[name] = v;
  return socketResult(callCtx(ctx, req));
}

// The tabs a settle or background request acts on: a stream, else a pane,
// else a tab. False when none is named.
bool putTarget(const mcpArgs& a, json& req) {
  // A stream counts as named only when its text isn't empty; the others need just a value other
  // than null. So {"stream":"","pane":null,"tab":12} falls through to the tab, and a stream named
  // next to a pane wins.
  if (std::string s = a.str("stream"); !s.empty()) {
    req["stream"] = s;
    return true;
  }
  for (const char* name : {"pane", "tab"})
    if (a.given(name)) {
      // Sent as text, so pane 4 goes out as "4". The read, wait and send requests carry the pane
      // as a number instead.
      req[name] = a.str(name);
      return true;
    }
  return false;
}

constexpr const char* kNoTarget = "Name a pane, a tab or a stream.";

ToolOutcome settleTab(std::stop_token ctx, const mcpArgs& a) {
  json req{{"cmd", "layout"}, {"op", "settle"}};
  // A snooze, when given, overrides settle: {"snooze_minutes":30,"settle":false} snoozes. An
  // explicit null counts as not given and leaves the choice to settle.
  if (a.given("snooze_minutes")) {
    // Text that isn't a whole decimal number becomes 0, so 2.5 wakes the tab just as 0 does.
    int64_t minutes = parseDecimal(a.str("snooze_minutes")).value_or(0);
    if (minutes < 1) {
      req["op"] = "unsnooze";
    } else {
      req["op"] = "snooze";
      req["minutes"] = minutes;
    }
  } else if (!a.flag("settle", true)) {
    req["op"] = "unsettle";
  }
  // The target is checked before the call, so a request without one stays unsent whatever op was
  // chosen.
  if (!putTarget(a, req)) return failure(kNoTarget);
  return socketResult(callCtx(ctx, req));
}

ToolOutcome setBackground(std::stop_token ctx, const mcpArgs& a) {
  json req{{"cmd", "layout"}, {"op", a.flag("background", true) ? "background" : "foreground"}};
  if (!putTarget(a, req)) return failure(kNoTarget);
  return socketResult(callCtx(ctx, req));
}

ToolOutcome searchHistory(std::stop_token ctx, const mcpArgs& a) {
  // Trimmed before the test, so a query of blanks only is refused as empty.
  std::string query = trimSpace(a.str("query"));
  if (query.empty()) return failure("query is empty.");
  auto from = since(a.str("since"), nowMillis());
  if (!from) return failure("since takes 12h, 7d, 2w or a date (2026-11-01).");
  auto limit = a.num("limit", 10);
  if (!limit.second) return failure("limit is a number.");
  // Opened only after the arguments have passed, since opening makes the store when it doesn't
  // exist yet.
  auto st = history::Open(history::Dir());
  if (!st) return failure(st.error());
  // The stop token travels inside the query, which is how the search gets hold of the caller's
  // cancellation.
  history::SearchQuery q{.Query = query,
                         .Agent = a.str("agent"),
                         .Since = *from,
                         .Where = a.str("where"),
                         .Limit = limit.first,
                         .WordsOnly = a.flag("words_only", false),
                         .Stop = ctx};
  auto hits = st->Search(q);
  if (!hits) return failure(hits.error() + " (words_only searches without embeddings)");
  // No hits is a success, but its text is a plain sentence, not an empty JSON array.
  if (hits->empty()) return {"Nothing found.", false};
  return {writeJSONIndent(hitsJSON(*hits, query)), false};
}

ToolOutcome showHistory(std::stop_token, const mcpArgs& a) {
  auto around = a.num("around", 0);
  if (!around.second) return failure("around is a number.");
  auto st = history::Open(history::Dir());
  if (!st) return failure(st.error());
  // The ref isn't checked here; an unknown session or turn comes back as the error of
  // historyShowText and becomes the tool's text.
  auto text = historyShowText(*st, a.str("ref"), around.first);
  if (!text) return failure(text.error());
  return {std::move(*text), false};
}

}  // namespace

// Each call builds a new list. Fields left out of an entry keep their defaults, so only hints that
// are true are written, and the initializers must follow the order of mcpTool's fields. The
// handlers don't consult Props or Required: a default or limit stated in a description is set
// separately in the handler, and the two must be changed together.
std::vector<mcpTool> mcpTools() {
  const json& pane = paneSchema();
  // Shared by the two tools whose handlers call putTarget. Neither lists anything in Required,
  // because one of these three is enough and the handler itself refuses a call that names none.
  const json tabTarget = {
      {"pane", pane},
      {"tab", arg("integer", "A tab's id.")},
      {"stream", arg("string", "A stream's name or id: all its tabs.")},
  };
  // A copy, so the properties added to it don't show up in the other tool's schema.
  json settleProps = tabTarget;
  settleProps["settle"] = arg("boolean", "true: settle (default unless snoozing); false: unsettle.");
  settleProps["snooze_minutes"] = arg("integer", "Snooze for this many minutes instead (0: wake it now).");
  json backgroundProps = tabTarget;
  backgroundProps["background"] = arg("boolean", "true: to the background (default); false: back.");

  std::vector<mcpTool> tools;
  tools.push_back({
      .Name = "list_streams",
      .Title = "List streams and tabs",
      .Description = "The streams (named groups of tabs), their tabs and the pane in each: its id, title, folder, "
                     "the agent running there (claude, codex, and so on), whether it is working and what it wants "
                     "attention for. Pane ids are what the other tools take.",
      .Props = json::object(),
      .ReadOnly = true,
      .Idempotent = true,
      .run = listStreams,
  });
  // The braced pairs in Props become a JSON object only because each is a string followed by a
  // value; an entry of another shape would turn the whole into an array.
  tools.push_back({
      .Name = "read_agent",
      .Title = "Read an agent's latest turn",
      .Description = "The latest turn of the agent in a pane (what it was asked and its reply so far) as text, and "
                     "whether it's still working. With screen=true, or when no agent runs there, the terminal's text "
                     "instead.",
      .Props = {{"pane", pane},
                {"screen", arg("boolean", "The terminal's text, even if an agent runs there.")},
                {"max_chars", arg("integer", "At most this many characters, from the end (default 8000).")}},
      .Required = {"pane"},
      .ReadOnly = true,
      .Idempotent = true,
      .run = readAgent,
  });
  tools.push_back({
      .Name = "wait_agent",
      .Title = "Wait for an agent's turn to end",
      .Description = "Waits until the agent in a pane ends its turn and returns that turn as read_agent does. Right "
                     "after send_text an idle agent gets 15 seconds to start working. After timeout_seconds it gives "
                     "up and says the agent is still working; calling it again keeps waiting.",
      .Props = {{"pane", pane}, {"timeout_seconds", arg("integer", "How long to wait, 1 to 3600 (default 120).")}},
      .Required = {"pane"},
      .ReadOnly = true,
      .Idempotent = true,
      .run = waitAgent,
  });
  // Not marked idempotent, since a repeated call types the text again. The text may be a shell
  // command, hence the destructive and open-world hints.
  tools.push_back({
      .Name = "send_text",
      .Title = "Send text to a pane",
      .Description = "Types text into a pane's terminal and presses Return unless submit is false: a message to the "
                     "agent there, or a command to its shell. It acts with the full rights of the user running "
                     "Lumvane. Follow it with wait_agent to get the agent's answer.",
      .Props = {{"pane", pane},
                {"text", arg("string", "What to type.")},
                {"submit", arg("boolean", "Press Return after it (default true).")}},
      .Required = {"pane", "text"},
      .Destructive = true,
      .OpenWorld = true,
      .run = sendText,
  });
  tools.push_back({
      .Name = "new_stream",
      .Title = "Make a stream",
      .Description = "Makes a stream: a named group of tabs for one piece of work. Returns its id. (new_tab makes one "
                     "by name too, if it doesn't exist.)",
      .Props = {{"name", arg("string", "The stream's name.")}},
      .Required = {"name"},
      .run = newStream,
  });
  // Nothing is required: a call with {} sends a bare new-tab request. The run and command
  // arguments can start anything, so the hints match those of send_text.
  tools.push_back({
      .Name = "new_tab",
      .Title = "Open a terminal tab",
      .Description = "Opens a terminal tab in a stream, named by name or id and made if it doesn't exist, optionally "
                     "running something: run is typed into the tab's shell once it starts (for example \"claude\" to "
                     "start an agent there) and the shell stays; command runs instead of a shell and the tab closes "
                     "when it ends. Returns the new pane's id.",
      .Props = {{"stream", arg("string", "The stream's name or id (default: the current one).")},
                {"title", arg("string", "The tab's title.")},
                {"cwd", arg("string", "The folder it starts in.")},
                {"run", arg("string", "A command line typed into its shell once it starts.")},
                {"command", arg("string", "A command line run instead of a shell.")}},
      .Destructive = true,
      .OpenWorld = true,
      .run = newTabTool,
  });
  tools.push_back({
      .Name = "settle_tab",
      .Title = "Settle or snooze a tab",
      .Description = "Clears a tab off the user's plate. settle true marks it dealt with: its finished mark goes, and "
                     "it is shown dimmed until its agent works again or something in it needs the user; false undoes "
                     "that. snooze_minutes keeps it quiet until then and flags it again afterwards (0 wakes it now). "
                     "It takes a pane or tab id, or a stream for all its tabs.",
      .Props = settleProps,
      .Idempotent = true,
      .run = settleTab,
  });
  tools.push_back({
      .Name = "set_background",
      .Title = "Move a tab to the background or back",
      .Description = "Moves a tab out of the way (background true: it keeps running, is listed after the others and "
                     "never notifies) or back with the others (false). It takes a pane or tab id, or a stream for all "
                     "its tabs.",
      .Props = backgroundProps,
      .Idempotent = true,
      .run = setBackground,
  });
  // The limit of 10 named here is the default searchHistory gives to num().
  tools.push_back({
      .Name = "search_history",
      .Title = "Search past sessions",
      .Description = "Searches the turns of every agent session that ran in Lumvane on this machine, best first, by "
                     "words and, when embeddings are set up, by meaning. Each hit has a ref (KEY#TURN) for "
                     "show_history.",
      .Props = {{"query", arg("string", "What to look for.")},
                {"agent", arg("string", "Only this agent's sessions: claude, codex, omp, agy.")},
                {"since", arg("string", "Only since then: 12h, 7d, 2w, or a date (2026-11-01).")},
                {"where", arg("string", "Only sessions whose stream, tab title or folder contains this.")},
                {"limit", arg("integer", "At most this many hits (default 10).")},
                {"words_only", arg("boolean", "By words only, not meaning.")}},
      .Required = {"query"},
      .ReadOnly = true,
      .Idempotent = true,
      .run = searchHistory,
  });
  tools.push_back({
      .Name = "show_history",
      .Title = "Show a past turn",
      .Description = "A turn of a past session in full, by its ref (KEY#TURN, from search_history), with `around` "
                     "turns either side; or, given a session KEY alone, its turns one line each.",
      .Props = {{"ref", arg("string", "KEY#TURN, or a session's KEY.")},
                {"around", arg("integer", "Also this many turns either side (default 0).")}},
      .Required = {"ref"},
      .ReadOnly = true,
      .Idempotent = true,
      .run = showHistory,
  });
  return tools;
}

}  // namespace lumvane::cli
