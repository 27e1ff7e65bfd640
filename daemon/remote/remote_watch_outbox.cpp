/*
 * Keeps a queue of outgoing messages for each connection and lets one background task pass them to
 * the send callback, so callers only append under the mutex and do not wait for the link. The task
 * takes messages out under that mutex but runs the callbacks without it, which lets a resend
 * callback queue a new chat from inside. Screens replace each other, chats past their budget
 * collapse into one resend request, and other messages are dropped once the connection's budget is
 * full.
 */
#include "daemon/remote/remote_watch.h"

#include "base/log.h"

namespace lumvane {

Outbox::Outbox(Sender send, Resend resend) : send_(std::move(send)), resend_(std::move(resend)) {}

Outbox::~Outbox() {
  if (task_.joinable()) {
    task_.request_stop();
    cv_.notify_all();
    task_.join();
  }
}

void Outbox::startLocked() {
  // The task starts with the first queued message; the caller holds mu_, so the new thread waits
  // at its first lock until the caller lets go.
  if (!task_.joinable()) task_ = std::jthread([this](std::stop_token st) { run(st); });
}

void Outbox::dropChatsLocked(Queue& q) {
  for (auto it = q.entries.begin(); it != q.entries.end();) {
    if (it->kind == Kind::Chat || it->kind == Kind::Resend) {
      q.bytes -= it->text.size();
      it = q.entries.erase(it);
    } else {
      ++it;
    }
  }
  q.chatBytes = 0;
}

void Outbox::screen(int64_t conn, std::string text) {
  {
    std::lock_guard lk(mu_);
    Queue& q = queues_[conn];
    for (auto& e : q.entries)
      if (e.kind == Kind::Screen) {
        // Must run before the move below, which leaves text unspecified. With 100 bytes queued, a
        // 60-byte screen replacing a 40-byte one gives 120.
        q.bytes = q.bytes - e.text.size() + text.size();
        e.text = std::move(text);
        return;
      }
    q.bytes += text.size();
    q.entries.push_back({Kind::Screen, 0, std::move(text)});
    startLocked();
  }
  cv_.notify_all();
}

void Outbox::chat(int64_t conn, int64_t pane, std::vector<std::string> texts, bool reset) {
  if (texts.empty()) return;
  {
    std::lock_guard lk(mu_);
    Queue& q = queues_[conn];
    if (reset) dropChatsLocked(q);
    size_t add = 0;
    for (const auto& t : texts) add += t.size();
    // A reset is exempt from the budget: it is the answer to a resend, and refusing it would only
    // queue another one.
    if (!reset && q.chatBytes + add > kChatBudget) {
      // The phone is far behind: what it missed comes as one whole chat
      // when it is read again, built then from the items as they are.
      dropChatsLocked(q);
      q.entries.push_back({Kind::Resend, pane, ""});
    } else {
      for (auto& t : texts) q.entries.push_back({Kind::Chat, pane, std::move(t)});
      q.bytes += add;
      q.chatBytes += add;
    }
    startLocked();
  }
  cv_.notify_all();
}

void Outbox::other(int64_t conn, std::string text) {
  {
    std::lock_guard lk(mu_);
    Queue& q = queues_[conn];
    if (q.bytes + text.size() > kConnBudget) {
      logLine("phone feed: connection " + std::to_string(conn) + " is not reading; a message was dropped");
      return;
    }
    q.bytes += text.size();
    q.entries.push_back({Kind::Other, 0, std::move(text)});
    startLocked();
  }
  cv_.notify_all();
}

void Outbox::forget(int64_t conn) {
  std::lock_guard lk(mu_);
  // Messages the task has already taken into its current round still go out.
  queues_.erase(conn);
  cv_.notify_all();
}

void Outbox::flush() {
  std::unique_lock lk(mu_);
  cv_.wait(lk, [&] {
    // A message taken from its queue but not yet delivered counts as pending, so empty queues
    // alone are not enough.
    if (busy_ > 0) return false;
    for (const auto& [conn, q] : queues_)
      if (!q.entries.empty()) return false;
    return true;
  });
}

uint64_t Outbox::sentMessages() const {
  std::lock_guard lk(mu_);
  return sentMessages_;
}

uint64_t Outbox::sentBytes() const {
  std::lock_guard lk(mu_);
  return sentBytes_;
}

void Outbox::run(std::stop_token st) {
  std::vector<std::pair<int64_t, Entry>> round;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      busy_ = 0;
      cv_.notify_all();  // flush() waiters
      cv_.wait(lk, st, [&] {
        for (const auto& [conn, q] : queues_)
          if (!q.entries.empty()) return true;
        return false;
      });
      // On a stop, whatever is still queued is discarded.
      if (st.stop_requested()) return;
      // One message of each connection per round, so a connection with a
      // long backlog does not hold the others up.
      round.clear();
      for (auto it = queues_.begin(); it != queues_.end();) {
        Queue& q = it->second;
        if (!q.entries.empty()) {
          Entry e = std::move(q.entries.front());
          q.entries.pop_front();
          q.bytes -= e.text.size();
          if (e.kind == Kind::Chat) q.chatBytes -= e.text.size();
          round.emplace_back(it->first, std::move(e));
        }
        if (q.entries.empty())
          it = queues_.erase(it);
        else
          ++it;
      }
      // Stays set until the callbacks below return and the loop comes round. A chat queued by
      // resend_ is in its queue by then, so flush() waits for it too.
      busy_ = static_cast<int>(round.size());
      for (const auto& [conn, e] : round)
        if (e.kind != Kind::Resend) {
          sentMessages_++;
          sentBytes_ += e.text.size();
        }
    }
    for (auto& [conn, e] : round) {
      if (e.kind == Kind::Resend)
        resend_(conn, e.pane);
      else
        send_(conn, e.text);
    }
  }
}

}  // namespace lumvane
