// The daemon's side of the phone link: one `Remote` per daemon, on every
// host. It keeps the host identity (identity.json), runs the relay link
// while a device is paired or a pairing is open, answers the pairing and
// device requests, keeps the table of phone sessions and sends them the
// layout state and the pending approvals. It also owns the panes' chat
// followers, the per-second working scan and the title feed, which `read`
// and `wait` use whether or not a phone is paired; what subscribed phones
// watch (chats, command blocks, screens, visuals) with its polling task;
// the push wake-ups and the table of listening ports.
//
// Locks: `mu` guards everything below it. It is never held together with
// the daemon's `mu`: what Remote needs of the daemon it gets from Daemon
// methods that take the daemon's lock themselves and return copies, called
// with `mu` released. `mu` may be held while the relay link's lock is taken
// (Start, Online, NewPairing), never the reverse; the link's callbacks run
// with no lock of Remote held.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/result.h"
#include "chat/blocks.h"
#include "chat/follower.h"
#include "chat/models.h"
#include "daemon/remote/ports.h"
#include "daemon/remote/remote_audit.h"
#include "daemon/remote/remote_push.h"
#include "daemon/remote/remote_watch.h"
#include "daemon/remote/visuals.h"

#include "chat/usage.h"
#include "daemon/remote/remote_http.h"
#include "daemon/remote/remote_messages.h"
#include "daemon/request.h"
#include "daemon/remote/uploads.h"
#include "protocol/crypto.h"
#include "protocol/relay_host.h"

namespace lumvane {

class Daemon;
using protocol::PairedClient;

// A phone's push registration.
struct DevicePush {
  std::string ID;
  std::string Service;
  std::string Key;
  bool operator==(const DevicePush&) const = default;
};

// The content of identity.json.
struct Identity {
  std::string Key;    // X25519 private key, unpadded URL-safe base64
  std::string Relay;  // the relay endpoint
  std::string Name;   // the host name phones show; only a user writes it
  // In pairing order; none (written as null) while never set.
  std::optional<std::vector<PairedClient>> Clients;
  std::map<std::string, DevicePush> Push;
  std::map<std::string, int64_t> Seen;  // cid -> Unix ms

  // The file's text: two-space indent, record keys in field order, no final
  // newline.
  std::string encode() const;
  // Keys the record does not have are ignored; a value of the wrong type or
  // text that is not JSON is an error.
  static Result<Identity> decode(std::string_view text);
};

// The relay used when neither identity.json nor LUMVANE_RELAY names one.
inline constexpr std::string_view kDefaultRelay = "https://relay.lumvane.dev";
// Keys of `pairings` that are not codes: set from the first pairing request
// on, so that the relay link runs even before a device has paired.
inline constexpr std::string_view kPairingMarker = "\xE2\x80\xA6";  // U+2026
inline constexpr int64_t kPairingLifetimeMs = 300000;

// The host name rules: the identity's name, else LUMVANE_NAME, else the
// system's host name cut before its first dot (unless the dot comes first),
// else "Server".
std::string hostNameFrom(const std::string& identityName, const std::string& envName, const std::string& system);

class Remote {
 public:
  explicit Remote(Daemon& d);
  Remote(const Remote&) = delete;
  Remote& operator=(const Remote&) = delete;
  ~Remote();

  // The link's life (the daemon's start-up and shutdown).
  void start();
  void stop();

  // Calls the daemon core makes.
  void tick();
  void broadcastState();
  void paneGone(int64_t pane);
  void agentChanged(int64_t pane, const std::string& agent, const std::string& transcript);
  // The pane's agent ended its turn (from Daemon::agentStopped).
  void chatStopped(int64_t pane);
  void shellCommand(int64_t pane, bool started, const std::string& command, int64_t exitCode);
  bool canAnswer();
  void approvalsChanged();
  // Push wake-ups for the paired, approved devices with no live session
  // (not for a background or snoozed tab; once per device in 30 s);
  // returns at once, the requests run on tasks of their own.
  void wake(int64_t pane, const std::string& text);
  // The pane's chat follower (none without an agent and a transcript),
  // made on first use and kept while the transcript stays the same.
  std::shared_ptr<chat::Follower> follower(int64_t id);
  // Passes a Claude Code pane's title-based working state to its follower.
  void feedTitle(int64_t pane, chat::Follower& f);
  // How many panes have a follower kept.
  size_t followerCount();

  // Pairing and device requests; each returns the control answer.
  Result<nlohmann::json> pair(bool approval);
  nlohmann::ordered_json pairStatus(const std::string& code);
  nlohmann::ordered_json devices();
  Result<nlohmann::json> deviceOp(const std::string& op, const std::string& query, const std::string& role);
  nlohmann::json status();

  // The relay link's callbacks.
  std::vector<PairedClient> clients();
  void onPaired(const PairedClient& c, const std::string& code);
  void onSession(int64_t conn, const PairedClient* c);
  void onStatus(const std::string& word, const std::string& detail);
  // Phone messages (remote_messages.cpp).
  void onMessage(int64_t conn, const PairedClient& c, const std::string& plain);

  // What a subscribed phone watches (remote_watch.cpp): the pane's whole
  // chat, its command blocks and its visuals for one connection; the
  // polling task started or stopped to match the subscriptions; the
  // subscriptions' screens, all of them when forced.
  void sendChat(int64_t conn, int64_t pane);
  void sendBlocks(int64_t conn, int64_t pane);
  void sendVisuals(int64_t conn, int64_t pane);
  void updatePolling();
  void pushScreens(bool force);
  // A phone's "subscribe": the connection now follows pane (none: nothing),
  // is sent the pane's chat, blocks and visuals, and every subscription its
  // screen again.
  void subscribe(int64_t conn, std::optional<int64_t> pane);
  // The polling task's steps: changed chat items, and the running command
  // blocks' output.
  void pushChats();
  void pushRunningBlocks();
  // Once a second: the working state of agents other than Claude Code.
  void scanWorking();
  // The panes some connection follows, each once; a message to each
  // connection that follows pane.
  std::vector<int64_t> subscribedPanes();
  void sendToPane(int64_t pane, const std::string& text);
  // The "show" request from inside pane: the answer {"ok", "out"}.
  nlohmann::json show(int64_t pane, const std::string& path, const std::string& title);
  // Whether the polling task runs.
  bool polling();
  // Waits until every queued screen, chat, block and visual went to the
  // link, and every push wake-up started has finished (tests).
  void flushFeeds();


  // What phones do on the host (remote_messages*.cpp, remote_layout.cpp):
  // one layout request's result; the upload store, made on first use; a
  // decision's answers with the device's uploaded files' paths added.
  nlohmann::json layout(const Req& r);
  UploadStore& uploads();
  // remote-audit.log, written off the relay link's task.
  AuditLog& auditLog() { return *audits; }
  nlohmann::json withAttachments(const std::string& cid, const nlohmann::json* answers, const nlohmann::json* files);

  // Sends one message to connection conn, or to every verified session when
  // conn is negative; dropped while no link runs.
  template <class Msg>
  void send(int64_t conn, const Msg& msg) {
    std::shared_ptr<protocol::RelayHost> link;
    std::function<void(int64_t, const std::string&)> seen;
    {
      std::lock_guard lk(mu);
      link = relay;
      seen = tap;
    }
    if (seen) seen(conn, protocol::marshal(msg));
    if (link) link->Send(conn, msg);
  }

  nlohmann::json stateMessage(const std::string& role);
  std::string hostName();
  std::string file() const;
  std::string hostID() const;
  std::string fingerprint() const;

  // Every message send is given, as its wire text, before the link takes it:
  // tests watch the phone link through it without a relay.
  void setTap(std::function<void(int64_t conn, const std::string& text)> f);

 private:
  friend Result<std::unique_ptr<Remote>> newRemote(Daemon& d);
  // Writes identity.json (under mu); one that failed is written again by
  // the tick until it lands.
  void saveLocked();

  Daemon& d;
  // The host key pair, made from the identity's key on first use: making
  // it starts the crypto library (some megabytes of it resident), which a
  // daemon with no paired phone otherwise never needs. keyText is set once,
  // before anything can ask for the key.
  const protocol::KeyPair& hostKey() const;
  std::string keyText;
  mutable std::once_flag keyOnce;
  mutable protocol::KeyPair key;

  std::mutex mu;
  Identity id;
  SavedFile idFile{"identity"};  // under mu
  std::shared_ptr<protocol::RelayHost> relay;
  std::string status_;
  std::string detail;
  std::map<int64_t, PairedClient> sessions;
  // One subscription per connection: the pane it follows and the screen
  // text last sent for it (empty when new).
  struct Sub {
    int64_t pane = 0;
    std::string last;
  };
  std::map<int64_t, Sub> subs;
  std::map<int64_t, std::shared_ptr<chat::Follower>> chats;
  std::unique_ptr<chat::Blocks> blocks;
  std::map<std::string, std::string> pairings;  // code -> cid, "" while open
  std::set<int64_t> titleSeen;
  std::function<void(int64_t, const std::string&)> tap;

  // What subscribed phones watch (remote_watch*.cpp). The polling task runs
  // while some connection follows a pane (pollOn, under mu); the port
  // table, the visuals, the feed queue and the waker have locks of their
  // own, below mu.
  void pollLoop(std::stop_token st);
  void queueChat(int64_t conn, int64_t pane, const std::vector<chat::Message>& msgs);
  // The pane's whole chat for these connections.
  void sendChatTo(const std::vector<int64_t>& conns, int64_t pane);
  std::mutex pushMu;  // one pushChats at a time; taken before mu
  bool pollOn = false;
  std::jthread poller;  // moved out under mu, joined outside it
  PortTable portTable;
  VisualStore visuals;
  std::unique_ptr<Outbox> outbox;
  std::unique_ptr<Waker> waker;

  // Phone messages' handlers and the work they hand on: proxied HTTP
  // requests (bounded per device), the upload store, the usage collector
  // and the tasks of layout requests and usage reports. Each is made once
  // and has its own lock; none is used under mu.
  friend struct PhoneMessages;
  ProxyPool proxy;
  std::once_flag uploadsOnce;
  std::unique_ptr<UploadStore> uploadStore;
  std::once_flag usageOnce;
  std::unique_ptr<chat::UsageCollector> usage;
  PhoneJobs jobs{4, 64};
  std::unique_ptr<AuditLog> audits;
  // The chats' model lists and window sizes are fetched on its tasks.
  chat::ModelFetches modelFetches;
};

// Loads or creates identity.json in the daemon's data folder and makes the
// phone link; a file that cannot be read or decoded is an error that names
// it (the file is left as it is).
Result<std::unique_ptr<Remote>> newRemote(Daemon& d);

}  // namespace lumvane
