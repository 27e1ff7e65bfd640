#include "chat/message.h"

#include <stdlib.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "chat/follower.h"
#include "chat/models.h"

namespace lumvane::chat {

using js::u16len;

namespace {

Item reply(const std::string& id, const std::string& text) {
  Item it;
  it.ID = id;
  it.K = "assistant";
  it.Text = text;
  return it;
}

// A reply whose JSON is exactly units UTF-16 units long, in wide characters
// (three bytes, one unit) and a character of two units.
Item sized(const std::string& id, size_t units) {
  size_t frame = u16len(reply(id, "").MarshalJSON());
  std::string text = "\U0001F600";
  for (size_t i = frame + 2; i < units; i++) text += "\u4e2d";
  Item it = reply(id, text);
  EXPECT_EQ(u16len(it.MarshalJSON()), units);
  return it;
}

std::vector<size_t> counts(const std::vector<Message>& ms) {
  std::vector<size_t> out;
  for (const Message& m : ms) out.push_back(m.Items.size());
  return out;
}

TEST(ChatMessages, ChunkBoundaries) {
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
    std::vector<size_t> want;
  } cases[] = {
      {"exactly at the limit", {100000, kChunkUnits - 100000}, {2}},
      {"one past", {100000, kChunkUnits - 100000 + 1}, {1, 1}},
      {"three of 150,000", {150000, 150000, 150000}, {1, 1, 1}},
      {"two of 100,000", {100000, 100000}, {2}},
      {"one above the limit alone", {300000}, {1}},
      {"none", {}, {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Item> items;
    for (size_t i = 0; i < c.sizes.size(); i++) items.push_back(sized("i" + std::to_string(i), c.sizes[i]));
    std::vector<Message> ms = chunks(9, items);
    EXPECT_EQ(counts(ms), c.want);
    for (const Message& m : ms) EXPECT_EQ(m.Pane, 9);
  }
}

TEST(ChatMessages, MarshalJSON) {
  Message m;
  m.Pane = 3;
  EXPECT_EQ(m.MarshalJSON(), R"({"t":"chat","pane":3,"items":[]})");
  m.Items = {reply("a", "hi")};
  m.Reset = m.More = true;
  m.Title = "T";
  m.Mode = "plan";
  m.Working = false;
  m.Model = "gpt-5";
  m.Thinking = "high";
  m.Context = Context{1200, 0};
  m.Models = {{"Opus", "/model opus"}};
  m.Queued = std::vector<std::string>{};
  EXPECT_EQ(m.MarshalJSON(),
            R"({"t":"chat","pane":3,"items":[{"id":"a","k":"assistant","text":"hi"}],"reset":true,"more":true,"title":"T","mode":"plan","working":false,"model":"gpt-5","thinking":"high","context":{"used":1200},"models":[{"label":"Opus","command":"/model opus"}],"queued":[]})");
}

struct Transcript {
  std::string path;
  Transcript() {
    char tmpl[] = "/tmp/lv-msg-XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    path = tmpl;
  }
  ~Transcript() { unlink(path.c_str()); }
  void add(const std::string& line) const { std::ofstream(path, std::ios::app) << line << "\n"; }
  void prompts(int from, int n) const {
    std::ofstream f(path, std::ios::app);
    for (int i = from; i < from + n; i++)
      f << R"({"type":"user","uuid":"u)" << i << R"(","message":{"content":"prompt )" << i << "\"}}\n";
  }
};

TEST(ChatMessages, Backfill) {
  detail::resetModelState();
  int64_t now = 1000000;
  Transcript t;
  auto f = NewFollower(4, t.path, "claude", [&] { return now; });
  // No items: one message, reset, working present, no more; a Claude Code
  // follower always has a queue.
  std::vector<Message> ms = f->Backfill();
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_TRUE(ms[0].Reset);
  EXPECT_FALSE(ms[0].More);
  EXPECT_EQ(ms[0].Working, false);
  EXPECT_EQ(ms[0].Queued, std::vector<std::string>{});
  EXPECT_FALSE(ms[0].Models.empty());  // the built-in picker

  t.prompts(1, 301);
  f->Update();
  ms = f->Backfill();
  ASSERT_EQ(ms.size(), 1u);
  ASSERT_EQ(ms[0].Items.size(), 300u);
  EXPECT_EQ(ms[0].Items.front().ID, "u2");
  EXPECT_EQ(ms[0].Items.back().ID, "u301");

  // Large items: several messages, more on all but the last, meta on the last.
  std::string big(250000, 'x');
  t.add(R"({"type":"user","uuid":"b1","message":{"content":")" + big + "\"}}");
  t.add(R"({"type":"user","uuid":"b2","message":{"content":")" + big + "\"}}");
  f->Update();
  ms = f->Backfill();
  ASSERT_EQ(ms.size(), 3u);
  EXPECT_TRUE(ms[0].Reset && ms[0].More && !ms[1].Reset && ms[1].More && !ms[2].More);
  EXPECT_FALSE(ms[0].Working.has_value());
  EXPECT_TRUE(ms[2].Working.has_value());
  EXPECT_EQ(ms[2].Items.back().ID, "b2");
}

TEST(ChatMessages, Changes) {
  int64_t now = 1000000;
  Transcript t;
  auto f = NewFollower(4, t.path, "codex", [&] { return now; });
  t.add(R"({"type":"event_msg","payload":{"type":"task_started","turn_id":"t"}})");
  t.add(R"({"type":"event_msg","payload":{"type":"item_completed","item":{"id":"a","type":"AgentMessage","content":[{"type":"text","text":"hi"}]}}})");
  std::vector<Item> items = f->Update();
  f->Backfill();
  // Nothing new and the meta as sent: nothing goes out.
  EXPECT_TRUE(f->Changes({}).empty());
  // The working rule turns false once the title has been idle long enough.
  f->TitleWorking(false);
  now += Follower::kTitleGraceMs + 1;
  std::vector<Message> ms = f->Changes({});
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_TRUE(ms[0].Items.empty());
  EXPECT_EQ(ms[0].Working, false);
  EXPECT_FALSE(ms[0].Queued.has_value());  // Codex keeps no queue
  EXPECT_TRUE(f->Changes({}).empty());

  // New items go out with the meta, neither reset nor more; the activity
  // makes the pane working again within the grace.
  t.add(R"({"type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":5000},"model_context_window":258400}}})");
  t.add(R"({"type":"event_msg","payload":{"type":"item_completed","item":{"id":"b","type":"AgentMessage","content":[{"type":"text","text":"more"}]}}})");
  ms = f->Changes(f->Update());
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_EQ(ms[0].MarshalJSON(),
            R"({"t":"chat","pane":4,"items":[{"id":"b","k":"assistant","text":"more"}],"working":true,"context":{"used":5000,"limit":258400}})");
}

TEST(ChatMessages, AFollowersFirstChangesAreItsWholeChat) {
  // A poll can find a new session's follower before the session change
  // sends its chat: what it sends must still start with the reset.
  Transcript t;
  auto f = NewFollower(3, t.path, "claude");
  t.add(R"({"type":"user","uuid":"u1","message":{"content":"one"}})");
  std::vector<Message> ms = f->Changes(f->Update());
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_TRUE(ms[0].Reset);
  ASSERT_EQ(ms[0].Items.size(), 1u);
  t.add(R"({"type":"user","uuid":"u2","message":{"content":"two"}})");
  ms = f->Changes(f->Update());
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_FALSE(ms[0].Reset);
  ASSERT_EQ(ms[0].Items.size(), 1u);
  EXPECT_EQ(ms[0].Items[0].ID, "u2");
}

TEST(ChatMessages, ResetTurnsChangesIntoOneResend) {
  Transcript t;
  auto f = NewFollower(2, t.path, "omp");
  t.add(R"({"type":"message","id":"a","parentId":null,"message":{"role":"user","content":"one"}})");
  t.add(R"({"type":"message","id":"b","parentId":"a","message":{"role":"user","content":"two"}})");
  f->Changes(f->Update());
  t.add(R"({"type":"message","id":"c","parentId":"a","message":{"role":"user","content":"other"}})");
  std::vector<Message> ms = f->Changes(f->Update());
  ASSERT_EQ(ms.size(), 1u);
  EXPECT_TRUE(ms[0].Reset);
  ASSERT_EQ(ms[0].Items.size(), 2u);
  EXPECT_EQ(ms[0].Items[1].ID, "c");
  // The file stays as it is and the reader's flag with it; the phones got
  // the whole chat once and now get changes again.
  ASSERT_TRUE(f->ReaderMeta().Reset);
  EXPECT_TRUE(f->Changes(f->Update()).empty());
}

TEST(ChatMessages, MetaKey) {
  chatMeta a;
  chatMeta b = a;
  b.Title = "new title";
  b.Mode = "plan";
  EXPECT_EQ(a.key(), b.key());
  for (auto change : std::vector<void (*)(chatMeta&)>{
           [](chatMeta& m) { m.Model = "x"; },
           [](chatMeta& m) { m.Thinking = "x"; },
           [](chatMeta& m) { m.Context = Context{1, 0}; },
           [](chatMeta& m) { m.Context = Context{0, 0}; },
           [](chatMeta& m) { m.Queued = std::vector<std::string>{}; },
           [](chatMeta& m) { m.Working = true; },
       }) {
    chatMeta c = a;
    change(c);
    EXPECT_NE(c.key(), a.key());
  }
  chatMeta c = a, d = a;
  c.Context = Context{1, 2};
  d.Context = Context{1, 3};
  EXPECT_NE(c.key(), d.key());
}

}  // namespace
}  // namespace lumvane::chat
