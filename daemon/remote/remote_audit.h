// remote-audit.log: one JSON line per acting phone message and per wake-up
// attempt, so the user can see afterwards what a phone did on this host.
// Only a fixed set of keys is copied from a message: the answers of a
// decision, a secret's value or an upload's bytes never reach the file.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "protocol/relay_host.h"

namespace lumvane {

inline constexpr const char* kAuditFile = "remote-audit.log";
// A typed text longer than this many characters is cut to one fewer and "…";
// so is every other text that the phone chose.
inline constexpr size_t kAuditTextRunes = 200;
// Lines waiting for the file; past this a line is dropped.
inline constexpr size_t kAuditQueued = 256;

// The line for one action (the message's "t", or "woken" / "wake-failed"),
// with its line feed; none when the action is not logged for this message
// (an upload's later chunks, an HTTP request for anything but "/").
std::optional<std::string> auditLine(const std::string& action, const nlohmann::json& msg,
                                     const protocol::PairedClient& client, int64_t nowMillis);

// Appends the line to remote-audit.log in the data folder dir (one write,
// O_APPEND, created 0600), on the caller's task. The file is opened without
// blocking and only as a regular file: a FIFO, a link or a file that cannot
// be written loses the line.
void audit(const std::string& dir, const std::string& action, const nlohmann::json& msg,
           const protocol::PairedClient& client);

// The same off the caller's task: lines wait in a bounded queue for a task
// of the log's own, so a slow disk or a FIFO stalls no phone. A full queue
// drops the line.
class AuditLog {
 public:
  explicit AuditLog(std::string dir, size_t queued = kAuditQueued);
  // Writes what is queued, then ends its task.
  ~AuditLog();
  AuditLog(const AuditLog&) = delete;
  AuditLog& operator=(const AuditLog&) = delete;

  void record(const std::string& action, const nlohmann::json& msg, const protocol::PairedClient& client);
  // Waits until every line recorded so far is written or lost.
  void flush();

 private:
  void writeLoop(std::stop_token st);

  std::string dir_;
  size_t queued_;
  std::mutex mu_;  // a leaf: guards lines_ and busy_
  std::condition_variable_any changed_;
  std::deque<std::string> lines_;
  bool busy_ = false;  // the task holds a line it is writing
  std::jthread task_;
};


}  // namespace lumvane
