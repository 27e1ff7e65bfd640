// Phone messages as the phone link hands them on once a record is opened
// (`Remote::onMessage`), served by an in-process daemon record with a small
// layout and no running pane. The input's first byte picks the device (bit 0
// set: a view-only one), each following line is one message's plain text.
//
// Left out: requests that would start shells ("layout" "new-tab" and
// "new-stream") and a full device's "http", which would reach whatever
// listens on this machine's ports; a view-only device's "http" is refused
// before any of that and stays in.
//
// What must hold: every message the host sends is one wire object with a
// "t" and only numbers that readers of doubles take exactly; every "layout"
// and "usage" request gets its one answer; and a view-only device changes
// nothing in the layout and leaves nothing in the audit log.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/json_out.h"
#include "base/strings.h"
#include "daemon/approvals.h"
#include "daemon/daemon.h"
#include "daemon/remote/remote.h"
#include "daemon/remote/remote_audit.h"
#include "fuzz/daemon_record.h"
#include "protocol/wire_json.h"

using nlohmann::json;
using namespace lumvane;
using fuzz::exactNumbers;

namespace {

constexpr const char* kKey = "oMUfq1NxFSOMt6hDs2uuulrhyvGvSmw3SVhM4J6zeU8";
constexpr int64_t kConn = 7;
// Messages served per input; the slower ones run on the phone jobs' tasks,
// which take more than this without refusing any.
constexpr int kMaxMessages = 16;

[[noreturn]] void fail(const char* what, const std::string& detail) {
  fprintf(stderr, "%s\n%s\n", what, detail.c_str());
  abort();
}

PairedClient device(const std::string& cid, const std::string& role) {
  PairedClient c;
  c.CID = cid;
  c.Pub = "pub";
  c.Name = "phone";
  c.PairedAt = 1000;
  c.Role = role;
  return c;
}

struct Fixture {
  Daemon d;
  PairedClient full = device("cid-full-0000000000", "");
  PairedClient view = device("cid-view-0000000000", "view");
  std::mutex mu;
  std::vector<std::string> sent;  // wire texts, under mu

  Fixture() {
    fuzz::useTempFolder(d);
    // The usage report reads empty folders; no relay is ever started.
    for (const char* v : {"LUMVANE_CLAUDE_DIR", "LUMVANE_CODEX_DIR", "LUMVANE_OMP_DIR", "LUMVANE_AGY_DIR"})
      setenv(v, d.dir.c_str(), 1);
    unsetenv("LUMVANE_RELAY");
    Identity id;
    id.Key = kKey;
    id.Relay = "http://127.0.0.1:9";
    id.Clients = std::vector<PairedClient>{full, view};
    if (!writeFileAtomic(d.dir + "/identity.json", id.encode())) abort();
    auto r = newRemote(d);
    if (!r) fail("no phone link:", r.error());
    d.remote = std::move(*r);
    d.approvals = std::make_unique<Approvals>(d);
    d.remote->setTap([this](int64_t, const std::string& text) {
      std::lock_guard lk(mu);
      sent.push_back(text);
    });
  }

  std::vector<std::string> take() {
    std::lock_guard lk(mu);
    return std::exchange(sent, {});
  }
};

// What the fuzzer must not let through: see the file's head.
bool leftOut(const json& msg, bool viewOnly) {
  if (!msg.is_object()) return false;
  Req r{msg};
  std::string t = r.str("t");
  if (t == "http") return !viewOnly;
  if (t != "layout") return false;
  std::string op = r.str("op");
  return op == "new-tab" || op == "new-stream";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();  // kept: the record is never destroyed
  if (size == 0) return 0;
  Daemon& d = f->d;
  Remote& remote = *d.remote;
  bool viewOnly = data[0] & 1;
  const PairedClient& client = viewOnly ? f->view : f->full;
  d.whileLocked([&] { d.model = decodeModel(fuzz::kSampleState); });
  std::string auditFile = joinPath(d.dir, kAuditFile);
  unlink(auditFile.c_str());
  json before = d.tree();

  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  int served = 0, answersDue = 0;
  for (size_t i = 0; i < in.size() && served < kMaxMessages;) {
    size_t e = in.find('\n', i);
    if (e == std::string_view::npos) e = in.size();
    std::string plain(in.substr(i, e - i));
    i = e + 1;
    // The handler reads the message the same way; this is only to know
    // what it will do.
    auto msg = protocol::parseWireJSON(trimSpace(plain));
    if (msg && leftOut(*msg, viewOnly)) continue;
    if (msg && msg->is_object()) {
      std::string t = Req{*msg}.str("t");
      if (t == "layout" || t == "usage") answersDue++;
    }
    served++;
    remote.onMessage(kConn, client, plain);
  }

  // The tasks' answers, then the subscription ended and the feeds drained.
  std::vector<std::string> sent;
  auto due = [&] {
    int n = 0;
    for (const auto& s : sent) {
      auto v = protocol::parseWireJSON(s);
      if (v && v->is_object() && v->contains("t") && ((*v)["t"] == "result" || (*v)["t"] == "usage")) n++;
    }
    return n;
  };
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    for (auto& s : f->take()) sent.push_back(std::move(s));
    if (due() >= answersDue) break;
    if (std::chrono::steady_clock::now() > deadline)
      fail("a layout or usage request got no answer:", std::to_string(due()) + " of " + std::to_string(answersDue));
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  remote.onMessage(kConn, f->full, R"({"t":"subscribe"})");
  remote.flushFeeds();
  for (auto& s : f->take()) sent.push_back(std::move(s));

  for (const auto& s : sent) {
    auto v = protocol::parseWireJSON(s);
    if (!v || !v->is_object() || !v->contains("t") || !(*v)["t"].is_string())
      fail("the host sent something that is no message:", s);
    if (!exactNumbers(*v)) fail("the host sent a number that readers of doubles cannot take exactly:", s);
  }
  if (viewOnly) {
    if (access(auditFile.c_str(), F_OK) == 0) fail("a view-only device's message was audited:", auditFile);
    json after = d.tree();
    if (after != before) fail("a view-only device changed the layout:", writeJSON(before) + "\n" + writeJSON(after));
  }
  return 0;
}
