// Every pane of the layout and its running terminal, kept in step.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "base/time_util.h"
#include "base/utf8.h"
#include "daemon/daemon.h"
#include "daemon/remote/remote.h"
#include "daemon/shell_integration.h"

extern char** environ;

namespace lumvane {

namespace {

std::string envName(const std::string& entry) { return entry.substr(0, entry.find('=')); }

bool strippedFromPanes(const std::string& name) {
  static const char* names[] = {"CLAUDECODE", "CODEX_SANDBOX", "LUMVANE_PANE_ID", "LUMVANE_SOCKET", "TMUX",
                                "TMUX_PANE",  "TERM",          "COLORTERM",       "TERM_PROGRAM"};
  if (name.rfind("CLAUDE_CODE_", 0) == 0) return true;
  for (const char* n : names)
    if (name == n) return true;
  return false;
}

std::string homeDir() {
  const char* h = getenv("HOME");
  return h ? h : "";
}

bool isDir(const std::string& p) {
  struct stat st;
  return !p.empty() && stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}


std::vector<std::string> ownEnv() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; e++) out.emplace_back(*e);
  return out;
}

bool setNonEmpty(const std::vector<std::string>& env, const std::string& name) {
  for (const auto& e : env)
    if (envName(e) == name && e.size() > name.size() + 1) return true;
  return false;
}

}  // namespace

std::vector<std::string> paneEnv(const std::vector<std::string>& base, int64_t pane, const std::string& socket,
                                 const std::vector<std::string>& extra) {
  std::vector<std::string> out;
  for (const auto& e : base)
    if (!strippedFromPanes(envName(e))) out.push_back(e);
  if (!setNonEmpty(base, "DISABLE_UPDATE_PROMPT") && !setNonEmpty(base, "DISABLE_AUTO_UPDATE"))
    out.push_back("DISABLE_UPDATE_PROMPT=true");
  out.push_back("TERM=xterm-256color");
  out.push_back("COLORTERM=truecolor");
  out.push_back("TERM_PROGRAM=lumvane");
  out.push_back("LUMVANE_SOCKET=" + socket);
  out.push_back("LUMVANE_PANE_ID=" + std::to_string(pane));
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

AgentTitle parseAgentTitle(const std::string& title) {
  std::string_view s = title;
  uint32_t cp;
  size_t n = decodeUTF8(s, &cp);
  std::string status;
  if (n > 0) {
    if ((cp >= 0x2800 && cp <= 0x28FF) || (cp >= 0x25D0 && cp <= 0x25D3)) status = "working";
    else if (cp == 0x2733) status = "idle";
  }
  if (status.empty()) return {title, ""};
  std::string_view rest = s.substr(n);
  uint32_t next;
  size_t m = decodeUTF8(rest, &next);
  if (m > 0 && next == 0xFE0F) {
    rest = rest.substr(m);
    m = decodeUTF8(rest, &next);
  }
  if (!rest.empty()) {
    if (rest[0] != ' ' && rest[0] != '\t') return {title, ""};
  }
  size_t k = 0;
  while (k < rest.size() && (rest[k] == ' ' || rest[k] == '\t')) k++;
  return {std::string(rest.substr(k)), status};
}

Status Daemon::startLocked(Pane& pane, bool restore) {
  ShellCommand sh = shellArgv(dir);
  std::vector<std::string> argv = sh.argv;
  std::vector<std::string> extra = sh.extraEnv;
  if (!pane.Command.empty() && !restore) {
    argv = {"/bin/sh", "-c", pane.Command};
    extra.clear();
  }
  if (restore) {
    pane.Command.clear();
    pane.Run.clear();
  }
  std::string cwd = isDir(pane.Cwd) ? pane.Cwd : homeDir();
  // The shell that runs a command starts whether or not the command can:
  // a program it would not find is a failed start, not a tab that ends.
  if (!pane.Command.empty() && !restore) {
    if (Status st = commandStartable(pane.Command, cwd); !st) return st;
  }
  int64_t id = pane.ID;
  // The terminal's reader reports the exit; it takes mu only after this
  // call has returned it, so the pane is in terms by then.
  // The callbacks run on the terminal's reader, which may outlive this
  // record: they pass through the gate that shutdown shuts.
  auto started = term::Start(argv, cwd, paneEnv(ownEnv(), pane.ID, socket, extra), 120, 40, exitCallback(id));
  if (!started) return std::move(started).takeError();
  TermPtr t = started.value();
  adoptLocked(id, t);
  if (!pane.Run.empty()) {
    std::string run = pane.Run;
    // Typed once the shell has printed something (its prompt), or after 5 s.
    (void)tasks.spawn([t, run](std::stop_token st) {
      auto begin = std::chrono::steady_clock::now();
      for (;;) {
        if (st.stop_requested()) return;
        if (!trimSpace(t->Text()).empty()) break;
        if (std::chrono::steady_clock::now() - begin >= std::chrono::seconds(5)) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
      if (st.stop_requested()) return;
      (void)t->Write(run + "\r");
    });
  }
  return {};
}

term::ExitFunc Daemon::exitCallback(int64_t id) {
  return [gate = exitGate, id](const TermPtr& t) {
    std::lock_guard lk(gate->mu);
    if (gate->d) gate->d->onExit(id, t);
  };
}

void Daemon::adoptLocked(int64_t id, const TermPtr& t) {
  terms[id] = t;
  t->OnTitle([gate = exitGate, id](const std::string& title) {
    std::lock_guard lk(gate->mu);
    if (gate->d) gate->d->onTitle(id, title);
  });
}

void Daemon::restorePanes() {
  // Starting a terminal is a fork and an exec: done outside mu, so the
  // socket answers while the saved panes come back one by one.
  struct Plan {
    int64_t id;
    std::vector<std::string> env;
    std::string cwd;
  };
  std::vector<Plan> plans;
  ShellCommand sh = shellArgv(dir);
  {
    Lock lk(*this);
    for (Pane* p : model.panes()) {
      // A restored pane runs the shell: its command and first input ran
      // when it was made.
      p->Command.clear();
      p->Run.clear();
      plans.push_back({p->ID, paneEnv(ownEnv(), p->ID, socket, sh.extraEnv), isDir(p->Cwd) ? p->Cwd : homeDir()});
    }
  }
  for (const Plan& plan : plans) {
    auto started = term::Start(sh.argv, plan.cwd, plan.env, 120, 40, exitCallback(plan.id));
    if (!started) continue;
    TermPtr t = started.value();
    bool kept = false;
    {
      Lock lk(*this);
      // Closed meanwhile, or shutting down: this terminal is not needed.
      auto loc = model.locate(plan.id);
      if (!closing && loc && loc.tab->pane.ID == plan.id && !terms.count(plan.id)) {
        kept = true;
        adoptLocked(plan.id, t);
        // Its exit may have been reported before it was in terms, which
        // the report then took for a closed pane: close it here.
        if (t->Exited().fired()) {
          terms.erase(plan.id);
          closeLocked(plan.id);
        }
      }
    }
    if (!kept) t->Kill();
    touch();
  }
}

Stream* Daemon::newStreamLocked(const std::string& name) {
  Stream s;
  s.ID = "s" + std::to_string(model.newID());
  s.Name = name;
  Stream* added = &model.addStream(std::move(s));
  saveLocked();
  touch();
  return added;
}

Result<Daemon::NewTabIDs> Daemon::newTab(const std::string& streamKey, const std::string& title,
                                         const std::string& cwd, const std::string& command,
                                         const std::string& run) {
  Lock lk(*this);
  // Shutting down: a pane started now would outlive the hang-ups.
  if (closing) return errorf("lumvane is stopping");
  Stream* s = nullptr;
  if (!streamKey.empty()) {
    s = model.stream(streamKey);
    if (!s) s = newStreamLocked(streamKey);
  } else {
    for (auto& st : model.Streams)
      if (!model.ActiveStream.empty() && st.ID == model.ActiveStream) s = &st;
    if (!s && !model.Streams.empty()) s = &model.Streams.front();
    if (!s) s = newStreamLocked("main");
  }
  std::string streamID = s->ID;
  Tab tab;
  tab.pane.ID = model.newID();
  tab.pane.Title = title;
  tab.pane.Cwd = cwd.empty() ? s->LastCwd : cwd;
  tab.pane.Command = command;
  tab.pane.Run = run;
  tab.ID = model.newID();
  if (Status st = startLocked(tab.pane, false); !st) return Error{st.error()};
  NewTabIDs ids{streamID, tab.ID, tab.pane.ID};
  // newStreamLocked may have moved the streams: look the stream up again.
  s = model.stream(streamID);
  model.addTab(*s, std::move(tab));
  saveLocked();
  touch();
  return ids;
}

bool Daemon::closeLocked(int64_t id) {
  if (closing) return false;
  auto loc = model.locate(id);
  if (!loc) return false;
  int64_t pane = model.removeTab(loc).pane.ID;
  if (auto it = terms.find(pane); it != terms.end()) {
    TermPtr t = it->second;
    terms.erase(it);
    t->Kill();
  }
  saveLocked();
  return true;
}

TermPtr Daemon::termLocked(int64_t pane) {
  auto it = terms.find(pane);
  return it == terms.end() ? nullptr : it->second;
}

TermPtr Daemon::term(int64_t pane) {
  Lock lk(*this);
  return termLocked(pane);
}

void Daemon::setActive(int64_t id) {
  bool cleared = false;
  {
    Lock lk(*this);
    auto loc = model.locate(id);
    if (!loc) return;
    // Attention marks are not saved: only a new active tab needs a save.
    bool moved = model.ActiveStream != loc.stream->ID || model.ActiveTab != loc.tab->ID;
    model.ActiveStream = loc.stream->ID;
    model.ActiveTab = loc.tab->ID;
    auto& att = loc.tab->pane.live.attention;
    if (att && att->Kind != "approval") {
      att.reset();
      cleared = true;
    }
    if (moved) saveLocked();
  }
  if (cleared) touch();
}

void Daemon::refreshCwds() {
  Lock lk(*this);
  for (auto& [id, t] : terms) {
    auto loc = model.locate(id);
    if (!loc) continue;
    char link[64];
    snprintf(link, sizeof link, "/proc/%d/cwd", static_cast<int>(t->Pid()));
    char buf[4096];
    ssize_t n = readlink(link, buf, sizeof buf - 1);
    if (n <= 0) continue;
    std::string cwd(buf, static_cast<size_t>(n));
    if (cwd != loc.tab->pane.Cwd) {
      loc.tab->pane.Cwd = cwd;
      loc.stream->LastCwd = cwd;
    }
  }
}

std::string Daemon::paneTitleLocked(const Pane& pane) {
  if (!pane.Title.empty()) return pane.Title;
  if (TermPtr t = termLocked(pane.ID)) {
    std::string rest = trimSpace(parseAgentTitle(t->Title()).rest);
    if (!rest.empty()) return rest;
  }
  if (pane.Cwd.empty()) return "Terminal";
  std::string home = homeDir();
  if (!home.empty() && pane.Cwd == home) return "~";
  if (!home.empty() && pane.Cwd.rfind(home + "/", 0) == 0) return "~/" + pane.Cwd.substr(home.size() + 1);
  return pane.Cwd;
}

void Daemon::onTitle(int64_t pane, const std::string& title) {
  {
    Lock lk(*this);
    auto loc = model.locate(pane);
    if (loc && loc.tab->pane.live.agent == "claude") {
      AgentTitle at = parseAgentTitle(title);
      if (!at.status.empty()) loc.tab->setWorking(at.status == "working", nowMillis());
    }
  }
  touch();
}

void Daemon::onExit(int64_t pane, const TermPtr& t) {
  {
    Lock lk(*this);
    // The hang-ups of shutdown end every pane: the saved layout stays whole.
    if (closing) return;
    auto it = terms.find(pane);
    // Another terminal now serves the pane: this exit is stale.
    if (it != terms.end() && it->second != t) return;
    // Not found: the pane was closed, which killed its program; pane ids are
    // never reused, so what is kept for it can go now.
    if (it != terms.end()) {
      terms.erase(it);
      closeLocked(pane);
    }
  }
  remote->paneGone(pane);
  touch();
}

}  // namespace lumvane
