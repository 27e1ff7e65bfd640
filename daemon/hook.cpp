// Agent hook events: which agent and transcript a pane has, and the
// attention marks that tell the user a pane wants them.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/base64.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/time_util.h"
#include "daemon/approvals.h"
#include "daemon/history_keeper.h"
#include "daemon/remote/remote.h"
#include "daemon/requests.h"

namespace lumvane {

using nlohmann::json;

namespace {

// A missing key and a value that isn't a string both give "", so the handlers can treat a
// malformed field like an absent one.
std::string textOf(const json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

// Uses stat, which follows symlinks; a folder counts too, and any stat failure reads as absent.
bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

}  // namespace

// Adds the snake_case keys that the handlers read beside agy's own, which stay in place. A value
// of the wrong type adds no key, and only the first workspace counts: ["/w","/v"] gives cwd "/w".
json agyPayload(const json& payload) {
  json out = payload;
  if (auto it = payload.find("conversationId"); it != payload.end() && it->is_string()) out["session_id"] = *it;
  if (auto it = payload.find("transcriptPath"); it != payload.end() && it->is_string())
    out["transcript_path"] = *it;
  if (auto it = payload.find("workspacePaths");
      it != payload.end() && it->is_array() && !it->empty() && (*it)[0].is_string())
    out["cwd"] = (*it)[0];
  return out;
}

// Returns the path as given when it is empty, exists or has no same-named file in a sibling
// folder; otherwise the newest such file. For a missing /p/old/s.jsonl, file is "s.jsonl",
// projects is "/p", and /p/<name>/s.jsonl is tried for each entry of /p.
std::string claudeTranscript(const std::string& path) {
  if (path.empty() || exists(path)) return path;
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return path;
  std::string file = path.substr(slash + 1);
  std::string folder = path.substr(0, slash);
  size_t up = folder.find_last_of('/');
  // With "old/s.jsonl" the folder has no slash, so its parent is "."; with "/x/s.jsonl" the slash
  // is at 0 and the parent is "/", not an empty string.
  std::string projects = up == std::string::npos ? "." : (up == 0 ? "/" : folder.substr(0, up));
  DIR* d = opendir(projects.c_str());
  if (!d) return path;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  // readdir promises no order; sorting makes the choice on equal times repeatable.
  std::sort(names.begin(), names.end());
  std::string best;
  timespec bestTime{};
  for (const auto& n : names) {
    std::string cand = (projects == "/" ? "" : projects) + "/" + n + "/" + file;
    struct stat st;
    if (stat(cand.c_str(), &st) != 0) continue;
    // Only a strictly later time replaces the best, seconds first and then nanoseconds, so on a
    // tie the first name stays.
    if (best.empty() || st.st_mtim.tv_sec > bestTime.tv_sec ||
        (st.st_mtim.tv_sec == bestTime.tv_sec && st.st_mtim.tv_nsec > bestTime.tv_nsec)) {
      best = cand;
      bestTime = st.st_mtim;
    }
  }
  return best.empty() ? path : best;
}

// Sets or, with an empty agent, clears the session of a pane. Pane state changes under the lock,
// and what the later calls need is copied out, so remote and history are called after the lock is
// released. An unknown pane changes nothing.
void Daemon::setAgentSession(int64_t id, const std::string& agent, const std::string& transcript,
                             const std::string& cwd, const std::string& sessionID) {
  bool found = false, noted = false;
  int64_t pane = id;
  std::string streamName, title;
  {
    Lock lk(*this);
    auto loc = model.locate(id);
    if (loc) {
      found = true;
      Pane& p = loc.tab->pane;
      pane = p.ID;
      p.live.agent = agent;
      p.live.transcript = transcript;
      p.live.stopped = false;
      if (agent.empty()) p.live.working = false;
      // History needs both an agent and a transcript, so the end of a session, which passes both
      // empty, records nothing.
      if (!agent.empty() && !transcript.empty()) {
        noted = true;
        streamName = loc.stream->Name;
        title = paneTitleLocked(p);
      }
    }
  }
  if (found) {
    remote->agentChanged(pane, agent, transcript);
    touch();
  }
  if (noted && history) history->record(0, agent, sessionID, transcript, "", streamName, title, cwd, pane);
}

// Puts a mark on a pane; a null mark clears the one that is there.
void Daemon::setAttention(int64_t id, std::shared_ptr<Attention> mark) {
  {
    Lock lk(*this);
    auto loc = model.locate(id);
    if (loc) {
      if (mark) {
        TermPtr t = termLocked(id);
        // Somebody is already looking at the terminal, so any mark but an approval is dropped. The
        // null is still stored below, so a notification arriving then also removes an earlier
        // approval mark.
        if (t && t->Viewers() > 0 && mark->Kind != "approval") mark.reset();
      }
      loc.tab->pane.live.attention = mark;
      if (mark) {
        // A "done" mark passes wake as false. The model is saved only when stir returns true.
        bool wake = mark->Kind == "approval" || mark->Kind == "notify" || mark->Kind == "failed";
        if (loc.tab->stir(wake, nowMillis())) saveLocked();
      }
    }
  }
  touch();
}

namespace {

// Sent as {}, the reply of a handler that has nothing to tell the agent.
const json kNothing = json::object();

Answer sessionStart(Daemon& d, HookEvent& e) {
  d.setAgentSession(e.pane, e.agent, textOf(e.payload, "transcript_path"), textOf(e.payload, "cwd"),
                    textOf(e.payload, "session_id"));
  return kNothing;
}

Answer sessionEnd(Daemon& d, HookEvent& e) {
  d.approvals->waiting(e.pane, "");
  d.setAgentSession(e.pane, "", "", "", "");
  return kNothing;
}

Answer promptSubmitted(Daemon& d, HookEvent& e) {
  d.approvals->waiting(e.pane, "");
  d.setStopped(e.pane, false);
  d.setAttention(e.pane, nullptr);
  return kNothing;
}

// The wake goes out even when setAttention drops the mark because a viewer is attached.
Answer notification(Daemon& d, HookEvent& e) {
  std::string text = textOf(e.payload, "message");
  if (text.empty()) text = "Needs your attention";
  d.setAttention(e.pane, std::make_shared<Attention>(Attention{"notify", text}));
  d.remote->wake(e.pane, text);
  return kNothing;
}

Answer stopped(Daemon& d, HookEvent& e) {
  auto fi = e.payload.find("fullyIdle");
  // Only an explicit false from agy means that work goes on; a missing or non-boolean fullyIdle
  // counts as a normal stop. Returning here comes before any state is touched, so no mark is set
  // and no sync is asked for.
  if (e.agent == "agy" && fi != e.payload.end() && fi->is_boolean() && !fi->get<bool>()) return kNothing;
  d.approvals->waiting(e.pane, "");
  d.agentStopped(e.pane);
  // history is null when no keeper could be made or history is off.
  if (d.history) d.history->soon();
  d.setAttention(e.pane, std::make_shared<Attention>(Attention{"done", "Finished"}));
  d.remote->wake(e.pane, "Finished");
  return kNothing;
}

// Unlike the other handlers it passes on the connection, and its answer comes from approvals.
Answer permissionRequest(Daemon& d, HookEvent& e) { return d.approvals->request(e.c, e.pane, e.agent, e.payload); }

// "CommandStart" and "CommandEnd" from the shell integration.
Answer shellCommand(Daemon& d, HookEvent& e) {
  std::string cmd = decodeBase64StdPrefix(textOf(e.payload, "command"));
  cmd.resize(cutBytes(cmd, 4000).size());
  int64_t exitCode = 0;
  // A JSON number may be fractional or beyond int64, where a plain cast from double would be
  // undefined. A missing or non-numeric exit leaves 0.
  if (auto it = e.payload.find("exit"); it != e.payload.end() && it->is_number())
    exitCode = saturatingInt64(it->get<double>());
  d.remote->shellCommand(e.pane, e.name == "CommandStart", cmd, exitCode);
  return kNothing;
}

// hook() compares event names exactly and runs the first match. Both command events share a
// handler, which tells them apart by e.name.
const HookRequest kHookEvents[] = {
    {"SessionStart", sessionStart},
    {"SessionEnd", sessionEnd},
    {"UserPromptSubmit", promptSubmitted},
    {"Notification", notification},
    {"Stop", stopped},
    {"PermissionRequest", permissionRequest},
    {"CommandStart", shellCommand},
    {"CommandEnd", shellCommand},
};

}  // namespace

std::span<const HookRequest> hookEvents() { return kHookEvents; }

// Does not call touch() itself; promptSubmitted follows it with setAttention, which does.
void Daemon::setStopped(int64_t id, bool stopped) {
  Lock lk(*this);
  if (auto loc = model.locate(id)) loc.tab->pane.live.stopped = stopped;
}

// Leaves marks of other kinds alone, so a "done" or "notify" mark that has replaced the approval
// survives.
void Daemon::clearApprovalMark(int64_t id) {
  {
    Lock lk(*this);
    auto loc = model.locate(id);
    if (loc && loc.tab->pane.live.attention && loc.tab->pane.live.attention->Kind == "approval")
      loc.tab->pane.live.attention.reset();
  }
  touch();
}

// Checks the sender, brings the payload into one shape, then runs the handler for the event. The
// order matters: handlers read transcript_path, which exists for agy only after agyPayload, and
// for claude may first need to be redirected.
Answer Daemon::hook(Conn& c, const Req& r, const std::string& event) {
  auto [pane, found] = r.num("pane");
  if (!found) return json::object();
  PeerPane peer = fromInside(c.fd);
  // The pane number in the request is only a claim; the one found from the socket's peer must
  // match it. A refused sender gets the same empty reply as an unknown event, and the reason goes
  // to the log.
  if (!peer.inside || peer.pane != pane) {
    logLine("hook " + event + " for pane " + std::to_string(pane) +
            " refused: the sender isn't running in that terminal");
    return json::object();
  }
  HookEvent e{c, pane, event, r.str("agent"), json::object()};
  if (const json* p = r.raw("payload"); p && p->is_object()) e.payload = *p;
  if (e.agent == "agy") e.payload = agyPayload(e.payload);
  if (e.agent == "claude") {
    if (auto it = e.payload.find("transcript_path"); it != e.payload.end() && it->is_string())
      e.payload["transcript_path"] = claudeTranscript(it->get<std::string>());
  }
  // Antigravity has no session start: its first event with a transcript
  // registers the session.
  if (e.agent == "agy" && (event == "PreInvocation" || event == "Stop")) {
    std::string tp = textOf(e.payload, "transcript_path");
    // Registers only while the pane has no transcript, so later events don't repeat it. As it runs
    // before the handler, a first Stop with fullyIdle false still registers the session.
    if (auto info = tp.empty() ? std::nullopt : agentPane(pane); info && info->transcript.empty())
      setAgentSession(pane, "agy", tp, textOf(e.payload, "cwd"), textOf(e.payload, "session_id"));
  }
  for (const auto& h : hookEvents())
    if (h.event == event) return h.run(*this, e);
  // Events without a row in the table end here, among them PreInvocation, which matters only for
  // the registration above.
  return json::object();
}

}  // namespace lumvane
