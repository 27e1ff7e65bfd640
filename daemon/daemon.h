// The daemon: one record per process holding the layout, the live terminals
// and the tasks around them.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"
#include "base/sync.h"
#include "daemon/approvals.h"
#include "daemon/history_keeper.h"
#include "daemon/model.h"
#include "daemon/peer.h"
#include "daemon/remote.h"
#include "daemon/request.h"
#include "term/term.h"

namespace lumvane {

using TermPtr = std::shared_ptr<term::Term>;

// A control answer: a map (keys in byte order) or a record whose keys keep
// their declared order.
using Answer = std::variant<nlohmann::json, nlohmann::ordered_json>;

// A control connection: the socket and what has been read past the request
// line (attach frames may follow it at once).
struct Conn {
  int fd = -1;
  std::string buffered;
};

// Copies of the layout for the phone link, taken under the daemon's lock.
struct PaneView {
  int64_t id = 0;
  std::string title;  // the display title
  std::string cwd;
  std::string agent;
  std::shared_ptr<Attention> attention;
  bool working = false;
};
struct TabView {
  int64_t id = 0;
  bool background = false;
  bool settled = false;
  int64_t snoozedUntil = 0;
  PaneView pane;
};
struct StreamView {
  std::string id;
  std::string name;
  std::vector<TabView> tabs;
};
struct LayoutSnapshot {
  std::vector<StreamView> streams;
  std::string activeStream;
  int64_t activeTab = 0;
};
// What a pane's agent is, as far as the phone link's followers need it.
struct AgentPane {
  int64_t pane = 0;
  std::string agent;
  std::string transcript;
  bool stopped = false;
  bool working = false;
};

class Daemon {
 public:
  int64_t settledAt = 0;  // main loop only
  std::string dir;
  std::string socket;
  std::string bin;

  // Guards model and terms. Lock order: schedMu, then mu, then a terminal's
  // lock. Remote's and Approvals' locks are never held together with mu:
  // they call the methods below, which take mu and return copies, and
  // nothing calls into Remote while holding mu.
  std::mutex mu;
  Model model;
  std::map<int64_t, TermPtr> terms;

  ChangeSignal changed;
  std::mutex schedMu;

  std::unique_ptr<Remote> remote;
  std::unique_ptr<HistoryKeeper> history;
  std::unique_ptr<Approvals> approvals;
  Event stop;

  // Set under mu by the final save at shutdown: from then on nothing may
  // change the saved layout (the hang-ups make every pane exit).
  bool closing = false;

  std::atomic<int> listenFd{-1};
  // The socket file as bound, so the tick can tell it is still ours.
  dev_t socketDev = 0;
  ino_t socketIno = 0;

  std::once_flag typeOnce;
  std::unique_ptr<BoundedQueue<std::function<void()>>> typeQ;
  std::atomic<bool> stopRequested{false};

  // Signals a change to the main loop; never blocks.
  void touch() { changed.notify(); }
  void saveLocked();
  void loop();
  void shutdown();
  void wakeSnoozed(int64_t now);

  // Panes and tabs.
  Status startLocked(Pane& pane, bool restore);
  // On success the stream and tab ids (pointers are only valid under mu).
  struct NewTabIDs {
    std::string stream;
    int64_t tab = 0;
    int64_t pane = 0;
  };
  Result<NewTabIDs> newTab(const std::string& streamKey, const std::string& title, const std::string& cwd,
                           const std::string& command, const std::string& run);
  Stream* newStreamLocked(const std::string& name);
  bool closeLocked(int64_t id);
  TermPtr term(int64_t pane);
  TermPtr termLocked(int64_t pane);
  void setActive(int64_t id);
  void refreshCwds();
  std::string paneTitleLocked(const Pane& pane);
  void onTitle(int64_t pane, const std::string& title);
  void onExit(int64_t pane, const TermPtr& t);

  // Control socket.
  Status serveControl();
  Status listenControl();
  // Main loop only: listens again when the socket file has been removed.
  void checkSocket();
  void acceptLoop(int fd);
  void onConnection(Conn c);
  Answer command(Conn& c, const Req& r);
  PeerPane fromInside(int fd);

  // Typing: every typed write into a running pane holds typingLock().
  // Fails only when the program in the pane stopped taking input.
  Status sendText(int64_t pane, const std::string& text, bool submit, bool slow);
  bool sendKey(int64_t pane, const std::string& name);
  void queueTyping(std::function<void()> op);
  Status pressKeys(int64_t pane, const std::vector<std::string>& names);

  // Attach: serves one attached client until it leaves or the pane exits.
  void attach(Conn& c, const Req& r);
  // The size each attached viewer asked for, and when (a counter): when one
  // leaves, the pane takes the size of the one that attached or resized last.
  struct ViewerSize {
    const void* viewer;
    int cols, rows;
    uint64_t at;
  };
  std::mutex viewSizesMu;  // a leaf: nothing else is taken under it
  std::map<int64_t, std::vector<ViewerSize>> viewSizes;
  uint64_t viewSizeClock = 0;
  void noteViewerSize(int64_t pane, const void* viewer, int cols, int rows);
  // Forgets viewer's size; the size the pane should take now, if any.
  std::optional<std::pair<int, int>> dropViewerSize(int64_t pane, const void* viewer);

  // Copies for the components, each taken under mu (daemon/views.cpp).
  LayoutSnapshot layoutSnapshot();
  // Panes with an agent session and a transcript.
  std::vector<AgentPane> agentPanes();
  // The pane of a pane or tab id, agent or not.
  std::optional<AgentPane> agentPane(int64_t id);
  // True when the pane's working flag changed (the caller signals it).
  bool setPaneWorking(int64_t pane, bool working);
  // The agent's turn ended: a Claude Code pane keeps its title's state.
  void markAgentStopped(int64_t pane);

  // Layout operations.
  nlohmann::json layout(const Req& r);
  nlohmann::json tree();

  // Agent events and attention.
  Answer hook(Conn& c, const Req& r, const std::string& event);

  // Schedules (schedules.cpp): the due ones of a tick, one run, the request.
  void runDueSchedules(int64_t now);
  std::pair<std::string, int64_t> runSchedule(const Schedule& s);
  Answer scheduleOp(const Req& r);

  // Read and wait.
  nlohmann::json readPane(int64_t pane, bool screen, int64_t limit);
  nlohmann::json waitPane(int64_t pane, std::chrono::nanoseconds timeout, const std::function<bool()>& probe);
  void setAttentionSeen(int64_t id);
  bool paneExists(int64_t id);
  void setAgentSession(int64_t id, const std::string& agent, const std::string& transcript,
                       const std::string& cwd, const std::string& sessionID);
  void setAttention(int64_t id, std::shared_ptr<Attention> mark);

 private:
  void requestStop();
};

// The process-wide typing lock.
std::mutex& typingLock();

// The whole life of the daemon: the serve command runs it.
Status Run();

// The pane environment: the daemon's own without the variables of an
// enclosing multiplexer or agent, then the terminal and pane variables,
// then the shell's extra entries.
std::vector<std::string> paneEnv(const std::vector<std::string>& base, int64_t pane, const std::string& socket,
                                 const std::vector<std::string>& extra);
// A Claude Code style title: the status marker ("working", "idle" or empty)
// and the rest.
struct AgentTitle {
  std::string rest;
  std::string status;
};
AgentTitle parseAgentTitle(const std::string& title);

// Antigravity's hook keys mapped onto the common ones.
nlohmann::json agyPayload(const nlohmann::json& payload);
// A Claude Code transcript path that no longer exists is looked for under
// the sibling project folders: the newest file of the same name wins.
std::string claudeTranscript(const std::string& path);

// Writes one answer: compact JSON and a line feed, in one write.
void writeAnswer(int fd, const nlohmann::json& v);
void writeAnswer(int fd, const nlohmann::ordered_json& v);
void writeAnswer(int fd, const Answer& v);

}  // namespace lumvane
