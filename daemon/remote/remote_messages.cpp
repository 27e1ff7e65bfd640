// Messages from paired phones: one entry for every record the relay link
// has opened and verified, and one handler per message type.
//
// Every handler runs on the relay link's read task, one message at a time,
// so none of them waits: typing goes to the daemon's one typing worker,
// layout requests and usage reports to tasks of their own (PhoneJobs), HTTP
// requests to the proxy's pool. Remote's lock is held only to read the
// device's role and note when it was seen, to change a push registration
// and to change a subscription; never while the daemon is called.
#include <algorithm>
#include <thread>

#include "base/files.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/time_util.h"
#include "base/utf8.h"
#include "daemon/approvals.h"
#include "daemon/daemon.h"
#include "daemon/remote/remote.h"
#include "daemon/remote/remote_audit.h"
#include "daemon/remote/remote_push.h"
#include "protocol/wire_json.h"

namespace lumvane {

using nlohmann::json;

namespace {

// Typed text is cut to this many bytes, pasted text to the larger one,
// each on a whole character.
constexpr size_t kMaxText = 100000;
constexpr size_t kMaxTypedText = 2000;
// The longest name of the phone key table ("shift-tab", "backspace"): a
// longer one is no key and is not queued.
constexpr size_t kMaxKeyName = 16;
// Upload ids looked at per answer of a decision.
constexpr size_t kMaxAttached = 20;
// Files are pasted, then the text follows after this pause, so the program
// in the pane takes them as separate inputs.
constexpr auto kAfterPaths = std::chrono::milliseconds(300);
constexpr int64_t kDefaultUsageDays = 30;
constexpr int64_t kMaxUsageDays = 3650;
constexpr const char* kViewOnly = "This device is view only.";

bool pushKey(const std::string& key) {
  if (key.size() != 43) return false;
  return std::all_of(key.begin(), key.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
}

bool present(const Req& r, const char* key) {
  const json* v = r.raw(key);
  return v && !v->is_null();
}

}  // namespace

// One phone message as its handler sees it.
struct PhoneMessage {
  int64_t conn;
  const PairedClient& client;
  Req req;
};

struct PhoneMessages {
  using Run = void (*)(Remote& r, const PhoneMessage& m);
  struct Type {
    std::string_view t;
    bool acting;  // refused for a view-only device, and audited
    Run run;
    Run refuse;  // a view-only device's answer; none when it gets none
  };

  static void subscribe(Remote& r, const PhoneMessage& m) {
    std::optional<int64_t> pane;
    if (present(m.req, "pane")) pane = m.req.num("pane").first;
    r.subscribe(m.conn, pane);
  }

  static void text(Remote& r, const PhoneMessage& m) {
    int64_t pane = m.req.num("pane").first;
    if (!r.d.paneExists(pane)) return;
    bool typed = m.req.flag("typed", false);
    std::string text(cutBytes(m.req.str("text"), typed ? kMaxTypedText : kMaxText));
    std::vector<std::string> paths;
    if (const json* files = m.req.raw("files"); files && files->is_array()) {
      for (const auto& f : *files) {
        if (!f.is_string()) continue;
        std::string p = r.uploads().path(m.client.CID, f.get<std::string>());
        if (!p.empty()) paths.push_back(std::move(p));
      }
    }
    bool submit = m.req.flag("submit", false);
    Daemon& d = r.d;
    d.queueTyping([&d, pane, paths = std::move(paths), text = std::move(text), submit, typed] {
      if (!paths.empty()) {
        std::string words;
        for (const auto& p : paths) words += shellQuote(p) + " ";
        (void)d.sendText(pane, words, false, false);
        std::this_thread::sleep_for(kAfterPaths);
      }
      (void)d.sendText(pane, text, submit, typed);
    });
  }

  static void key(Remote& r, const PhoneMessage& m) {
    int64_t pane = m.req.num("pane").first;
    std::string name = m.req.str("key");
    if (name.size() > kMaxKeyName) return;
    Daemon& d = r.d;
    d.queueTyping([&d, pane, name = std::move(name)] { (void)d.sendKey(pane, name); });
  }

  static void decide(Remote& r, const PhoneMessage& m) {
    std::string id = m.req.str("id");
    std::string who = "device " + stripControls(m.client.Name) + " (" + m.client.CID + ")";
    const json* allow = m.req.raw("allow");
    // Only a JSON true or false decides as itself; anything else denies.
    if (!allow || !allow->is_boolean()) {
      (void)r.d.approvals->decide(id, false, std::nullopt, who);
      return;
    }
    json answers = r.withAttachments(m.client.CID, m.req.raw("answers"), m.req.raw("files"));
    std::optional<json> given;
    if (!answers.is_null()) given = std::move(answers);
    // An id that is unknown or already settled changes nothing: the phones
    // see the outcome in the next approvals list.
    (void)r.d.approvals->decide(id, allow->get<bool>(), std::move(given), who);
  }

  static void layout(Remote& r, const PhoneMessage& m) {
    int64_t conn = m.conn;
    std::string rid = m.req.str("rid");
    Req req = m.req;
    bool taken = r.jobs.submit(spawner(r), [&r, conn, rid, req = std::move(req)] {
      json res = r.layout(req);
      res["t"] = "result";
      res["rid"] = rid;
      r.send(conn, res);
    });
    if (!taken) r.send(conn, json{{"t", "result"}, {"rid", rid}, {"error", "Too many requests."}});
  }
  static void layoutRefused(Remote& r, const PhoneMessage& m) {
    r.send(m.conn, json{{"t", "result"}, {"rid", m.req.str("rid")}, {"error", kViewOnly}});
  }

  static void upload(Remote& r, const PhoneMessage& m) {
    auto res = r.uploads().chunk(m.client.CID, m.req.obj);
    if (!res) return;
    json answer{{"t", "uploaded"}, {"id", res->id}};
    if (!res->err.empty()) answer["error"] = res->err;
    r.send(m.conn, answer);
  }
  static void uploadRefused(Remote& r, const PhoneMessage& m) {
    r.send(m.conn, json{{"t", "uploaded"}, {"id", m.req.str("id")}, {"error", kViewOnly}});
  }

  static void http(Remote& r, const PhoneMessage& m) {
    int64_t conn = m.conn;
    r.proxy.submit(m.client.CID, m.req.obj, [&r, conn](const json& piece) { r.send(conn, piece); });
  }
  static void httpRefused(Remote& r, const PhoneMessage& m) {
    r.send(m.conn, proxyError(m.req.str("id"), kViewOnly));
  }

  static void push(Remote& r, const PhoneMessage& m) {
    const std::string& cid = m.client.CID;
    std::optional<DevicePush> reg;
    bool forget = !present(m.req, "id");
    if (!forget) {
      std::string id = m.req.str("id"), service = m.req.str("service"), key = m.req.str("key");
      if (validUploadID(id) && safeRelay(service)) reg = DevicePush{id, service, pushKey(key) ? key : ""};
    }
    std::lock_guard lk(r.mu);
    if (forget) r.id.Push.erase(cid);
    else if (reg) r.id.Push[cid] = *reg;
    // Saved in every case, so the device's last-seen time is kept too.
    r.saveLocked();
  }

  static void usage(Remote& r, const PhoneMessage& m) {
    int64_t days = kDefaultUsageDays;
    if (auto [n, found] = m.req.num("days"); found && n >= 0) days = std::min(n, kMaxUsageDays);
    int64_t conn = m.conn;
    // A report that cannot be made now is dropped: the phone asks again.
    (void)r.jobs.submit(spawner(r), [&r, conn, days] {
      std::call_once(r.usageOnce, [&r] { r.usage = chat::NewUsageCollector("", "", "", ""); });
      std::string report = r.usage->Collect(r.hostName(), days, nowMillis()).MarshalJSON();
      r.send(conn, protocol::RawJSON{"{\"report\":" + report + ",\"t\":\"usage\"}"});
    });
  }

  static void ping(Remote& r, const PhoneMessage& m) { r.send(m.conn, json{{"t", "pong"}}); }
  static void broadcast(Remote& r, const PhoneMessage& m) {
    r.send(m.conn, json{{"t", "broadcasted"}, {"sent", 0}, {"skipped", 0}});
  }
  // Messages of the Mac app's features, which this host does not have.
  static void nothing(Remote&, const PhoneMessage&) {}

  static PhoneJobs::Spawn spawner(Remote& r) {
    return [&r](std::function<void()> fn) { return r.d.tasks.spawn([fn = std::move(fn)](std::stop_token) { fn(); }); };
  }

  static constexpr Type kTypes[] = {
      {"subscribe", false, subscribe, nullptr},
      {"text", true, text, nullptr},
      {"key", true, key, nullptr},
      {"decide", true, decide, nullptr},
      {"layout", true, layout, layoutRefused},
      {"upload", true, upload, uploadRefused},
      {"http", true, http, httpRefused},
      {"push", false, push, nullptr},
      {"usage", false, usage, nullptr},
      {"ping", false, ping, nullptr},
      {"broadcast", true, broadcast, nullptr},
      {"unqueue", true, nothing, nullptr},
      {"web", true, nothing, nullptr},
  };

  static void receive(Remote& r, int64_t conn, const PairedClient& client, const std::string& plain) {
    auto v = protocol::parseWireJSON(trimSpace(plain));
    if (!v || !(v->is_object() || v->is_null())) return;
    PhoneMessage m{conn, client, Req{v->is_null() ? json::object() : std::move(*v)}};
    std::string role = client.Role;
    {
      std::lock_guard lk(r.mu);
      r.id.Seen[client.CID] = nowMillis();
      // The stored device wins: a role changed meanwhile counts at once.
      if (r.id.Clients)
        for (const auto& c : *r.id.Clients)
          if (c.CID == client.CID) role = c.Role;
    }
    std::string t = m.req.str("t");
    const Type* type = nullptr;
    for (const auto& k : kTypes)
      if (k.t == t) type = &k;
    if (!type) return;
    if (type->acting && role == "view") {
      if (type->refuse) type->refuse(r, m);
      return;
    }
    // Written off this task (the relay link's one reader): a log that
    // stalls holds up no phone.
    if (type->acting) r.auditLog().record(t, m.req.obj, client);
    type->run(r, m);
  }
};

bool PhoneJobs::submit(const Spawn& spawn, std::function<void()> job) {
  {
    std::lock_guard lk(mu_);
    if (running_ >= limit_) {
      if (waiting_.size() >= queued_) return false;
      waiting_.push_back(std::move(job));
      return true;
    }
    running_++;
  }
  if (spawn([this, job = std::move(job)]() mutable { work(std::move(job)); })) return true;
  std::lock_guard lk(mu_);
  running_--;
  return false;
}

void PhoneJobs::work(std::function<void()> job) {
  for (;;) {
    job();
    std::lock_guard lk(mu_);
    if (waiting_.empty()) {
      running_--;
      return;
    }
    job = std::move(waiting_.front());
    waiting_.pop_front();
  }
}

void Remote::onMessage(int64_t conn, const PairedClient& c, const std::string& plain) {
  PhoneMessages::receive(*this, conn, c, plain);
}

UploadStore& Remote::uploads() {
  std::call_once(uploadsOnce, [this] { uploadStore = std::make_unique<UploadStore>(joinPath(d.dir, "uploads")); });
  return *uploadStore;
}

json Remote::withAttachments(const std::string& cid, const json* answers, const json* files) {
  if (!answers) return nullptr;
  if (!files || !answers->is_object() || !files->is_object()) return *answers;
  json out = *answers;
  for (const auto& [key, ids] : files->items()) {
    auto it = out.find(key);
    if (!ids.is_array() || it == out.end() || !it->is_string()) continue;
    std::vector<std::string> paths;
    size_t looked = 0;
    for (const auto& one : ids) {
      if (looked++ == kMaxAttached) break;
      if (!one.is_string()) continue;
      std::string p = uploads().path(cid, one.get<std::string>());
      if (!p.empty()) paths.push_back(std::move(p));
    }
    if (paths.empty()) continue;
    std::string joined;
    for (const auto& p : paths) joined += (joined.empty() ? "" : ", ") + p;
    *it = it->get<std::string>() + " (attached: " + joined + ")";
  }
  return out;
}

}  // namespace lumvane
