// The control client: every command that talks to the daemon goes through
// it. It finds the control socket, starts the daemon when none answers
// (never from inside a pane), sends one request line and returns the
// daemon's one-line answer. Its own failures come back as answers whose
// "error" is a text, so callers treat a refusal and a broken connection
// alike.
#pragma once

#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>

#include <nlohmann/json.hpp>

#include "base/fd_io.h"
#include "base/result.h"

namespace lumvane::cli {

// The data folder as an absolute path: the daemon a client starts runs in
// "/", so a relative LUMVANE_HOME is resolved against the current folder.
Result<std::string> dataFolder();
// The socket clients use: LUMVANE_SOCKET when set and not empty, otherwise
// the data folder's socket.
std::string controlSocket();

// A connection to the control socket (2 s to connect). A socket whose
// listener runs under another user id counts as no daemon: nothing is ever
// sent to it.
Result<Fd> dial();
Result<Fd> dialPath(const std::string& path);

// A connection to a daemon that answers, starting `lumvane serve` detached
// when none does, unless LUMVANE_SOCKET is set. A daemon it started that
// ends before answering is an error at once, with the last line of its
// log; stopping ctx ends the wait for one to answer.
Result<Fd> connectDaemon(std::stop_token ctx = {});
// connectDaemon, for a caller that connects again itself.
Status ensureDaemon();

// Sends one request (adding "v": 1 to it) and returns the answer object.
// Stopping ctx closes the connection; the answer is then
// {"error":"cancelled"}. Numbers in the answer are doubles; wholeNumber
// reads them.
nlohmann::json callCtx(std::stop_token ctx, nlohmann::json& req);
// callCtx that cannot be cancelled.
nlohmann::json call(nlohmann::json& req);
// callCtx without ensureDaemon: only a daemon that answers already gets
// the request.
nlohmann::json callRunning(std::stop_token ctx, nlohmann::json& req);

// When the answer's "error" is a text: prints "lumvane: TEXT" on standard
// error and returns true.
bool failed(const nlohmann::json& answer);
// Prints the answer indented by two spaces; 1 when it has an "error" key.
int printJSON(const nlohmann::json& answer);
// {"here": LUMVANE_PANE_ID} when that is set and not empty, else {}; merged
// into requests so the daemon knows the caller's pane.
nlohmann::json here();
// A whole number from an answer value: a number (truncated) or a text
// holding a decimal integer.
std::optional<int64_t> wholeNumber(const nlohmann::json& v);

// The stop command.
int stopDaemon();

// Requests that send "build" true get the daemon's build stamp back under
// "build". Given such an answer: when the daemon is another build than this
// program (or too old to say), the user is told once, as the program ends
// (after an attach, once the terminal is theirs again), on standard error,
// how to get this build running. An answer that is only an error tells
// nothing.
void noteDaemonBuild(const nlohmann::json& answer);

}  // namespace lumvane::cli
