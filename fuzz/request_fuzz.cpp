// The control socket's request line, read as the daemon reads it, through to
// the readers of its values and the hook payload path; and the payload that
// `lumvane hook` takes from an agent, as the command line passes it on.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "base/json_out.h"
#include "chat/js/js.h"
#include "fuzz/fuzz_util.h"
#include "cmd/lumvane/hook_cmd.h"
#include "daemon/approvals.h"
#include "daemon/daemon.h"
#include "daemon/keys.h"
#include "daemon/request.h"

using nlohmann::json;
using namespace lumvane;

namespace {

std::string textOf(const json& o, const char* key) {
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// What the daemon does with one request line, short of touching panes.
void serveLine(const std::string& line) {
  auto parsed = parseRequest(line);
  if (!parsed) return;
  // JSON has no raw NUL byte anywhere, so a line holding one is malformed.
  if (line.find('\0') != std::string::npos) {
    fprintf(stderr, "a request line with a NUL byte was served\n");
    abort();
  }
  const Req& r = parsed.value();

  // Every reader over every member, as the requests read their fields.
  for (const auto& [key, v] : r.obj.items()) {
    (void)r.str(key);
    (void)r.num(key);
    (void)r.flag(key);
    (void)jsonValueText(v);
    (void)jsonValueNum(v);
  }

  // The key names of layout's "key": a list of values or words.
  if (const json* k = r.raw("keys"); k && k->is_array()) {
    for (const auto& e : *k) (void)keyBytes(jsonValueText(e));
  } else {
    std::istringstream in(r.str("keys"));
    std::string w;
    while (in >> w) (void)keyBytes(w);
  }

  // The hook path: the payload as the daemon takes it, then what the events
  // and a permission request read from it.
  std::string agent = r.str("agent");
  json payload = json::object();
  if (const json* p = r.raw("payload"); p && p->is_object()) payload = *p;
  if (agent == "agy") payload = agyPayload(payload);
  (void)textOf(payload, "transcript_path");
  (void)textOf(payload, "message");
  (void)decodeBase64StdPrefix(textOf(payload, "command"));
  if (auto it = payload.find("exit"); it != payload.end() && it->is_number()) (void)it->get<double>();

  std::string tool = textOf(payload, "tool_name");
  if (tool.empty()) tool = "tool";
  json input = json::object();
  if (auto it = payload.find("tool_input"); it != payload.end() && it->is_object()) input = *it;
  (void)waitingText(tool, input);
  (void)summarize(tool, input);
  (void)cutRunes(writeJSONIndent(input), 4000, 3999);
  std::vector<Question> questions;
  if (auto qs = parseQuestions(input)) {
    questions = *qs;
    (void)questionsSummary(questions);
  }
  std::optional<json> answers;
  if (const json* a = r.raw("answers")) answers = *a;
  (void)writeJSON(hookReply(true, questions, input, answers));
  (void)writeJSON(hookReply(false, questions, input, answers));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);

  // The daemon serves the bytes up to and including the first line feed.
  size_t nl = in.find('\n');
  serveLine(std::string(in.substr(0, nl == std::string_view::npos ? nl : nl + 1)));

  // `lumvane hook` with the whole input as the agent's payload: whatever the
  // command accepts, the daemon must take as the request's payload.
  std::string payload = cli::hookPayload(std::string(in));
  // JSON that a JavaScript agent writes (a lone surrogate escape included) is
  // passed on, not replaced by {}, at any depth an agent's payload has.
  if (payload == "{}" && in.find('\0') == std::string_view::npos && !fuzz::hasOutOfRangeNumber(in)) {
    auto v = chat::js::parseJSON(in);
    if (v && fuzz::depthOf(in) <= 64 && !(v->isObject() && v->asObject()->size() == 0)) {
      fprintf(stderr, "`lumvane hook` dropped a payload that is JSON\n");
      abort();
    }
  }
  std::string line = "{\"v\":1,\"agent\":\"claude\",\"event\":\"Notification\",\"pane\":1,\"payload\":" + payload + "}\n";
  auto parsed = parseRequest(line);
  if (!parsed || !parsed.value().raw("payload")) {
    fprintf(stderr, "the daemon refused a payload that `lumvane hook` sent (%zu bytes)\n", payload.size());
    abort();
  }
  serveLine(line);
  return 0;
}
