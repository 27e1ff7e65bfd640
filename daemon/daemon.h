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

#include "base/fd_io.h"
#include "base/result.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "daemon/model.h"
#include "daemon/peer.h"
#include "daemon/request.h"
#include "daemon/state_saver.h"
#include "daemon/viewer_sizes.h"
#include "term/term.h"

namespace lumvane {

// Held by pointer: a file that needs one of them includes its header.
class Approvals;
class ControlServer;
class HistoryKeeper;
class Remote;

using TermPtr = std::shared_ptr<term::Term>;
struct ScheduleRun;

// A control answer: a map (keys in byte order), a record whose keys keep
// their declared order, or Answered when the request has written its
// answers on the connection itself (an attach).
struct Answered {};
using Answer = std::variant<nlohmann::json, nlohmann::ordered_json, Answered>;

// A control connection: the socket, what has been read past the request
// line (attach frames may follow it at once), and a descriptor the client
// sent with the line (an attach client's terminal), closed once the last
// holder lets go.
struct Conn {
  int fd = -1;
  std::string buffered;
  std::shared_ptr<Fd> passed;
};

// Copies of the layout for the phone link, taken under the daemon's lock:
// a pane, with its agent as far as the phone link's followers need it.
struct PaneView {
  int64_t id = 0;
  std::string title;  // the display title
  std::string cwd;
  std::string agent;
  std::string transcript;
  std::shared_ptr<Attention> attention;
  bool working = false;
  bool stopped = false;  // the agent's turn has ended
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
// One tab and the name of its stream.
struct PlacedTab {
  std::string streamName;
  TabView tab;
};

class Daemon {
 public:
  Daemon();
  // Shuts down (when shutdown has not run) and waits for every task.
  ~Daemon();
  Daemon(const Daemon&) = delete;
  Daemon& operator=(const Daemon&) = delete;

  int64_t settledAt = 0;  // main loop only
  std::string dir;
  std::string socket;
  std::string bin;
  // The build stamp of the program running as the daemon: a request with
  // "build" true gets it back under "build", so a client can tell that it
  // is another build than its own.
  std::string build;

  // The daemon's lock: guards model, terms and closing.
  //
  // Lock order: schedMu, the saver's, then mu, then a terminal's own lock;
  // the lock of viewerSizes and the typing lock are leaves. mu is taken only
  // in the daemon's own files (daemon, requests*, layout, panes, hook, attach,
  // read_wait, schedules, typing, views); every other component (Approvals,
  // Remote, the history keeper) calls a method of this class that takes mu
  // and hands back a copy, so none of them ever holds it. Never call Remote,
  // Approvals or HistoryKeeper, nor block on a socket or the disk, while
  // holding mu: their own locks (Remote.mu, Approvals.mu) are never held
  // together with it.
  std::mutex mu;
  // Holds mu. On release, writes the layout that saveLocked encoded while
  // it was held: the disk is written outside mu. Every hold of mu that may
  // save goes through it.
  class Lock {
   public:
    explicit Lock(Daemon& d) : d_(d), lk_(d.mu) {}
    ~Lock() { d_.saver.unlock(lk_); }
    Lock(const Lock&) = delete;
    Lock& operator=(const Lock&) = delete;

   private:
    Daemon& d_;
    std::unique_lock<std::mutex> lk_;
  };
  Model model;
  std::map<int64_t, TermPtr> terms;
  // Runs fn with mu held and returns what it returns: the tests and the fuzz
  // targets set up and read model and terms through it, so that mu is taken
  // in the daemon's own files alone. Saves nothing.
  template <class Fn>
  decltype(auto) whileLocked(Fn&& fn) {
    std::lock_guard lk(mu);
    return fn();
  }

  ChangeSignal changed;
  std::mutex schedMu;  // one schedule run at a time; taken before mu

  std::unique_ptr<Remote> remote;
  std::unique_ptr<HistoryKeeper> history;
  std::unique_ptr<Approvals> approvals;
  Event stop;

  // Set under mu by the final save at shutdown: from then on nothing may
  // change the saved layout (the hang-ups make every pane exit).
  bool closing = false;
  std::atomic<bool> shutDown{false};

  // The control socket's server (daemon/control_server.h).
  std::unique_ptr<ControlServer> control;

  std::once_flag typeOnce;
  std::unique_ptr<BoundedQueue<std::function<void()>>> typeQ;
  std::atomic<bool> stopRequested{false};
  // Set as a short request is answered; the main loop's tick then gives the
  // memory it freed back to the system.
  std::atomic<bool> served{false};

  // Every thread the daemon starts runs here (the accept loop, connections,
  // typing, attach redraws, schedule runs), so that the record can stop,
  // join them and be destroyed. The terminals' readers are the terminals'
  // own: they reach the daemon only through exitGate.
  TaskSet tasks;
  // The way the terminals' callbacks (exit, title) reach this record; shut
  // before it is destroyed, waiting for a callback that is running.
  struct Gate {
    std::mutex mu;
    Daemon* d;
  };
  std::shared_ptr<Gate> exitGate;

  // Signals a change to the main loop; never blocks.
  void touch() { changed.notify(); }
  // Encodes the layout for state.json (under mu; nothing once closing).
  void saveLocked();
  // Writes state.json: what saveLocked encoded, at a Lock's release; one
  // that failed, again at the main loop's tick.
  StateSaver saver{mu, dir};
  void loop();
  // The final save, then every pane hung up, the socket closed and every
  // task told to stop and joined. Runs once; the destructor runs it too.
  void shutdown();
  // Marks the layout closing (nothing saves any more) and hangs up every
  // pane's program, waiting a while for each to end (then kills it).
  void hangUpPanes();
  void wakeSnoozed(int64_t now);

  // Panes and tabs.
  Status startLocked(Pane& pane, bool restore);
  // Starts every saved pane again (at start-up), each outside mu.
  void restorePanes();
  // The exit report of pane id's terminal, through exitGate.
  term::ExitFunc exitCallback(int64_t id);
  // Makes t the pane's terminal and installs its title report.
  void adoptLocked(int64_t id, const TermPtr& t);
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
  PaneView paneViewLocked(const Pane& p);
  TabView tabViewLocked(const Tab& t);
  void onTitle(int64_t pane, const std::string& title);
  void onExit(int64_t pane, const TermPtr& t);

  // Starts serving the control socket.
  Status serveControl();
  // The pane the client of a connection runs in, if any.
  PeerPane fromInside(int fd);

  // Typing: every typed write into a running pane holds typingLock().
  // Fails only when the program in the pane stopped taking input.
  Status sendText(int64_t pane, const std::string& text, bool submit, bool slow);
  bool sendKey(int64_t pane, const std::string& name);
  void queueTyping(std::function<void()> op);
  Status pressKeys(int64_t pane, const std::vector<std::string>& names);

  // Attach: serves one attached client until it leaves or the pane exits.
  void attach(Conn& c, const Req& r);
  // Each pane's viewers: the size the pane takes, the terminal that answers.
  ViewerSizes viewerSizes;

  // Copies for the components, each taken under mu (daemon/views.cpp).
  LayoutSnapshot layoutSnapshot();
  // The tab of a tab's or a pane's id.
  std::optional<PlacedTab> placedTab(int64_t id);
  // The pane of each terminal's program, by the program's pid.
  std::map<long, int64_t> paneShells();
  // Panes with an agent session and a transcript.
  std::vector<PaneView> agentPanes();
  // The pane of a pane or tab id, agent or not.
  std::optional<PaneView> agentPane(int64_t id);
  // True when the pane's working flag changed (the caller signals it).
  bool setPaneWorking(int64_t pane, bool working);
  // The agent's turn ended: the pane's state (a Claude Code pane keeps its
  // title's working state), then the phone link's chat of it.
  void agentStopped(int64_t pane);

  // Requests: a control request through the request tables (requests.h),
  // an agent's hook event through the table of events.
  Answer command(Conn& c, const Req& r);
  Answer hook(Conn& c, const Req& r, const std::string& event);
  nlohmann::json tree();
  // Asks the main loop to stop, shortly (the answer goes out first).
  void requestStop();

  // Schedules (schedules.cpp): the due ones of a tick, one run, the request.
  void runDueSchedules(int64_t now);
  ScheduleRun runSchedule(const Schedule& s);

  // Read and wait.
  nlohmann::json readPane(int64_t pane, bool screen, int64_t limit);
  nlohmann::json waitPane(int64_t pane, std::chrono::nanoseconds timeout, const std::function<bool()>& probe);
  void setAttentionSeen(int64_t id);
  bool paneExists(int64_t id);
  void setAgentSession(int64_t id, const std::string& agent, const std::string& transcript,
                       const std::string& cwd, const std::string& sessionID);
  void setAttention(int64_t id, std::shared_ptr<Attention> mark);
  // Clears the pane's mark when it is an approval's.
  void clearApprovalMark(int64_t id);

  // A phone's layout requests (daemon/layout.cpp), each taking mu: one
  // tab's mark by its own id or its pane's (false when there is none), the
  // change signalled; closing the tab of an id; a stream's id by id or by
  // name; a new stream without tabs.
  enum class TabChange { Settle, Snooze, Background, MarkUnread };
  bool changeTab(int64_t id, TabChange what, bool on, int64_t until);
  bool closeTab(int64_t id);
  std::optional<std::string> streamID(const std::string& key);
  std::string newStream(const std::string& name);

  // A pane's "stopped since the last prompt" flag, which hook events set
  // and clear; it takes mu itself. id is a pane's or its tab's.
  void setStopped(int64_t id, bool stopped);
};

// The process-wide typing lock.
std::mutex& typingLock();

// The whole life of the daemon: the serve command runs it, with its build
// stamp.
Status Run(const std::string& build = "");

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

// Writes one answer: compact JSON and a line feed, in one write (nothing
// for Answered).
std::string answerLine(const Answer& v);
void writeAnswer(int fd, const nlohmann::json& v);
void writeAnswer(int fd, const nlohmann::ordered_json& v);
void writeAnswer(int fd, const Answer& v);

}  // namespace lumvane
