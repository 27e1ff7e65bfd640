// The phone link's core: the relay link's start, stop and status reports,
// and the panes' chat followers with the per-second working scan.
#include "daemon/remote/remote.h"

#include "base/log.h"
#include "base/time_util.h"
#include "daemon/daemon.h"
#include "protocol/ids.h"

namespace lumvane {

Remote::Remote(Daemon& daemon) : d(daemon), blocks(std::make_unique<chat::Blocks>()) {
  outbox = std::make_unique<Outbox>([this](int64_t conn, const std::string& text) { send(conn, protocol::RawJSON{text}); },
                                    [this](int64_t conn, int64_t pane) { sendChat(conn, pane); });
  Waker::Options o;
  o.dir = d.dir;
  // The push service said the registration is gone: it is dropped, unless
  // the phone registered anew meanwhile.
  o.gone = [this](const std::string& cid, const std::string& registration) {
    std::lock_guard lk(mu);
    auto it = id.Push.find(cid);
    if (it == id.Push.end() || it->second.ID != registration) return;
    id.Push.erase(it);
    saveLocked();
  };
  waker = std::make_unique<Waker>(std::move(o));
  audits = std::make_unique<AuditLog>(d.dir);
}

Remote::~Remote() {
  stop();
  std::jthread task;
  {
    std::lock_guard lk(mu);
    pollOn = false;
    task = std::move(poller);
  }
  if (task.joinable()) {
    task.request_stop();
    task.join();
  }
  // The feed's task and the wake-ups call back into this record.
  outbox.reset();
  waker.reset();
}

const protocol::KeyPair& Remote::hostKey() const {
  std::call_once(keyOnce, [this] {
    // newRemote checked that the text decodes to 32 bytes, and X25519 takes
    // any 32 bytes as a private key.
    auto raw = protocol::UnB64u(keyText);
    if (!raw) return;
    auto pair = protocol::KeyPairFromPrivate(raw.value());
    protocol::wipe(raw.value());
    if (pair) key = std::move(pair.value());
    else logLine("identity: key: " + pair.error());
  });
  return key;
}

std::string Remote::hostID() const { return protocol::HostIDFor(hostKey().Public); }
std::string Remote::fingerprint() const { return protocol::HostFingerprint(hostKey().Public); }

void Remote::setTap(std::function<void(int64_t, const std::string&)> f) {
  std::lock_guard lk(mu);
  tap = std::move(f);
}

void Remote::start() {
  std::string name = hostName();  // takes mu itself
  std::lock_guard lk(mu);
  if (relay) return;
  if ((!id.Clients || id.Clients->empty()) && pairings.empty()) return;
  protocol::HostOptions o;
  o.Relay = id.Relay;
  o.HostID = hostID();
  o.HostName = name;
  o.Key = hostKey();
  o.Clients = [this] { return clients(); };
  o.OnPaired = [this](const PairedClient& c, const std::string& code) { onPaired(c, code); };
  o.OnMessage = [this](int64_t conn, const PairedClient& c, const std::string& plain) { onMessage(conn, c, plain); };
  o.OnSession = [this](int64_t conn, const PairedClient* c) { onSession(conn, c); };
  o.OnStatus = [this](const std::string& word, const std::string& text) { onStatus(word, text); };
  relay = std::make_shared<protocol::RelayHost>(std::move(o));
  // Start only launches the link's task: no callback runs under mu here.
  relay->Start();
}

void Remote::stop() {
  std::shared_ptr<protocol::RelayHost> link;
  {
    std::lock_guard lk(mu);
    link = std::move(relay);
    relay.reset();
  }
  if (link) link->Stop();
  // The work the link started ends with it: sends, proxied requests and
  // model fetches are cut off and joined.
  waker->stop();
  proxy.stop();
  modelFetches.stop();
}

void Remote::onStatus(const std::string& word, const std::string& text) {
  {
    std::lock_guard lk(mu);
    status_ = word;
    detail = text;
  }
  if (word == "offline" && !text.empty())
    logLine("relay: offline (" + text + ")");
  else
    logLine("relay: " + word);
}

void Remote::wake(int64_t pane, const std::string& text) {
  waker->wake(d, pane, text, [this] {
    WakeView v;
    v.hostID = hostID();
    std::lock_guard lk(mu);
    if (id.Clients) v.clients = *id.Clients;
    for (const auto& [cid, p] : id.Push) v.push[cid] = PushRegistration{p.ID, p.Service, p.Key};
    for (const auto& [conn, c] : sessions) v.live.insert(c.CID);
    return v;
  });
}

void Remote::tick() {
  scanWorking();
  bool anySession;
  {
    std::lock_guard lk(mu);
    anySession = !sessions.empty();
    (void)idFile.retry();
  }
  scanPorts(d, portTable, anySession);
}

void Remote::scanWorking() {
  // Agents other than Claude Code learn their working state from their
  // transcripts; Claude Code's comes from its terminal title.
  bool changed = false;
  for (const auto& p : d.agentPanes()) {
    if (p.agent == "claude") continue;
    auto f = follower(p.id);
    if (!f) continue;
    f->Update();
    changed |= d.setPaneWorking(p.id, f->Working());
  }
  if (changed) d.touch();
}

void Remote::paneGone(int64_t pane) {
  {
    std::lock_guard lk(mu);
    chats.erase(pane);
    titleSeen.erase(pane);
  }
  blocks->Forget(pane);
}

void Remote::agentChanged(int64_t pane, const std::string& agent, const std::string& transcript) {
  std::vector<int64_t> conns;
  {
    std::lock_guard lk(mu);
    auto it = chats.find(pane);
    if (it != chats.end() && (agent.empty() || it->second->Path() != transcript)) chats.erase(it);
    for (const auto& [conn, s] : subs)
      if (s.pane == pane) conns.push_back(conn);
  }
  // After a session end nothing goes (the pane has no agent any more);
  // after a new one each follower of the pane gets the new chat.
  sendChatTo(conns, pane);
}

void Remote::chatStopped(int64_t pane) {
  std::shared_ptr<chat::Follower> f;
  {
    std::lock_guard lk(mu);
    if (auto it = chats.find(pane); it != chats.end()) f = it->second;
  }
  if (f) f->Stopped();
}

std::shared_ptr<chat::Follower> Remote::follower(int64_t id) {
  auto p = d.agentPane(id);
  if (!p || p->agent.empty() || p->transcript.empty()) return nullptr;
  std::lock_guard lk(mu);
  auto& f = chats[p->id];
  if (!f || f->Path() != p->transcript) {
    f = std::make_shared<chat::Follower>(p->id, p->transcript, p->agent);
    if (p->stopped) f->StoppedBefore();
  }
  return f;
}

size_t Remote::followerCount() {
  std::lock_guard lk(mu);
  return chats.size();
}

void Remote::feedTitle(int64_t pane, chat::Follower& f) {
  if (f.Agent() != "claude") return;
  auto p = d.agentPane(pane);
  if (!p) return;
  {
    std::lock_guard lk(mu);
    if (p->working) titleSeen.insert(pane);
    if (!titleSeen.count(pane)) return;
  }
  f.TitleWorking(p->working);
}

}  // namespace lumvane
