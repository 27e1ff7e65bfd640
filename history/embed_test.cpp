// The embedding client against a stand-in service, the vector file, and
// search by meaning.
#include "history/embed.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>

#include "base/files.h"
#include "history/embed_service_test_util.h"
#include "history/search.h"
#include "testing/daemon_fixture.h"

namespace lumvane::history {
namespace {

using lumvane::testing::EmbedService;
using lumvane::testing::TempDir;

// The store gets a directory of its own under the temporary one, so key files and transcripts that
// tests write beside it stay out of it.
Store openStore(const TempDir& t) {
  auto st = Open(t.path() + "/h");
  EXPECT_TRUE(st) << st.error();
  return *st;
}

// Embedder() has two layers: an error when the setting is refused, and an empty optional when
// embeddings are off. The client holds its own copy of the setting, so a later SetConfig does not
// change one already made.
Embedder client(const Store& st) {
  auto e = st.Embedder();
  EXPECT_TRUE(e && e->has_value()) << (e ? "off" : e.error());
  return e && e->has_value() ? **e : Embedder{};
}

using lumvane::testing::slurp;

TEST(HistoryEmbed, AnswersRead) {
  struct Case {
    std::string answer;
    std::vector<float> want;  // empty: an error
    std::string error;
  };
  // [3, 4] has length 5 and becomes 0.6 and 0.8. "data" wins over "vector", and an empty "data"
  // falls back to it, but a first element with an empty embedding is an error even with a good
  // "vector" beside it. 1e39 is valid JSON but above the largest float, about 3.4e38.
  std::vector<Case> cases = {
      {R"({"vector": [3, 4]})", {0.6f, 0.8f}, ""},
      {R"({"vector": [1], "data": [{"embedding": [0, 2]}]})", {0, 1}, ""},
      {R"({"data": [], "vector": [1, 1]})", {static_cast<float>(1 / std::sqrt(2.0)), static_cast<float>(1 / std::sqrt(2.0))}, ""},
      {R"({"vector": [0, 0]})", {0, 0}, ""},
      {R"({"data": [{"embedding": []}], "vector": [1]})", {}, "the embedding service returned no vector"},
      {R"({"other": 1})", {}, "the embedding service returned no vector"},
      {R"({"vector": [1e39]})", {}, "single precision"},
      {R"({"vector": ["1"]})", {}, "non-number"},
      {R"({"vector": [1, 2,)", {}, "the embedding service's answer"},
      {std::string(100, '[') + std::string(100, ']'), {}, "nested too deeply"},
  };
  for (const Case& c : cases) {
    auto v = readAnswer(c.answer);
    if (c.want.empty()) {
      ASSERT_FALSE(v) << c.answer;
      EXPECT_NE(v.error().find(c.error), std::string::npos) << v.error();
      continue;
    }
    ASSERT_TRUE(v) << c.answer << ": " << v.error();
    auto n = normalized(*v);
    // Checked before the loop, which indexes want by the positions of n.
    ASSERT_EQ(n.size(), c.want.size());
    for (size_t i = 0; i < n.size(); i++) EXPECT_NEAR(n[i], c.want[i], 1e-6) << c.answer;
  }
}

// SetConfig takes the URL, format, model, key file and query prefix, and replaces the whole
// setting. Embedder() is called anew after each change to see its effect.
TEST(HistoryEmbed, SettingsTagsAndClients) {
  TempDir t;
  Store st = openStore(t);
  EXPECT_FALSE(st.Embedder()->has_value()) << "no config: embeddings off";
  ASSERT_TRUE(st.SetConfig("", "", "", "", ""));
  EXPECT_EQ(slurp(st.Dir + "/config.json"), "{}\n");

  ASSERT_TRUE(st.SetConfig("http://127.0.0.1:9/e", "", "", "", "q: "));
  EXPECT_EQ(slurp(st.Dir + "/config.json"), "{\n  \"url\": \"http://127.0.0.1:9/e\",\n  \"queryPrefix\": \"q: \"\n}\n");
  struct stat sb;
  ASSERT_EQ(stat((st.Dir + "/config.json").c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  auto e = st.Embedder();
  ASSERT_TRUE(e && e->has_value());
  // The default format is filled in for the client only: the file checked above names no format.
  EXPECT_EQ((*e)->config.Format, "tarvo");
  EXPECT_EQ((*e)->body("hi \"x\""), R"({"text":"hi \"x\""})");

  // The tag is computed from the format as stored: empty is not "tarvo".
  Config urlOnly{"http://127.0.0.1:9/e", "", "", "", ""};
  Config tarvo{"http://127.0.0.1:9/e", "tarvo", "", "", ""};
  // This matters because a changed tag hides the stored vectors: writing the default format out
  // means embedding every text again.
  EXPECT_NE(spaceTag(urlOnly), spaceTag(tarvo));

  ASSERT_TRUE(st.SetConfig("http://127.0.0.1:9/e", "openai", "", "", ""));
  EXPECT_EQ(st.Embedder().error(), "the openai format needs a model");
  ASSERT_TRUE(st.SetConfig("http://127.0.0.1:9/e", "openai", "m1", "", ""));
  EXPECT_EQ(client(st).body("hi"), R"({"input":"hi","model":"m1"})");

  // The key file: missing, readable by others, and good.
  std::string kf = t.path() + "/key";
  ASSERT_TRUE(st.SetConfig("http://127.0.0.1:9/e", "", "", kf, ""));
  // rfind with position 0 asks whether the message starts with this text.
  EXPECT_EQ(st.Embedder().error().rfind("the embedding key: ", 0), 0u) << st.Embedder().error();
  // The spaces and the line feed around the key must not become part of it: they would end up in
  // the request's header.
  std::ofstream(kf) << "  sekrit-123\n";
  ::chmod(kf.c_str(), 0644);
  EXPECT_NE(st.Embedder().error().find("can be read by others"), std::string::npos);
  ::chmod(kf.c_str(), 0600);
  ASSERT_TRUE(st.Embedder()) << st.Embedder().error();
  EXPECT_EQ(client(st).key, "sekrit-123");

  // The key crosses no network in the clear; without a key any URL goes.
  for (const char* url : {"http://example.com/e", "http://10.0.0.1/e", "http://127.0.0.1.example.com/e", "ftp://127.0.0.1/e"}) {
    // The third URL only begins like a loopback address; a check of the host's first characters
    // would let the key out.
    ASSERT_TRUE(st.SetConfig(url, "", "", kf, ""));
    auto refused = st.Embedder();
    ASSERT_FALSE(refused) << url;
    EXPECT_EQ(refused.error().find("sekrit"), std::string::npos);
    ASSERT_TRUE(st.SetConfig(url, "", "", "", ""));
    EXPECT_TRUE(st.Embedder()) << url;
  }
  for (const char* url : {"https://example.com/e", "http://localhost:8/e", "http://127.0.0.2/e", "http://[::1]:8/e"}) {
    ASSERT_TRUE(st.SetConfig(url, "", "", kf, ""));
    EXPECT_TRUE(st.Embedder()) << url;
  }
}

TEST(HistoryEmbed, RequestsOfBothFormatsAndFailures) {
  TempDir t;
  Store st = openStore(t);
  EmbedService svc;
  std::string kf = t.path() + "/key";
  std::ofstream(kf) << "sekrit-123\n";
  ::chmod(kf.c_str(), 0600);

  ASSERT_TRUE(st.SetConfig(svc.url(), "", "", kf, ""));
  // Kept for the whole test: the failures further down still go out with this client's format and
  // key, though the stored setting has changed by then.
  auto e = client(st);
  auto v = e.Embed(Cancel{}, "parser cache");
  ASSERT_TRUE(v) << v.error();
  EXPECT_EQ(v->size(), 64u);
  double len = 0;
  // The service sends plain counts, so a squared length of 1 shows that the client did the
  // scaling.
  for (float f : *v) len += f * f;
  EXPECT_NEAR(len, 1, 1e-5);
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].method, "POST");
  EXPECT_EQ(reqs[0].path, "/embed");
  EXPECT_EQ(reqs[0].body, R"({"text":"parser cache"})");
  EXPECT_EQ(reqs[0].headers["content-type"], "application/json");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer sekrit-123");

  svc.clear();
  ASSERT_TRUE(st.SetConfig(svc.url(), "openai", "m1", "", "search: "));
  ::setenv("LUMVANE_EMBED_KEY", "", 1);
  auto o = client(st);
  ASSERT_TRUE(o.Query(Cancel{}, "parser"));
  reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"input":"search: parser","model":"m1"})");
  // count, since operator[] would add the missing name to the map.
  EXPECT_EQ(reqs[0].headers.count("authorization"), 0u) << "no key, no header";
  ::unsetenv("LUMVANE_EMBED_KEY");

  // Failures: none shows the key. Only the stalled answer meets a short
  // limit; the others have time to spare on a loaded machine.
  struct Case {
    EmbedService::Mode mode;
    std::string error;
  };
  for (const Case& c : std::vector<Case>{{EmbedService::Unavailable, "the embedding service said 503 Service Unavailable"},
                                         {EmbedService::Unauthorized, "the embedding service said 401 Unauthorized"},
                                         {EmbedService::Garbage, "the embedding service's answer: "},
                                         {EmbedService::Huge, "the embedding service's answer is longer than 8 MiB"},
                                         {EmbedService::Stall, "the embedding service: "}}) {
    svc.mode(c.mode);
    // The service holds a stalled request for up to 30 s, so the client's 1.5 s limit is what ends
    // it.
    e.timeout = c.mode == EmbedService::Stall ? std::chrono::milliseconds(1500) : std::chrono::milliseconds(60000);
    auto bad = e.Embed(Cancel{}, "x");
    ASSERT_FALSE(bad) << c.error;
    // Only the start is compared: for the stalled request, what follows is left open.
    EXPECT_EQ(bad.error().rfind(c.error, 0), 0u) << bad.error();
    EXPECT_EQ(bad.error().find("sekrit"), std::string::npos);
  }
  // Just within 8 MiB is read.
  std::string pad(kMaxAnswer - 40, 'x');
  // The text around the padding is 23 bytes long, so the answer ends 17 bytes below the limit of 8
  // MiB.
  svc.mode(EmbedService::Fixed, "{\"vector\":[2],\"pad\":\"" + pad + "\"}");
  e.timeout = std::chrono::milliseconds(60000);
  auto big = e.Embed(Cancel{}, "x");
  ASSERT_TRUE(big) << big.error();
  // The one element 2 is divided by the length 2, which is exact, so no tolerance is needed.
  EXPECT_EQ(*big, std::vector<float>{1});
  // A cancelled run asks nothing.
  std::stop_source stopped;
  stopped.request_stop();
  // The stop is requested before the call, so Cancel::done() is true from the start, whatever the
  // deadline.
  EXPECT_FALSE(e.Embed(Cancel{.stop = stopped.get_token()}, "x"));
}

TEST(HistoryEmbed, VectorFileRoundTripTornTailAndSpaces) {
  TempDir t;
  Store st = openStore(t);
  EmbedService svc;
  ASSERT_TRUE(st.SetConfig(svc.url(), "", "", "", ""));
  auto e = client(st);
  // The first and third chunks share their text, so three chunks need only two vectors.
  std::vector<Chunk> chunks = {{"k#1.1", "k", "claude", 1, 1, "alpha parser"},
                               {"k#2.1", "k", "claude", 2, 1, "beta cache"},
                               {"k#3.1", "k", "claude", 3, 1, "alpha parser"}};
  Vectors v = st.Vectors();
  int done = -1;
  std::vector<std::pair<int, int>> progress;
  auto made = v.Embed(Cancel{}, e, chunks, [&](int d, int a) { progress.emplace_back(d, a); }, &done);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, 2) << "the same text is embedded once";
  EXPECT_EQ(svc.requests().size(), 2u);
  // The total is the number of distinct texts without a vector, 2, not the number of chunks, 3.
  EXPECT_EQ(progress, (std::vector<std::pair<int, int>>{{1, 2}, {2, 2}}));
  const std::string path = st.Dir + "/index/vectors.bin";
  // 8 bytes of tag, 32 of digest and 2 of count make 42; 64 floats of 4 bytes add 256, so a record
  // is 298 bytes.
  const size_t rec = 42 + 4 * 64;
  EXPECT_EQ(slurp(path).size(), 2 * rec);
  struct stat sb;
  ASSERT_EQ(stat(path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  // The record's bytes: tag, digest, count, little-endian floats.
  std::string bytes = slurp(path);
  SpaceTag tag = spaceTag(st.Config());
  EXPECT_EQ(bytes.substr(0, 8), std::string(reinterpret_cast<const char*>(tag.data()), 8));
  Digest d = textHash("alpha parser");
  EXPECT_EQ(bytes.substr(8, 32), std::string(reinterpret_cast<const char*>(d.data()), 32));
  // 64 is 0x40, low byte first. The length is given because the second byte is a NUL, which would
  // end the string early.
  EXPECT_EQ(bytes.substr(40, 2), std::string("\x40\x00", 2));

  Vectors again = st.Vectors();
  EXPECT_EQ(again.size(), 2u);
  auto got = again.Get("alpha parser");
  ASSERT_TRUE(got);
  // Compared exactly: the service's counts are small whole numbers, which JSON carries without
  // rounding, and the file keeps every float's four bytes.
  EXPECT_EQ(*got, normalized(EmbedService::vectorOf("alpha parser")));
  EXPECT_EQ(*st.Vectors(false).Get("beta cache"), *again.Get("beta cache")) << "read back from the file";
  svc.clear();
  // Each text has its vector by now, so no request is made. The progress function may be left out.
  EXPECT_EQ(again.Embed(Cancel{}, e, chunks, nullptr).value(), 0);
  EXPECT_TRUE(svc.requests().empty());

  // A record cut short at the end: loading stops before it, and the next
  // append first cuts it off, so later records stay readable.
  {
    std::ofstream f(path, std::ios::app | std::ios::binary);
    // 288 of the 298 bytes: the head is whole, but the elements end ten bytes early, as after a
    // process killed while appending.
    f << bytes.substr(0, rec - 10);
  }
  Vectors torn = st.Vectors();
  EXPECT_EQ(torn.size(), 2u);
  chunks.push_back({"k#4.1", "k", "claude", 4, 1, "gamma lock"});
  EXPECT_EQ(torn.Embed(Cancel{}, e, chunks, nullptr).value(), 1);
  // Exactly 894 bytes: had the new record been put after the torn 288, the file would be longer
  // and the record unreadable.
  EXPECT_EQ(slurp(path).size(), 3 * rec);
  EXPECT_EQ(st.Vectors().size(), 3u);
  EXPECT_TRUE(st.Vectors().Get("gamma lock"));

  // A count that promises more than the file holds ends the loading too.
  {
    std::ofstream f(path, std::ios::app | std::ios::binary);
    // The count 65535 is within kMaxElements and promises 262140 bytes where 4 follow, so only the
    // file's length shows that the record is not whole.
    f << bytes.substr(0, 40) << std::string("\xff\xff", 2) << "abcd";
  }
  EXPECT_EQ(st.Vectors().size(), 3u);

  // Another setting has its own space: none of these count there.
  ASSERT_TRUE(st.SetConfig(svc.url(), "tarvo", "", "", ""));
  // Requests would look the same under both settings, yet the stored format differs and so does
  // the tag. The records stay in the file, which is why switching back finds all three again.
  EXPECT_EQ(st.Vectors().size(), 0u);
  ASSERT_TRUE(st.SetConfig(svc.url(), "", "", "", ""));
  EXPECT_EQ(st.Vectors().size(), 3u);

  // A failing service ends the run at its first failure, keeping the rest.
  chunks.push_back({"k#5.1", "k", "claude", 5, 1, "delta"});
  chunks.push_back({"k#6.1", "k", "claude", 6, 1, "epsilon"});
  svc.mode(EmbedService::Unavailable);
  svc.clear();
  Vectors four = st.Vectors();
  // Two texts lack a vector here. The result holds the error, so the number made comes back
  // through done.
  auto failed = four.Embed(Cancel{}, e, chunks, nullptr, &done);
  ASSERT_FALSE(failed);
  EXPECT_EQ(done, 0);
  // One request, not two: the run does not go on to "epsilon" after "delta" has failed.
  EXPECT_EQ(svc.requests().size(), 1u);
}

// A vector of length 1 whose cosine with {1, 0} is x, so tests can choose scores directly. x must
// lie between -1 and 1, or the root is not a number.
std::vector<float> unit2(float x) { return {x, std::sqrt(1 - x * x)}; }

// The best score is 0.80, so the bar is 0.65: "c" with 0.66 stays and "a" with 0.64 goes. The
// result holds positions in cand, best first, hence 1 and then 2.
TEST(HistoryEmbed, MeaningKeepsWithinFifteenHundredthsOfTheBest) {
  TempDir t;
  std::string path = t.path() + "/vectors.bin";
  SpaceTag tag{1, 2, 3, 4, 5, 6, 7, 8};
  std::string file;
  std::vector<Digest> cand;
  for (const auto& [text, x] : std::vector<std::pair<std::string, float>>{{"a", 0.64f}, {"b", 0.80f}, {"c", 0.66f}}) {
    cand.push_back(textHash(text));
    file += vectorRecord(tag, cand.back(), unit2(x));
  }
  // A candidate whose text was never embedded is passed over and does not shift the positions of
  // the others.
  cand.push_back(textHash("no vector"));
  // One of another length is left out.
  file += vectorRecord(tag, textHash("three"), {1, 0, 0});
  cand.push_back(textHash("three"));
  ASSERT_TRUE(writeFileAtomic(path, file, 0600));
  Vectors v = Vectors::load(path, tag, true);
  EXPECT_EQ(rankMeaning(cand, v, {1, 0}), (std::vector<size_t>{1, 2}));
  EXPECT_TRUE(rankMeaning({}, v, {1, 0}).empty());
}

TEST(HistoryEmbed, SearchByMeaningFusesAndFailsWhenTheServiceIsDown) {
  TempDir t;
  Store st = openStore(t);
  EmbedService svc;
  std::string tr = t.path() + "/t.jsonl";
  std::ofstream(tr) << R"({"type":"user","uuid":"u1","message":{"role":"user","content":"the parser fails on tabs"}})" "\n"
                    << R"({"type":"user","uuid":"u2","message":{"role":"user","content":"rebuild the cache folder"}})" "\n";
  // The order counts: Index cuts the archive's copies of the recorded sessions into chunks, and
  // Chunks reads the file that Index wrote.
  ASSERT_TRUE(st.Record({.At = 5, .Agent = "claude", .ID = "s1", .Transcript = tr}));
  ASSERT_TRUE(st.Archive());
  ASSERT_TRUE(st.Index());
  ASSERT_TRUE(st.SetConfig(svc.url(), "", "", "", ""));
  std::vector<Chunk> chunks;
  ASSERT_TRUE(st.Chunks(chunks));
  Vectors v = st.Vectors();
  // Each user message starts a new turn, and both are short enough to be one chunk each, hence two
  // vectors.
  ASSERT_EQ(v.Embed(Cancel{}, client(st), chunks, nullptr).value(), 2);

  auto hits = st.Search({.Query = "parser"});
  ASSERT_TRUE(hits) << hits.error();
  ASSERT_GE(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].Turn, 1);
  EXPECT_EQ((*hits)[0].By, "both");
  // The turn is first by words and first by meaning, and each rank adds 1/61, as in reciprocal
  // rank fusion with the constant 60.
  EXPECT_NEAR((*hits)[0].Score, 2.0 / 61, 1e-12);

  // A query of one-letter words ranks by meaning alone.
  auto meaningOnly = st.Search({.Query = "a b"});
  ASSERT_TRUE(meaningOnly);
  for (const Hit& h : *meaningOnly) EXPECT_EQ(h.By, "meaning");

  svc.mode(EmbedService::Unavailable);
  auto down = st.Search({.Query = "parser"});
  ASSERT_FALSE(down);
  // A service that fails is reported to the caller, not hidden behind results found by words
  // alone.
  EXPECT_EQ(down.error(), "the embedding service said 503 Service Unavailable");
  // The service is still down here, so success shows that a search by words does not depend on it.
  auto words = st.Search({.Query = "parser", .WordsOnly = true});
  ASSERT_TRUE(words) << words.error();
  ASSERT_EQ(words->size(), 1u);
  EXPECT_EQ((*words)[0].By, "words");

  // Settings that make no client fall back to words, silently.
  ASSERT_TRUE(st.SetConfig(svc.url(), "openai", "", "", ""));
  // Unlike a failing service, a setting refused before any request (here openai without a model)
  // does not fail the search.
  auto fallback = st.Search({.Query = "parser"});
  ASSERT_TRUE(fallback);
  EXPECT_EQ((*fallback)[0].By, "words");
}

}  // namespace
}  // namespace lumvane::history
