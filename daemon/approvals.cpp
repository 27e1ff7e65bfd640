/*
 * Blocks the thread that asks for a permission, an answer or a secret until the request settles,
 * then turns the outcome into a reply and a log line. request and secret build an Approval and
 * hand it to wait, which lists it in the pending map, tells the remote and sleeps. decide, the
 * keep-alive thread and the transcript watcher each set a field of the shared Pending under mu and
 * wake it. The outcome is chosen and the entry removed under one lock, so a decision cannot slip
 * in between.
 */
#include "daemon/approvals.h"

#include <openssl/rand.h>
#include <sys/random.h>

#include <algorithm>
#include <condition_variable>
#include <thread>

#include "base/fd_io.h"
#include "base/files.h"
#include "base/json_out.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time_util.h"
#include "base/utf8.h"
#include "daemon/answer_watcher.h"
#include "daemon/daemon.h"
#include "daemon/remote/remote.h"

namespace lumvane {

using nlohmann::json;
using nlohmann::ordered_json;

// Held by both wait and the map. decide sets decision and settled, the watcher sets answered and
// the keep-alive thread sets gone, each under mu.
struct Approvals::Pending {
  Approval a;
  std::optional<Decision> decision;  // room for exactly one
  bool settled = false;
  bool answered = false;
  bool gone = false;
  std::condition_variable cv;
};

namespace {


// A missing key, a value that is not a string and a non-object all give "", so callers only test
// for emptiness.
std::string strOf(const json& o, const char* key) {
  if (!o.is_object()) return "";
  auto it = o.find(key);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

// The two JSON types store objects differently, so the value goes through text. json sorts its
// keys, and the copy keeps that sorted order.
ordered_json toOrdered(const json& v) { return ordered_json::parse(v.dump()); }

}  // namespace

// Notes the byte offset where code point number keep starts, so a cut never splits a character.
// With max 140 and keep 139, 140 code points come back whole and 141 become 139 plus the ellipsis.
std::string cutRunes(const std::string& s, size_t max, size_t keep) {
  size_t count = 0, i = 0, cutAt = std::string::npos;
  while (i < s.size()) {
    if (count == keep) cutAt = i;
    uint32_t cp;
    size_t n = decodeUTF8(std::string_view(s).substr(i), &cp);
    // A decoded length of 0 still moves on by one byte; otherwise the loop would never end.
    i += n ? n : 1;
    count++;
  }
  if (count <= max) return s;
  return s.substr(0, cutAt) + "\u2026";
}

std::string newApprovalID() {
  unsigned char b[16];
  // An id from uninitialised bytes could be guessed or repeat: without
  // randomness there is no safe id to give.
  if (RAND_bytes(b, sizeof b) != 1 && getrandom(b, sizeof b, 0) != static_cast<ssize_t>(sizeof b)) {
    logLine("approvals: no random bytes for an approval id");
    std::abort();
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (int i = 0; i < 16; i++) {
    // Groups the 32 hex digits as 8-4-4-4-12, which makes 36 characters with the dashes.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(hex[b[i] >> 4]);
    out.push_back(hex[b[i] & 15]);
  }
  return out;
}

// Keys keep the order in which they are set here. Empty optional texts are left out, but a
// question without options still carries "options" as null.
ordered_json Approval::toJSON() const {
  ordered_json o;
  o["id"] = ID;
  o["pane"] = Pane;
  o["agent"] = Agent;
  o["tool"] = Tool;
  o["summary"] = Summary;
  if (!Detail.empty()) o["detail"] = Detail;
  if (!Questions.empty()) {
    ordered_json qs = ordered_json::array();
    for (const auto& q : Questions) {
      ordered_json qo;
      qo["question"] = q.Text;
      if (!q.Header.empty()) qo["header"] = q.Header;
      if (q.Options.empty()) {
        qo["options"] = nullptr;
      } else {
        qo["options"] = ordered_json::array();
        for (const auto& op : q.Options) {
          ordered_json oo;
          oo["label"] = op.Label;
          if (!op.Description.empty()) oo["description"] = op.Description;
          qo["options"].push_back(oo);
        }
      }
      if (q.MultiSelect) qo["multiSelect"] = true;
      qs.push_back(qo);
    }
    o["questions"] = qs;
  }
  if (Secret) {
    ordered_json so;
    so["name"] = Secret->Name;
    if (!Secret->Why.empty()) so["why"] = Secret->Why;
    o["secret"] = so;
  }
  o["createdAt"] = CreatedAt;
  return o;
}

std::string summarize(const std::string& tool, const json& input) {
  auto v = [&](const char* key) { return cutRunes(strOf(input, key), 140, 139); };
  if (tool == "Bash") return "Run: " + v("command");
  if (tool == "Write") return "Write " + v("file_path");
  if (tool == "WebFetch") return "Fetch " + v("url");
  if (tool == "WebSearch") return "Search the web: " + v("query");
  // An absent key adds "", so one expression serves either path. When both are present they are
  // joined without a separator: /f and /n give "Edit /f/n".
  if (tool == "Edit" || tool == "MultiEdit" || tool == "NotebookEdit")
    return "Edit " + cutRunes(strOf(input, "file_path") + strOf(input, "notebook_path"), 140, 139);
  return "Use " + tool;
}

std::string waitingText(const std::string& tool, const json& input) {
  if (tool == "AskUserQuestion") {
    auto it = input.find("questions");
    if (it != input.end() && it->is_array() && !it->empty()) {
      std::string q = strOf((*it)[0], "question");
      if (!q.empty()) return "Asking: " + q;
    }
    return "Asking you a question";
  }
  return "Waiting for your approval: " + summarize(tool, input);
}

// All or nothing: one malformed question or option rejects the whole set, and request then replies
// at once without filing. "options" must be present but may be an empty array.
std::optional<std::vector<Question>> parseQuestions(const json& input) {
  auto it = input.find("questions");
  if (it == input.end() || !it->is_array() || it->empty()) return std::nullopt;
  std::vector<Question> out;
  for (const auto& q : *it) {
    if (!q.is_object()) return std::nullopt;
    Question qq;
    qq.Text = strOf(q, "question");
    if (qq.Text.empty()) return std::nullopt;
    auto opts = q.find("options");
    if (opts == q.end() || !opts->is_array()) return std::nullopt;
    for (const auto& o : *opts) {
      if (!o.is_object()) return std::nullopt;
      Option op;
      op.Label = strOf(o, "label");
      if (op.Label.empty()) return std::nullopt;
      op.Description = strOf(o, "description");
      qq.Options.push_back(op);
    }
    qq.Header = strOf(q, "header");
    if (auto ms = q.find("multiSelect"); ms != q.end() && ms->is_boolean()) qq.MultiSelect = ms->get<bool>();
    // Answers are keyed by question text, so two questions with the same text could not be
    // answered separately.
    for (const auto& seen : out)
      if (seen.Text == qq.Text) return std::nullopt;
    out.push_back(qq);
  }
  return out;
}

std::string questionsSummary(const std::vector<Question>& qs) {
  if (qs.empty()) return "";
  std::string s = qs[0].Text;
  if (qs.size() > 1) s += " (and " + std::to_string(qs.size() - 1) + " more)";
  return s;
}

std::optional<json> validAnswers(const std::vector<Question>& qs, const json& answers) {
  // Equal sizes, plus a match for each question below, rule out extra keys, because parseQuestions
  // keeps the texts distinct.
  if (!answers.is_object() || answers.size() != qs.size()) return std::nullopt;
  json out = json::object();
  for (const auto& q : qs) {
    auto it = answers.find(q.Text);
    if (it == answers.end() || !it->is_string()) return std::nullopt;
    const auto& a = it->get_ref<const std::string&>();
    // The limit counts bytes. Trimming serves only the emptiness test; the answer itself is passed
    // on with its spaces.
    if (trimSpace(a).empty() || a.size() > 4000) return std::nullopt;
    out[q.Text] = a;
  }
  return out;
}

// An empty object carries no decision. It is returned when nobody decided, and also when questions
// were allowed but validAnswers rejects the answers, so a half-filled form never becomes an allow.
ordered_json hookReply(std::optional<bool> allow, const std::vector<Question>& qs, const json& input,
                       const std::optional<json>& answers) {
  if (!allow) return ordered_json::object();
  ordered_json d;
  if (qs.empty()) {
    d["behavior"] = *allow ? "allow" : "deny";
    if (!*allow) d["message"] = "Denied from Lumvane";
  } else if (!*allow) {
    d["behavior"] = "deny";
    d["message"] = "The user skipped this question";
  } else {
    auto valid = answers ? validAnswers(qs, *answers) : std::nullopt;
    if (!valid) return ordered_json::object();
    json u = input.is_object() ? input : json::object();
    u["answers"] = *valid;
    d["behavior"] = "allow";
    d["updatedInput"] = toOrdered(u);
  }
  ordered_json hso;
  hso["hookEventName"] = "PermissionRequest";
  hso["decision"] = d;
  ordered_json reply;
  reply["hookSpecificOutput"] = hso;
  return reply;
}

bool validSecretName(const std::string& name) {
  if (name.empty() || name.size() > 100) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

void Approvals::waiting(int64_t pane, const std::string& text) {
  if (!text.empty()) {
    d_.setAttention(pane, std::make_shared<Attention>(Attention{"approval", text}));
    return;
  }
  d_.clearApprovalMark(pane);
}

std::vector<Approval> Approvals::items() {
  std::vector<Approval> out;
  {
    std::lock_guard lk(mu);
    for (const auto& [id, p] : pending) out.push_back(p->a);
  }
  // The map is ordered by random id, so the order of arrival is restored from CreatedAt. The
  // entries are copies, so this runs without the lock.
  std::stable_sort(out.begin(), out.end(),
                   [](const Approval& a, const Approval& b) { return a.CreatedAt < b.CreatedAt; });
  return out;
}

ordered_json Approvals::itemsJSON() {
  ordered_json list = ordered_json::array();
  for (const auto& a : items()) list.push_back(a.toJSON());
  return list;
}

// False for an unknown id, a request already decided and one whose wait has ended. The answers are
// stored unchecked and judged later by hookReply or secret, so true does not mean that they were
// acceptable.
bool Approvals::decide(const std::string& id, bool allow, std::optional<json> answers, const std::string& who) {
  std::lock_guard lk(mu);
  auto it = pending.find(id);
  if (it == pending.end() || it->second->settled) return false;
  it->second->settled = true;
  it->second->decision = Decision{allow, std::move(answers), who};
  it->second->cv.notify_all();
  return true;
}

Decision Approvals::wait(Conn& c, const Approval& a, std::chrono::milliseconds limit, const std::string& timeoutWho,
                         const std::string& goneWho, const std::string& transcript, const std::string& tool) {
  auto p = std::make_shared<Pending>();
  p->a = a;
  // Where the transcript stands before anyone can see the request: an answer
  // given in the terminal the moment it shows must not pass for the asking.
  int64_t asked = transcript.empty() ? 0 : transcriptEnd(transcript);
  {
    std::lock_guard lk(mu);
    pending[a.ID] = p;
  }
  // Called with mu released, because items() locks mu and a std::mutex cannot be locked twice by
  // one thread.
  d_.remote->approvalsChanged();
  d_.remote->wake(a.Pane, a.Summary);

  Event stop;
  // The space shows whether the peer still takes data and is harmless before a JSON reply, where
  // leading whitespace is ignored. A failed send, with a deadline of one second, counts as the
  // asker being gone.
  std::thread keepAlive([&, fd = c.fd] {
    while (!stop.waitFor(keepAliveEvery)) {
      Status s = sendAll(fd, " ", std::chrono::steady_clock::now() + std::chrono::seconds(1));
      if (!s) {
        std::lock_guard lk(mu);
        p->gone = true;
        p->cv.notify_all();
        return;
      }
    }
  });
  std::thread watcher;
  if (!transcript.empty()) {
    watcher = std::thread([&] {
      watchForAnswer(transcript, tool, stop, [&] {
        std::lock_guard lk(mu);
        p->answered = true;
        p->cv.notify_all();
      }, watchEvery, asked);
    });
  }

  Decision taken;
  {
    std::unique_lock lk(mu);
    // False only when the limit passed with none of the three set, which is how a time-out is told
    // from the other endings.
    bool ready = p->cv.wait_for(lk, limit, [&] { return p->decision || p->answered || p->gone; });
    // Whatever ended the wait, a decision already handed over wins: decide
    // reported it delivered, so it must be the one acted on.
    if (p->decision) taken = *p->decision;
    else if (!ready) taken.why = timeoutWho;
    else if (p->answered) taken.why = "answered in the terminal";
    else taken.why = goneWho;
    // Done under the same lock as the choice above, so a later decide finds no entry and returns
    // false. p keeps the object alive after the erase.
    p->settled = true;
    pending.erase(a.ID);
  }
  d_.remote->approvalsChanged();
  // Both threads use locals of this call by reference, so they must end before it returns. The
  // join also ensures that no keep-alive space follows once the caller goes on.
  stop.fire();
  keepAlive.join();
  if (watcher.joinable()) watcher.join();
  return taken;
}

void Approvals::log(const std::string& decision, const std::string& who, const Approval& a) {
  // Detail and the answers are left out, so the value given for a secret is not written here.
  json line = {{"agent", a.Agent}, {"at", rfc3339Local(nowMillis())}, {"by", who}, {"decision", decision},
               {"pane", a.Pane},   {"summary", a.Summary},           {"tool", a.Tool}};
  if (Status s = appendLine(joinPath(d_.dir, "approvals.log"), writeJSON(line) + "\n"); !s)
    logLine("approvals.log: " + s.error());
}

ordered_json Approvals::request(Conn& c, int64_t pane, const std::string& agent, const json& payload) {
  std::string tool = strOf(payload, "tool_name");
  if (tool.empty()) tool = "tool";
  json input = json::object();
  if (auto it = payload.find("tool_input"); it != payload.end() && it->is_object()) input = *it;
  // Set before the canAnswer check, so the pane shows the wait even when no phone can answer.
  // request does not clear the mark afterwards.
  waiting(pane, waitingText(tool, input));
  if (!d_.remote->canAnswer()) return ordered_json::object();
  std::vector<Question> questions;
  if (tool == "AskUserQuestion") {
    auto qs = parseQuestions(input);
    if (!qs) return ordered_json::object();
    questions = *qs;
  }
  Approval a;
  a.ID = newApprovalID();
  a.Pane = pane;
  a.Agent = agent;
  a.Tool = tool;
  a.Detail = cutRunes(writeJSONIndent(input), 4000, 3999);
  a.Questions = questions;
  a.CreatedAt = nowMillis();
  a.Summary = questions.empty() ? summarize(tool, input) : questionsSummary(questions);

  Decision dec = wait(c, a, timeout, "timeout", "hook gone", strOf(payload, "transcript_path"), tool);
  ordered_json reply = hookReply(dec.allow, questions, input, dec.answers);
  std::string decision = "none";
  // Taken from the reply and not from dec.allow, so an allow with rejected answers is logged as
  // "none".
  if (reply.contains("hookSpecificOutput")) decision = reply["hookSpecificOutput"]["decision"]["behavior"];
  log(decision, dec.why, a);
  return reply;
}

json Approvals::secret(Conn& c, int64_t pane, const std::string& name, const std::string& why) {
  if (!validSecretName(name)) return json{{"error", "lumvane secret needs a NAME (letters, digits, _)"}};
  std::string reason = cutRunes(why, 500, 499);
  Approval a;
  a.ID = newApprovalID();
  a.Pane = pane;
  a.Agent = "terminal";
  a.Tool = "secret";
  a.Summary = "Wants a secret: " + name;
  a.Detail = reason;
  a.Secret = SecretAsk{name, reason};
  a.CreatedAt = nowMillis();

  // Unlike request, this files without asking canAnswer and leaves the pane's mark alone.
  Decision dec = wait(c, a, secretTimeout, "timeout", "asker gone", "", "");
  json answer;
  // Only a non-empty string under the requested name counts. Anything else leaves answer null for
  // the error cases below.
  if (dec.allow && *dec.allow && dec.answers && dec.answers->is_object()) {
    auto it = dec.answers->find(name);
    if (it != dec.answers->end() && it->is_string() && !it->get_ref<const std::string&>().empty())
      answer = json{{"value", it->get<std::string>()}};
  }
  if (answer.is_null()) {
    if (dec.allow && !*dec.allow) answer = json{{"error", "Declined."}};
    else if (!dec.allow && dec.why == "timeout") answer = json{{"error", "No answer in time."}};
    else answer = json{{"error", "Not given."}};
  }
  // "allow" is logged only when a value is handed over; an approval with an empty value is logged
  // as "deny".
  log(answer.contains("value") ? "allow" : "deny", dec.why, a);
  return answer;
}

}  // namespace lumvane
