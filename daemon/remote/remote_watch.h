// The queue between the phone link and the relay link for what subscribed
// phones watch: screens, chats, command blocks and visuals, sent in order
// per connection by one task of its own, so no producer (the polling task,
// a subscription on the relay's task, a hook) ever waits for the link.
//
// A phone that stops reading (or a relay that stalls) costs bounded memory:
// a screen replaces the connection's unsent one, chat changes past a
// budget are dropped for one full chat sent later (the resend callback),
// and other messages past a connection's limit are dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace lumvane {

class Outbox {
 public:
  using Sender = std::function<void(int64_t conn, const std::string& text)>;
  // Queues the pane's whole chat for the connection again (with chat()
  // and reset true).
  using Resend = std::function<void(int64_t conn, int64_t pane)>;

  // Unsent chat changes of one connection beyond this become one full chat.
  static constexpr size_t kChatBudget = size_t{4} << 20;
  // Unsent messages of one connection beyond this are dropped.
  static constexpr size_t kConnBudget = size_t{32} << 20;

  Outbox(Sender send, Resend resend);
  // Stops the task; what is unsent is dropped.
  ~Outbox();
  Outbox(const Outbox&) = delete;
  Outbox& operator=(const Outbox&) = delete;

  // The connection's screen; replaces an unsent one in its place.
  void screen(int64_t conn, std::string text);
  // Chat messages for one pane: a reset batch (a whole chat) replaces every
  // unsent chat message of the connection; changes are appended, unless the
  // unsent chat grew past kChatBudget, when the whole chat is asked for
  // instead.
  void chat(int64_t conn, int64_t pane, std::vector<std::string> texts, bool reset);
  // Blocks, visuals: sent in their turn.
  void other(int64_t conn, std::string text);
  // The connection ended: its unsent messages go.
  void forget(int64_t conn);
  // Waits until everything queued so far has been handed to the sender.
  void flush();

  // Counters for the benchmark: messages and bytes handed to the sender.
  uint64_t sentMessages() const;
  uint64_t sentBytes() const;

 private:
  enum class Kind { Screen, Chat, Resend, Other };
  struct Entry {
    Kind kind;
    int64_t pane = 0;
    std::string text;
  };
  struct Queue {
    std::deque<Entry> entries;
    size_t bytes = 0;
    size_t chatBytes = 0;
  };
  void run(std::stop_token st);
  void startLocked();
  void dropChatsLocked(Queue& q);

  const Sender send_;
  const Resend resend_;
  mutable std::mutex mu_;  // a leaf: nothing is called under it
  std::condition_variable_any cv_;
  std::map<int64_t, Queue> queues_;
  int busy_ = 0;  // entries taken but not yet handed on
  uint64_t sentMessages_ = 0, sentBytes_ = 0;
  std::jthread task_;  // last: stopped and joined first
};

}  // namespace lumvane
