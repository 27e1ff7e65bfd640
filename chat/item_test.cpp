#include "chat/item.h"

#include <gtest/gtest.h>

#include <optional>

#include <stdexcept>

namespace lumvane::chat {

using js::get;
using js::jsNull;
using js::str;
using js::u16len;
using js::value;

namespace {

Item make(std::string id, std::string k) {
  Item it;
  it.ID = std::move(id);
  it.K = std::move(k);
  return it;
}

TEST(ItemJSON, KeysPerKind) {
  // Every field filled, so each row shows which ones its kind writes.
  Item full;
  full.Text = "t";
  full.Images = 3;
  full.Queued = true;
  full.Ms = 42;
  full.Tool = "Bash";
  full.Title = "ls";
  full.Detail = "d";
  full.Status = "ok";
  full.Output = "out";
  full.Truncated = true;
  full.Diff = {"+a", "-b"};
  full.Blocked = "no";
  auto with = [&](const char* k) {
    Item it = full;
    it.ID = "i";
    it.K = k;
    return it;
  };
  Item empty;
  auto bare = [&](const char* k, auto&& edit) {
    Item it = empty;
    it.ID = "i";
    it.K = k;
    edit(it);
    return it;
  };
  auto none = [](Item&) {};
  struct Case {
    Item item;
    const char* want;
  } cases[] = {
      {with("turn"), R"({"id":"i","k":"turn","ms":42})"},
      {bare("turn", none), R"({"id":"i","k":"turn","ms":0})"},
      {with("user"), R"({"id":"i","k":"user","text":"t","images":3,"queued":true})"},
      {bare("user", none), R"({"id":"i","k":"user","text":""})"},
      {bare("user", [](Item& it) { it.Images = 2; it.Queued = true; }),
       R"({"id":"i","k":"user","text":"","images":2,"queued":true})"},
      {with("assistant"), R"({"id":"i","k":"assistant","text":"t"})"},
      {bare("assistant", none), R"({"id":"i","k":"assistant","text":""})"},
      {with("note"), R"({"id":"i","k":"note","text":"t"})"},
      {with("tool"),
       R"({"id":"i","k":"tool","tool":"Bash","title":"ls","detail":"d","status":"ok","output":"out","truncated":true,"diff":["+a","-b"],"blocked":"no"})"},
      {bare("tool", [](Item& it) { it.Detail = ""; it.Status = "running"; }),
       R"({"id":"i","k":"tool","tool":"","title":"","detail":"","status":"running"})"},
      {bare("tool", none), R"({"id":"i","k":"tool","tool":"","title":"","status":""})"},
      {with("thinking"), R"({"id":"i","k":"thinking","text":"t","ms":42})"},
      {bare("thinking", none), R"({"id":"i","k":"thinking"})"},
      {bare("thinking", [](Item& it) { it.Ms = 0; }), R"({"id":"i","k":"thinking","ms":0})"},
      {with("other"), R"({"id":"i","k":"other","text":"t","ms":42})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.item.MarshalJSON(), c.want) << c.item.K;
    std::string buf = "x";
    EXPECT_EQ(c.item.appendJSON(buf), std::string("x") + c.want);
  }
}

TEST(ItemJSON, StringsUseTheJavaScriptEscapes) {
  Item it = make("q\"", "note");
  it.Text = "\"\t\x01\xff<>&\u2028";
  EXPECT_EQ(it.MarshalJSON(),
            "{\"id\":\"q\\\"\",\"k\":\"note\",\"text\":\"\\\"\\t\\u0001\uFFFD<>&\u2028\"}");
}

TEST(ItemList, UpsertKeepsFirstPlaceAndRecordsLatest) {
  list l;
  changes ch;
  Item a1 = make("a", "note");
  a1.Text = "first";
  Item a2 = a1;
  a2.Text = "second";
  l.put(ch, a1);
  l.put(ch, make("b", "note"));
  l.put(ch, a2);
  std::vector<Item> got = ch.values();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], a2);
  EXPECT_EQ(got[1].ID, "b");
  ASSERT_EQ(l.items().size(), 2u);
  EXPECT_EQ(l.items()[0], a2);
  EXPECT_EQ(l.items()[1].ID, "b");

  // A later batch records only its own changes.
  changes next;
  Item b2 = make("b", "note");
  b2.Text = "b2";
  l.put(next, b2);
  l.put(next, make("c", "turn"));
  got = next.values();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], b2);
  EXPECT_EQ(got[1].ID, "c");
  ASSERT_EQ(l.items().size(), 3u);
  EXPECT_EQ(l.find("b")->Text, "b2");
  EXPECT_EQ(l.find("zz"), nullptr);
}

TEST(ItemList, PlacedItemsTakeTheirIdsPlaceAsPutOnesDo) {
  // An item built in place: a new id at the end, an id held already in its
  // place, cleared of what the old item had, which is handed back.
  list l;
  changes ch;
  Item a = make("a", "tool");
  a.Title = "old";
  a.Diff = {"+x"};
  l.put(ch, a);
  l.put(ch, make("b", "note"));
  Item& c = l.place("c");
  EXPECT_EQ(c, make("c", ""));
  c.K = "user";
  std::optional<Item> replaced;
  Item& again = l.place("a", &replaced);
  EXPECT_EQ(replaced, a);
  EXPECT_EQ(again, make("a", ""));
  again.K = "note";
  ASSERT_EQ(l.items().size(), 3u);
  EXPECT_EQ(l.items()[0].ID + l.items()[1].ID + l.items()[2].ID, "abc");
  EXPECT_EQ(l.find("a")->K, "note");
  EXPECT_EQ(l.find("c")->K, "user");
  // Ids enough for the table to grow, each found where it was placed.
  for (int i = 0; i < 100; i++) l.place("id-" + std::to_string(i)).Text = std::to_string(i);
  for (int i = 0; i < 100; i++) {
    const Item* f = l.find("id-" + std::to_string(i));
    ASSERT_NE(f, nullptr) << i;
    EXPECT_EQ(f, &l.items()[3 + i]);
    EXPECT_EQ(f->Text, std::to_string(i));
  }
}

TEST(ItemList, ManyItemsKeepTheirPlacesAcrossGrowth) {
  // Enough ids for the lookup table to grow several times, each put again
  // later (in place, its replaced version handed back), and ids that differ
  // by one byte or are empty.
  list l;
  changes ch(false);
  const int n = 3000;
  auto idOf = [](int i) { return i == 0 ? std::string() : "id-" + std::to_string(i); };
  for (int i = 0; i < n; i++) l.put(ch, make(idOf(i), "note"));
  for (int i = n - 1; i >= 0; i -= 7) {
    Item it = make(idOf(i), "note");
    it.Text = "again " + std::to_string(i);
    std::optional<Item> replaced;
    l.put(ch, std::move(it), &replaced);
    ASSERT_TRUE(replaced.has_value());
    EXPECT_EQ(replaced->ID, idOf(i));
  }
  ASSERT_EQ(l.items().size(), static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    ASSERT_EQ(l.items()[i].ID, idOf(i));
    const Item* f = l.find(idOf(i));
    ASSERT_NE(f, nullptr) << i;
    EXPECT_EQ(f, &l.items()[i]);
    EXPECT_EQ(f->Text, (n - 1 - i) % 7 == 0 ? "again " + std::to_string(i) : "") << i;
  }
  EXPECT_EQ(l.find("id-"), nullptr);
  EXPECT_EQ(l.find("id-30000"), nullptr);
  EXPECT_EQ(list().find("a"), nullptr);
}

TEST(ItemList, RoomMadeAheadKeepsEveryItemInPlaceAndFound) {
  // Room made before the first item, among them, far beyond or short of
  // what comes: the table is then grown by more than a doubling at once.
  struct Plan {
    int at;  // items put before the room is made
    size_t more;
  } plans[] = {{0, 5000}, {0, 1}, {20, 10}, {20, 40000}, {1500, 1500}, {2999, 0}, {2999, 3}};
  const int n = 3000;
  for (const Plan& p : plans) {
    list l;
    changes ch(false);
    for (int i = 0; i < n; i++) {
      if (i == p.at) l.reserve(p.more);
      l.put(ch, make("id-" + std::to_string(i), "note"));
    }
    ASSERT_EQ(l.items().size(), static_cast<size_t>(n)) << p.at << "+" << p.more;
    for (int i = 0; i < n; i++) {
      const Item* f = l.find("id-" + std::to_string(i));
      ASSERT_EQ(f, &l.items()[i]) << i << " with room at " << p.at << "+" << p.more;
    }
    EXPECT_EQ(l.find("id-3000"), nullptr);
  }
}

TEST(ItemList, AFailingLineKeepsWhatItPut) {
  list l;
  std::vector<std::string> lines = {
      R"({"id":"a"})",
      R"({"id":"b","fail":"after"})",   // puts b, then reads a property of null
      "",                                // blank: skipped
      "   \t",                           // blank
      "\u3000",                          // blank in JavaScript's sense
      "not json",                        // skipped
      R"({"id":"c","fail":"before"})",   // fails before putting
      R"({"id":"d","fail":"range"})",    // puts d, then a checked index fails
      R"({"id":"e"} {"id":"f"})",        // two values: not one JSON value
      R"({"id":"g"})",
  };
  int handled = 0;
  std::vector<Item> got = feedLines(lines, [&](const value& rec, changes& ch) {
    handled++;
    std::string fail = str(get(rec, "fail"));
    if (fail == "before") get(get(rec, "none"), "x");
    l.put(ch, make(str(get(rec, "id")), "note"));
    if (fail == "after") get(value(jsNull), "x");
    if (fail == "range") (void)std::string("ab").at(5);
  });
  EXPECT_EQ(handled, 5);
  std::vector<std::string> ids;
  for (const Item& it : got) ids.push_back(it.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "d", "g"}));
  EXPECT_EQ(l.items().size(), 4u);
}

TEST(ItemList, GuardSwallowsEveryFailure) {
  int steps = 0;
  guard([&] {
    steps++;
    throw std::runtime_error("x");
  });
  guard([&] {
    steps++;
    throw 7;
  });
  guard([&] { steps++; });
  EXPECT_EQ(steps, 3);
}

TEST(LineValue, BlankAndInvalidLines) {
  EXPECT_FALSE(lineValue(""));
  EXPECT_FALSE(lineValue(" \r"));
  EXPECT_FALSE(lineValue("\u00a0\ufeff"));
  EXPECT_FALSE(lineValue("{\"a\":1}\u00a0"));  // JSON white space is narrower
  EXPECT_FALSE(lineValue("{\"a\":1"));
  ASSERT_TRUE(lineValue(" {\"a\":1}\r"));
  EXPECT_EQ(get(*lineValue("[5]"), "0").number(), 5);
}

std::string repeat(std::string_view s, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; i++) out += s;
  return out;
}

TEST(TrimOutput, CutsTheMiddleAbove4000Units) {
  std::string t4000 = repeat("x", 4000);
  auto [same, cut0] = trimOutput(t4000);
  EXPECT_FALSE(cut0);
  EXPECT_EQ(same, t4000);

  std::string t4001 = repeat("a", 2000) + "M" + repeat("z", 2000);
  auto [out, cut] = trimOutput(t4001);
  EXPECT_TRUE(cut);
  EXPECT_EQ(u16len(out), 4003u);
  EXPECT_EQ(out, repeat("a", 2000) + "\n\u2026\n" + repeat("z", 2000));

  // 4000 units of emoji pairs stay; one more unit cuts through pairs at both
  // ends, leaving lone halves.
  std::string pairs = repeat("\U0001F600", 2000);
  EXPECT_FALSE(trimOutput(pairs).second);
  auto [odd, cut2] = trimOutput("x" + pairs);
  EXPECT_TRUE(cut2);
  EXPECT_EQ(u16len(odd), 4003u);
  EXPECT_EQ(odd, "x" + repeat("\U0001F600", 999) + "\uFFFD\n\u2026\n" + repeat("\U0001F600", 1000));
}

TEST(TrimOutput, WithOutputAndHeadDiff) {
  Item it = make("t", "tool");
  it = withOutput(it, repeat("y", 5000));
  EXPECT_TRUE(it.Truncated);
  EXPECT_EQ(u16len(it.Output), 4003u);
  it = withOutput(it, "short");
  EXPECT_EQ(it.Output, "short");
  EXPECT_TRUE(it.Truncated);  // never set back

  std::vector<std::string> lines(450, "+x");
  lines[399] = "+last";
  std::vector<std::string> head = headDiff(lines);
  ASSERT_EQ(head.size(), 400u);
  EXPECT_EQ(head.back(), "+last");
  EXPECT_EQ(headDiff({"+a"}).size(), 1u);
  EXPECT_EQ(ptrInt(5), std::optional<int64_t>(5));
}

}  // namespace
}  // namespace lumvane::chat
