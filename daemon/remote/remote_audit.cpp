#include "daemon/remote/remote_audit.h"

#include "base/files.h"
#include "base/json_out.h"
#include "base/terminal_text.h"
#include "base/time_util.h"
#include "daemon/approvals.h"
#include "daemon/request.h"

namespace lumvane {

using nlohmann::json;

namespace {

// A value the phone chose, cut as the typed text is: a text to its bound,
// an array or object that is longer than that as its cut JSON text.
json bounded(const json& v) {
  if (v.is_string()) return cutRunes(v.get_ref<const std::string&>(), kAuditTextRunes, kAuditTextRunes - 1);
  if (v.is_structured()) {
    std::string text = v.dump();
    if (text.size() > kAuditTextRunes) return cutRunes(text, kAuditTextRunes, kAuditTextRunes - 1);
  }
  return v;
}

// One write at the end of the log (see appendLine): a line it cannot take
// now is lost, and nothing waits for it.
void appendAudit(const std::string& dir, const std::string& line) {
  (void)appendLine(joinPath(dir, kAuditFile), line);
}

}  // namespace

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
  line["device"] = bounded(stripControls(client.Name));
  line["cid"] = client.CID;
  line["action"] = action;
  for (const char* key : {"pane", "key", "id", "op", "status", "error"})
    if (const json* v = field(key)) line[key] = bounded(*v);
  if (action == "text") {
    std::string t = text("text");
    line["chars"] = t.size();
    line["text"] = cutRunes(t, kAuditTextRunes, kAuditTextRunes - 1);
    line["submit"] = [&] { const json* v = field("submit"); return v && jsonValueFlag(*v, false); }();
  }
  if (action == "http")
    if (const json* v = field("port")) line["port"] = bounded(*v);
  return writeJSON(line) + "\n";
}

void audit(const std::string& dir, const std::string& action, const json& msg, const protocol::PairedClient& client) {
  auto line = auditLine(action, msg, client, nowMillis());
  if (!line) return;
  // A log that cannot be written loses the line and nothing else.
  appendAudit(dir, *line);
}

AuditLog::AuditLog(std::string dir, size_t queued) : dir_(std::move(dir)), queued_(queued) {
  task_ = std::jthread([this](std::stop_token st) { writeLoop(st); });
}

AuditLog::~AuditLog() {
  task_.request_stop();
  changed_.notify_all();
  task_.join();
}

void AuditLog::record(const std::string& action, const json& msg, const protocol::PairedClient& client) {
  auto line = auditLine(action, msg, client, nowMillis());
  if (!line) return;
  {
    std::lock_guard lk(mu_);
    if (lines_.size() >= queued_) return;
    lines_.push_back(std::move(*line));
  }
  changed_.notify_all();
}

void AuditLog::flush() {
  std::unique_lock lk(mu_);
  changed_.wait(lk, [&] { return lines_.empty() && !busy_; });
}

void AuditLog::writeLoop(std::stop_token st) {
  std::unique_lock lk(mu_);
  for (;;) {
    changed_.wait(lk, st, [&] { return !lines_.empty(); });
    if (lines_.empty()) return;  // stopped, with nothing left to write
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    busy_ = true;
    lk.unlock();
    appendAudit(dir_, line);
    lk.lock();
    busy_ = false;
    changed_.notify_all();
  }
}

}  // namespace lumvane
