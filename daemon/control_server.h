// The control socket's server: one JSON request line in, one JSON answer
// line out.
//
// One thread accepts and reads every connection's line, however many
// clients wait. A few workers serve the quick requests. A request that may
// wait (typing into a pane, pairing, anything that waits on a pane, a
// phone or the network) goes to a bounded set of tasks of its own, so it
// never holds up a quick one; a request that holds its connection open (an
// attach, a wait, an agent's event) runs on a task of its own, refused past
// a limit. The request tables say which request is which (requests.h).
#pragma once

#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>

#include "base/fd_io.h"
#include "base/result.h"
#include "daemon/daemon.h"
#include "daemon/request.h"

namespace lumvane {

class ControlServer {
 public:
  explicit ControlServer(Daemon& d);
  // Closes the listening socket that shutDown shut (every task has ended).
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Starts the request workers and listens on the daemon's socket.
  Status serve();
  // Binds and listens under a name of its own, then renames it over the
  // socket's path; the accept loop of a socket it replaces ends.
  Status listen();
  // Main loop only: listens again when the socket file has been removed.
  void checkSocket();
  // Stopping: shuts the listening socket and every connection being served
  // (which wakes their tasks) and removes the socket file.
  void shutDown();

 private:
  class AcceptLoop;
  friend class AcceptLoop;
  // A request line read whole, waiting for a worker.
  struct ReadLine {
    Conn conn;
    std::string line;
  };
  // Work that may wait (a request, or the rest of an answer that its client
  // is slow to take), waiting for a task.
  struct Waiting {
    int fd;                     // closed unanswered when stopping
    std::function<void()> run;  // serves it and closes the connection
  };

  // Registers an accepted connection (false, and closed, when stopping),
  // and closes one that was served.
  bool trackConn(int fd);
  void closeConn(int fd);
  void queueLine(ReadLine r);
  // A worker: serves the lines read, one after another.
  void worker(std::stop_token st);
  // Serves one request line: the quick ones to their end, the others handed
  // on to a task.
  void onLine(Conn c, const std::string& line);
  // Serves a parsed request to its end and closes the connection; on a
  // worker (mayWait false) only as far as its client takes the answer at
  // once, the rest being written by a task that may wait.
  void serveRequest(Conn& c, const Req& r, bool mayWait);
  void answer(int fd, std::string line, bool mayWait);
  void queueWaiting(Waiting w);
  // A task serving the work that may wait, until none is left.
  void serveWaiting(std::stop_token st);
  // A task of serveWaiting ends, or could not be started.
  void endWaitingTask(bool failed);
  void holdOpen(Conn c, Req r);
  // Wakes the accept loop that waits for a descriptor to be freed.
  void descriptorFreed();

  Daemon& d_;

  std::atomic<int> listenFd_{-1};
  int shutFd_ = -1;  // the listening socket shut at shutdown
  // The socket file as bound, so the tick can tell it is still ours.
  dev_t socketDev_ = 0;
  ino_t socketIno_ = 0;
  // Main loop only: the other file last found at the socket's path, told
  // once in the log rather than on every tick.
  dev_t foreignDev_ = 0;
  ino_t foreignIno_ = 0;

  std::mutex requestMu_;  // a leaf
  std::condition_variable_any requestReady_;
  std::deque<ReadLine> lines_;
  std::deque<Waiting> waiting_;
  size_t waitingTasks_ = 0;
  size_t heldConns_ = 0;

  // The connections being served: shut at shutdown, which wakes their
  // tasks. A descriptor is closed under connMu_, so shutdown never shuts a
  // number the process has reused.
  std::mutex connMu_;  // a leaf
  std::set<int> conns_;

  // Set while the listening accept loop waits for a descriptor to be freed;
  // a close then writes to freed_, which that loop watches.
  std::atomic<bool> acceptPaused_{false};
  Fd freed_;
};

}  // namespace lumvane
