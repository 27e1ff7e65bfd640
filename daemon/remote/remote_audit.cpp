#include "daemon/remote/remote_audit.h"

#include "base/files.h"
#include "base/json_out.h"
#include "base/terminal_text.h"
#include "base/time_util.h"
#include "daemon/approvals.h"
#include "daemon/request.h"

namespace lumvane {

using nlohmann::json;

std::optional<std::string> auditLine(const std::string& action, const json& msg,
                                     const protocol::PairedClient& client, int64_t nowMillis) {
  auto field = [&](const char* key) -> const json* {
    if (!msg.is_object()) return nullptr;
    auto it = msg.find(key);
    return it == msg.end() ? nullptr : &*it;
  };
  auto text = [&](const char* key) {
    const json* v = field(key);
    return v ? jsonValueText(*v) : std::string();
  };
  // Uploads are logged once, at their first chunk; HTTP requests once per
  // page, at its root.
  if (action == "upload" && text("seq") != "0") return std::nullopt;
  if (action == "http" && text("path") != "/") return std::nullopt;

  json line = json::object();  // keys in byte order
  line["at"] = rfc3339Local(nowMillis);
  // The name is the phone's own choice: no control or direction mark of it
  // reaches a line that someone reads back in a terminal.
  line["device"] = stripControls(client.Name);
  line["cid"] = client.CID;
  line["action"] = action;
  for (const char* key : {"pane", "key", "id", "op", "status", "error"})
    if (const json* v = field(key)) line[key] = *v;
  if (action == "text") {
    std::string t = text("text");
    line["chars"] = t.size();
    line["text"] = cutRunes(t, kAuditTextRunes, kAuditTextRunes - 1);
    line["submit"] = [&] { const json* v = field("submit"); return v && jsonValueFlag(*v, false); }();
  }
  if (action == "http")
    if (const json* v = field("port")) line["port"] = *v;
  return writeJSON(line) + "\n";
}

void audit(const std::string& dir, const std::string& action, const json& msg, const protocol::PairedClient& client) {
  auto line = auditLine(action, msg, client, nowMillis());
  if (!line) return;
  // A log that cannot be written loses the line and nothing else.
  (void)appendLine(joinPath(dir, kAuditFile), *line, 0600);
}

}  // namespace lumvane
