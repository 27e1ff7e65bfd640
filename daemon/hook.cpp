// Agent hook events: which agent and transcript a pane has, and the
// attention marks that tell the user a pane wants them.
#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>

#include "base/base64.h"
#include "base/log.h"
#include "base/utf8.h"
#include "base/time_util.h"
#include "daemon/daemon.h"

namespace lumvane {

using nlohmann::json;

namespace {

std::string textOf(const json& payload, const char* key) {
  auto it = payload.find(key);
  if (it == payload.end() || !it->is_string()) return "";
  return it->get<std::string>();
}

bool exists(const std::string& p) {
  struct stat st;
  return stat(p.c_str(), &st) == 0;
}

}  // namespace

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

std::string claudeTranscript(const std::string& path) {
  if (path.empty() || exists(path)) return path;
  size_t slash = path.find_last_of('/');
  if (slash == std::string::npos) return path;
  std::string file = path.substr(slash + 1);
  std::string folder = path.substr(0, slash);
  size_t up = folder.find_last_of('/');
  std::string projects = up == std::string::npos ? "." : (up == 0 ? "/" : folder.substr(0, up));
  DIR* d = opendir(projects.c_str());
  if (!d) return path;
  std::vector<std::string> names;
  while (dirent* e = readdir(d)) {
    std::string n = e->d_name;
    if (n != "." && n != "..") names.push_back(n);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  std::string best;
  timespec bestTime{};
  for (const auto& n : names) {
    std::string cand = (projects == "/" ? "" : projects) + "/" + n + "/" + file;
    struct stat st;
    if (stat(cand.c_str(), &st) != 0) continue;
    if (best.empty() || st.st_mtim.tv_sec > bestTime.tv_sec ||
        (st.st_mtim.tv_sec == bestTime.tv_sec && st.st_mtim.tv_nsec > bestTime.tv_nsec)) {
      best = cand;
      bestTime = st.st_mtim;
    }
  }
  return best.empty() ? path : best;
}

void Daemon::setAgentSession(int64_t id, const std::string& agent, const std::string& transcript,
                             const std::string& cwd, const std::string& sessionID) {
  bool found = false, noted = false;
  int64_t pane = id;
  std::string streamName, title;
  {
    std::lock_guard lk(mu);
    auto loc = model.locate(id);
    if (loc) {
      found = true;
      Pane& p = loc.tab->pane;
      pane = p.ID;
      p.agent = agent;
      p.transcript = transcript;
      p.stopped = false;
      if (agent.empty()) p.working = false;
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

void Daemon::setAttention(int64_t id, std::shared_ptr<Attention> mark) {
  {
    std::lock_guard lk(mu);
    auto loc = model.locate(id);
    if (loc) {
      if (mark) {
        TermPtr t = termLocked(id);
        if (t && t->Viewers() > 0 && mark->Kind != "approval") mark.reset();
      }
      loc.tab->pane.attention = mark;
      if (mark) {
        bool wake = mark->Kind == "approval" || mark->Kind == "notify" || mark->Kind == "failed";
        if (loc.tab->stir(wake, nowMillis())) saveLocked();
      }
    }
  }
  touch();
}

Answer Daemon::hook(Conn& c, const Req& r, const std::string& event) {
  auto [pane, found] = r.num("pane");
  if (!found) return json::object();
  PeerPane peer = fromInside(c.fd);
  if (!peer.inside || peer.pane != pane) {
    logLine("hook " + event + " for pane " + std::to_string(pane) +
            " refused: the sender isn't running in that terminal");
    return json::object();
  }
  std::string agent = r.str("agent");
  json payload = json::object();
  if (const json* p = r.raw("payload"); p && p->is_object()) payload = *p;
  if (agent == "agy") payload = agyPayload(payload);
  if (agent == "claude") {
    if (auto it = payload.find("transcript_path"); it != payload.end() && it->is_string())
      payload["transcript_path"] = claudeTranscript(it->get<std::string>());
  }
  if (agent == "agy" && (event == "PreInvocation" || event == "Stop")) {
    std::string tp = textOf(payload, "transcript_path");
    if (!tp.empty()) {
      bool register_ = false;
      {
        std::lock_guard lk(mu);
        auto loc = model.locate(pane);
        register_ = loc && loc.tab->pane.transcript.empty();
      }
      if (register_)
        setAgentSession(pane, "agy", tp, textOf(payload, "cwd"), textOf(payload, "session_id"));
    }
  }
  if (event == "SessionStart") {
    setAgentSession(pane, agent, textOf(payload, "transcript_path"), textOf(payload, "cwd"),
                    textOf(payload, "session_id"));
  } else if (event == "SessionEnd") {
    approvals->waiting(pane, "");
    setAgentSession(pane, "", "", "", "");
  } else if (event == "UserPromptSubmit") {
    approvals->waiting(pane, "");
    {
      std::lock_guard lk(mu);
      if (auto loc = model.locate(pane)) loc.tab->pane.stopped = false;
    }
    setAttention(pane, nullptr);
  } else if (event == "Notification") {
    std::string text = textOf(payload, "message");
    if (text.empty()) text = "Needs your attention";
    setAttention(pane, std::make_shared<Attention>(Attention{"notify", text}));
    remote->wake(pane, text);
  } else if (event == "Stop") {
    auto fi = payload.find("fullyIdle");
    if (agent == "agy" && fi != payload.end() && fi->is_boolean() && !fi->get<bool>()) return json::object();
    approvals->waiting(pane, "");
    remote->agentStopped(pane);
    if (history) history->soon();
    setAttention(pane, std::make_shared<Attention>(Attention{"done", "Finished"}));
    remote->wake(pane, "Finished");
  } else if (event == "PermissionRequest") {
    return approvals->request(c, pane, agent, payload);
  } else if (event == "CommandStart" || event == "CommandEnd") {
    std::string cmd = decodeBase64StdPrefix(textOf(payload, "command"));
    cmd.resize(cutBytes(cmd, 4000).size());
    int64_t exitCode = 0;
    if (auto it = payload.find("exit"); it != payload.end() && it->is_number())
      exitCode = saturatingInt64(it->get<double>());
    remote->shellCommand(pane, event == "CommandStart", cmd, exitCode);
  }
  return json::object();
}

}  // namespace lumvane
