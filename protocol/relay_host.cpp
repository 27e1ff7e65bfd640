/*
 * Keeps the host connected to its relay over one WebSocket and serves many phone connections
 * through it, told apart by number. The run task dials, reads frames and handles them one at a
 * time; a phone either pairs with a one-time code or says hello to open a session, which counts as
 * verified once its first record opens and its device is still authorized. A second task kicks
 * connections that stay unverified past their deadline. Both tasks and the public calls share
 * state under mu_, which is released before callbacks, socket writes and thread joins.
 */
#include "protocol/relay_host.h"

#include <cmath>

#include "base/log.h"
#include "protocol/handshake.h"
#include "protocol/ids.h"
#include "protocol/mlkem.h"
#include "protocol/relay_frames.h"
#include "protocol/wire_json.h"
#include "protocol/ws_client.h"

namespace lumvane::protocol {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// One phone connection, from the relay's "open" until end() drops it. Handlers hold it by shared
// pointer, so it outlives its place in conns_; current() tells whether it still has that place.
struct RelayHost::ConnState {
  // Written under the relay link's mu (Send and the timer read them).
  std::shared_ptr<Channel> channel;
  // Set together with the channel by onHello, before the phone has proved anything, so its
  // presence alone does not mean a live session.
  std::optional<PairedClient> client;
  // Becomes true in onRecord and never goes back. It opens the connection to sendText and takes it
  // out of the timer's reach.
  bool verified = false;
  // Read and written on the run task only.
  bool hello = false;
  // Once this or hello is set, another "pair" or "hello" is refused, so a connection gets one try
  // at either.
  bool pairing = false;
  // Makes later records fail with "crypto", the same answer a real session gives to a record it
  // cannot open.
  bool decoy = false;
  // Set before the state enters conns_. After that timerLoop reads it under mu_, and moves it to
  // the far future once it has passed.
  Clock::time_point deadline;
  // Seals and writes to this connection in counter order.
  std::mutex sendMu;
};

// Holds the state apart from RelayHost because both tasks keep a shared pointer to it, so it stays
// alive until the last of them has ended.
class RelayHost::Core : public std::enable_shared_from_this<RelayHost::Core> {
 public:
  explicit Core(HostOptions opts) : opts_(std::move(opts)) {}
  ~Core();

  void Start();
  void Stop();
  bool Online();
  bool Claimed();
  PairingInfo NewPairing(std::chrono::milliseconds lifetime, bool approval);
  void sendText(int64_t conn, const std::string& json);
  void DisconnectClient(const std::string& cid);

 private:
  // How one connection went: the close code, the text for the "offline" status, and whether it did
  // well enough to reset the reconnect delay.
  struct Attempt {
    int code = 0;
    std::string detail;
    bool good = false;
  };
  struct PendingCode {
    Bytes code;
    std::chrono::system_clock::time_point expires;
    bool approval = false;
  };

  void run(std::stop_token st);
  Attempt connectOnce(std::stop_token st);
  void onFrame(const std::string& text, bool& sawReady, bool& answered);
  void openConn(int64_t id);
  void onClientData(int64_t id, const std::string& data);
  void onPair(int64_t id, const std::shared_ptr<ConnState>& s, const std::string& ce, const std::string& box);
  void onHello(int64_t id, const std::shared_ptr<ConnState>& s, const std::string& ce, const std::string& cidBox,
               const std::string& pqe);
  void onRecord(int64_t id, const std::shared_ptr<ConnState>& s, const std::string& rec);
  void timerLoop(std::stop_token st);

  void write(const nlohmann::json& frame);
  void raw(int64_t id, const nlohmann::json& msg);
  void kick(int64_t id, const std::string& code);
  void end(int64_t id);
  bool current(int64_t id, const std::shared_ptr<ConnState>& s);
  bool authorized(const PairedClient& c);
  void status(const std::string& word, const std::string& detail);

  // OnPaired and Clients are called without a null check, so they must be set; OnStatus,
  // OnSession, OnMessage, Random and Wait may be empty.
  HostOptions opts_;
  std::mutex mu_;
  std::shared_ptr<WsClient> ws_;
  // The socket while it is still connecting, kept here so that Stop can abort it. It moves to ws_
  // once connected, and ws_ is null between connections.
  std::shared_ptr<WsClient> dialing_;
  std::map<int64_t, std::shared_ptr<ConnState>> conns_;
  std::vector<PendingCode> codes_;
  bool online_ = false;
  bool claimed_ = false;
  // Tells a Core that was never started from a running one, since a new stop_source has no stop
  // requested in either case.
  bool started_ = false;
  uint64_t timerGen_ = 0;  // a new deadline for the timer task
  std::condition_variable_any wake_;  // the reconnect wait and the timer task
  std::stop_source stop_;             // the current run's
  std::jthread runTask_;
  std::jthread timerTask_;
};

// Writes "pending", "role" and "psk" only when they are set; fromJSON reads a missing field as its
// default, so the record survives the round trip.
nlohmann::ordered_json PairedClient::toJSON() const {
  nlohmann::ordered_json v;
  v["cid"] = CID;
  v["pub"] = Pub;
  v["name"] = Name;
  v["pairedAt"] = PairedAt;
  if (Pending) v["pending"] = true;
  if (!Role.empty()) v["role"] = Role;
  if (!PSK.empty()) v["psk"] = PSK;
  return v;
}

std::optional<PairedClient> PairedClient::fromJSON(const json& v) {
  if (!v.is_object()) return std::nullopt;
  PairedClient c;
  // True means the field is usable, which includes missing or null: out then keeps its default.
  // Only a value of another type gives false, and that refuses the whole record.
  auto str = [&](const char* k, std::string& out) {
    auto it = v.find(k);
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!str("cid", c.CID) || !str("pub", c.Pub) || !str("name", c.Name) || !str("role", c.Role) || !str("psk", c.PSK))
    return std::nullopt;
  if (auto it = v.find("pairedAt"); it != v.end() && !it->is_null()) {
    if (!it->is_number_integer()) return std::nullopt;
    c.PairedAt = it->get<int64_t>();
  }
  if (auto it = v.find("pending"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    c.Pending = it->get<bool>();
  }
  return c;
}

nlohmann::ordered_json PairingInfo::toJSON() const {
  nlohmann::ordered_json v;
  v["relay"] = Relay;
  v["host"] = Host;
  v["hostPub"] = HostPub;
  v["code"] = Code;
  v["name"] = Name;
  return v;
}

namespace {

std::string trimOneSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Query-string escaping: a space becomes "+", and "/" (0x2F) becomes "%2F". The loop variable is
// unsigned because isalnum must not be given a negative value.
std::string queryEscape(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return out;
}

int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A double holds 53 significant bits, so the top 53 of 64 random bits convert exactly. The result
// runs from 0 up to but not including 1.
double randomUnit() {
  Bytes b = RandomBytes(8);
  uint64_t v = 0;
  for (unsigned char c : b) v = (v << 8) | c;
  return static_cast<double>(v >> 11) / static_cast<double>(1ull << 53);
}

}  // namespace

std::string wsURL(const std::string& relay, const std::string& hostID) {
  std::string u = trimOneSlash(relay);
  // Replacing just the first four letters handles both schemes: "http" becomes "ws", and "https"
  // keeps its last letter and becomes "wss".
  if (u.rfind("http", 0) == 0) u = "ws" + u.substr(4);
  return u + "/v1/host?id=" + queryEscape(hostID);
}

// Doubles from one second up to a cap of 30 s, then spreads by a quarter either way. For n = 0
// that is 750 to 1250 ms; for n = 5 the 32 s are cut to 30, giving 22.5 to 37.5 s.
std::chrono::milliseconds backoffWait(int n, double u) {
  double nominal = std::min(1000.0 * std::pow(2.0, std::min(n, 5)), 30000.0);
  return std::chrono::milliseconds(static_cast<int64_t>(nominal * (0.75 + 0.5 * u)));
}

// The pairing data, code included, sits after the "#", a part that browsers do not send to the
// server when they open a link.
std::string Link(const PairingInfo& info) {
  return trimOneSlash(info.Relay) + "/#pair=" + B64u(marshal(info.toJSON()));
}

// A thread of this link: joined, or, when it is the calling thread itself,
// left to end on its own (it holds the Core it works on).
static void joinOrLeave(std::jthread& t) {
  if (!t.joinable()) return;
  // A thread that joins itself gets an exception, and the jthread destructor would try that join
  // too, so the handle has to be detached.
  if (t.get_id() == std::this_thread::get_id()) t.detach();
  else t.join();
}

RelayHost::RelayHost(HostOptions opts) : core_(std::make_shared<Core>(std::move(opts))) {}

// Dropping core_ would not end anything, because the running tasks hold the Core as well; they
// have to be stopped explicitly.
RelayHost::~RelayHost() { core_->Stop(); }

void RelayHost::Start() { core_->Start(); }
void RelayHost::Stop() { core_->Stop(); }
bool RelayHost::Online() { return core_->Online(); }
bool RelayHost::Claimed() { return core_->Claimed(); }
PairingInfo RelayHost::NewPairing(std::chrono::milliseconds lifetime, bool approval) {
  return core_->NewPairing(lifetime, approval);
}
void RelayHost::sendText(int64_t conn, const std::string& json) { core_->sendText(conn, json); }
void RelayHost::DisconnectClient(const std::string& cid) { core_->DisconnectClient(cid); }

RelayHost::Core::~Core() {
  // The last holder may be one of the tasks, at its end.
  joinOrLeave(runTask_);
  joinOrLeave(timerTask_);
}

// Starts both tasks, or does nothing while a run counts as started. A run that ended because the
// id was claimed still counts, so Stop must come before the next Start. The old tasks are joined
// without mu_, which they need in order to finish, and the state is then checked again in case
// another Start got in between.
void RelayHost::Core::Start() {
  std::jthread oldRun, oldTimer;
  {
    std::lock_guard lk(mu_);
    if (started_ && !stop_.stop_requested()) return;
    oldRun = std::move(runTask_);
    oldTimer = std::move(timerTask_);
  }
  // The tasks of a stopped run end before the next run begins.
  joinOrLeave(oldRun);
  joinOrLeave(oldTimer);
  std::lock_guard lk(mu_);
  if (started_ && !stop_.stop_requested()) return;
  started_ = true;
  claimed_ = false;
  stop_ = std::stop_source();
  auto st = stop_.get_token();
  runTask_ = std::jthread([self = shared_from_this(), st]() mutable {
    self->run(st);
    // Drops the task's hold on the Core. If it was the last one, the Core is destroyed on this
    // very thread, the case joinOrLeave detaches for.
    self.reset();
  });
  timerTask_ = std::jthread([self = shared_from_this(), st]() mutable {
    self->timerLoop(st);
    self.reset();
  });
}

// Ends the current run and waits for its tasks, except for the one that makes the call. The stop
// request and the copies of the sockets are made under one lock, so connectOnce either sees the
// request or has already published the socket that is closed here.
void RelayHost::Core::Stop() {
  std::shared_ptr<WsClient> ws, dialing;
  std::jthread run, timer;
  auto self = std::this_thread::get_id();
  {
    std::lock_guard lk(mu_);
    stop_.request_stop();
    ws = ws_;
    dialing = dialing_;
    // A task that stops its own run is left in place: it ends on its own,
    // and the next Start or the Core's end deals with it.
    if (runTask_.get_id() != self) run = std::move(runTask_);
    if (timerTask_.get_id() != self) timer = std::move(timerTask_);
  }
  wake_.notify_all();
  // The sockets are shut before the joins because the run task may be blocked connecting or
  // reading.
  if (dialing) dialing->abort();
  if (ws) ws->close(1000);
  if (run.joinable()) run.join();
  if (timer.joinable()) timer.join();
}

bool RelayHost::Core::Online() {
  std::lock_guard lk(mu_);
  return online_;
}

bool RelayHost::Core::Claimed() {
  std::lock_guard lk(mu_);
  return claimed_;
}

void RelayHost::Core::status(const std::string& word, const std::string& detail) {
  if (opts_.OnStatus) opts_.OnStatus(word, detail);
}

// Makes one connection attempt after another until stopped. After each, it ends all phone
// connections, reports "offline" and waits longer the more attempts in a row went badly. Close
// code 4403 marks the id as claimed and ends the run without a retry.
void RelayHost::Core::run(std::stop_token st) {
  int n = 0;
  while (!st.stop_requested()) {
    status("connecting", "");
    Attempt a = connectOnce(st);
    std::vector<int64_t> ids;
    {
      std::lock_guard lk(mu_);
      online_ = false;
      // The ids are collected first because end() takes mu_ itself and erases from conns_.
      for (const auto& [id, _] : conns_) ids.push_back(id);
    }
    for (int64_t id : ids) end(id);
    if (a.code == 4403) {
      {
        std::lock_guard lk(mu_);
        claimed_ = true;
      }
      status("offline", std::string(kClaimedDetail));
      return;
    }
    status("offline", a.detail);
    if (st.stop_requested()) return;
    // The next wait then starts again from about one second, however long the delays had grown
    // before this connection.
    if (a.good) n = 0;
    auto d = backoffWait(n, opts_.Random ? opts_.Random() : randomUnit());
    bool waited;
    if (opts_.Wait) {
      waited = opts_.Wait(d, st);
    } else {
      std::unique_lock lk(mu_);
      // The predicate stays false, so a notify meant for the timer does not cut the wait short. A
      // timeout and a stop both give waited = true, and the stop check below tells them apart.
      waited = !wake_.wait_for(lk, st, d, [] { return false; });
    }
    if (!waited || st.stop_requested()) return;
    n++;
  }
}

// Takes one socket from dialing to its close, handling frames on the calling task. The return
// value describes the end; the code stays 0 when no frames were read.
RelayHost::Core::Attempt RelayHost::Core::connectOnce(std::stop_token st) {
  Attempt a;
  auto c = std::make_shared<WsClient>(kRelayReadLimit);
  {
    std::lock_guard lk(mu_);
    if (st.stop_requested()) {
      a.detail = "stopped";
      return a;
    }
    dialing_ = c;
  }
  Status dialed = c->connect(wsURL(opts_.Relay, opts_.HostID), std::chrono::seconds(20));
  {
    std::lock_guard lk(mu_);
    dialing_.reset();
    // Published under the same lock as the stop check: a Stop that comes later finds the socket in
    // ws_, and one that came earlier is caught by the check below.
    if (dialed && !st.stop_requested()) ws_ = c;
  }
  if (!dialed) {
    a.detail = dialed.error();
    return a;
  }
  if (st.stop_requested()) {
    c->close(1000);
    a.detail = "stopped";
    return a;
  }
  // Tested before the first read, so no challenge is answered for an id of another kind.
  if (!IsKeyBoundHostID(opts_.HostID)) {
    c->close(1000);
    a.detail = "only key-bound host ids are supported";
  } else {
    bool sawReady = false, answered = false;
    while (true) {
      auto m = c->read();
      if (!m) {
        a.detail = m.error();
        break;
      }
      onFrame(*m, sawReady, answered);
    }
    a.code = c->closeCode();
    // A connection that closes before "ready" does not count as good, so a relay that accepts and
    // drops at once still meets growing delays.
    a.good = sawReady && a.code != 4403;
  }
  {
    std::lock_guard lk(mu_);
    if (ws_ == c) ws_.reset();
  }
  c->abort();
  return a;
}

// Acts on one relay frame; malformed frames and unknown types are ignored. The two flags live in
// connectOnce and so start afresh with each connection.
void RelayHost::Core::onFrame(const std::string& text, bool& sawReady, bool& answered) {
  auto f = decodeRelayFrame(text);
  if (!f) return;
  const auto& conn = f->conn;
  const std::string &data = f->data, &e = f->e, &n = f->n;
  bool hasData = f->hasData;
  const std::string& type = f->t;
  if (type == "ready") {
    {
      std::lock_guard lk(mu_);
      online_ = true;
    }
    sawReady = true;
    status("online", "");
  } else if (type == "challenge") {
    // One proof per connection: a relay that keeps asking gets no more.
    if (answered || sawReady || e.empty() || n.empty()) return;
    auto proof = RelayAuthProof(opts_.Key, opts_.HostID, e, n);
    if (!proof) return;
    // Set only once a proof exists, so a challenge that yields none does not use up the single
    // answer.
    answered = true;
    write({{"t", "auth"}, {"pub", B64u(opts_.Key.Public)}, {"proof", *proof}});
  } else if (type == "open" || type == "close" || type == "msg") {
    if (!conn) return;
    if (type == "open") {
      openConn(*conn);
    } else if (type == "close") {
      end(*conn);
    } else if (hasData) {
      onClientData(*conn, data);
    }
  }
}

void RelayHost::Core::openConn(int64_t id) {
  auto s = std::make_shared<ConnState>();
  s->deadline = Clock::now() + kVerifyTimeout;
  // A verified session under the same id ends before its successor takes
  // the id, so no ghost session goes on counting as a phone that answers.
  end(id);
  {
    std::lock_guard lk(mu_);
    conns_[id] = s;
    // The timer may be asleep with no deadline at all; the changed number makes its wait condition
    // true, so it works out the next one again.
    timerGen_++;
  }
  wake_.notify_all();
}

// Each pass sorts the unverified connections into those past their deadline, which it kicks, and
// the rest, whose earliest deadline sets how long it sleeps. It holds mu_ except while kicking and
// waiting.
void RelayHost::Core::timerLoop(std::stop_token st) {
  std::unique_lock lk(mu_);
  while (!st.stop_requested()) {
    auto now = Clock::now();
    auto next = Clock::time_point::max();
    std::vector<int64_t> due;
    for (const auto& [id, s] : conns_) {
      if (s->verified) continue;
      if (s->deadline <= now) {
        due.push_back(id);
      } else {
        next = std::min(next, s->deadline);
      }
    }
    if (!due.empty()) {
      // Mark them so a second pass does not kick them again before they go.
      std::vector<std::pair<int64_t, std::shared_ptr<ConnState>>> states;
      for (int64_t id : due) states.emplace_back(id, conns_[id]);
      for (auto& [id, s] : states) s->deadline = Clock::time_point::max();
      // kick() takes mu_ itself and writes to the socket, so the lock must be free here.
      lk.unlock();
      for (auto& [id, s] : states) {
        bool still;
        {
          std::lock_guard g(mu_);
          auto it = conns_.find(id);
          // While unlocked, the phone may have been verified, or its id given to a new connection,
          // and neither may be kicked for the old deadline.
          still = it != conns_.end() && it->second == s && !s->verified;
        }
        if (still) kick(id, "timeout");
      }
      lk.lock();
      continue;
    }
    // Read under the lock that the wait releases, so a connection opened after the scan still
    // changes the number and ends the wait.
    uint64_t seen = timerGen_;
    if (next == Clock::time_point::max()) {
      wake_.wait(lk, st, [&] { return timerGen_ != seen; });
    } else {
      wake_.wait_until(lk, st, next, [&] { return timerGen_ != seen; });
    }
  }
}

// Takes a copy of the socket and writes without mu_, so a write that takes up to 30 s does not
// hold up other callers. With no socket the frame is dropped.
void RelayHost::Core::write(const json& frame) {
  std::shared_ptr<WsClient> ws;
  {
    std::lock_guard lk(mu_);
    ws = ws_;
  }
  if (!ws) return;
  (void)ws->write(marshal(frame), std::chrono::seconds(30));
}

// The message is serialised twice: once into text for "data", which must be a string, and again as
// part of the frame.
void RelayHost::Core::raw(int64_t id, const json& msg) { write({{"t", "msg"}, {"conn", id}, {"data", marshal(msg)}}); }

// The error goes out ahead of the kick, while the phone's connection is still there to carry it.
void RelayHost::Core::kick(int64_t id, const std::string& code) {
  raw(id, {{"t", "error"}, {"code", code}});
  write({{"t", "kick"}, {"conn", id}});
  end(id);
}

// Forgets a connection and, if it was verified, tells the owner with a null client. Calling it
// again is harmless: the entry is gone and it returns early.
void RelayHost::Core::end(int64_t id) {
  std::shared_ptr<ConnState> s;
  std::optional<PairedClient> client;
  bool verified = false;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    s = it->second;
    conns_.erase(it);
    verified = s->verified;
    client = s->client;
  }
  if (verified && client && opts_.OnSession) opts_.OnSession(id, nullptr);
}

// Compares the state and not just the id, because the relay can open a new connection under the
// same number.
bool RelayHost::Core::current(int64_t id, const std::shared_ptr<ConnState>& s) {
  std::lock_guard lk(mu_);
  auto it = conns_.find(id);
  return it != conns_.end() && it->second == s;
}

// Asks for the client list afresh on each call, so a removed device or a changed key takes effect
// at its next record.
bool RelayHost::Core::authorized(const PairedClient& c) {
  for (const auto& d : opts_.Clients())
    if (d.CID == c.CID && d.Pub == c.Pub && !d.Pending) return true;
  return false;
}

// Chooses the handler by envelope type and by how far the connection has come. What fits neither,
// such as a second "hello" or a missing type, gets the connection kicked.
void RelayHost::Core::onClientData(int64_t id, const std::string& data) {
  std::shared_ptr<ConnState> s;
  {
    std::lock_guard lk(mu_);
    auto it = conns_.find(id);
    if (it == conns_.end()) return;
    s = it->second;
  }
  auto env = decodePhoneEnvelope(data);
  if (!env) return kick(id, "malformed");
  const std::string &t = env->t, &ce = env->ce, &box = env->box, &cidBox = env->cidBox, &pqe = env->pqe;
  bool hasSession;
  {
    std::lock_guard lk(mu_);
    hasSession = s->channel && s->client;
  }
  if (t == "pair" && !s->pairing && !s->hello) return onPair(id, s, ce, box);
  if (t == "hello" && !s->pairing && !s->hello) return onHello(id, s, ce, cidBox, pqe);
  if (t == "rec" && hasSession) {
    if (!env->r) return kick(id, "unexpected");
    return onRecord(id, s, *env->r);
  }
  if (t == "rec" && s->decoy) return kick(id, "crypto");
  kick(id, "unexpected");
}

void RelayHost::Core::onPair(int64_t id, const std::shared_ptr<ConnState>& s, const std::string& ce,
                       const std::string& box) {
  s->pairing = true;
  std::vector<PendingCode> codes;
  {
    std::lock_guard lk(mu_);
    // Works on copies so that trying each code does not hold mu_; the copies are wiped after the
    // loop.
    codes = codes_;
  }
  auto now = std::chrono::system_clock::now();
  std::optional<PairAccepted> acc;
  Bytes winner;
  for (const auto& c : codes) {
    if (c.expires <= now) continue;
    auto r = PairHostAccept(opts_.Key, c.code, ce, box, opts_.HostName);
    if (r) {
      acc = std::move(*r);
      winner = c.code;
      break;
    }
  }
  for (auto& c : codes) wipe(c.code);
  if (!acc) return kick(id, "bad-code");
  if (!current(id, s)) return;
  bool approval = false;
  bool found = false;
  {
    std::lock_guard lk(mu_);
    auto later = std::chrono::system_clock::now();
    for (auto it = codes_.begin(); it != codes_.end(); ++it) {
      // The code may have expired or been used since the copy was made. Finding and erasing it
      // under one lock lets only one connection redeem it.
      if (ctEqual(it->code, winner) && it->expires > later) {
        approval = it->approval;
        wipe(it->code);
        codes_.erase(it);
        found = true;
        break;
      }
    }
  }
  // The code's text tells the host which pairing this device answers.
  std::string codeText = B64u(winner);
  wipe(winner);
  if (!found) return kick(id, "bad-code");
  PairedClient pc;
  // The id is computed from the device's public key, not taken from what the phone says about
  // itself.
  pc.CID = KeyID(acc->ClientPub);
  pc.Pub = B64u(acc->ClientPub);
  pc.Name = acc->Name.empty() ? "Device" : acc->Name;
  pc.PairedAt = unixMillis();
  pc.Pending = approval;
  if (!acc->PSK.empty()) pc.PSK = B64u(acc->PSK);
  wipe(acc->PSK);
  // The device is handed over before the reply is sent, so the host has been told of it by the
  // time the phone can act on the answer.
  opts_.OnPaired(pc, codeText);
  raw(id, acc->Reply);
}

// Finds which device is calling and answers with a session for it. Success only stores the
// channel: the connection stays unverified, with its deadline running, until onRecord opens a
// first record.
void RelayHost::Core::onHello(int64_t id, const std::shared_ptr<ConnState>& s, const std::string& ce,
                        const std::string& cidBox, const std::string& pqe) {
  s->hello = true;
  auto cid = HelloClientID(opts_.Key, ce, cidBox, pqe);
  if (!cid) return kick(id, "crypto");
  json payload = {{"host", opts_.HostName}, {"v", 1}};
  std::optional<PairedClient> device;
  for (auto& d : opts_.Clients()) {
    if (d.CID == *cid) {
      device = d;
      break;
    }
  }
  if (!device) {
    // The decoy: the same steps as a real session under a key nobody holds,
    // so the answer has the same shape, sizes and work as a genuine one.
    auto decoy = SessionHostAccept(opts_.Key, GenerateKeyPair().Public, payload, {}, ce, pqe);
    if (!decoy) return kick(id, "crypto");
    s->decoy = true;
    return raw(id, decoy->Reply);
  }
  auto pub = UnB64u(device->Pub);
  if (!pub || pub->size() != 32) return kick(id, "crypto");
  Bytes psk;
  if (!device->PSK.empty()) {
    auto p = UnB64u(device->PSK);
    if (!p || p->size() != 32) return kick(id, "crypto");
    psk = std::move(*p);
  }
  auto acc = SessionHostAccept(opts_.Key, *pub, payload, psk, ce, pqe);
  wipe(psk);
  if (!acc) return kick(id, "crypto");
  if (!current(id, s)) return;
  {
    std::lock_guard lk(mu_);
    // Channel and client are set under one lock because onClientData treats the two together as a
    // session.
    s->channel = std::move(acc->channel);
    s->client = *device;
  }
  raw(id, acc->Reply);
}

// Opens one record and passes its text on. The first that opens shows that the phone holds the
// session's keys, and only then is the connection marked verified and announced. The caller must
// have checked that channel and client are set.
void RelayHost::Core::onRecord(int64_t id, const std::shared_ptr<ConnState>& s, const std::string& rec) {
  std::shared_ptr<Channel> ch;
  PairedClient client;
  bool verified;
  {
    std::lock_guard lk(mu_);
    ch = s->channel;
    client = *s->client;
    verified = s->verified;
  }
  auto plain = ch->Open(rec);
  if (!plain) return kick(id, "crypto");
  Wiped wp(*plain);
  if (!current(id, s)) return;
  if (!verified) {
    for (const auto& d : opts_.Clients()) {
      // A device awaiting approval would also fail authorized(), so it is looked for first and
      // gets its own code instead of "revoked".
      if (d.CID == client.CID && d.Pub == client.Pub && d.Pending) return kick(id, "pending-approval");
    }
    if (!authorized(client)) return kick(id, "revoked");
    {
      std::lock_guard lk(mu_);
      // Set before OnSession runs, so a message sent from that callback already reaches this
      // connection.
      s->verified = true;
    }
    write({{"t", "verified"}, {"conn", id}});
    if (opts_.OnSession) opts_.OnSession(id, &client);
  }
  // Checked for each record, so a session that is already open stops being served once its device
  // is removed.
  if (!authorized(client)) return kick(id, "revoked");
  if (opts_.OnMessage) opts_.OnMessage(id, client, *plain);
}

// Sends JSON text to one connection, or to all verified ones when conn is negative. sendMu is held
// while raw() takes mu_, so code that holds mu_ must not wait for sendMu.
void RelayHost::Core::sendText(int64_t conn, const std::string& text) {
  std::vector<std::pair<int64_t, std::shared_ptr<ConnState>>> targets;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : conns_) {
      if (s->channel && s->verified && (conn < 0 || id == conn)) targets.emplace_back(id, s);
    }
  }
  for (auto& [id, s] : targets) {
    // Seal and write under the connection's own lock, so its records reach
    // the wire in counter order whichever task sends them.
    std::lock_guard lk(s->sendMu);
    auto rec = s->channel->Seal(RawJSON{text});
    if (!rec) continue;
    raw(id, {{"t", "rec"}, {"r", *rec}});
  }
}

// Also catches sessions that have said hello but are not yet verified, since the client is stored
// by then.
void RelayHost::Core::DisconnectClient(const std::string& cid) {
  std::vector<int64_t> ids;
  {
    std::lock_guard lk(mu_);
    for (const auto& [id, s] : conns_)
      if (s->client && s->client->CID == cid) ids.push_back(id);
  }
  for (int64_t id : ids) kick(id, "revoked");
}

// Issues a fresh random code that onPair accepts until it expires or is used. Several can be
// pending at once.
PairingInfo RelayHost::Core::NewPairing(std::chrono::milliseconds lifetime, bool approval) {
  Bytes code = RandomBytes(32);
  PairingInfo info{opts_.Relay, opts_.HostID, B64u(opts_.Key.Public), B64u(code), opts_.HostName};
  std::lock_guard lk(mu_);
  auto now = std::chrono::system_clock::now();
  // Expired codes are cleared out here, and each is wiped before its entry is removed.
  std::erase_if(codes_, [&](PendingCode& c) {
    if (c.expires > now) return false;
    wipe(c.code);
    return true;
  });
  // The code is moved away here, so the text in info had to be made from it beforehand.
  codes_.push_back({std::move(code), now + lifetime, approval});
  return info;
}

}  // namespace lumvane::protocol
