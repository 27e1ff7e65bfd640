// The transcript reader interface every agent's reader implements, and the
// choice of reader by agent name.
//
// A reader sees lines only, never files: the pane's Follower feeds it the
// complete new lines of a live transcript, and the history store feeds it a
// whole archived one the same way, so a session reads the same in both.
// Readers have no lock of their own; their owner serialises the calls.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "chat/item.h"

namespace lumvane::chat {

// A reader's current state.
struct Meta {
  std::string Title;  // the conversation's title, empty when none
  std::string Mode;   // the agent's permission mode, empty when none
  bool Working = false;  // the reader sees a turn in progress
  // The reader rebuilt its items: the items sent so far are no longer valid
  // and the next change batch becomes a full resend.
  bool Reset = false;
  std::string Model;     // empty when none
  std::string Thinking;  // the thinking level, empty when none
  std::optional<int64_t> ContextTokens;  // tokens in the context window now
  std::optional<int64_t> ContextLimit;   // the window size, when the transcript gives it
  // Prompts waiting in the agent's queue. Absent and empty differ: a reader
  // that knows the queue always gives a list.
  std::optional<std::vector<std::string>> Queued;

  bool operator==(const Meta&) const = default;
};

class Transcript {
 public:
  virtual ~Transcript() = default;

  // Handles new complete lines in order (without their line feed; a carriage
  // return before it stays) and returns the items they created or changed,
  // in the order of their first change, each with its latest content.
  virtual std::vector<Item> Feed(std::span<const std::string_view> lines) = 0;
  // Handles lines as Feed does, without making the list of what changed:
  // for a reader whose items are read whole once it has been fed (an
  // archived transcript). Items and Meta end as after Feed.
  virtual void Take(std::span<const std::string_view> lines) { (void)Feed(lines); }
  // Every item of the transcript so far, in order.
  virtual const std::vector<Item>& Items() const = 0;
  virtual chat::Meta Meta() const = 0;

  // Convenience for whole-string lines (tests, archived transcripts).
  std::vector<Item> Feed(const std::vector<std::string>& lines);
};

// A fresh reader for the agent name as the hooks report it. Names compare
// exactly: "claude", the empty name and every name without a reader of its
// own get the Claude Code reader; "codex", "agy" and "omp" get their own.
std::unique_ptr<Transcript> NewTranscript(std::string_view agent);
// A reader for the text of a transcript's turns: its items are those of
// NewTranscript's reader less what the turns leave out, which it never
// makes: a tool's output (Output, Truncated and Blocked stay empty), its
// detail (absent) and diff (empty), and the text of reasoning (an item of
// kind "thinking" stays, with its id, place and Ms, its Text empty). Its
// Meta is the other reader's.
std::unique_ptr<Transcript> NewTurnsReader(std::string_view agent);

// What one transcript line tells of tool calls: the calls it opens, the
// ones it answers and whether it ends the turn as interrupted. What a wait
// for an answer given in the terminal looks for; Claude Code and Codex
// lines are read, any other line tells nothing.
struct ToolEvents {
  std::map<std::string, std::string> opened;  // call id -> tool name
  std::vector<std::string> answered;
  bool interrupted = false;
};

ToolEvents toolEvents(std::string_view line);

}  // namespace lumvane::chat
