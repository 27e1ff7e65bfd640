// Chat messages for the phones: a pane's items packed into messages of
// bounded size, the last of each batch carrying the chat's meta. Built by
// Follower::Backfill and Follower::Changes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chat/item.h"
#include "chat/models.h"

namespace lumvane::chat {

struct Context {
  int64_t Used = 0;
  int64_t Limit = 0;  // 0: unknown
  bool operator==(const Context&) const = default;
};

struct Message {
  std::string T = "chat";
  int64_t Pane = 0;
  std::vector<Item> Items;
  bool Reset = false;
  bool More = false;
  std::string Title;
  std::string Mode;
  std::optional<bool> Working;
  std::string Model;
  std::string Thinking;
  std::optional<chat::Context> Context;
  std::vector<ModelChoice> Models;
  std::optional<std::vector<std::string>> Queued;

  // Keys in field order; empty and false ones left out as the phones expect.
  std::string MarshalJSON() const;
};

// The meta a follower puts on the last message of a batch.
struct chatMeta {
  std::string Title;
  std::string Mode;
  bool Working = false;
  std::string Model;
  std::string Thinking;
  std::optional<chat::Context> Context;
  std::optional<std::vector<std::string>> Queued;

  // Equal for equal model, thinking, context, queue and working state;
  // title and mode are left out, so they alone send nothing.
  std::string key() const;
  void apply(Message& m) const;
};

// A message holds at most this many UTF-16 units of item JSON (unless one
// item alone is larger).
inline constexpr size_t kChunkUnits = 262144;
// A backfill sends at most the last this many items.
inline constexpr size_t kBackfillItems = 300;

// The items packed into messages for the pane; at least one message.
std::vector<Message> chunks(int64_t pane, const std::vector<Item>& items);

}  // namespace lumvane::chat
