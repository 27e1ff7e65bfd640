/*
 * Serves the Model Context Protocol, one JSON message per line, over a pair of descriptors. mcpCmd
 * reads the options and sets up the descriptors, then serveMCP passes each line from a LineReader
 * to an mcpServer, which decodes it through rpcObject. Simple requests are answered on the reading
 * thread, while tool calls go through a queue to worker threads, so a cancellation can be read
 * while a call is running. The server must be drained before the output descriptor is closed,
 * because workers write to it.
 */
#include "cmd/lumvane/mcp.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>

#include "base/fd_io.h"
#include "base/json_in.h"
#include "base/json_out.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "cmd/lumvane/client.h"
#include "cmd/lumvane/mcp_tools.h"
#include "cmd/lumvane/usage.h"

namespace lumvane::cli {

using nlohmann::json;

// How long drain() lets calls finish by themselves; at zero it cancels at once whatever is still
// active.
std::chrono::milliseconds mcpDrainTimeout{5000};

namespace {

// Scanning JSON text that the parser has already accepted: only the
// boundaries of strings and values are looked for.
size_t skipSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) i++;
  return i;
}

// Takes the index of an opening quote and returns the one just past the closing quote, or s.size()
// if the string never closes.
size_t skipString(std::string_view s, size_t i) {
  for (i++; i < s.size(); i++) {
    // The character after a backslash is stepped over unseen, so an escaped quote doesn't end the
    // string.
    if (s[i] == '\\') {
      i++;
    } else if (s[i] == '"') {
      return i + 1;
    }
  }
  return s.size();
}

size_t skipValue(std::string_view s, size_t i) {
  if (i >= s.size()) return i;
  if (s[i] == '"') return skipString(s, i);
  if (s[i] == '{' || s[i] == '[') {
    // One counter serves both kinds of bracket, so their pairing isn't checked here. Strings are
    // jumped over whole: in {"a":"}"} the depth reaches 0 only at the last brace.
    int depth = 0;
    while (i < s.size()) {
      char c = s[i];
      if (c == '"') {
        i = skipString(s, i);
        continue;
      }
      if (c == '{' || c == '[') depth++;
      if ((c == '}' || c == ']') && --depth == 0) return i + 1;
      i++;
    }
    return i;
  }
  while (i < s.size() && !strchr(",}] \t\r\n", s[i])) i++;
  return i;
}

// The parser's message without its "[json.exception.…] " prefix.
std::string readerError(const std::exception& e) {
  std::string m = e.what();
  if (m.rfind("[json.exception.", 0) == 0)
    if (size_t end = m.find("] "); end != std::string::npos) m.erase(0, end + 2);
  return m;
}

// Calls member(key text, value offset, value length) for each member of
// the object that s holds at its top level.
template <class Fn>
void eachMember(std::string_view s, Fn&& member) {
  // Offsets count from the start of s, and the key text keeps its quotes and escapes. The walk
  // stops without a report at the first thing that doesn't fit; members before it have already
  // been passed on.
  size_t i = skipSpace(s, 0);
  if (i >= s.size() || s[i] != '{') return;
  i++;
  for (;;) {
    i = skipSpace(s, i);
    if (i >= s.size() || s[i] != '"') break;
    size_t keyAt = i;
    i = skipString(s, i);
    std::string_view key = s.substr(keyAt, i - keyAt);
    i = skipSpace(s, i);
    if (i >= s.size() || s[i] != ':') break;
    i = skipSpace(s, i + 1);
    size_t at = i;
    i = skipValue(s, i);
    member(key, at, i - at);
    i = skipSpace(s, i);
    if (i >= s.size() || s[i] != ',') break;
    i++;
  }
}

// True for a number that strtod turns into infinity, such as 1e999 or -1e999. A number too close
// to zero to hold doesn't count.
bool beyondDouble(std::string_view v) {
  if (v.empty() || (v[0] != '-' && (v[0] < '0' || v[0] > '9'))) return false;
  std::string text(v);
  return std::isinf(std::strtod(text.c_str(), nullptr));
}

// The text with each top-level member's number that no double holds made 0,
// so that the parser takes the rest; nullopt when there is none.
std::optional<std::string> finiteMembers(std::string_view s) {
  std::string out;
  // With {"id":1e999,"a":2} the value lies at offset 6 with length 5: out takes the first 6 bytes
  // and a 0, copied becomes 11, and the tail completes {"id":0,"a":2}.
  size_t copied = 0;
  eachMember(s, [&](std::string_view, size_t at, size_t len) {
    if (!beyondDouble(s.substr(at, len))) return;
    out.append(s.substr(copied, at - copied));
    out += "0";
    copied = at + len;
  });
  // A value can't start at offset 0, where the opening brace is, so copied is still 0 only if
  // nothing was replaced.
  if (copied == 0) return std::nullopt;
  out.append(s.substr(copied));
  return out;
}

}  // namespace

// Keeps the text in two forms: value_ for typed lookups, and members_, which marks where each
// top-level value lies in src_ so that it can be quoted as written.
Result<rpcObject> rpcObject::parse(std::string_view text) {
  rpcObject o;
  o.src_ = validUTF8(text);
  auto ready = boundedJSONText(o.src_);
  // The caller says "not JSON: " before the reader's text.
  if (!ready || nestsDeeper(*ready, kMaxJSONDepth))
    return errorf("a string left open or holding a control byte, a NUL byte, or nesting deeper than " +
                  std::to_string(kMaxJSONDepth) + " levels");
  try {
    o.value_ = json::parse(*ready);
  } catch (const json::out_of_range& e) {
    // A number too large for a double: kept as its text when it is a
    // member's whole value (an id is echoed as written).
    auto finite = finiteMembers(*ready);
    // Only top-level values are replaced, so a number too large inside a nested object or array
    // still fails, here or in the second parse.
    if (!finite) return errorf(readerError(e));
    try {
      o.value_ = json::parse(*finite);
    } catch (const json::exception& again) {
      return errorf(readerError(again));
    }
  } catch (const json::exception& e) {
    return errorf(readerError(e));
  }
  if (o.value_.is_null()) {
    // A null text acts as an object without members, so lookups need no special case; null_ lets
    // decodeMessage refuse it all the same.
    o.value_ = json::object();
    o.null_ = true;
    return o;
  }
  if (!o.value_.is_object()) return errorf(std::string("expected an object, not ") + o.value_.type_name());
  // The offsets must come from src_, since raw() and text() cut their pieces out of it.
  eachMember(o.src_, [&](std::string_view keyText, size_t at, size_t len) {
    auto key = parseOutsideJSON(keyText);
    if (key && key->is_string()) o.members_.push_back({key->get<std::string>(), at, len});
  });
  return o;
}

// Finds the spelling under which a name is stored. An exact match wins over one that differs in
// ASCII case, and among equals the later member wins: with {"ID":1,"Id":2}, asking for "id" gives
// "Id".
std::optional<std::string> rpcObject::pick(std::string_view name) const {
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (it->name == name) return it->name;
  const std::string lower = asciiLower(name);
  for (auto it = members_.rbegin(); it != members_.rend(); ++it)
    if (asciiLower(it->name) == lower) return it->name;
  return std::nullopt;
}

// A missing name gives nullptr, but a member that is null gives a pointer to a JSON null, so
// callers test for both. The pointer leads into value_ and lasts no longer than this object.
const json* rpcObject::find(std::string_view name) const {
  auto key = pick(name);
  if (!key) return nullptr;
  auto it = value_.find(*key);
  return it == value_.end() ? nullptr : &*it;
}

// A number comes back exactly as sent, so 1.0 keeps its form and 1e999 isn't lost to the 0 held
// for it in value_; other values are written anew. An empty result means that there is no such
// member.
std::string rpcObject::text(std::string_view name) const {
  auto key = pick(name);
  if (!key) return "";
  auto it = value_.find(*key);
  if (it == value_.end()) return "";
  if (it->is_number()) {
    // The last member of that name is the one the parser kept.
    for (auto m = members_.rbegin(); m != members_.rend(); ++m)
      if (m->name == *key) return src_.substr(m->at, m->len);
  }
  return writeJSON(*it);
}

// Unlike text(), this gives the source slice whatever the value's type, so params can be parsed
// again later on a worker.
std::string rpcObject::raw(std::string_view name) const {
  auto key = pick(name);
  if (!key) return "";
  for (auto m = members_.rbegin(); m != members_.rend(); ++m)
    if (m->name == *key) return src_.substr(m->at, m->len);
  return "";
}

Result<rpcMessage> decodeMessage(std::string_view line) {
  auto o = rpcObject::parse(line);
  if (!o) return std::move(o).takeError();
  if (o->null()) return errorf("expected an object, not null");
  rpcMessage m;
  for (auto [name, into] : {std::pair{"jsonrpc", &m.jsonrpc}, std::pair{"method", &m.method}}) {
    // A missing or null member is left empty rather than refused, so that line() can decide what
    // it means for the message.
    const json* v = o->find(name);
    if (!v || v->is_null()) continue;
    if (!v->is_string()) return errorf(std::string("\"") + name + "\" is not a string");
    *into = v->get<std::string>();
  }
  // Kept as JSON text, ready to be put into a reply, so 7 and "7" stay different ids.
  m.id = o->text("id");
  m.params = o->raw("params");
  return m;
}

namespace {

constexpr size_t kFirstBuffer = 64u << 10;

// Lines of the input, each at most kMaxMCPLine bytes with its line feed.
// The buffer starts small and grows only while a long line needs it; a line
// that does not fit is not read any further.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd), buf_(kFirstBuffer) {}

  // The next line without its line feed and a carriage return before it;
  // nullopt at end of input.
  Result<std::optional<std::string>> next() {
    for (;;) {
      // Bytes between start_ and scanned_ are known to hold no line feed, so a long line arriving
      // in pieces isn't searched from its start after each read.
      if (const void* nl = memchr(buf_.data() + scanned_, '\n', end_ - scanned_)) {
        size_t pos = static_cast<const char*>(nl) - buf_.data();
        return take(pos, pos + 1);
      }
      scanned_ = end_;
      if (eof_) {
        // Input that ends without a line feed still yields its last piece as a line; the next call
        // then finds start_ equal to end_ and reports the end.
        if (start_ == end_) return std::optional<std::string>();
        return take(end_, end_);
      }
      makeRoom();
      // Must come before the read: asking for 0 bytes returns 0, which would be taken for end of
      // input.
      if (end_ == buf_.size()) return errorf("a line of the input is over 16 MiB long");
      ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return sysError("read", errno);
      if (n == 0) eof_ = true;
      end_ += static_cast<size_t>(n);
    }
  }

 private:
  // The text stops at lineEnd and the following line starts at next; the two differ by the line
  // feed, except at end of input.
  std::optional<std::string> take(size_t lineEnd, size_t next) {
    size_t len = lineEnd - start_;
    if (len > 0 && buf_[start_ + len - 1] == '\r') len--;
    std::string line(buf_.data() + start_, len);
    start_ = scanned_ = next;
    return line;
  }

  // Moves what is left to the front, and grows the buffer when a line has
  // filled it, up to the limit; after a long line it goes back to its first
  // size.
  void makeRoom() {
    size_t pending = end_ - start_;
    // Shrinking waits until the rest fits in half the first size, which leaves at least 32 KiB
    // free for the next read.
    if (buf_.size() > kFirstBuffer && pending <= kFirstBuffer / 2) {
      std::vector<char> small(kFirstBuffer);
      memcpy(small.data(), buf_.data() + start_, pending);
      buf_.swap(small);
    } else if (start_ > 0) {
      memmove(buf_.data(), buf_.data() + start_, pending);
    }
    // Has to be shifted by the old start_, so this comes before start_ is set to 0.
    scanned_ -= start_;
    end_ = pending;
    start_ = 0;
    // A line of 100,000 bytes fills the first 65,536, and the buffer doubles to 131,072. At the
    // limit it stays full, which next() reports as an error.
    if (end_ == buf_.size() && buf_.size() < kMaxMCPLine) buf_.resize(std::min(buf_.size() * 2, kMaxMCPLine));
  }

  int fd_;
  std::vector<char> buf_;
  // Offsets into buf_, with start_ <= scanned_ <= end_; the bytes from start_ to end_ haven't been
  // handed out yet.
  size_t start_ = 0, end_ = 0, scanned_ = 0;
  bool eof_ = false;
};

struct rpcError {
  int code = 0;
  std::string message;
};

// A request's answer: its result, or an error.
struct rpcAnswer {
  json result;
  std::optional<rpcError> error;
};

rpcAnswer fail(int code, std::string message) { return {nullptr, rpcError{code, std::move(message)}}; }

// The first entry is the answer to a client that asks for a version not listed here.
constexpr const char* kVersions[] = {"2025-06-18", "2025-03-26", "2024-11-05"};

constexpr const char* kInstructions =
    "Lumvane runs the user's terminals, grouped into streams of tabs; coding agents (Claude Code, Codex and others) "
    "run in some of them. list_streams shows them all, with each pane's id, which the other tools take, and the "
    "agent running there, if any. To hand an agent a task, call send_text to its pane, then wait_agent until its "
    "turn ends: that returns the turn. read_agent reads an agent's latest turn at any time. search_history and "
    "show_history find what was said in past sessions.";

json describe(const mcpTool& t) {
  json schema{{"type", "object"}, {"properties", t.Props}, {"additionalProperties", false}};
  if (!t.Required.empty()) schema["required"] = t.Required;
  json notes{{"title", t.Title}, {"readOnlyHint", t.ReadOnly}, {"openWorldHint", t.OpenWorld}};
  // The protocol gives these two hints a meaning only for tools that change something.
  if (!t.ReadOnly) {
    notes["destructiveHint"] = t.Destructive;
    notes["idempotentHint"] = t.Idempotent;
  }
  return json{{"name", t.Name},
              {"title", t.Title},
              {"description", t.Description},
              {"inputSchema", schema},
              {"annotations", notes}};
}

// Cancels one call's context when the server's base context is cancelled.
struct CancelCall {
  std::stop_source* call;
  void operator()() const { call->request_stop(); }
};

// A call, from the line that asked for it until its task ends.
struct Call {
  std::string id, params;
  std::stop_source stop;
  // Declared after stop, so it is destroyed first and unhooks from the base before the source it
  // points to goes away. It holds the address of stop, so a Call must stay in place.
  std::optional<std::stop_callback<CancelCall>> fromBase;
};

// Answers messages and runs tool calls on a pool of workers. line() and drain() belong to one
// thread, which alone starts and joins the workers. mu_ guards the bookkeeping of calls and outMu_
// the output; mu_ isn't held while a reply is written, so a client slow to read doesn't block it.
class mcpServer {
 public:
  mcpServer(int out, bool readOnly) : readOnly_(readOnly), all_(mcpTools()), out_(out) {
    for (const mcpTool& t : all_)
      if (!readOnly_ || t.ReadOnly) tools_.push_back(t);
  }
  // After an explicit drain() this has nothing left to wait for or join.
  ~mcpServer() { drain(); }

  void line(std::string_view raw) {
    std::string text = trimSpace(raw);
    if (text.empty()) return;
    if (text[0] == '[') return reply("null", fail(-32600, "batches aren't supported (MCP 2025-06-18)"));
    auto m = decodeMessage(text);
    if (!m) return reply("null", fail(-32700, "not JSON: " + m.error()));
    if (m->method.empty()) return;
    // Tested before "jsonrpc", because a notification gets no reply, not even an error.
    if (m->id.empty() || m->id == "null") return notification(*m);
    if (m->jsonrpc != "2.0") return reply(m->id, fail(-32600, "\"jsonrpc\" must be \"2.0\""));
    if (m->method == "tools/call") return startCall(std::move(m->id), std::move(m->params));
    reply(m->id, handle(m->method, m->params));
  }

  // End of input: running calls get mcpDrainTimeout to end, then are
  // cancelled; returns once every call task has ended.
  void drain() {
    std::unique_lock lk(mu_);
    // active_ falls only after run() has returned, so at 0 the replies have been sent as well.
    if (!changed_.wait_for(lk, mcpDrainTimeout, [&] { return active_ == 0; })) {
      lk.unlock();
      // The calls' stop callbacks run on this thread inside request_stop(), so mu_ is released
      // first.
      base_.request_stop();
      lk.lock();
      changed_.wait(lk, [&] { return active_ == 0; });
    }
    closing_ = true;
    // Workers need mu_ to leave their wait, so joining them with it held would hang.
    lk.unlock();
    work_.notify_all();
    for (auto& t : workers_) t.join();
    workers_.clear();
  }

 private:
  // The id goes in as it stands, so it must already be JSON text. The line is built first and sent
  // whole under outMu_, which keeps replies from different threads from mixing.
  void reply(const std::string& id, const rpcAnswer& a) {
    std::string line = "{";
    if (a.error) line += "\"error\":" + writeJSON(json{{"code", a.error->code}, {"message", a.error->message}}) + ",";
    line += "\"id\":" + id + ",\"jsonrpc\":\"2.0\"";
    if (!a.error) line += ",\"result\":" + writeJSON(a.result);
    line += "}\n";
    std::lock_guard lk(outMu_);
    // A client that has stopped reading will see its input end too.
    (void)sendAll(out_, line);
  }

  void notification(const rpcMessage& m) {
    if (m.method != "notifications/cancelled") return;
    auto params = rpcObject::parse(m.params);
    if (!params) return;
    std::string id = params->text("requestId");
    std::shared_ptr<Call> call;
    {
      std::lock_guard lk(mu_);
      if (auto it = running_.find(id); it != running_.end()) call = it->second;
    }
    // The copied pointer keeps the call alive if its worker finishes meanwhile. The request is
    // made outside mu_ because it can run callbacks.
    if (call) call->stop.request_stop();
  }

  rpcAnswer handle(const std::string& method, const std::string& params) {
    if (method == "ping") return {json::object(), {}};
    if (method == "initialize") {
      std::string asked;
      if (auto p = rpcObject::parse(params); p)
        if (const json* v = p->find("protocolVersion"); v && v->is_string()) asked = v->get<std::string>();
      // A client asking for "2024-11-05" gets it back; unreadable params or an unlisted version
      // leave the first entry.
      std::string version = kVersions[0];
      for (const char* v : kVersions)
        if (asked == v) version = v;
      return {json{{"protocolVersion", version},
                   {"capabilities", {{"tools", {{"listChanged", false}}}}},
                   {"serverInfo", {{"name", "lumvane"}, {"title", "Lumvane"}, {"version", std::string(buildID())}}},
                   {"instructions", kInstructions}},
              {}};
    }
    if (method == "tools/list") {
      json list = json::array();
      for (const mcpTool& t : tools_) list.push_back(describe(t));
      return {json{{"tools", std::move(list)}}, {}};
    }
    return fail(-32601, "no method " + method);
  }

  rpcAnswer callTool(std::stop_token ctx, const std::string& params) {
    auto p = rpcObject::parse(params);
    if (!p) return fail(-32602, "bad params: " + (params.empty() ? std::string("none given") : p.error()));
    std::string name;
    if (const json* v = p->find("name"); v && !v->is_null()) {
      if (!v->is_string()) return fail(-32602, "bad params: \"name\" is not a string");
      name = v->get<std::string>();
    }
    json args = json::object();
    if (const json* v = p->find("arguments"); v && !v->is_null()) {
      if (!v->is_object()) return fail(-32602, "bad params: \"arguments\" is not an object");
      args = *v;
    }
    for (const mcpTool& t : tools_) {
      if (t.Name != name) continue;
      // Only the name's presence is tested, so a null passes. A gap is told as a tool result with
      // isError set, not as a protocol error, just as run() does for exceptions.
      for (const std::string& r : t.Required)
        if (!args.contains(r)) return {result({"Missing argument: " + r + ".", true}), {}};
      return {result(t.run(ctx, mcpArgs(std::move(args)))), {}};
    }
    // all_ still holds the tools that read-only mode leaves out, so the message can tell them from
    // unknown names.
    for (const mcpTool& t : all_)
      if (t.Name == name)
        return fail(-32602, name + " isn't available: this server is read-only (lumvane mcp --read-only)");
    return fail(-32602, "unknown tool " + name);
  }

  static json result(const ToolOutcome& o) {
    return json{{"content", json::array({json{{"type", "text"}, {"text", o.text}}})}, {"isError", o.isError}};
  }

  void startCall(std::string id, std::string params) {
    auto call = std::make_shared<Call>();
    call->id = std::move(id);
    call->params = std::move(params);
    // If base_ has already been stopped, this runs the callback at once.
    call->fromBase.emplace(base_.get_token(), CancelCall{&call->stop});
    std::unique_lock lk(mu_);
    // A client far ahead of its calls is told so at once: the reader never
    // waits for room, so a cancellation sent behind a full queue still ends
    // the call it names.
    if (queue_.size() >= kMaxQueuedCalls) {
      lk.unlock();
      return reply(call->id, fail(-32000, "too many calls at once: " + std::to_string(kMaxQueuedCalls) +
                                              " are waiting; send it again when some have ended"));
    }
    // A repeated id replaces the earlier entry, so a cancellation then reaches the later call;
    // both still run.
    running_[call->id] = call;
    queue_.push_back(call);
    active_++;
    // Threads are started as needed, up to kMaxRunningCalls, and stay until drain(). A new one
    // blocks on mu_ until the unlock below.
    if (idle_ == 0 && workers_.size() < kMaxRunningCalls) workers_.emplace_back([this] { worker(); });
    lk.unlock();
    work_.notify_one();
  }

  void worker() {
    std::unique_lock lk(mu_);
    for (;;) {
      idle_++;
      work_.wait(lk, [&] { return !queue_.empty() || closing_; });
      idle_--;
      // Reached with an empty queue only when closing_ is set; a call still queued would be taken
      // first.
      if (queue_.empty()) return;
      std::shared_ptr<Call> call = std::move(queue_.front());
      queue_.pop_front();
      lk.unlock();
      changed_.notify_all();
      run(call);
      // Dropped before mu_ is taken, so that the Call's destructor, if it runs here, doesn't run
      // under the lock.
      call.reset();
      lk.lock();
      active_--;
      changed_.notify_all();
    }
  }

  void run(const std::shared_ptr<Call>& call) {
    std::stop_token ctx = call->stop.get_token();
    rpcAnswer answer;
    // A call cancelled while still queued skips its tool and gets no reply.
    if (!ctx.stop_requested()) {
      try {
        answer = callTool(ctx, call->params);
      } catch (const std::exception& e) {
        answer = {result({std::string("internal error: ") + e.what(), true}), {}};
      }
    }
    {
      std::lock_guard lk(mu_);
      // Erased before the reply goes out, so a client that reuses the id at once finds it free.
      // The pointer test spares a later call that has taken over the same id.
      if (auto it = running_.find(call->id); it != running_.end() && it->second == call) running_.erase(it);
    }
    if (!ctx.stop_requested()) reply(call->id, answer);
    // Must follow the check above, which would otherwise drop the reply. It tells whatever still
    // listens on the token that the call is over.
    call->stop.request_stop();
  }

  const bool readOnly_;
  const std::vector<mcpTool> all_;
  // What tools/list shows and callTool runs.
  std::vector<mcpTool> tools_;
  std::mutex outMu_;
  const int out_;
  std::stop_source base_;

  std::mutex mu_;  // guards everything below
  // Keyed by the JSON text of the id; queued calls are included, so they can be cancelled too.
  std::map<std::string, std::shared_ptr<Call>> running_;
  std::deque<std::shared_ptr<Call>> queue_;
  size_t active_ = 0;  // calls queued or running
  size_t idle_ = 0;    // workers waiting for a call
  bool closing_ = false;
  // work_ wakes the workers, changed_ wakes drain().
  std::condition_variable work_, changed_;
  std::vector<std::thread> workers_;
};

std::string helpText() {
  return "lumvane mcp: a Model Context Protocol server on standard input and output, for an assistant or bot\n"
         "to see, read and drive Lumvane's streams and agents.\n"
         "\n"
         "usage: lumvane mcp [--read-only] [--socket PATH]\n"
         "\n"
         "  --read-only    only the tools that look: list_streams, read_agent, wait_agent, search_history and\n"
         "                 show_history. Without it the client also gets send_text, new_stream, new_tab,\n"
         "                 settle_tab and set_background, and can type into any agent or shell and run any\n"
         "                 command as you.\n"
         "  --socket PATH  the control socket to use; by default the one lumvane would use here\n"
         "                 (LUMVANE_SOCKET, else the daemon's), and on a Mac with the Mac app and no\n"
         "                 daemon, the app's.\n"
         "\n"
         "An MCP client's configuration:\n"
         "  {\"mcpServers\": {\"lumvane\": {\"command\": \"lumvane\", \"args\": [\"mcp\"]}}}\n";
}

}  // namespace

// A read error and the end of input both drain first, so calls already accepted can still answer
// before this returns.
Status serveMCP(int in, int out, bool readOnly) {
  mcpServer server(out, readOnly);
  LineReader reader(in);
  for (;;) {
    auto line = reader.next();
    if (!line || !*line) {
      server.drain();
      if (!line) return std::move(line).takeError();
      return {};
    }
    server.line(**line);
  }
}

// Returns 2 for a bad command line, 1 if the output can't be set up or serving fails, and 0
// otherwise. Words are taken in order, so help wins only over mistakes that come after it.
int mcpCmd(const Args& words) {
  bool readOnly = false;
  for (size_t i = 0; i < words.size(); i++) {
    const std::string& w = words[i];
    if (w == "-h" || w == "help" || w == "--help") {
      std::string text = helpText();
      fwrite(text.data(), 1, text.size(), stdout);
      return 0;
    }
    if (w == "--read-only" || w == "--readonly") {
      readOnly = true;
    } else if (w == "--socket") {
      if (i + 1 == words.size()) {
        fputs("lumvane mcp: --socket needs a path\n", stderr);
        return 2;
      }
      // Replaces a value already in the environment, and happens before any worker starts, since
      // setenv isn't meant to run beside threads reading the environment.
      setenv("LUMVANE_SOCKET", words[++i].c_str(), 1);
    } else {
      fprintf(stderr, "lumvane mcp: unknown option %s (lumvane mcp --help)\n", w.c_str());
      return 2;
    }
  }
  fprintf(stderr, "lumvane mcp: using %s%s\n", controlSocket().c_str(), readOnly ? " (read-only)" : "");
  // Replies go to a descriptor of their own; whatever else would write to
  // standard output lands on standard error instead.
  fflush(stdout);
  // Asking for 3 or higher keeps the copy clear of the standard descriptors, and close-on-exec
  // keeps programs started from here from holding the client's pipe open.
  int out = fcntl(1, F_DUPFD_CLOEXEC, 3);
  if (out < 0) {
    fprintf(stderr, "lumvane mcp: %s\n", errnoText(errno).c_str());
    return 1;
  }
  if (dup2(2, 1) < 0) {
    // No standard error either: stray output goes nowhere.
    int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
      dup2(null, 1);
      close(null);
    }
  }
  // A client gone from its end of the pipe is seen as the end of input.
  signal(SIGPIPE, SIG_IGN);
  Status s = serveMCP(0, out, readOnly);
  // serveMCP has joined its workers by now, so none of them can write to a closed or reused
  // descriptor.
  close(out);
  if (!s) {
    fprintf(stderr, "lumvane mcp: %s\n", s.error().c_str());
    return 1;
  }
  return 0;
}

int mcpWord(const std::string&, const Args& args) { return mcpCmd(args); }

}  // namespace lumvane::cli
