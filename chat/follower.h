// One agent pane's live transcript follower: it tails the agent's transcript
// file, hands the complete new lines to the reader that the agent's name
// selects, and keeps the pane's working state from three sources: the
// reader's own view, the agent's Stop hook and the spinner in the terminal
// title.
//
// Callers, all on tasks of their own and all safe to run at once:
//   - the phone link's polling task: Update, then TitleWorking (Claude Code
//     panes, once the title has shown the agent busy), LiveMode/SetLiveMode
//     with the mode read off the screen (ClaudeScreenMode), then the chat
//     messages built from TakeChanges;
//   - the once-a-second working scan (other agents): Update, Working;
//   - a phone opening the pane: Update, SetLiveMode, then the whole chat;
//   - the Stop hook: Stopped;
//   - control `read` and `wait`: Update, TurnItems (or Items), Working and
//     TurnText (turn_text.h); `wait` polls every 500 ms.
//
// Update is single-flight: at most one read runs per follower, and a caller
// that arrives meanwhile waits for it and gets the same items. Whoever
// triggers a read, its changed items are also kept for TakeChanges, so the
// phones get every change even when a `read`, a `wait` or the working scan
// did the reading.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/sync.h"
#include "chat/item.h"
#include "chat/message.h"
#include "chat/transcript.h"

namespace lumvane::chat {

struct FollowerTestAccess;

class Follower {
 public:
  // The current time as Unix milliseconds.
  using Clock = std::function<int64_t()>;

  // The first read of a transcript larger than this starts this far before
  // its end, dropping the line cut there.
  static constexpr int64_t kTailWindow = int64_t{32} << 20;
  // One read takes at most this much of the file; an unfinished line longer
  // than this is dropped (its rest is skipped up to the next line feed).
  static constexpr int64_t kReadChunk = int64_t{8} << 20;
  // How long the agent counts as working after the title turned idle (or
  // after its last activity, whichever is later).
  static constexpr int64_t kTitleGraceMs = 3000;
  // Changed items kept for TakeChanges; beyond this the taker is told to
  // send the whole chat instead.
  static constexpr size_t kPendingMax = 300;

  // An empty reader for the agent; nothing is read until the first Update.
  // A null clock means the system clock.
  Follower(int64_t pane, std::string path, std::string agent, Clock now = {});
  Follower(const Follower&) = delete;
  Follower& operator=(const Follower&) = delete;

  // Fixed at creation; a follower for another path is a new follower.
  int64_t Pane() const { return pane_; }
  const std::string& Agent() const { return agent_; }
  const std::string& Path() const { return path_; }

  // Reads what was appended since the last read and returns the items it
  // created or changed. A missing, unreadable or non-regular path reads as
  // no change. A file that shrank is read again from the start by a fresh
  // reader (the old items are gone).
  std::vector<Item> Update();
  // Updates until the read reaches the end the file had when called (each
  // Update takes one step of the window): what `read` and `wait` do before
  // answering, so a first look at a long transcript shows its last turn.
  void CatchUp();

  // A copy of every item so far.
  std::vector<Item> Items() const;
  // How many items there are, without copying them.
  size_t ItemCount() const;
  // The items of the latest turn: from the last "user" item on, or all of
  // them when there is none. What TurnText renders, without copying the
  // whole chat.
  std::vector<Item> TurnItems() const;
  // The reader's meta as it stands (its Working flag is the reader's alone).
  chat::Meta ReaderMeta() const;

  // The working rule: the reader sees a turn in progress, no Stop hook came
  // after the last activity, and the title is busy or turned idle (or the
  // last activity was) at most kTitleGraceMs ago.
  bool Working() const;
  // The agent's Stop hook arrived now.
  void Stopped();
  // The agent had stopped before this follower was made: what the file
  // holds now is a finished turn, and only what comes after it is activity.
  void StoppedBefore();
  // What the terminal title shows; the first idle moment starts the grace.
  void TitleWorking(bool busy);

  // The permission mode read off the screen; a non-empty one replaces the
  // reader's mode in the chat meta.
  std::string LiveMode() const;
  void SetLiveMode(std::string mode);

  // The items changed by every read since the last take, whoever triggered
  // the read: first-change order, latest content. The phones' change
  // messages are built from this rather than from what the poller's own
  // Update returned, which misses the reads that `read`, `wait`, the working
  // scan or a subscription did. Resend means the record no longer tells the
  // whole story (more than kPendingMax items changed, the reader was
  // replaced because the file shrank, or it rebuilt its items): send the
  // whole chat instead. Taking
  // clears the record; sending the whole chat should take it too, so that
  // the same items do not go out twice.
  struct Pending {
    std::vector<Item> Items;
    bool Resend = false;
  };
  Pending TakeChanges();

  // The whole chat for a phone opening it: the last 300 items, reset on
  // the first message, more on all but the last, the meta and the model
  // picker on the last.
  std::vector<Message> Backfill();
  // The items of an Update (or TakeChanges) for the subscribed phones, the
  // meta on the last message; none when there are no items and the meta is
  // as last sent. Before the first Backfill, and once after the reader
  // rebuilt its items, a Backfill.
  std::vector<Message> Changes(const std::vector<Item>& items);

 private:
  friend struct FollowerTestAccess;
  struct readCall {
    Event done;
    std::vector<Item> items;
    int joined = 0;  // callers that waited for this read (under readMu_)
  };

  std::vector<Item> read();
  bool workingLocked() const;
  chatMeta metaLocked() const;
  std::vector<Message> backfillLocked();
  void keepChangesLocked(const std::vector<Item>& items);
  int64_t now() const { return now_(); }

  const int64_t pane_;
  const std::string path_;
  const std::string agent_;
  const Clock now_;

  mutable std::mutex mu_;  // every field below but readMu_ and reading_
  std::unique_ptr<Transcript> parser_;
  int64_t pos_ = 0;        // offset of the next read
  std::string partial_;    // the unfinished last line
  bool skipToLF_ = false;  // drop bytes up to the next line feed (a cut line)
  int64_t activeAt_ = 0;   // last read that changed a user, assistant, tool or thinking item
  int64_t stoppedAt_ = 0;  // last Stop hook
  int64_t quietUntil_ = 0;  // reads ending at or before this offset are no activity
  int64_t titleIdleSince_ = 0;
  bool titleIdle_ = false;
  std::string liveMode_;
  changes pending_;  // kept for TakeChanges
  bool resend_ = false;
  std::string sentMeta_;      // the meta key last sent
  // The reader rebuilt its items since the last backfill, or no backfill has
  // gone out yet: a follower's first changes are its whole chat, so a phone
  // never gets items of a new session before that session's reset.
  bool resetUnsent_ = true;

  std::mutex readMu_;  // reading_ only; never held while reading
  std::shared_ptr<readCall> reading_;
};

// A follower shared by the phone link's tasks and the control connections.
std::shared_ptr<Follower> NewFollower(int64_t pane, std::string path, std::string agent,
                                      Follower::Clock now = {});

namespace detail {
// Opens path for reading without ever blocking (a FIFO swapped in opens at
// once) and keeps it only when the opened file is a regular file; -1
// otherwise. The descriptor is close-on-exec.
int openRegular(const std::string& path);
}  // namespace detail

}  // namespace lumvane::chat
