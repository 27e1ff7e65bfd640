// Turns, chunk boundaries and index runs over real archive copies.
#include "history/index.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <map>

#include "base/files.h"
#include "chat/follower.h"
#include "history/search.h"
#include "history/unsynced.h"
#include "history/word_index.h"
#include "history/words_said_test.h"
#include "testing/daemon_fixture.h"

namespace lumvane::history {
namespace {

using lumvane::testing::TempDir;

std::string user(const std::string& id, const std::string& text) {
  return R"({"type":"user","uuid":")" + id + R"(","message":{"role":"user","content":")" + text + R"("}})";
}
std::string assistant(const std::string& id, const std::string& text) {
  return R"({"type":"assistant","uuid":")" + id + R"(","message":{"content":[{"type":"text","text":")" + text +
         R"("}]}})";
}
std::string toolUse(const std::string& id, const std::string& command) {
  return R"({"type":"assistant","uuid":"a)" + id + R"(","message":{"content":[{"type":"tool_use","id":")" + id +
         R"(","name":"Bash","input":{"command":")" + command + R"("}}]}})";
}
std::string toolFailed(const std::string& id) {
  return R"({"type":"user","uuid":"r)" + id + R"(","message":{"content":[{"type":"tool_result","tool_use_id":")" + id +
         R"(","is_error":true,"content":"no"}]}})";
}

std::vector<std::string_view> views(const std::vector<std::string>& v) { return {v.begin(), v.end()}; }

// Copies as an archive that ran before the index found or left them.
struct KnownCopies : CopyStates {
  std::vector<CopyState> states;
  bool writes(size_t) const override { return false; }
  CopyState state(size_t i) const override { return states.at(i); }
};

CopyState lookedAt(const std::string& path) {
  struct stat sb;
  if (lstat(path.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) return {};
  return CopyState{true, static_cast<int64_t>(sb.st_size), mtimeMillis(sb)};
}

TEST(HistoryTurns, ItemsBecomeTurnLines) {
  std::vector<std::string> lines = {user("u1", "hi"), assistant("a1", "hello"), toolUse("t1", "ls"), toolFailed("t1"),
                                    user("u2", "bye"), R"({"type":"ai-title","aiTitle":"Greetings"})", ""};
  TurnsAndTitle tt = turnsAndTitle("claude", views(lines));
  EXPECT_EQ(tt.turns, (std::vector<std::string>{"Me: hi\nClaude: hello\n[Bash] ls (failed)", "Me: bye"}));
  EXPECT_EQ(tt.title, "Greetings");

  // What comes before the first prompt is a turn of its own; nothing at all
  // gives no turn.
  std::vector<std::string> early = {assistant("a0", "resumed"), user("u1", "go")};
  EXPECT_EQ(Turns("claude", views(early)), (std::vector<std::string>{"Claude: resumed", "Me: go"}));
  std::vector<std::string> noUser = {assistant("a0", "only me")};
  EXPECT_EQ(Turns("claude", views(noUser)), std::vector<std::string>{"Claude: only me"});
  EXPECT_TRUE(Turns("claude", views({"", "garbage"})).empty());

  EXPECT_EQ(agentName("agy"), "Antigravity");
  EXPECT_EQ(agentName("omp"), "oh-my-pi");
  EXPECT_EQ(agentName("codex"), "Codex");
  EXPECT_EQ(agentName("claude"), "Claude");
  EXPECT_EQ(agentName("other"), "Claude");
}

TEST(HistoryChunks, Boundaries) {
  EXPECT_EQ(split(std::string(1800, 'a')).size(), 1u);
  auto two = split(std::string(1801, 'a'));
  ASSERT_EQ(two.size(), 2u);
  EXPECT_EQ(two[0], std::string(1800, 'a'));
  // No line feed at all: the whole text is its first line, cut to 300 bytes.
  EXPECT_EQ(two[1], std::string(300, 'a') + "…\n…\na");

  // A line feed after the first half ends the piece just after it.
  std::string turn = std::string(1000, 'b') + "\n" + std::string(1999, 'c');
  auto at1000 = split(turn);
  ASSERT_GE(at1000.size(), 2u);
  EXPECT_EQ(at1000[0], std::string(1000, 'b'));
  EXPECT_EQ(at1000[1].substr(0, 308), std::string(300, 'b') + "…\n…\n");
  EXPECT_EQ(at1000[1].substr(308, 10), std::string(10, 'c'));

  // One at 900 or before counts for nothing: the full 1,800 bytes.
  std::string early = std::string(900, 'b') + "\n" + std::string(2099, 'c');
  EXPECT_EQ(split(early)[0], early.substr(0, 1800));

  // Never inside a character: "é" straddling byte 1,800 moves to the next piece.
  std::string wide = std::string(1799, 'd') + "é" + std::string(500, 'e');
  auto w = split(wide);
  EXPECT_EQ(w[0], std::string(1799, 'd'));
  EXPECT_EQ(w[1], std::string(300, 'd') + "…\n…\né" + std::string(500, 'e'));

  // The first line as the later pieces' head: 400 bytes give 300 and "…",
  // cut before a character that would not fit.
  std::string head = std::string(299, 'h') + "é" + std::string(100, 'h') + "\n" + std::string(2000, 'x');
  EXPECT_EQ(split(head)[1].substr(0, 299 + 3 + 1 + 3 + 1), std::string(299, 'h') + "…\n…\n");
}

void put(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}
std::string slurp(const std::string& path) {
  auto r = readFile(path);
  return r ? *r : std::string("<missing>");
}

TEST(HistoryIndex, RunsReadOnlyWhatChanged) {
  TempDir t;
  Store st = Open(t.path() + "/h").value();
  std::string a = t.path() + "/a.jsonl", b = t.path() + "/b.jsonl";
  put(a, user("u1", "first question") + "\n" + assistant("a1", "answer") + "\n" + user("u2", "second") + "\n");
  put(b, user("u1", "other session") + "\n");
  ASSERT_TRUE(st.Record({.At = 100, .Agent = "claude", .ID = "K", .Transcript = a}));
  ASSERT_TRUE(st.Record({.At = 200, .Agent = "claude", .ID = "J", .Transcript = b}));
  ASSERT_EQ(st.Archive().value(), 2);
  auto ran = st.Index();
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(*ran, 2);

  std::vector<Chunk> chunks;
  ASSERT_TRUE(st.Chunks(chunks));
  std::vector<Chunk> mine;
  for (const Chunk& c : chunks)
    if (c.Key == "claude-K") mine.push_back(c);
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(mine[0], (Chunk{"claude-K#1.1", "claude-K", "claude", 1, 100, "Me: first question\nClaude: answer"}));
  EXPECT_EQ(mine[1], (Chunk{"claude-K#2.1", "claude-K", "claude", 2, 100, "Me: second"}));
  std::string line = slurp(st.indexDir() + "/chunks.jsonl");
  EXPECT_NE(line.find("{\"id\":\"claude-K#1.1\",\"key\":\"claude-K\",\"agent\":\"claude\",\"turn\":1,\"at\":100,"
                      "\"text\":\"Me: first question\\nClaude: answer\"}\n"),
            std::string::npos)
      << line;

  struct stat copyStat;
  ASSERT_EQ(stat(st.Copy({.Agent = "claude", .ID = "K", .Transcript = a}).c_str(), &copyStat), 0);
  std::string files = slurp(st.indexDir() + "/files.json");
  std::string wantK = "\"claude-K\":{\"size\":" + std::to_string(copyStat.st_size) + ",\"mtime\":" +
                      std::to_string(copyStat.st_mtim.tv_sec * 1000 + copyStat.st_mtim.tv_nsec / 1000000) +
                      ",\"chunks\":2}";
  EXPECT_NE(files.find(wantK), std::string::npos) << files;
  EXPECT_NE(files.back(), '\n');

  // Nothing changed: nothing read, nothing written.
  struct stat before, after;
  stat((st.indexDir() + "/chunks.jsonl").c_str(), &before);
  EXPECT_EQ(st.Index().value(), 0);
  stat((st.indexDir() + "/chunks.jsonl").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);

  // One more line in one transcript: that session alone is read again.
  put(a, slurp(a) + assistant("a2", "done") + "\n");
  ASSERT_EQ(st.Archive().value(), 1);
  EXPECT_EQ(st.Index().value(), 1);
  ASSERT_TRUE(st.Chunks(chunks));
  EXPECT_EQ(chunks[0].Key, "claude-J") << "newest session first";
  bool found = false;
  for (const Chunk& c : chunks) found = found || c.Text == "Me: second\nClaude: done";
  EXPECT_TRUE(found);

  // A deleted copy leaves the session's chunks in the index.
  ASSERT_EQ(unlink(st.Copy({.Agent = "claude", .ID = "K", .Transcript = a}).c_str()), 0);
  put(b, slurp(b) + user("u9", "more") + "\n");
  (void)st.Archive();
  (void)st.Index();
  ASSERT_TRUE(st.Chunks(chunks));
  size_t kept = 0;
  for (const Chunk& c : chunks) kept += c.Key == "claude-K";
  EXPECT_EQ(kept, 2u);
}

// The index as it was first written: every old chunk decoded and the whole
// file made in memory. What Index writes must stay byte for byte the same.
Result<int> referenceIndex(const Store& st) {
  auto sessions = st.Sessions();
  if (!sessions) return std::move(sessions).takeError();
  std::map<std::string, fileState> files;
  readFileStates(st.indexDir() + "/files.json", files);
  std::vector<Chunk> old;
  (void)st.Chunks(old);
  std::map<std::string, std::vector<Chunk>> byKey;
  for (Chunk& c : old) byKey[c.Key].push_back(std::move(c));
  int counted = 0;
  for (const Session& s : *sessions) {
    std::string key = s.Key(), copy = st.Copy(s);
    struct stat sb;
    if (::stat(copy.c_str(), &sb) != 0) continue;
    fileState now{static_cast<int64_t>(sb.st_size), sb.st_mtim.tv_sec * 1000 + sb.st_mtim.tv_nsec / 1000000, ""};
    auto f = files.find(key);
    if (f != files.end() && f->second.Size == now.Size && f->second.MTime == now.MTime && byKey.count(key) &&
        (f->second.Chunks < 0 || static_cast<int64_t>(byKey[key].size()) >= f->second.Chunks))
      continue;
    auto text = readFile(copy);
    if (!text) continue;
    TurnsAndTitle tt = turnsAndTitle(s.Agent, splitLines(*text));
    std::vector<Chunk> made;
    for (size_t t = 0; t < tt.turns.size(); t++) {
      auto pieces = split(tt.turns[t]);
      for (size_t p = 0; p < pieces.size(); p++)
        made.push_back(Chunk{key + "#" + std::to_string(t + 1) + "." + std::to_string(p + 1), key, s.Agent,
                             static_cast<int64_t>(t + 1), s.At, pieces[p]});
    }
    now.Chunks = static_cast<int64_t>(made.size());
    byKey[key] = std::move(made);
    now.Title = tt.title;
    files[key] = now;
    counted++;
  }
  if (counted == 0) return 0;
  std::string out;
  for (const Session& s : *sessions) {
    auto it = byKey.find(s.Key());
    if (it == byKey.end()) continue;
    if (auto f = files.find(s.Key()); f != files.end() && f->second.Chunks < 0)
      f->second.Chunks = static_cast<int64_t>(it->second.size());
    for (const Chunk& c : it->second) {
      appendChunkJSON(out, c);
      out.push_back('\n');
    }
  }
  if (Status w = writeAtomic(st.indexDir() + "/chunks.jsonl", out); !w) return Error{w.error()};
  if (Status w = writeAtomic(st.indexDir() + "/files.json", fileStatesJSON(files)); !w) return Error{w.error()};
  return counted;
}

// Runs the reference and Index from the same index files; both must give
// the same count and the same bytes. Leaves Index's files in place.
void sameAsReference(const Store& st, const std::string& step) {
  SCOPED_TRACE(step);
  const std::string chunks = st.indexDir() + "/chunks.jsonl", files = st.indexDir() + "/files.json";
  const std::string chunksBefore = slurp(chunks), filesBefore = slurp(files);
  auto restore = [&] {
    for (auto [path, text] : {std::pair{chunks, chunksBefore}, std::pair{files, filesBefore}}) {
      if (text == "<missing>") unlink(path.c_str());
      else put(path, text);
    }
    unlink((chunks + ".tmp").c_str());
  };
  auto want = referenceIndex(st);
  ASSERT_TRUE(want.ok()) << want.error();
  const std::string wantChunks = slurp(chunks), wantFiles = slurp(files);
  // Index reads the old chunk file's lines itself, or takes where they are
  // from a word index made for it: the same bytes either way, and a word
  // index after it that is the one made from the new chunk file.
  const std::string words = st.indexDir() + "/words.bin", madeWords = st.indexDir() + "/made.bin";
  // And whether the copies are looked at again or taken as the archive
  // found them.
  for (auto [withWords, givenCopies] : {std::pair{false, false}, {true, false}, {false, true}, {true, true}}) {
    SCOPED_TRACE(withWords ? "with a word index" : "without a word index");
    SCOPED_TRACE(givenCopies ? "copies as the archive found them" : "copies looked at");
    restore();
    if (withWords) ASSERT_TRUE(rebuildWordIndex(chunks, words));
    else unlink(words.c_str());
    Result<int> got = 0;
    if (givenCopies) {
      auto sessions = st.Recorded();
      ASSERT_TRUE(sessions.ok());
      // As syncFile leaves them: known where the copy is a file (here but
      // for every third session, which Index then looks at itself).
      KnownCopies copies;
      copies.states.resize(sessions->size());
      for (size_t i = 0; i < sessions->size(); i++)
        if (i % 3 != 2) copies.states[i] = lookedAt(st.Copy((*sessions)[i]));
      // The old index read first, as a sync reads it beside the archive.
      got = st.Index(*sessions, nullptr, &copies, st.ReadIndex());
    } else {
      got = st.Index();
    }
    ASSERT_TRUE(got.ok()) << got.error();
    EXPECT_EQ(*got, *want);
    EXPECT_EQ(slurp(chunks), wantChunks);
    EXPECT_EQ(slurp(files), wantFiles);
    // What is left beside it is the chunk file it replaced, whole.
    const std::string left = slurp(chunks + ".tmp");
    EXPECT_EQ(left, *got == 0 ? "<missing>" : chunksBefore);
    ASSERT_TRUE(rebuildWordIndex(chunks, madeWords));
    EXPECT_EQ(wordsSaid(words, chunks), wordsSaid(madeWords, chunks)) << "the word index kept says what one made anew says";
    // Written anew, it is the very file made from the chunk file, whatever
    // thread made each session's blocks.
    if (!withWords && *got > 0) {
      EXPECT_EQ(slurp(words), slurp(madeWords));
    }
    unlink(madeWords.c_str());
  }
}

TEST(HistoryIndex, WritesWhatTheWholeFileAlgorithmWrites) {
  TempDir t;
  Store st = Open(t.path() + "/h").value();
  const std::string base = t.path() + "/";
  // Sessions of several agents, one with a long turn, one with text that
  // needs escapes, one with invalid UTF-8 and a title.
  std::string longTurn = user("u1", "long one") + "\n";
  for (int i = 0; i < 40; i++) longTurn += assistant("a" + std::to_string(i), std::string(150, 'x') + " \\u00e9 <&>") + "\n";
  struct S {
    std::string agent, id, lines;
  } sessions[] = {
      {"claude", "A", user("u1", "first \\\"quoted\\\" \\t tab") + "\n" + assistant("a1", "answer") + "\n" + user("u2", "second") + "\n"},
      {"claude", "B", longTurn},
      {"claude", "C", user("u1", "bad \xff byte \xe2\x80\xa8 sep") + "\n" + R"({"type":"ai-title","aiTitle":"Titled"})" "\n"},
      {"codex", "D",
       R"({"type":"event_msg","payload":{"type":"user_message","message":"fix it"}})" "\n"
       R"({"type":"event_msg","payload":{"type":"agent_message","message":"fixed"}})" "\n"},
      {"omp", "E", R"({"type":"message","message":{"role":"user","content":[{"type":"text","text":"hello omp"}]}})" "\n"},
      {"claude", "F", "{}\n"},
      {"claude", "G", user("u1", "no line feed at the end")},
  };
  int at = 100;
  for (const S& s : sessions) {
    put(base + s.id, s.lines);
    ASSERT_TRUE(st.Record({.At = at++, .Agent = s.agent, .ID = s.id, .Transcript = base + s.id}));
  }
  ASSERT_TRUE(st.Archive());
  sameAsReference(st, "first index");
  sameAsReference(st, "nothing changed");

  // Lines the index did not write itself: other forms of the same chunk,
  // a line that is no chunk, one of a key no session has, one of a
  // session placed among another's, and one of a session that stays as it
  // is.
  std::string extra =
      "{\"key\":\"claude-A\",\"id\":\"claude-A#9.1\",\"agent\":\"claude\",\"turn\":9,\"at\":100,\"text\":\"\\u0041\\/b\"}\n"
      "{\"id\":\"claude-A#9.2\",\"key\":\"claude-A\",\"agent\":\"claude\",\"turn\":-0,\"at\":100,\"text\":\"\\ufffd\"}\n"
      "not a chunk\n"
      "{\"id\":\"gone#1.1\",\"key\":\"gone\",\"agent\":\"claude\",\"turn\":1,\"at\":1,\"text\":\"x\"}\n"
      "{\"id\":\"claude-A#9.3\",\"key\":\"claude-A\",\"agent\":\"claude\",\"turn\":9,\"at\":100,\"text\":\"plain\"}\r\n"
      "{\"key\":\"claude-C\",\"id\":\"claude-C#9.1\",\"agent\":\"claude\",\"turn\":9,\"at\":102,\"text\":\"\\u0043 kept\"}\n";
  std::string mixed = slurp(st.indexDir() + "/chunks.jsonl");
  mixed.insert(mixed.find("\n") + 1, extra);
  put(st.indexDir() + "/chunks.jsonl", mixed);
  // One session grows, one copy goes away, one is rewritten shorter.
  put(base + "A", slurp(base + "A") + assistant("a2", "more") + "\n");
  put(base + "D", R"({"type":"event_msg","payload":{"type":"user_message","message":"again"}})" "\n");
  ASSERT_TRUE(st.Archive());
  ASSERT_EQ(unlink(st.Copy({.Agent = "omp", .ID = "E", .Transcript = base + "E"}).c_str()), 0);
  sameAsReference(st, "changes among foreign lines");

  // A last line without its line feed, and nothing else changed but one
  // session.
  std::string noEnd = slurp(st.indexDir() + "/chunks.jsonl");
  noEnd.pop_back();
  put(st.indexDir() + "/chunks.jsonl", noEnd);
  put(base + "G", slurp(base + "G") + "\n" + user("u2", "now it has one") + "\n");
  ASSERT_TRUE(st.Archive());
  sameAsReference(st, "no line feed at the end");

  // Many sessions at once, the older ones short and the newest long, so
  // that sessions made on other threads are done out of their order: the
  // files still follow the sessions' order.
  for (int i = 0; i < 24; i++) {
    std::string lines;
    const int turns = i < 20 ? 1 : 300;
    for (int k = 0; k < turns; k++)
      lines += user("u" + std::to_string(k), "session " + std::to_string(i) + " turn " + std::to_string(k)) + "\n" +
               assistant("a" + std::to_string(k), std::string(k % 7 * 40, 'y') + " done") + "\n";
    const std::string id = "M" + std::to_string(i);
    put(base + id, lines);
    ASSERT_TRUE(st.Record({.At = 200 + i, .Agent = "claude", .ID = id, .Transcript = base + id}));
  }
  ASSERT_TRUE(st.Archive());
  sameAsReference(st, "many sessions at once");
}

// A copy is read whole, however long: its first turns are indexed and shown.
// An archive still writing every copy, each only once the index asks for
// it; the one named failing is never written, as when its writing fails.
struct LateCopies : CopyStates {
  const Store& st;
  const std::vector<Session>& sessions;
  std::string failing;
  LateCopies(const Store& s, const std::vector<Session>& ss, std::string f) : st(s), sessions(ss), failing(std::move(f)) {}
  bool writes(size_t) const override { return true; }
  CopyState state(size_t i) const override {
    const Session& s = sessions.at(i);
    if (s.ID != failing) (void)syncFile(s.Transcript, st.Copy(s));
    return lookedAt(st.Copy(s));
  }
};

TEST(HistoryIndex, ReadsCopiesOnceTheArchiveHasWrittenThem) {
  TempDir t;
  Store st = Open(t.path() + "/h").value();
  std::vector<std::string> paths;
  for (int i = 0; i < 4; i++) {
    paths.push_back(t.path() + "/s" + std::to_string(i) + ".jsonl");
    put(paths.back(), user("u0", "first of " + std::to_string(i)) + "\n");
    ASSERT_TRUE(st.Record({.At = 100 + i, .Agent = "claude", .ID = "S" + std::to_string(i), .Transcript = paths.back()}));
  }
  ASSERT_EQ(st.Archive().value(), 4);
  ASSERT_EQ(st.Index().value(), 4);
  auto grow = [&](const std::string& word) {
    for (size_t i = 0; i < paths.size(); i++)
      put(paths[i], slurp(paths[i]) + user("u" + word, word + " of " + std::to_string(i)) + "\n");
  };
  auto texts = [&] {
    std::vector<Chunk> chunks;
    EXPECT_TRUE(st.Chunks(chunks));
    std::vector<std::string> out;
    for (const Chunk& c : chunks) out.push_back(c.Key + " " + c.Text);
    return out;
  };

  // Nothing is in the copies when the index starts: each is read after its
  // writing, and S2's, never written, keeps its chunks and its entry.
  grow("second");
  auto sessions = st.Recorded();
  ASSERT_TRUE(sessions.ok());
  const std::string filesBefore = slurp(st.indexDir() + "/files.json");
  LateCopies late(st, *sessions, "S2");
  auto ran = st.Index(*sessions, nullptr, &late, st.ReadIndex());
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(*ran, 3);
  EXPECT_EQ(texts(), (std::vector<std::string>{
                         "claude-S3 Me: first of 3", "claude-S3 Me: second of 3", "claude-S2 Me: first of 2",
                         "claude-S1 Me: first of 1", "claude-S1 Me: second of 1", "claude-S0 Me: first of 0",
                         "claude-S0 Me: second of 0"}));
  std::map<std::string, fileState> was, now;
  ASSERT_TRUE(readFileStates(st.indexDir() + "/files.json", now));
  std::string scratch = t.path() + "/before.json";
  put(scratch, filesBefore);
  ASSERT_TRUE(readFileStates(scratch, was));
  EXPECT_EQ(now.at("claude-S2"), was.at("claude-S2"));
  for (int i : {0, 1, 3}) {
    const Session& s = *std::find_if(sessions->begin(), sessions->end(),
                                     [&](const Session& x) { return x.ID == "S" + std::to_string(i); });
    const CopyState c = lookedAt(st.Copy(s));
    const fileState& f = now.at(s.Key());
    EXPECT_EQ(std::pair(f.Size, f.MTime), std::pair(c.size, c.mtimeMs)) << "the entry is of the copy as written";
  }

  // The real archive beside the index writes the same files as an archive
  // run before it.
  grow("third");
  const std::string chunksBefore = slurp(st.indexDir() + "/chunks.jsonl");
  const std::string filesNow = slurp(st.indexDir() + "/files.json");
  sessions = st.Recorded();
  ASSERT_TRUE(sessions.ok());
  {
    Archiving archive(st, *sessions);
    ran = st.Index(*sessions, nullptr, &archive, st.ReadIndex());
    EXPECT_EQ(archive.finish(), 4);
  }
  ASSERT_TRUE(ran.ok()) << ran.error();
  EXPECT_EQ(*ran, 4);
  const std::string chunksBeside = slurp(st.indexDir() + "/chunks.jsonl");
  const std::string filesBeside = slurp(st.indexDir() + "/files.json");
  put(st.indexDir() + "/chunks.jsonl", chunksBefore);
  put(st.indexDir() + "/files.json", filesNow);
  unlink((st.indexDir() + "/words.bin").c_str());
  auto want = referenceIndex(st);
  ASSERT_TRUE(want.ok()) << want.error();
  EXPECT_EQ(*want, 4);
  EXPECT_EQ(chunksBeside, slurp(st.indexDir() + "/chunks.jsonl"));
  EXPECT_EQ(filesBeside, slurp(st.indexDir() + "/files.json"));
}

TEST(HistoryIndex, ReadsLongCopiesWhole) {
  TempDir t;
  Store st = Open(t.path() + "/h").value();
  // The copy alone, written where the archive keeps it: more than 256 MiB,
  // its first turn at the very start.
  Session s{.At = 1, .Agent = "claude", .ID = "L", .Transcript = t.path() + "/gone.jsonl"};
  ASSERT_TRUE(st.Record(s));
  const std::string copy = st.Copy(s);
  ASSERT_TRUE(mkdirAll(copy.substr(0, copy.rfind('/')), 0700));
  {
    std::ofstream f(copy, std::ios::binary);
    f << user("u0", "the very first prompt") << "\n";
    const std::string filler = std::string(1 << 20, 'z') + "\n";
    for (int i = 0; i < 260; i++) f << filler;
    f << user("u1", "the last prompt") << "\n";
  }
  ASSERT_EQ(st.Index().value(), 1);
  std::vector<Chunk> chunks;
  ASSERT_TRUE(st.Chunks(chunks));
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].Text, "Me: the very first prompt");
  EXPECT_EQ(chunks[1].Text, "Me: the last prompt");
  auto turns = readTurns("claude", copy);
  ASSERT_TRUE(turns.ok()) << turns.error();
  EXPECT_EQ(turns->turns.size(), 2u);
}

// The chunk file is put in place before it is on the disk, under a mark of
// the boot that wrote it; each sync writes over the file it replaced the
// time before, unless a reader still has that one open.
class UnsyncedChunks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (bootID().empty()) GTEST_SKIP() << "no boot id here: the chunk file is synced instead";
    st_ = Open(t_.path() + "/h").value();
    for (int i = 0; i < 3; i++) {
      paths_.push_back(t_.path() + "/s" + std::to_string(i) + ".jsonl");
      for (int turn = 0; turn < 40; turn++) grow(i);
      ASSERT_TRUE(st_.Record({.At = 100 + i, .Agent = "claude", .ID = "S" + std::to_string(i), .Transcript = paths_[i]}));
    }
    ASSERT_EQ(st_.Archive().value(), 3);
    ASSERT_EQ(st_.Index().value(), 3);
    dir_ = st_.indexDir();
    chunks_ = dir_ + "/chunks.jsonl";
  }

  // One more turn in session i's transcript.
  void grow(int i) {
    std::ofstream(paths_[i], std::ios::binary | std::ios::app)
        << user("u" + std::to_string(turns_), "question " + std::to_string(turns_) + " of " + std::to_string(i)) << "\n"
        << assistant("a" + std::to_string(turns_), std::string(300, static_cast<char>('a' + turns_ % 26))) << "\n";
    turns_++;
  }
  // Session i grown by a turn, archived and indexed: one session read.
  void syncGrown(int i) {
    grow(i);
    ASSERT_EQ(st_.Archive().value(), 1);
    ASSERT_EQ(st_.Index().value(), 1);
  }
  static ino_t inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  TempDir t_;
  Store st_;
  std::vector<std::string> paths_;
  int turns_ = 0;
  std::string dir_, chunks_;
};

TEST_F(UnsyncedChunks, EachSyncWritesOverTheFileItReplacedUnlessSomeoneReadsIt) {
  auto m = readUnsynced(dir_);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->boot, bootID());
  const ino_t first = inode(chunks_);
  ASSERT_NO_FATAL_FAILURE(syncGrown(0));
  const ino_t second = inode(chunks_);
  EXPECT_NE(second, first);
  EXPECT_EQ(inode(chunks_ + ".tmp"), first);
  ASSERT_NO_FATAL_FAILURE(syncGrown(1));
  EXPECT_EQ(inode(chunks_), first);
  EXPECT_EQ(inode(chunks_ + ".tmp"), second);

  // A search that opened the chunk file before the last sync still has it:
  // the next sync leaves it as it was and writes a new file.
  int reader = ::open((chunks_ + ".tmp").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  const std::string before = slurp(chunks_ + ".tmp");
  ASSERT_NO_FATAL_FAILURE(syncGrown(2));
  EXPECT_NE(inode(chunks_), second);
  std::string held(before.size() + 1, '\0');
  EXPECT_EQ(::pread(reader, held.data(), held.size(), 0), static_cast<ssize_t>(before.size()));
  held.resize(before.size());
  EXPECT_TRUE(held == before);
  ::close(reader);

  // Written over or new, the file is what a whole index of the same
  // sessions writes.
  const std::string now = slurp(chunks_);
  std::remove(chunks_.c_str());
  std::remove((dir_ + "/files.json").c_str());
  std::remove((dir_ + "/words.bin").c_str());
  ASSERT_EQ(st_.Index().value(), 3);
  EXPECT_TRUE(slurp(chunks_) == now);
}

// A restart changes the boot id and nothing else: the chunk file keeps its
// inode, size and mtime whether or not its bytes reached the disk.
TEST_F(UnsyncedChunks, AfterARestartTheFileIsBelievedOnlyWhenItHoldsWhatWasWritten) {
  const std::string whole = slurp(chunks_), files = slurp(dir_ + "/files.json"), words = slurp(dir_ + "/words.bin");
  ASSERT_GT(whole.size(), 20000u);
  const std::string another = R"({"boot":"another-boot"})";
  struct stat was {};
  ASSERT_EQ(::stat(chunks_.c_str(), &was), 0);

  // As written: believed, and nothing is read or written again.
  put(dir_ + "/unsynced", another);
  EXPECT_EQ(st_.Index().value(), 0);
  EXPECT_FALSE(readUnsynced(dir_).has_value());
  struct stat now {};
  ASSERT_EQ(::stat(chunks_.c_str(), &now), 0);
  EXPECT_EQ(now.st_ino, was.st_ino);
  EXPECT_EQ(now.st_mtim.tv_nsec, was.st_mtim.tv_nsec);
  EXPECT_TRUE(slurp(chunks_) == whole);
  EXPECT_TRUE(slurp(dir_ + "/words.bin") == words);
  EXPECT_EQ(slurp(dir_ + "/files.json"), files);

  // Bytes that never reached the disk, under the metadata that did.
  std::string letter = whole;
  letter[letter.rfind("aaaa") + 1] = 'b';
  struct Case {
    const char* name;
    std::string file, mark;
  } cases[] = {
      {"a page never written", whole.substr(0, 8192) + std::string(4096, '\0') + whole.substr(12288), another},
      {"a letter of the file before", letter, another},
      {"a mark that does not read", letter, "{\"boot\":"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written over in place, its mtime put back: the file as the restart
    // left it.
    ASSERT_EQ(::stat(chunks_.c_str(), &was), 0);
    int fd = ::open(chunks_.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::pwrite(fd, c.file.data(), c.file.size(), 0), static_cast<ssize_t>(c.file.size()));
    ::close(fd);
    const struct timespec keep[2] = {{0, UTIME_OMIT}, was.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, chunks_.c_str(), keep, 0), 0);
    put(dir_ + "/unsynced", c.mark);
    auto ran = st_.Index();
    ASSERT_TRUE(ran.ok()) << ran.error();
    EXPECT_EQ(*ran, 3);
    EXPECT_TRUE(slurp(chunks_) == whole);
    EXPECT_EQ(slurp(dir_ + "/files.json").size(), files.size());
    auto after = readUnsynced(dir_);
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->boot, bootID());
  }

  // A file rewritten whole since (another inode or mtime) is not the one
  // the word index vouches for either.
  put(chunks_, whole.substr(0, whole.size() / 2));
  put(dir_ + "/unsynced", another);
  EXPECT_EQ(st_.Index().value(), 3);
  EXPECT_TRUE(slurp(chunks_) == whole);

  // In the same boot the mark stays until a sync with nothing to write
  // finds the file old enough to have been written out; then it is synced.
  EXPECT_EQ(st_.Index().value(), 0);
  EXPECT_TRUE(readUnsynced(dir_).has_value());
  struct timespec old[2] = {{::time(nullptr) - 120, 0}, {::time(nullptr) - 120, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, chunks_.c_str(), old, 0), 0);
  EXPECT_EQ(st_.Index().value(), 0);
  EXPECT_FALSE(readUnsynced(dir_).has_value());
  EXPECT_TRUE(slurp(chunks_) == whole);
}

// A chunk file damaged from outside loses some lines of a session whose
// copy did not change: the session is read again, and what it said is
// found again.
TEST(HistoryIndex, SessionsThatLostChunkLinesAreReadAgain) {
  TempDir t;
  Store st = Open(t.path() + "/h").value();
  const std::string base = t.path() + "/";
  // A word of its own for each turn of each session.
  auto word = [](int session, int turn) {
    return std::string{'s', static_cast<char>('a' + session), 't', static_cast<char>('a' + turn / 26),
                       static_cast<char>('a' + turn % 26)};
  };
  for (int i = 0; i < 3; i++) {
    std::string lines;
    for (int k = 0; k < 30; k++) lines += user("u" + std::to_string(k), "about " + word(i, k)) + "\n";
    put(base + std::to_string(i), lines);
    ASSERT_TRUE(
        st.Record({.At = 100 + i, .Agent = "claude", .ID = std::to_string(i), .Transcript = base + std::to_string(i)}));
  }
  ASSERT_TRUE(st.Archive());
  ASSERT_EQ(st.Index().value(), 3);
  const std::string chunks = st.indexDir() + "/chunks.jsonl";
  const std::string whole = slurp(chunks);
  auto found = [&](const std::string& w) {
    auto hits = st.Search({.Query = w, .WordsOnly = true});
    return hits.ok() && hits->size() == 1 && hits->front().Text == "Me: about " + w;
  };

  // Sessions are written newest first: session 1's lines are in the middle.
  const size_t mid = whole.find(word(1, 15));
  ASSERT_NE(mid, std::string::npos);
  const size_t lineStart = whole.rfind('\n', mid) + 1, lineEnd = whole.find('\n', mid);
  std::string damaged = whole;
  damaged.replace(lineStart, lineEnd - lineStart, "{\"id\":");
  struct Case {
    const char* name;
    std::string file;
    int read;  // sessions read again: the one cut and the one left out
  } cases[] = {
      {"cut in the middle of a line", whole.substr(0, mid), 2},
      {"cut after a line", whole.substr(0, lineStart), 2},
      {"a line damaged", damaged, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    put(chunks, c.file);
    EXPECT_FALSE(found(word(1, 15)));
    EXPECT_EQ(st.Index().value(), c.read);
    EXPECT_TRUE(slurp(chunks) == whole);
    for (int k : {14, 15, 16, 29}) EXPECT_TRUE(found(word(1, k))) << k;
    EXPECT_TRUE(found(word(0, 29)));
    EXPECT_EQ(st.Index().value(), 0);
  }
}

TEST(HistoryIndex, SessionWithoutTurnsIsReadEveryRun) {
  TempDir t;
  Store st = Open(t.path() + "/h").value();
  std::string a = t.path() + "/a.jsonl";
  put(a, "{}\n");
  ASSERT_TRUE(st.Record({.At = 1, .Agent = "claude", .ID = "E", .Transcript = a}));
  (void)st.Archive();
  EXPECT_EQ(st.Index().value(), 1);
  EXPECT_EQ(st.Index().value(), 1);
}

TEST(HistoryIndex, ChunksSkipsBadLinesAndStopsAtOverlongOnes) {
  TempDir t;
  Store st = Open(t.path() + "/h").value();
  std::vector<Chunk> got;
  ASSERT_TRUE(st.Chunks(got)) << "a missing file is an empty index";
  EXPECT_TRUE(got.empty());
  std::string good = R"({"id":"k#1.1","key":"k","agent":"claude","turn":1,"at":5,"text":"x"})";
  put(st.indexDir() + "/chunks.jsonl", good + "\nnot json\n{\"turn\":\"1\"}\n" + good);
  ASSERT_TRUE(st.Chunks(got));
  EXPECT_EQ(got.size(), 2u);
  put(st.indexDir() + "/chunks.jsonl", good + "\n" + std::string((16u << 20) + 1, 'x') + "\n" + good + "\n");
  Status s = st.Chunks(got);
  EXPECT_FALSE(s);
  EXPECT_EQ(got.size(), 1u);

  // A FIFO in the chunk file's place is refused at once, named, instead of
  // waiting in open for a writer.
  std::string chunks = st.indexDir() + "/chunks.jsonl";
  ASSERT_EQ(unlink(chunks.c_str()), 0);
  ASSERT_EQ(mkfifo(chunks.c_str(), 0600), 0);
  s = st.Chunks(got);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "read " + chunks + ": not a regular file");
}

// A session reads in history as it read live: the archive copy goes through
// the reader that a pane's follower uses for the same agent, so every prompt
// the follower shows starts a turn of the index, in the same order.
TEST(HistoryIndex, ArchivedSessionsReadAsTheyDidLive) {
  struct Fixture {
    std::string agent, lines;
  } fixtures[] = {
      {"claude", user("u1", "fix the build") + "\n" + assistant("a1", "done") + "\n" + user("u2", "thanks") + "\n"},
      {"codex",
       R"({"type":"event_msg","payload":{"type":"user_message","message":"fix the build"}})" "\n"
       R"({"type":"event_msg","payload":{"type":"agent_message","message":"done"}})" "\n"},
      {"omp",
       R"({"type":"message","message":{"role":"user","content":[{"type":"text","text":"fix the build"}]}})" "\n"},
      {"agy", R"({"type":"USER_INPUT","content":"<USER_REQUEST>fix the build</USER_REQUEST>"})" "\n"},
  };
  for (const auto& f : fixtures) {
    SCOPED_TRACE(f.agent);
    TempDir t;
    Store st = Open(t.path() + "/h").value();
    std::string path = t.path() + "/live.jsonl";
    put(path, f.lines);
    chat::Follower live(1, path, f.agent);
    live.Update();
    std::vector<std::string> prompts;
    for (const chat::Item& it : live.Items())
      if (it.K == "user") prompts.push_back("Me: " + it.Text);

    ASSERT_TRUE(st.Record({.At = 1, .Agent = f.agent, .ID = "s", .Transcript = path}));
    ASSERT_EQ(st.Archive().value(), 1);
    (void)st.Index();
    std::vector<Chunk> chunks;
    ASSERT_TRUE(st.Chunks(chunks));
    std::vector<std::string> heads;
    for (const Chunk& ch : chunks)
      if (ch.Text.rfind("Me: ", 0) == 0) heads.push_back(ch.Text.substr(0, ch.Text.find('\n')));
    EXPECT_EQ(heads, prompts);
    if (f.agent == "claude") {
      EXPECT_EQ(prompts.size(), 2u);
    }
  }
}

}  // namespace
}  // namespace lumvane::history
