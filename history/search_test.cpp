// Tokens, BM25 with coverage, fusion, filters and snippets.
#include "history/search.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <fstream>

#include "base/json_out.h"
#include "history/index.h"
#include "history/text.h"
#include "testing/cpu_forms.h"
#include "testing/daemon_fixture.h"

namespace lumvane::history {
namespace {

using lumvane::testing::TempDir;

TEST(HistoryTokens, CutLowerAndDropSingleCharacters) {
  EXPECT_EQ(tokens("Don't rebuild the cache_dir twice!"),
            (std::vector<std::string>{"don", "rebuild", "the", "cache_dir", "twice"}));
  EXPECT_EQ(tokens("ÉCOLE über-Straße x 42 a1 Ⅻ ٣٤"),
            (std::vector<std::string>{"école", "über", "straße", "42", "a1", "٣٤"}));
  EXPECT_TRUE(tokens("a b c ! é").empty());
  EXPECT_EQ(tokens("bad\xff\xfe" "bytes"), (std::vector<std::string>{"bad", "bytes"}));
}

// Tokens are found 64 bytes at a time: each case is read at every place in
// such a block, alone and with the others after it, in each form of the
// loop.
TEST(HistoryTokens, SameAtEveryPlaceInABlock) {
  using V = std::vector<std::string>;
  const std::vector<std::pair<std::string, V>> cases = {
      {"abc", {"abc"}},
      {"Ab", {"ab"}},
      {"a", {}},
      {"café au LAIT", {"café", "au", "lait"}},
      {"ÉCOLE", {"école"}},
      {"x\u2192y ab\u2192cd", {"ab", "cd"}},
      {"naïveTÉ_9", {"naïveté_9"}},
      {"日本語テキスト", {"日本語テキスト"}},
      {"bad\xff" "xy", {"bad", "xy"}},
      {"a\nbc\tde", {"bc", "de"}},
      {std::string(63, 'Q'), {std::string(63, 'q')}},
      {std::string(64, 'z'), {std::string(64, 'z')}},
      {std::string(65, 'Z') + "!", {std::string(65, 'z')}},
      {std::string(130, 'm') + "é", {std::string(130, 'm') + "é"}},
      {"é" + std::string(70, 'k'), {"é" + std::string(70, 'k')}},
  };
  std::string all;
  V allWant;
  for (const auto& [text, want] : cases) {
    all += text + "  ";
    allWant.insert(allWant.end(), want.begin(), want.end());
  }
  lumvane::testing::withEachForm([&](const char*) {
    for (size_t k = 0; k < 130; k++) {
      const std::string pad(k, k % 3 == 0 ? ' ' : '.');
      for (const auto& [text, want] : cases) {
        EXPECT_EQ(tokens(pad + text), want) << k << ": " << text;
        V tailed = want;
        tailed.push_back("tail");
        EXPECT_EQ(tokens(pad + text + "-tail"), tailed) << k << ": " << text;
      }
      EXPECT_EQ(tokens(pad + all), allWant) << k;
    }
  });
}

std::vector<Chunk> corpus(const std::vector<std::string>& texts) {
  std::vector<Chunk> out;
  for (size_t i = 0; i < texts.size(); i++)
    out.push_back(Chunk{"k" + std::to_string(i) + "#1.1", "k" + std::to_string(i), "claude", 1,
                        static_cast<int64_t>(i), texts[i]});
  return out;
}
std::vector<const Chunk*> ptrs(const std::vector<Chunk>& v) {
  std::vector<const Chunk*> out;
  for (const Chunk& c : v) out.push_back(&c);
  return out;
}

TEST(HistoryRank, BM25ByHandAndCoverage) {
  // N = 3, lengths 2, 3, 3 (avgdl 8/3); "apple" in two of them.
  // idf = ln(1 + (3 - 2 + 0.5) / (2 + 0.5)) = ln 1.6
  // first:  idf * 1 * 2.2 / (1 + 1.2 * (0.25 + 0.75 * 2 / (8/3))) = 0.523548346501579
  // second: idf * 2 * 2.2 / (2 + 1.2 * (0.25 + 0.75 * 3 / (8/3))) = 0.6243067075264112
  auto c = corpus({"apple banana", "Apple apple cherry", "banana cherry date"});
  auto scores = wordScores(ptrs(c), tokens("apple apple"));
  ASSERT_EQ(scores.size(), 2u);
  EXPECT_EQ(scores[0].first, 0u);
  EXPECT_NEAR(scores[0].second, 0.523548346501579, 1e-12);
  EXPECT_NEAR(scores[1].second, 0.6243067075264112, 1e-12);
  EXPECT_EQ(rankWords(ptrs(c), tokens("apple")), (std::vector<size_t>{1, 0}));

  // One of two query words held: half the score.
  auto half = wordScores(ptrs(c), tokens("apple zebra"));
  ASSERT_EQ(half.size(), 2u);
  EXPECT_NEAR(half[0].second, 0.523548346501579 / 2, 1e-12);

  EXPECT_TRUE(rankWords(ptrs(c), tokens("a b")).empty()) << "no token, no ranking";
  EXPECT_TRUE(rankWords(ptrs(c), tokens("cat")).empty()) << "whole tokens only";

  std::vector<std::string> many(250, "needle hay");
  auto big = corpus(many);
  EXPECT_EQ(rankWords(ptrs(big), tokens("needle")).size(), 200u);
}

TEST(HistoryRank, FusionByReciprocalRank) {
  auto f = fuse({Ranking{{4, 7}, false}, Ranking{{4, 9}, true}});
  ASSERT_EQ(f.size(), 3u);
  EXPECT_DOUBLE_EQ(f[0].score, 2.0 / 61);
  EXPECT_EQ(f[0].by, "both");
  EXPECT_DOUBLE_EQ(f[1].score, 1.0 / 62);
  EXPECT_EQ(f[1].by, "words");
  EXPECT_EQ(f[2].by, "meaning");
  auto words = fuse({Ranking{{3}, false}});
  EXPECT_DOUBLE_EQ(words[0].score, 1.0 / 61);
  EXPECT_EQ(words[0].by, "words");
}

void put(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

class HistorySearch : public ::testing::Test {
 protected:
  void SetUp() override {
    st = Open(t.path() + "/h").value();
    ASSERT_TRUE(st.Record({.At = 100, .Agent = "claude", .ID = "old", .Transcript = "/o", .Stream = "team",
                           .Title = "tide", .Cwd = "/src/Parser"}));
    ASSERT_TRUE(st.Record({.At = 200, .Agent = "codex", .ID = "new", .Transcript = "/n", .Stream = "web"}));
    std::string lines;
    auto add = [&](const std::string& key, const std::string& agent, int turn, int piece, int64_t at,
                   const std::string& text) {
      appendChunkJSON(lines, Chunk{key + "#" + std::to_string(turn) + "." + std::to_string(piece), key, agent, turn,
                                   at, text});
      lines += "\n";
    };
    add("claude-old", "claude", 1, 1, 100, "Me: the parser crashes on tabs");
    add("claude-old", "claude", 1, 2, 100, "Me: the parser\n…\nparser parser parser fixed");
    add("claude-old", "claude", 2, 1, 100, "Me: thanks");
    add("codex-new", "codex", 1, 1, 200, "Me: the parser crashes on tabs");
    add("Claude-x", "Claude", 1, 1, 300, "Me: parser for a session nobody recorded");
    put(st.indexDir() + "/chunks.jsonl", lines);
  }
  std::vector<std::string> refs(const SearchQuery& q) {
    auto hits = st.Search(q);
    EXPECT_TRUE(hits.ok()) << hits.error();
    std::vector<std::string> out;
    if (hits)
      for (const Hit& h : *hits) out.push_back(h.ID + " " + h.By);
    return out;
  }
  TempDir t;
  Store st;
};

TEST_F(HistorySearch, OneHitPerTurnAndFilters) {
  auto all = refs({.Query = "parser"});
  // Piece 2 of claude-old's first turn beats piece 1 and stands for the turn.
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0], "claude-old#1.2 words");

  // Equal texts score equally: the newer session ranks first.
  auto tabs = refs({.Query = "tabs"});
  EXPECT_EQ(tabs, (std::vector<std::string>{"codex-new#1.1 words", "claude-old#1.1 words"}));

  EXPECT_EQ(refs({.Query = "parser", .Agent = "claude"}).size(), 1u) << "agent names compare exactly";
  EXPECT_EQ(refs({.Query = "parser", .Agent = "Claude"}), std::vector<std::string>{"Claude-x#1.1 words"});
  EXPECT_EQ(refs({.Query = "parser", .Since = 150}).size(), 2u);
  EXPECT_EQ(refs({.Query = "parser", .Limit = 1}).size(), 1u);

  // Where: in one field, ignoring case; never across the fields, never on a
  // session nobody recorded.
  EXPECT_EQ(refs({.Query = "parser", .Where = "PARSER"}), std::vector<std::string>{"claude-old#1.2 words"});
  EXPECT_EQ(refs({.Query = "parser", .Where = "TIDE"}).size(), 1u);
  EXPECT_TRUE(refs({.Query = "parser", .Where = "amti"}).empty());
  EXPECT_TRUE(refs({.Query = "parser", .Where = std::string("team\0tide", 9)}).empty());
  EXPECT_TRUE(refs({.Query = "parser", .Where = "nobody"}).empty());

  auto hits = st.Search({.Query = "thanks"});
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Session.Title, "tide");
  EXPECT_DOUBLE_EQ((*hits)[0].Score, 1.0 / 61);
  EXPECT_TRUE(st.Search({.Query = "a b"})->empty());
}

TEST_F(HistorySearch, LimitZeroMeansTen) {
  std::string lines;
  for (int i = 0; i < 15; i++) {
    appendChunkJSON(lines, Chunk{"k#" + std::to_string(i + 1) + ".1", "k", "claude", i + 1, 5, "word"});
    lines += "\n";
  }
  put(st.indexDir() + "/chunks.jsonl", lines);
  EXPECT_EQ(refs({.Query = "word"}).size(), 10u);
  EXPECT_EQ(refs({.Query = "word", .Limit = 3}).size(), 3u);
  EXPECT_EQ(refs({.Query = "word", .Limit = 12}).size(), 12u);
}

TEST(HistorySnippet, Lines) {
  struct Case {
    std::string text, query;
    size_t most;
    std::string want;
  } cases[] = {
      {"intro\n  the catalog loads  \nother\nLOG two\nlog three\nlog four", "log", 240,
       "the catalog loads … LOG two … log three"},
      {"nothing\n\there   at\n all ", "zebra", 240, "nothing here at all"},
      {std::string(500, 'x'), "zebra", 240, std::string(239, 'x') + "…"},
      {std::string(300, 'e') + "é", "zebra", 300, std::string(299, 'e') + "…"},
      {std::string(299, 'e') + "é", "zebra", 300, std::string(299, 'e') + "é"},
      {"éééé match", "zebra", 5, "éééé…"},
  };
  for (const auto& c : cases) EXPECT_EQ(Snippet(c.text, c.query, c.most), c.want) << c.text.substr(0, 40);
}

}  // namespace
}  // namespace lumvane::history

namespace lumvane::history {
namespace {

// A chunk text read from its line as it stands gives the same tokens as the
// decoded text, and anything the fast reading cannot vouch for is handed to
// the decoder.
TEST(HistoryTokens, EncodedBodiesMatchDecodedTexts) {
  const std::vector<std::string> texts = {
      "Don't rebuild the cache_dir twice!",
      "line one\nline\ttwo \"quoted\" back\\slash /path",
      "ÉCOLE über-Straße x 42 a1 Ⅻ ٣٤ …\n…",
      "KELVIN \u212A and İstanbul",
      "emoji 😀 in a😀b, bad\xff\xfe" "bytes",
      "",
      "x",
      "longtokenthatislongerthanthekeep short",
      // Runs of ASCII word bytes across the 16-byte steps of the sweep,
      // ending at each kind of byte.
      "ABCDEFGHIJKLMNOP abcdefghijklmnopq RSTUVWXYZ_0123456 Zz_09azAZ@[`{/:",
      "x123456789012345678901234567890é tail ABCDEFGHIJKLMNO\\u00e9 MiXeDcAsE_Word_31\"quote",
      "abcdefghijklmnopqrstuvwxyzABCDEF" "abcdefghijklmnopqrstuvwxyzABCDEFGÃ",
  };
  for (const std::string& t : texts) {
    std::string enc;
    appendJSONString(enc, t);
    std::string body = enc.substr(1, enc.size() - 2);
    std::vector<std::string> got;
    ASSERT_TRUE(forEachEncodedToken(body, SIZE_MAX, [&](std::string_view tok, bool) { got.emplace_back(tok); })) << t;
    EXPECT_EQ(got, tokens(t)) << t;
  }
  // Escapes the writer does not use but the decoder reads.
  const std::vector<std::pair<std::string, std::string>> escaped = {
      {R"(caf\u00e9 \u0041BC)", "café ABC"},
      {R"(\ud83d\ude00x \ud83dab \udc00cd)", "😀x \xEF\xBF\xBD" "ab \xEF\xBF\xBD" "cd"},
      {R"(a\/b\bc\fd\re)", "a/b\bc\fd\re"},
  };
  for (const auto& [body, text] : escaped) {
    std::vector<std::string> got;
    ASSERT_TRUE(forEachEncodedToken(body, SIZE_MAX, [&](std::string_view tok, bool) { got.emplace_back(tok); }));
    EXPECT_EQ(got, tokens(text)) << body;
  }
  for (const char* bad : {R"(a"b)", "a\x01" "b", R"(a\qb)", R"(a\u12g4)", "a\\"}) {
    EXPECT_FALSE(forEachEncodedToken(bad, SIZE_MAX, [](std::string_view, bool) {})) << bad;
    EXPECT_FALSE(plainStringBody(bad)) << bad;
  }
  EXPECT_TRUE(plainStringBody(R"(caf\u00e9 \n \" ok)"));

  // Tokens longer than the keep are counted but passed as cut.
  std::vector<std::pair<std::string, bool>> kept;
  forEachEncodedToken("abcdefgh ab", 4, [&](std::string_view tok, bool whole) { kept.emplace_back(tok, whole); });
  ASSERT_EQ(kept.size(), 2u);
  EXPECT_FALSE(kept[0].second);
  EXPECT_EQ(kept[1], (std::pair<std::string, bool>{"ab", true}));
}

// A chunk file with lines the fast reading passes to the decoder (another
// key order, spaces, escapes) searches the same as a file of plain lines.
TEST(HistoryChunkLines, AnyValidFormIsSearched) {
  TempDir t;
  auto st = Open(t.path() + "/h");
  ASSERT_TRUE(st);
  std::string lines =
      R"({"id":"k-1#1.1","key":"k-1","agent":"claude","turn":1,"at":5,"text":"Me: the parser\nfails"})" "\n"
      R"({"text":"Me: parser \u0070arser","agent":"claude","key":"k-1","turn":2,"at":5,"id":"k-1#2.1"})" "\n"
      R"( {"id":"k-1#3.1", "key":"k-1", "agent":"claude", "turn":3, "at":5, "text":"no match here"} )" "\n"
      R"({"id":"k-1#4.1","key":"k-1","agent":"claude","turn":4,"at":5,"text":"broken "quote" parser"})" "\n"
      R"({"id":"k-1#5.1","key":"k-1","agent":"claude","turn":5,"at":05,"text":"parser"})" "\n"
      R"({"id":"k-1#6.1","key":"k-1","agent":"claude","turn":6,"at":5,"text":"tab)" "\t" R"(parser"})";
  ASSERT_TRUE(writeAtomic(st->Dir + "/index/chunks.jsonl", lines));
  auto hits = st->Search({.Query = "parser"});
  ASSERT_TRUE(hits) << hits.error();
  std::vector<int64_t> turns;
  for (const Hit& h : *hits) turns.push_back(h.Turn);
  std::sort(turns.begin(), turns.end());
  EXPECT_EQ(turns, (std::vector<int64_t>{1, 2})) << "turns 4 to 6 are not valid JSON lines";
  std::vector<Chunk> all;
  ASSERT_TRUE(st->Chunks(all));
  EXPECT_EQ(all.size(), 3u);
  // The ranking matches the one over decoded chunks.
  std::vector<const Chunk*> ptr;
  for (const Chunk& c : all) ptr.push_back(&c);
  auto scores = wordScores(ptr, tokens("parser"));
  ASSERT_EQ(scores.size(), 2u);
  double best = std::max(scores[0].second, scores[1].second);
  EXPECT_NEAR(std::max((*hits)[0].Score, 0.0), 1.0 / 61, 1e-12);
  EXPECT_EQ((*hits)[0].Turn, scores[1].second == best ? 2 : 1);
}

}  // namespace
}  // namespace lumvane::history
