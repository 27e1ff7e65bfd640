// Typing into panes: one process-wide lock keeps typed writes whole.
#include <chrono>
#include <thread>

#include "base/utf8.h"
#include "daemon/daemon.h"
#include "daemon/keys.h"

namespace lumvane {

namespace {

void pause(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

const std::map<std::string, std::string>& phoneKeys() {
  static const std::map<std::string, std::string> t = {
      {"enter", "\r"},        {"escape", "\x1b"},   {"tab", "\t"},      {"shift-tab", "\x1b[Z"},
      {"backspace", "\x7f"},  {"up", "\x1b[A"},     {"down", "\x1b[B"}, {"right", "\x1b[C"},
      {"left", "\x1b[D"},     {"ctrl-c", "\x03"},   {"ctrl-d", "\x04"}, {"ctrl-u", "\x15"},
  };
  return t;
}

// A program that stopped reading holds the typing lock for one stall at
// most; the rest of the typing is then dropped and the caller told. Other
// write errors mean the terminal ended, and are ignored as ever.
bool notReading(const Result<size_t>& w) { return w.is(term::kNotReading); }
Error notTaken(int64_t pane, const std::string& e) {
  return errorf(term::kNotReading, "pane " + std::to_string(pane) + ": " + e);
}

}  // namespace

std::mutex& typingLock() {
  static std::mutex mu;
  return mu;
}

// A pane with no terminal counts as success. The typing lock is held through the pauses too, so
// slow text holds up typing into other panes: 1000 characters take at least 4 seconds.
Status Daemon::sendText(int64_t pane, const std::string& text, bool submit, bool slow) {
  TermPtr t = term(pane);
  if (!t) return {};
  std::lock_guard typing(typingLock());
  if (!text.empty()) {
    if (slow) {
      size_t i = 0;
      while (i < text.size()) {
        uint32_t cp;
        size_t n = decodeUTF8(std::string_view(text).substr(i), &cp);
        std::string ch;
        // A byte that does not decode is sent as U+FFFD and skipped alone, so the loop moves on:
        // "a\xFFb" goes out as a, U+FFFD, b.
        if (n == 0) {
          appendUTF8(ch, 0xFFFD);
          n = 1;
        } else {
          ch = text.substr(i, n);
        }
        if (auto w = t->Write(ch); notReading(w)) return notTaken(pane, w.error());
        pause(4);
        i += n;
      }
    } else if (Status s = t->Paste(text); s.is(term::kNotReading)) {
      return notTaken(pane, s.error());
    }
  }
  if (submit) {
    // With empty text a submit is a bare Enter, and there is nothing to wait for first.
    if (!text.empty()) pause(120);
    if (auto w = t->Write("\r"); notReading(w)) return notTaken(pane, w.error());
    pause(120);
  }
  return {};
}

// False means an unknown name, no terminal or a program that is not reading; other write errors
// still return true.
bool Daemon::sendKey(int64_t pane, const std::string& name) {
  auto it = phoneKeys().find(name);
  if (it == phoneKeys().end()) return false;
  TermPtr t = term(pane);
  if (!t) return false;
  std::lock_guard typing(typingLock());
  return !notReading(t->Write(it->second));
}

void Daemon::queueTyping(std::function<void()> op) {
  // The first call makes the queue and its one consumer, so queued operations run one at a time.
  // The task keeps a bare pointer to the queue, which must outlive it.
  std::call_once(typeOnce, [this] {
    typeQ = std::make_unique<BoundedQueue<std::function<void()>>>(256);
    // Runs until shutdown closes the queue.
    (void)tasks.spawn([q = typeQ.get()](std::stop_token) {
      while (auto op = q->pop()) (*op)();
    });
  });
  typeQ->push(std::move(op));
}

Status Daemon::pressKeys(int64_t pane, const std::vector<std::string>& names) {
  std::vector<std::string> bytes;
  // Every name is turned into bytes before the first write, so one bad name means that no key is
  // sent.
  for (const auto& n : names) {
    auto b = keyBytes(n);
    if (!b) return std::move(b).takeError();
    bytes.push_back(b.value());
  }
  TermPtr t = term(pane);
  if (!t) return errorf("no terminal " + std::to_string(pane));
  std::lock_guard typing(typingLock());
  for (size_t i = 0; i < bytes.size(); i++) {
    // The gap falls only between keys: three keys wait 120 ms in all, a single key not at all.
    if (i > 0) pause(60);
    if (auto w = t->Write(bytes[i]); notReading(w)) return notTaken(pane, w.error());
  }
  return {};
}

}  // namespace lumvane
