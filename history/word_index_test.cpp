// The word index: searches through it give what a scan of the chunk file
// gives, and an index that no longer stands for the chunk file is never used.
#include "history/word_index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <tuple>
#include <random>

#include "base/json_out.h"
#include "history/index.h"
#include "history/search.h"
#include "history/store.h"
#include "history/text.h"
#include "history/words_said_test.h"
#include "testing/cpu_forms.h"
#include "testing/daemon_fixture.h"

namespace lumvane::history {
namespace {

using lumvane::testing::TempDir;

std::string slurp(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}
void put(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

std::string jsonString(std::string_view s) {
  std::string out;
  appendJSONString(out, s);
  return out;
}
std::string userLine(const std::string& text) {
  return R"({"type":"user","message":{"role":"user","content":)" + jsonString(text) + "}}\n";
}
std::string assistantLine(const std::string& text) {
  return R"({"type":"assistant","message":{"content":[{"type":"text","text":)" + jsonString(text) + "}]}}\n";
}

// Words in several cases and scripts, with characters that need escapes.
const char* const kWords[] = {"parser", "Parser", "PARSER", "cache_dir", "école", "ÉCOLE", "straße", "über-Straße",
                              "٣٤",     "日本語", "naïve",  "🙂",        "x",     "a1",    "tabs\ttabs", "say \"hi\"",
                              "<&>",    "back\\slash", "line\u2028sep", "Ω", "ω", "fix", "fixed", "the"};

std::string text(std::mt19937& rng, int words) {
  std::string out;
  for (int i = 0; i < words; i++) {
    if (i) out += rng() % 9 == 0 ? "\n" : " ";
    out += kWords[rng() % std::size(kWords)];
  }
  return out;
}

std::optional<WordIndex> currentIndex(const Store& st) {
  struct stat s;
  if (::stat((st.indexDir() + "/chunks.jsonl").c_str(), &s) != 0) return std::nullopt;
  return WordIndex::read(st.indexDir() + "/words.bin", stampOf(s));
}

std::string hitsText(Result<std::vector<Hit>> hits) {
  if (!hits) return "error: " + hits.error();
  std::string out;
  for (const Hit& h : *hits) {
    char score[40];
    std::snprintf(score, sizeof score, "%a", h.Score);
    out += h.ID + "|" + h.Key + "|" + h.Agent + "|" + std::to_string(h.Turn) + "|" + std::to_string(h.At) + "|" + score +
           "|" + h.By + "|" + h.Session.Title + "|" + h.Text + "\n";
  }
  return out;
}

std::vector<SearchQuery> queries() {
  std::vector<SearchQuery> out;
  for (const char* words : {"parser", "PARSER cache_dir", "école straße", "ÉCOLE", "日本語 naïve", "٣٤ ω", "fix fixed fix",
                            "tabs hi", "slash", "nothing_here", "a b", "the parser école Ω 🙂"}) {
    out.push_back({.Query = words, .Limit = 1000, .WordsOnly = true});
    out.push_back({.Query = words, .Agent = "kilo", .Limit = 1000, .WordsOnly = true});
    out.push_back({.Query = words, .Since = 105, .Limit = 1000, .WordsOnly = true});
    out.push_back({.Query = words, .Where = "P1", .Limit = 1000, .WordsOnly = true});
    out.push_back({.Query = words, .WordsOnly = true});
  }
  return out;
}

// Every query gives the same hits, scores and order through the index as by
// scanning the chunk file with the index put away.
void sameAsScanning(const Store& st, const std::string& step) {
  SCOPED_TRACE(step);
  ASSERT_TRUE(currentIndex(st).has_value()) << "the index stands for the chunk file";
  const std::string words = st.indexDir() + "/words.bin";
  std::vector<std::string> indexed;
  for (const SearchQuery& q : queries()) indexed.push_back(hitsText(st.Search(q)));
  ASSERT_EQ(::rename(words.c_str(), (words + ".away").c_str()), 0);
  size_t i = 0, found = 0;
  for (const SearchQuery& q : queries()) {
    std::string scanned = hitsText(st.Search(q));
    EXPECT_EQ(indexed[i++], scanned) << q.Query << " agent " << q.Agent << " since " << q.Since << " where " << q.Where;
    found += !scanned.empty();
  }
  EXPECT_GT(found, queries().size() / 2) << "the fixture finds things";
  ASSERT_EQ(::rename((words + ".away").c_str(), words.c_str()), 0);
}

class HistoryWordIndex : public ::testing::Test {
 protected:
  void SetUp() override {
    st = Open(t.path() + "/h").value();
    std::mt19937 rng(5);
    for (int s = 0; s < 8; s++) {
      std::string path = t.path() + "/t" + std::to_string(s), lines;
      for (int turn = 0; turn < 6; turn++)
        lines += userLine(text(rng, 3 + rng() % 12)) + assistantLine(text(rng, 5 + rng() % (turn == 3 ? 600 : 40)));
      put(path, lines);
      paths.push_back(path);
      ASSERT_TRUE(st.Record({.At = 100 + s, .Agent = s % 3 ? "claude" : "kilo", .ID = "s" + std::to_string(s),
                             .Transcript = path, .Cwd = "/src/p" + std::to_string(s % 2)}));
    }
    ASSERT_TRUE(st.Archive());
    auto ran = st.Index();
    ASSERT_TRUE(ran.ok()) << ran.error();
  }
  std::string chunks() const { return st.indexDir() + "/chunks.jsonl"; }
  std::string words() const { return st.indexDir() + "/words.bin"; }
  TempDir t;
  Store st;
  std::vector<std::string> paths;
};

TEST_F(HistoryWordIndex, SearchesGiveWhatScanningGives) {
  sameAsScanning(st, "as the sync wrote it");

  // Lines the sync did not write: other forms of a chunk (decoded to be
  // read), \u escapes, a lone surrogate, raw bytes that are no UTF-8, lines
  // that are no chunk, and a key among another's lines.
  std::string odd =
      "{\"key\":\"claude-s1\",\"id\":\"claude-s1#9.1\",\"agent\":\"claude\",\"turn\":9,\"at\":101,"
      "\"text\":\"\\u00c9COLE parser \\u65e5\\u672c\\u8a9e\"}\n"
      "{\"id\":\"claude-s1#9.2\",\"key\":\"claude-s1\",\"agent\":\"claude\",\"turn\":9,\"at\":101,"
      "\"text\":\"PARSER \\ud800 parser\\ud83d\\ude42 fix\"}\n"
      "{\"id\":\"claude-s1#9.3\",\"key\":\"claude-s1\",\"agent\":\"claude\",\"turn\":9,\"at\":101,"
      "\"text\":\"bad \xff\xfe parser fix\"}\n"
      "not a chunk\n"
      "\n"
      "{\"id\":\"kilo-s0#9.1\",\"key\":\"kilo-s0\",\"agent\":\"kilo\",\"turn\":9,\"at\":100,\"text\":\"fix \\x parser\"}\n"
      "{\"id\":\"kilo-s0#9.2\",\"key\":\"kilo-s0\",\"agent\":\"kilo\",\"turn\":9,\"at\":100,\"text\":\"naïve fix\"}\r\n"
      "{\"id\":\"ключ#1.1\",\"key\":\"ключ\",\"agent\":\"claude\",\"turn\":1,\"at\":200,\"text\":\"parser école\"}\n";
  std::string all = slurp(chunks());
  size_t mid = all.find('\n', all.size() / 2) + 1;
  put(chunks(), all.substr(0, mid) + odd + all.substr(mid) + "{\"id\":\"z#1.1\",\"key\":\"claude-s2\"");
  EXPECT_FALSE(currentIndex(st).has_value()) << "the chunk file changed";
  ASSERT_TRUE(rebuildWordIndex(chunks(), words()));
  sameAsScanning(st, "with foreign lines");
}

TEST_F(HistoryWordIndex, AnIndexThatNoLongerFitsIsNeitherUsedNorKept) {
  auto find = [&](const std::string& word) {
    return hitsText(st.Search({.Query = word, .Limit = 1000, .WordsOnly = true}));
  };
  ASSERT_NE(find("parser"), "");

  // Older than the chunk file: "parser" becomes "mender" in place (same
  // size, same file), so that the old index would still find "parser".
  std::string all = slurp(chunks());
  for (auto [from, to] : {std::pair{"parser", "mender"}, {"Parser", "Mender"}, {"PARSER", "MENDER"}})
    for (size_t at = all.find(from); at != std::string::npos; at = all.find(from, at)) all.replace(at, 6, to);
  {
    std::fstream f(chunks(), std::ios::binary | std::ios::in | std::ios::out);
    f << all;
  }
  // An edit a moment later (the clock of file times is coarser than the
  // test is quick).
  struct stat cs;
  ASSERT_EQ(::stat(chunks().c_str(), &cs), 0);
  struct timespec times[2] = {cs.st_atim, cs.st_mtim};
  times[1].tv_sec += 2;
  ASSERT_EQ(::utimensat(AT_FDCWD, chunks().c_str(), times, 0), 0);
  EXPECT_EQ(find("parser"), "");
  EXPECT_NE(find("mender"), "");
  EXPECT_FALSE(currentIndex(st).has_value());
  ASSERT_TRUE(st.Index()) << "a sync with nothing to read makes the index again";
  EXPECT_TRUE(currentIndex(st).has_value());
  EXPECT_EQ(find("parser"), "");

  // Missing: searches scan, and the next sync makes it.
  ASSERT_EQ(unlink(words().c_str()), 0);
  EXPECT_NE(find("mender"), "");
  ASSERT_TRUE(st.Index());
  EXPECT_TRUE(currentIndex(st).has_value());

  // Corrupt: any byte changed, the file cut short or grown; each is seen,
  // searched around, and replaced by the next sync.
  const std::string fresh = slurp(words());
  const std::string want = find("mender fix");
  std::vector<std::string> broken;
  for (size_t at : {size_t{3}, size_t{20}, size_t{60}, size_t{200}, fresh.size() / 2, fresh.size() - 50, fresh.size() - 1}) {
    std::string b = fresh;
    b[at] ^= 0x04;
    broken.push_back(b);
  }
  broken.push_back(fresh.substr(0, fresh.size() - 1));
  broken.push_back(fresh.substr(0, 64));
  broken.push_back(fresh + "x");
  broken.push_back("");
  for (const std::string& b : broken) {
    put(words(), b);
    EXPECT_FALSE(currentIndex(st).has_value());
    EXPECT_EQ(find("mender fix"), want);
    ASSERT_TRUE(st.Index());
    EXPECT_TRUE(slurp(words()) == fresh) << "made again as it was";
  }
}

// What an index says, whatever its blocks and where they lie: each line's
// place, token count, head and form, and each token count in it.
std::string said(const Store& st) {
  return wordsSaid(st.indexDir() + "/words.bin", st.indexDir() + "/chunks.jsonl");
}

std::string grow(const std::string& path, int n) {
  std::ofstream(path, std::ios::binary | std::ios::app)
      << userLine("parser straße again " + std::to_string(n)) << assistantLine("fixed " + std::to_string(n));
  return path;
}

TEST_F(HistoryWordIndex, ASyncKeepsTheBlocksOfUnchangedSessionsWhereTheyAre) {
  // One session grows: its block is appended with a new table, and the
  // blocks of the others stay where they were, byte for byte; the index
  // says what one made anew says, and searches agree with scanning.
  const std::string before = slurp(words());
  std::map<std::string, std::pair<uint64_t, uint64_t>> was;  // key -> block
  const WordIndex old = currentIndex(st).value();
  for (const auto& b : old.blocks()) was[b.key] = {b.off, b.len};
  struct stat ws;
  ASSERT_EQ(::stat(words().c_str(), &ws), 0);
  grow(paths[2], 0);
  ASSERT_TRUE(st.Archive());
  ASSERT_EQ(st.Index().value(), 1);
  struct stat now;
  ASSERT_EQ(::stat(words().c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, ws.st_ino) << "written in place";
  const std::string after = slurp(words());
  auto idx = currentIndex(st);
  ASSERT_TRUE(idx.has_value());
  size_t kept = 0;
  for (const auto& b : idx->blocks()) {
    if (b.key == "claude-s2") {
      EXPECT_GE(b.off, before.size()) << "the grown session's block is appended";
      continue;
    }
    EXPECT_EQ(was[b.key], std::make_pair(b.off, b.len)) << b.key;
    EXPECT_TRUE(after.compare(b.off, b.len, before, b.off, b.len) == 0) << b.key;
    kept++;
  }
  EXPECT_EQ(kept, paths.size() - 1);
  const std::string kept_said = said(st);
  ASSERT_TRUE(rebuildWordIndex(chunks(), words()));
  EXPECT_EQ(kept_said, said(st)) << "the index kept says what one made anew says";
  put(words(), after);
  ASSERT_TRUE(currentIndex(st).has_value());
  sameAsScanning(st, "after one session grew");
  EXPECT_NE(access((words() + ".tmp").c_str(), F_OK), 0) << "no temporary file is left";
}

TEST_F(HistoryWordIndex, AFileMostlyOfOldBlocksIsWrittenAnew) {
  // Each sync in place leaves a block and a table behind; once they
  // outweigh what the index uses, the next sync writes the file anew, as
  // one made from the chunk file.
  struct stat first;
  ASSERT_EQ(::stat(words().c_str(), &first), 0);
  bool anew = false;
  for (int n = 0; n < 60 && !anew; n++) {
    grow(paths[n % 2 ? 3 : 6], n);
    ASSERT_TRUE(st.Archive());
    ASSERT_EQ(st.Index().value(), 1);
    struct stat ws;
    ASSERT_EQ(::stat(words().c_str(), &ws), 0);
    auto idx = currentIndex(st);
    ASSERT_TRUE(idx.has_value()) << "after sync " << n;
    EXPECT_LE(static_cast<uint64_t>(ws.st_size), 3 * idx->liveBytes()) << "after sync " << n;
    anew = ws.st_ino != first.st_ino;
  }
  ASSERT_TRUE(anew);
  const std::string made = slurp(words());
  ASSERT_TRUE(rebuildWordIndex(chunks(), words()));
  EXPECT_TRUE(made == slurp(words())) << "written anew as it is made";
  sameAsScanning(st, "written anew");
}

// A link left at the temporary name is put aside, never written through.
TEST_F(HistoryWordIndex, ALinkAtTheTemporaryNameIsNeverWrittenThrough) {
  const std::string decoy = t.path() + "/decoy";
  put(decoy, "mine");
  ASSERT_EQ(::symlink(decoy.c_str(), (words() + ".tmp").c_str()), 0);
  Status s = rebuildWordIndex(chunks(), words());
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(slurp(decoy), "mine");
  sameAsScanning(st, "made anew past the link");
}

TEST_F(HistoryWordIndex, ADamagedBlockIsNeverBelieved) {
  // One byte of one block changed where a search reads it: a count in the
  // postings of a word searched for, a line's token count or its place in
  // the frame. Trusted, each would change a score or a hit; the search
  // finds the block amiss and scans, giving what it gave before. A sync
  // that carries the block keeps it or writes the file anew, and searches
  // still agree with scanning; a sync with nothing to write checks the
  // file whole and makes it again.
  const std::vector<SearchQuery> qs = {{.Query = "parser", .Limit = 1000, .WordsOnly = true},
                                       {.Query = "école PARSER", .Since = 103, .Limit = 1000, .WordsOnly = true}};
  auto results = [&] {
    std::string out;
    for (const SearchQuery& q : qs) out += hitsText(st.Search(q)) + "--\n";
    return out;
  };
  auto scanned = [&] {
    EXPECT_EQ(::rename(words().c_str(), (words() + ".away").c_str()), 0);
    std::string out = results();
    EXPECT_EQ(::rename((words() + ".away").c_str(), words().c_str()), 0);
    return out;
  };
  enum Where { kCount, kLength, kPlace };
  int n = 0;
  for (auto [what, where, bit] : {std::tuple{"a count in the postings", kCount, 0x02},
                                  {"a line's token count", kLength, 0x01}, {"a line's place", kPlace, 0x08}}) {
    SCOPED_TRACE(what);
    ASSERT_TRUE(currentIndex(st).has_value());
    const std::string want = results();
    ASSERT_EQ(want, scanned());
    // Where the byte is, in the block of a session that does not change.
    const std::string fresh = slurp(words());
    size_t at = 0;
    std::string buf;
    const Where part = where;
    ASSERT_TRUE(WordIndex::parse(fresh, nullptr, true, [&](const WordIndex::Block& b, const BlockView& v) {
      if (b.key != "claude-s4") return;
      PostingList list = v.postings("parser", buf).value();
      ASSERT_GT(list.size, 0u);
      const size_t lines = b.off + kWordBlockHead + b.key.size() + b.agent.size() + 16 * (b.chunks - 1);
      at = part == kCount ? static_cast<size_t>(list.at - fresh.data()) + 4 : part == kLength ? lines + 12 : lines;
    }, WordIndex::Check::Frames));
    ASSERT_NE(at, 0u);
    std::string damaged = fresh;
    damaged[at] ^= static_cast<char>(bit);
    put(words(), damaged);
    EXPECT_FALSE(currentIndex(st).has_value()) << "checked whole, the file is refused";
    EXPECT_EQ(results(), want);

    grow(paths[1], n++);
    ASSERT_TRUE(st.Archive());
    ASSERT_EQ(st.Index().value(), 1);
    EXPECT_EQ(results(), scanned()) << "after a sync that carried the block";
    ASSERT_TRUE(st.Index());
    EXPECT_TRUE(currentIndex(st).has_value()) << "made again";
    EXPECT_EQ(results(), scanned());
  }
}

}  // namespace
// A session's lines tokenised as they are written, told their fields are
// plain, make the blocks that reading the same lines back makes; and the
// fields are plain exactly when a scan reads them as they stand.
TEST(HistoryWordBlocks, LinesTokenisedAsWrittenMakeWhatReadingThemMakes) {
  struct Case {
    std::string key, agent;
    bool plain;
  } cases[] = {
      {"claude:3f2a-77", "claude", true},
      {"codex:a b~", "codex", true},
      {"claude:a<b", "claude", false},
      {"claude:caf\xc3\xa9", "claude", false},
      {"claude:q\"", "claude", false},
      {"claude:del\x7f", "claude", false},
      {"claude:x", "agent\\", false},
  };
  const std::vector<std::string> texts = {
      "Me: parse the cache\nClaude: parsed the Cache twice",
      "bad \xc3 byte, \x01 and \\u \"quoted\" caf\xc3\xa9 \xe2\x80\xa8 <b>&amp;</b>",
      "\xef\xbf\xbd alone; CACHE cache Cache",
      "",
  };
  for (const Case& c : cases) {
    EXPECT_EQ(plainChunkFields(c.key, c.key, c.agent), c.plain) << c.key;
    // A session's lines written from what they hold alike, when its fields
    // are plain: the same lines and the same blocks.
    WordBlocks fast, full, session;
    std::string lines, sessionLines;
    const PlainSessionLines plainLines(c.key, c.agent, -5);
    for (size_t i = 0; i < texts.size(); i++) {
      const std::string id = c.key + "#" + std::to_string(i / 2 + 1) + "." + std::to_string(i + 1);
      const size_t start = lines.size();
      fast.written(appendChunkLine(lines, c.plain, id, c.key, c.agent, static_cast<int64_t>(i / 2 + 1), -5, texts[i]));
      if (c.plain) {
        session.written(plainLines.append(sessionLines, static_cast<int64_t>(i / 2 + 1), static_cast<int64_t>(i + 1),
                                          texts[i]));
        sessionLines.push_back('\n');
      }
      const std::string_view line = std::string_view(lines).substr(start);
      std::string want;
      appendChunkJSON(want, id, c.key, c.agent, static_cast<int64_t>(i / 2 + 1), -5, texts[i]);
      EXPECT_EQ(line, want);
      full.line(line, start);
      ChunkHead h, canon;
      ASSERT_EQ(scanChunkHead(line, h), c.plain) << c.key;
      if (c.plain) {
        EXPECT_EQ(std::tie(h.id, h.key, h.agent, h.turn, h.at),
                  std::make_tuple(std::string_view(id), std::string_view(c.key), std::string_view(c.agent),
                                  static_cast<int64_t>(i / 2 + 1), int64_t{-5}));
        EXPECT_EQ(canonicalChunkText(h.textBody), canonicalChunkLine(line, canon)) << texts[i];
      }
      lines.push_back('\n');
    }
    fast.close();
    full.close();
    EXPECT_TRUE(fast == full) << c.key;
    if (c.plain) {
      session.close();
      EXPECT_EQ(sessionLines, lines);
      EXPECT_TRUE(session == fast) << c.key;
    }
  }
}

// Every token of a block is listed once, in the order of its bytes, and
// gives back the chunks that hold it with how often: for tokens alike in
// their first 16 bytes, tokens that begin others, bytes above ASCII, and a
// line with more tokens than the block's table first has room for. The
// lines made as a sync makes them, their text counted as it was before
// being written, make the same block.
TEST(HistoryWordBlocks, EveryTokenIsListedInOrderWithItsCounts) {
  std::string many, half;
  for (int i = 0; i < 3000; i++) {
    many += "w" + std::to_string(i * 7919 % 3001) + (i % 5 ? " " : " again ");
    if (i % 2) half += "w" + std::to_string(i) + " ";
  }
  const struct Case {
    const char* what;
    std::vector<std::string> texts;
  } cases[] = {
      {"alike in their first 16 bytes",
       {"abcdefghijklmnopq abcdefghijklmnopr abcdefghijklmnop abcdefghijklmnopq",
        "abcdefghijklmnopr abcdefghijklmno abcdefghijklmnopqrstuvwxyz0123 abcdefghijklmnopqrstuvwxyz0124",
        "abcdefghijklmnopqrstuvwxyz0123456789_ ABCDEFGHIJKLMNOPQ"}},
      {"bytes above ASCII and the underscore",
       {"zeta \xc3\xa9t\xc3\xa9 zebra \xce\xa9mega a_b a1b aab", "\xc3\x89T\xc3\x89 zz a_b \xe6\x97\xa5\xe6\x9c\xac"}},
      {"more tokens in a line than the table first holds", {many, half, many}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // What the block must say, from the tokeniser itself.
    std::map<std::string, std::vector<std::pair<uint32_t, uint32_t>>> want;
    std::vector<uint32_t> dls;
    TempDir t;
    const std::string path = t.path() + "/words.bin";
    WordIndexWriter w(path);
    ASSERT_TRUE(w.open());
    std::string lines, written;
    WordBlocks read, asWritten;
    for (size_t i = 0; i < c.texts.size(); i++) {
      std::map<std::string, uint32_t> counts;
      const std::vector<std::string> toks = tokens(c.texts[i]);
      for (const std::string& tok : toks) counts[tok]++;
      for (const auto& [tok, n] : counts) want[tok].emplace_back(static_cast<uint32_t>(i), n);
      dls.push_back(static_cast<uint32_t>(toks.size()));
      const size_t start = lines.size();
      appendChunkJSON(lines, "claude:k#" + std::to_string(i + 1) + ".1", "claude:k", "claude",
                      static_cast<int64_t>(i + 1), 7, c.texts[i]);
      w.line(std::string_view(lines).substr(start), start);
      read.line(std::string_view(lines).substr(start), start);
      asWritten.written(appendChunkLine(written, true, "claude:k#" + std::to_string(i + 1) + ".1", "claude:k",
                                        "claude", static_cast<int64_t>(i + 1), 7, c.texts[i]));
      lines.push_back('\n');
      written.push_back('\n');
    }
    ASSERT_TRUE(w.finish(SourceStamp{lines.size(), 0, 0}));
    EXPECT_EQ(written, lines);
    read.close();
    asWritten.close();
    EXPECT_TRUE(asWritten == read);
    size_t blocks = 0;
    auto visit = [&](const WordIndex::Block& b, const BlockView& v) {
      blocks++;
      ASSERT_EQ(b.chunks, c.texts.size());
      for (uint32_t i = 0; i < b.chunks; i++) EXPECT_EQ(v.chunk(i).dl, dls[i]) << "chunk " << i;
      std::vector<std::string> listed;
      for (std::string_view tok : v.tokens()) listed.emplace_back(tok);
      std::vector<std::string> sorted;
      for (const auto& [tok, l] : want) sorted.push_back(tok);
      EXPECT_EQ(listed, sorted);
      std::string buf;
      for (const auto& [tok, l] : want) {
        std::optional<PostingList> got = v.postings(tok, buf);
        ASSERT_TRUE(got.has_value()) << tok;
        std::vector<std::pair<uint32_t, uint32_t>> read;
        for (size_t k = 0; k < got->size; k++) read.emplace_back((*got)[k].local, (*got)[k].tf);
        EXPECT_EQ(read, l) << tok;
      }
    };
    ASSERT_TRUE(WordIndex::parse(slurp(path), nullptr, true, visit).has_value());
    EXPECT_EQ(blocks, 1u);
  }
}

// A chunk's text counted as it is written, 64 bytes at a time, finds the
// tokens that reading the written line back finds, in each form of the
// loop: a token at every place across the edges of the blocks, of lengths
// round 16 and 64; each byte that borders the word characters in value
// next to one; and wider characters, whole or not, across an edge.
TEST(HistoryWordBlocks, EachFormOfTheTokeniserCountsWhatReadingFinds) {
  std::vector<std::string> texts;
  for (size_t len : {2, 3, 15, 16, 17, 31, 32, 33, 63, 64, 65, 80})
    for (size_t at = 0; at <= 70; at += len < 20 ? 1 : 7) {
      std::string w;
      for (size_t k = 0; k < len; k++) w += "aZ9_qX"[k % 6];
      texts.push_back(std::string(at, ' ') + w + " " + w.substr(0, len / 2 + 1) + std::string(at % 5, '.'));
    }
  for (char border : {'/', ':', '@', '[', '`', '{', '\x7f', '\t', '\n', '"', '\\', '^', '-'})
    for (size_t at = 58; at <= 68; at++) texts.push_back(std::string(at, 'b') + border + "Ab" + border + "9z");
  for (std::string_view wide : {"\xc3\x89t\xc3\xa9", "\xe6\x97\xa5", "\xff", "\xe2\x80", "\xf0\x9f\x99\x82"})
    for (size_t at = 60; at <= 66; at++) {
      texts.push_back(std::string(at, 'c') + std::string(wide) + "dd ee");
      texts.push_back(std::string(at, ' ') + "Ab" + std::string(wide) + " ff" + std::string(64, 'G'));
    }
  lumvane::testing::withEachForm([&](const char*) {
    std::string written;
    WordBlocks asWritten, read;
    for (size_t i = 0; i < texts.size(); i++) {
      const size_t start = written.size();
      asWritten.written(appendChunkLine(written, true, "claude:k#" + std::to_string(i + 1) + ".1", "claude:k",
                                        "claude", static_cast<int64_t>(i + 1), 7, texts[i]));
      read.line(std::string_view(written).substr(start), start);
      written.push_back('\n');
    }
    asWritten.close();
    read.close();
    EXPECT_TRUE(asWritten == read);
  });
}

}  // namespace lumvane::history
