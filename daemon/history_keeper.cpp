#include "daemon/history_keeper.h"

#include <unistd.h>

#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "base/log.h"
#include "history/embed.h"
#include "history/index.h"
#include "history/store.h"

namespace lumvane {

namespace {

using Clock = std::chrono::steady_clock;

class Keeper : public HistoryKeeper {
 public:
  Keeper(history::Store store, KeeperTimes times) : store_(std::move(store)), times_(times) {
    nextTick_ = Clock::now() + times_.tick;
    task_ = std::jthread([this](std::stop_token stop) { run(stop); });
  }

  ~Keeper() override {
    task_.request_stop();
    cv_.notify_all();
    // jthread joins here; a sync in progress ends at its next request.
  }

  void record(int64_t at, const std::string& agent, const std::string& sessionID, const std::string& transcript,
              const std::string& host, const std::string& stream, const std::string& title, const std::string& cwd,
              int64_t pane) override {
    if (transcript.empty()) return;
    history::Session s{at, agent, sessionID, transcript, host, stream, title, cwd, pane};
    char name[256] = {0};
    if (gethostname(name, sizeof name - 1) == 0 && name[0]) s.Host = name;
    if (Status r = store_.Record(s); !r) logLine("history: " + r.error());
    soon();
  }

  void soon() override {
    std::lock_guard lk(mu_);
    if (due_) return;  // the minute counts from the first request
    due_ = Clock::now() + times_.soon;
    cv_.notify_all();
  }

 private:
  void run(std::stop_token stop) {
    std::unique_lock lk(mu_);
    while (!stop.stop_requested()) {
      Clock::time_point next = nextTick_;
      if (due_ && *due_ < next) next = *due_;
      cv_.wait_until(lk, stop, next, [&] {
        Clock::time_point n = nextTick_;
        if (due_ && *due_ < n) n = *due_;
        return n != next || Clock::now() >= next;
      });
      if (stop.stop_requested()) break;
      const auto now = Clock::now();
      bool run = false;
      if (due_ && *due_ <= now) {
        due_.reset();
        run = true;
      }
      if (nextTick_ <= now) {
        nextTick_ = now + times_.tick;
        run = true;
      }
      if (!run) continue;
      lk.unlock();
      sync(stop);
      lk.lock();
      // A timer or tick that came due while the sync ran is dropped, not
      // queued: what it would have taken in waits for the next one.
      const auto after = Clock::now();
      if (due_ && *due_ <= after) due_.reset();
      while (nextTick_ <= after) nextTick_ += times_.tick;
    }
  }

  // Never under mu_ and never under the daemon's lock.
  void sync(std::stop_token stop) {
    history::IndexLock lock = store_.Lock();
    if (!lock.taken()) return;  // another process is at work
    auto copied = store_.Archive();
    if (!copied) {
      logLine("history: " + copied.error());
      return;
    }
    auto indexed = store_.Index();
    if (!indexed) {
      logLine("history: " + indexed.error());
      return;
    }
    auto client = store_.Embedder();
    if (!client || !client->has_value()) return;
    std::vector<history::Chunk> chunks;
    (void)store_.Chunks(chunks);
    history::Cancel ctx{Clock::now() + times_.embedding, stop};
    history::Vectors vectors = store_.Vectors(false);
    auto made = vectors.Embed(ctx, **client, chunks, nullptr);
    if (!made) logLine("history: embeddings: " + made.error() + " (the rest next time)");
  }

  history::Store store_;
  KeeperTimes times_;
  std::mutex mu_;  // guards due_ and nextTick_
  std::condition_variable_any cv_;
  std::optional<Clock::time_point> due_;
  Clock::time_point nextTick_;
  std::jthread task_;  // last: it starts after every other member and stops first
};

}  // namespace

std::unique_ptr<HistoryKeeper> newHistoryKeeper(const std::string& folder, KeeperTimes times) {
  const char* off = getenv("LUMVANE_HISTORY_OFF");
  if (off && std::string(off) == "1") return nullptr;
  auto st = history::Open(folder);
  if (!st) {
    logLine("history: " + st.error());
    return nullptr;
  }
  return std::make_unique<Keeper>(std::move(*st), times);
}

std::unique_ptr<HistoryKeeper> newHistoryKeeper(const std::string& folder) {
  KeeperTimes times;
  if (const char* ms = getenv("LUMVANE_HISTORY_SOON_MS"); ms && *ms) {
    int64_t n = 0;
    auto r = std::from_chars(ms, ms + strlen(ms), n);
    if (r.ec == std::errc() && *r.ptr == '\0' && n > 0) times.soon = std::chrono::milliseconds(n);
  }
  return newHistoryKeeper(folder, times);
}

}  // namespace lumvane
