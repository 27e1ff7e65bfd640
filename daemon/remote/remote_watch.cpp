// What subscribed phones watch: chat feeds, command blocks, screens and
// visuals, and the polling task that keeps them current. Everything for a
// connection goes through the feed queue (remote_watch.h), in order, so no
// caller here waits for the relay link.
#include <algorithm>
#include <condition_variable>

#include "chat/claude_tools.h"
#include "daemon/daemon.h"
#include "daemon/remote/remote.h"

namespace lumvane {

using nlohmann::json;
using nlohmann::ordered_json;

namespace {

// Together with kBlockEveryPolls this reads a running block about every 900 ms.
constexpr auto kPollEvery = std::chrono::milliseconds(300);
// The running block's output is recomputed every this many polls.
constexpr uint64_t kBlockEveryPolls = 3;
// A subscription's reset lists at most this many of the pane's blocks.
constexpr size_t kBlocksOnSubscribe = 50;

// Joined by hand because each block already comes as JSON text. No items and reset give "items":[]
// with "reset":true, which replaces an earlier list by nothing.
std::string blocksText(int64_t pane, const std::vector<chat::ShellBlock>& items, bool reset) {
  std::string s = "{\"t\":\"blocks\",\"pane\":" + std::to_string(pane) + ",\"items\":[";
  for (size_t i = 0; i < items.size(); i++) {
    if (i) s += ',';
    s += items[i].MarshalJSON();
  }
  s += ']';
  if (reset) s += ",\"reset\":true";
  s += '}';
  return s;
}

std::string screenText(int64_t pane, const std::string& text, std::pair<int, int> size) {
  ordered_json v;
  v["t"] = "screen";
  v["pane"] = pane;
  v["text"] = text;
  v["cols"] = size.first;
  v["rows"] = size.second;
  return protocol::marshal(v);
}

// The pointers are only read during the call, so they may point at locals of the caller.
std::string visualsText(int64_t pane, const std::vector<const Visual*>& items, bool reset) {
  ordered_json v;
  v["t"] = "visuals";
  v["pane"] = pane;
  v["items"] = ordered_json::array();
  for (const Visual* x : items) v["items"].push_back(x->toJSON());
  if (reset) v["reset"] = true;
  return protocol::marshal(v);
}

// The chat of an agent session that has no transcript yet.
std::string emptyChat(int64_t pane) {
  return "{\"t\":\"chat\",\"pane\":" + std::to_string(pane) + ",\"items\":[],\"reset\":true,\"working\":false}";
}

// Only the permission mode changed on the screen.
std::string modeChat(int64_t pane, const std::string& mode) {
  // Carries no reset, so the messages sent before stay valid.
  ordered_json v;
  v["t"] = "chat";
  v["pane"] = pane;
  v["items"] = ordered_json::array();
  v["mode"] = mode;
  return protocol::marshal(v);
}

}  // namespace

// The first message decides for the whole batch: if it is a reset, the batch replaces the
// connection's unsent chat. An empty batch returns early, since front() needs an element.
void Remote::queueChat(int64_t conn, int64_t pane, const std::vector<chat::Message>& msgs) {
  if (msgs.empty()) return;
  std::vector<std::string> texts;
  texts.reserve(msgs.size());
  for (const auto& m : msgs) texts.push_back(m.MarshalJSON());
  outbox->chat(conn, pane, std::move(texts), msgs.front().Reset);
}

// A connection watches one pane at a time, and no pane just ends the subscription. The entry is
// stored before the first pictures are sent, so changes from then on reach this connection through
// the polls.
void Remote::subscribe(int64_t conn, std::optional<int64_t> pane) {
  {
    std::lock_guard lk(mu);
    subs.erase(conn);
    if (pane) subs[conn] = Sub{*pane, ""};
  }
  if (pane && d.paneExists(*pane)) {
    d.setAttentionSeen(*pane);
    sendChat(conn, *pane);
    sendBlocks(conn, *pane);
    sendVisuals(conn, *pane);
  }
  updatePolling();
  // Forced because a new entry starts with an empty last text: a blank screen would compare equal
  // and not be sent. Others watching a pane get their screen again too.
  pushScreens(true);
}

void Remote::sendChat(int64_t conn, int64_t pane) { sendChatTo({conn}, pane); }

// With no follower, an agent's pane gets an empty chat that clears what the phone showed before,
// and a plain shell gets nothing.
void Remote::sendChatTo(const std::vector<int64_t>& conns, int64_t pane) {
  if (conns.empty()) return;
  auto f = follower(pane);
  if (!f) {
    auto p = d.agentPane(pane);
    if (p && !p->agent.empty())
      for (int64_t conn : conns) outbox->chat(conn, pane, {emptyChat(pane)}, true);
    return;
  }
  f->Update();
  // The mode is read off the screen and set before Backfill, so that the chat is built with the
  // current one.
  if (f->Agent() == "claude")
    if (auto t = d.term(pane))
      if (std::string mode = chat::ClaudeScreenMode(t->Text()); !mode.empty()) f->SetLiveMode(mode);
  // The whole chat covers what changed so far: when it goes to every
  // follower of the pane, nobody needs those changes again.
  bool everyone;
  {
    // With connections 1 and 2 on the pane and only 1 in conns, the changes stay for the next
    // pushChats, or 2 would miss them. Watchers of other panes do not matter.
    std::lock_guard lk(mu);
    everyone = std::all_of(subs.begin(), subs.end(), [&](const auto& s) {
      return s.second.pane != f->Pane() || std::find(conns.begin(), conns.end(), s.first) != conns.end();
    });
  }
  // Taken before Backfill: a change that comes in between is then sent twice at worst. The other
  // way round it could be taken without having been in the chat.
  if (everyone) (void)f->TakeChanges();
  std::vector<chat::Message> msgs = f->Backfill();
  for (int64_t conn : conns) queueChat(conn, pane, msgs);
}

// pushMu lets one run at a time, so changes taken by one run are queued before a later run queues
// newer ones. The subscriptions are copied so that transcripts are read without holding mu.
void Remote::pushChats() {
  std::lock_guard serial(pushMu);
  std::map<int64_t, std::vector<int64_t>> byPane;
  {
    std::lock_guard lk(mu);
    for (const auto& [conn, s] : subs) byPane[s.pane].push_back(conn);
  }
  for (const auto& [pane, conns] : byPane) {
    auto f = follower(pane);
    // A subscription names a pane; one that names a tab gets nothing.
    if (!f || f->Pane() != pane) continue;
    f->Update();
    feedTitle(pane, *f);
    // What every read since the last poll changed, whoever read: a `read`,
    // a `wait`, the working scan or a subscription may have done it.
    chat::Follower::Pending changed = f->TakeChanges();
    std::string modeOnly;
    if (f->Agent() == "claude")
      if (auto t = d.term(pane)) {
        std::string mode = chat::ClaudeScreenMode(t->Text());
        if (!mode.empty() && mode != f->LiveMode()) {
          f->SetLiveMode(mode);
          // A mode message goes out alone only when nothing else is due. Otherwise the messages
          // built below, after SetLiveMode, are sent instead.
          if (changed.Items.empty() && !changed.Resend) modeOnly = mode;
        }
      }
    // Resend means single changes are not enough, so the whole chat goes out.
    std::vector<chat::Message> msgs = changed.Resend ? f->Backfill() : f->Changes(changed.Items);
    for (int64_t conn : conns) {
      if (!modeOnly.empty()) outbox->chat(conn, pane, {modeChat(pane, modeOnly)}, false);
      queueChat(conn, pane, msgs);
    }
  }
}

void Remote::shellCommand(int64_t pane, bool started, const std::string& command, int64_t exitCode) {
  auto p = d.agentPane(pane);
  if (p && !p->agent.empty()) return;  // agent panes show their chat instead
  if (command.find_first_not_of(" \t\r\n\f\v") == std::string::npos) return;
  chat::ShellBlock b;
  if (started) {
    b = blocks->Start(pane, command);
  } else {
    auto t = d.term(pane);
    // Clamped before the cast, so a code outside int becomes the nearest limit: 5000000000 gives
    // 2147483647 rather than a wrapped value.
    int code = static_cast<int>(std::clamp<int64_t>(exitCode, INT32_MIN, INT32_MAX));
    // If the terminal is already gone the block still ends, with empty screen text.
    b = blocks->End(pane, command, code, t ? t->Text() : "");
  }
  sendToPane(pane, blocksText(pane, {b}, false));
}

// For plain shells with a live terminal only. An empty list is sent too, as its reset clears the
// blocks of the pane watched before.
void Remote::sendBlocks(int64_t conn, int64_t pane) {
  auto p = d.agentPane(pane);
  if (!p || !p->agent.empty() || !d.term(pane)) return;
  std::vector<chat::ShellBlock> list = blocks->List(pane);
  // Drops from the front: of 60 blocks the first 10 go and the last 50 stay.
  if (list.size() > kBlocksOnSubscribe) list.erase(list.begin(), list.end() - kBlocksOnSubscribe);
  outbox->other(conn, blocksText(pane, list, true));
}

void Remote::pushRunningBlocks() {
  for (int64_t pane : subscribedPanes()) {
    auto p = d.agentPane(pane);
    if (!p || !p->agent.empty()) continue;
    auto t = d.term(pane);
    if (!t) continue;
    if (auto b = blocks->Refresh(pane, t->Text())) sendToPane(pane, blocksText(pane, {*b}, false));
  }
}

std::vector<int64_t> Remote::subscribedPanes() {
  // A set, so a pane watched by several phones is refreshed once per round.
  std::set<int64_t> panes;
  {
    std::lock_guard lk(mu);
    for (const auto& [conn, s] : subs) panes.insert(s.pane);
  }
  return {panes.begin(), panes.end()};
}

void Remote::sendToPane(int64_t pane, const std::string& text) {
  std::vector<int64_t> conns;
  {
    std::lock_guard lk(mu);
    for (const auto& [conn, s] : subs)
      if (s.pane == pane) conns.push_back(conn);
  }
  for (int64_t conn : conns) outbox->other(conn, text);
}

// The text is read once per pane without mu, then compared with what each connection was last
// given. That record is per connection, so a phone that joins late is not skipped because others
// already have the screen.
void Remote::pushScreens(bool force) {
  std::map<int64_t, std::vector<int64_t>> byPane;
  {
    std::lock_guard lk(mu);
    for (const auto& [conn, s] : subs) byPane[s.pane].push_back(conn);
  }
  for (const auto& [pane, conns] : byPane) {
    auto t = d.term(pane);
    if (!t) continue;
    std::string text = t->Text();
    std::vector<int64_t> due;
    {
      std::lock_guard lk(mu);
      for (int64_t conn : conns) {
        auto it = subs.find(conn);
        if (it == subs.end() || it->second.pane != pane) continue;  // changed meanwhile
        if (it->second.last != text) {
          // Records what was queued, not what arrived. The queue may replace an unsent screen, but
          // only by a newer one.
          it->second.last = text;
          due.push_back(conn);
        } else if (force) {
          due.push_back(conn);
        }
      }
    }
    if (due.empty()) continue;
    std::string msg = screenText(pane, text, t->Size());
    for (int64_t conn : due) outbox->screen(conn, msg);
  }
}

// Keeps the polling task running exactly while there are subscriptions. The old task is joined
// after mu is released, because its pushes take mu and could not finish otherwise. Must not be
// called from the polling task, which would then join itself.
void Remote::updatePolling() {
  std::jthread old;
  {
    std::lock_guard lk(mu);
    if (subs.empty() && pollOn) {
      pollOn = false;
      old = std::move(poller);
    } else if (!subs.empty() && !pollOn) {
      pollOn = true;
      // A task that is still stopping is joined outside mu.
      old = std::move(poller);
      poller = std::jthread([this](std::stop_token st) { pollLoop(st); });
    }
  }
  if (old.joinable()) {
    old.request_stop();
    old.join();
  }
}

// Turns false before the task has been joined, so a last poll may still be finishing.
bool Remote::polling() {
  std::lock_guard lk(mu);
  return pollOn;
}

void Remote::pollLoop(std::stop_token st) {
  std::mutex m;
  std::condition_variable_any cv;
  auto next = std::chrono::steady_clock::now() + kPollEvery;
  for (uint64_t n = 1;; n++) {
    {
      std::unique_lock lk(m);
      // The predicate is always false, so only the deadline or a stop request ends the wait. A
      // stop is therefore noticed at once and not after a full interval.
      cv.wait_until(lk, st, next, [] { return false; });
      if (st.stop_requested()) return;
    }
    // Counted from the planned time, not from now, so short polls do not shift the rhythm. With
    // ticks at 300 and 600, a poll from 300 to 1300 makes the next one start at once; next becomes
    // 900, which is past, and is moved to 1600.
    next += kPollEvery;
    // A poll that ran long drops the ticks it missed.
    if (auto now = std::chrono::steady_clock::now(); next < now) next = now + kPollEvery;
    pushScreens(false);
    pushChats();
    if (n % kBlockEveryPolls == 0) pushRunningBlocks();
  }
}

nlohmann::json Remote::show(int64_t pane, const std::string& path, const std::string& title) {
  auto v = readVisual(path, title);
  if (!v) return json{{"ok", false}, {"out", v.error()}};
  // Stored before it is sent, so a phone that subscribes in between may get it twice but does not
  // miss it. A file that cannot be read is neither stored nor sent.
  visuals.add(pane, v.value());
  sendToPane(pane, visualsText(pane, {&v.value()}, false));
  return json{{"ok", true}, {"out", "Shown: " + v->Title + " (in this chat on the phone)"}};
}

void Remote::sendVisuals(int64_t conn, int64_t pane) {
  std::vector<Visual> list = visuals.of(pane);
  if (list.empty()) return;
  // An empty reset clears the phone's list, then each visual follows in a message of its own, so
  // no single message has to hold them all.
  outbox->other(conn, visualsText(pane, {}, true));
  for (const Visual& v : list) outbox->other(conn, visualsText(pane, {&v}, false));
}

// Covers only what is already queued: a change that no poll has picked up yet is not sent by this.
void Remote::flushFeeds() {
  outbox->flush();
  waker->idle();
}

}  // namespace lumvane
