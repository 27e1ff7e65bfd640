// The store's files, keys, merge rule, archive copies and locks, with real
// files and, for the locks and appends, real separate processes.
#include "history/store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "base/files.h"
#include "history/index.h"
#include "testing/daemon_fixture.h"

namespace lumvane::history {
namespace {

using lumvane::testing::TempDir;

// A file that can't be read becomes a marker text, so a comparison fails with a readable
// difference and no test dereferences a failed result.
std::string slurp(const std::string& path) {
  auto r = readFile(path);
  return r ? *r : std::string("<missing>");
}

// Replaces the whole file. The stream is a temporary, closed at the end of the statement, so the
// store reads the complete data right after. The folder must already exist.
void put(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The store gets a subfolder of its own, which leaves the rest of the temporary folder free for
// transcripts that lie outside the store.
Store openIn(const TempDir& t) {
  auto s = Open(t.path() + "/h");
  EXPECT_TRUE(s.ok()) << s.error();
  return *s;
}

TEST(HistoryStore, KeyRule) {
  const std::string id80(80, 'a');
  const std::string hashed = "claude-f45cf726723859fd";  // SHA-256 of the path, first 8 bytes
  struct Case {
    std::string id, want;
  } cases[] = {
      {"1f0c-77", "claude-1f0c-77"},
      {id80, "claude-" + id80},
      {id80 + "a", hashed},
      {"", hashed},
      {"a.b", hashed},
      {"a/b", hashed},
      {"a\\b", hashed},
  };
  for (const auto& c : cases) {
    // The transcript path is the same in every case, so all the refused ids end in the same name:
    // the id plays no part in the digest. Changing this path means changing the expected digits
    // too. 80 bytes still pass as they are, 81 do not.
    Session s{.Agent = "claude", .ID = c.id, .Transcript = "/tmp/t/a.jsonl"};
    EXPECT_EQ(s.Key(), c.want) << c.id;
  }
  // Without an id the path alone tells sessions apart: two paths must give two keys, and the same
  // path the same key each time, or later records of one transcript would not merge.
  Session a{.Agent = "codex", .Transcript = "/x/1.jsonl"}, b{.Agent = "codex", .Transcript = "/x/2.jsonl"};
  Session again{.Agent = "codex", .Transcript = "/x/1.jsonl"};
  EXPECT_NE(a.Key(), b.Key());
  EXPECT_EQ(a.Key(), again.Key());
}

TEST(HistoryStore, RecordLinesAreExact) {
  TempDir t;
  Store st = openIn(t);
  ASSERT_TRUE(st.Record({.At = 100, .Agent = "claude", .ID = "x1", .Transcript = "/t/a<b>.jsonl", .Host = "h",
                         .Stream = "s", .Title = "T & co", .Cwd = "/c", .Pane = 3}));
  // Only an "at" of 0 is replaced by the clock, so -5 has to come out unchanged. Empty strings and
  // a pane of 0 leave no key in the line, and the control byte is escaped while the é stays as
  // UTF-8.
  ASSERT_TRUE(st.Record({.At = -5, .Agent = "omp", .Transcript = "/t/é\x01"}));
  EXPECT_EQ(slurp(st.sessionsPath()),
            "{\"at\":100,\"agent\":\"claude\",\"session\":\"x1\",\"transcript\":\"/t/a\\u003cb\\u003e.jsonl\","
            "\"host\":\"h\",\"stream\":\"s\",\"title\":\"T \\u0026 co\",\"cwd\":\"/c\",\"pane\":3}\n"
            "{\"at\":-5,\"agent\":\"omp\",\"transcript\":\"/t/é\\u0001\"}\n");
  struct stat sb;
  ASSERT_EQ(stat(st.sessionsPath().c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(st.Dir.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0700u);
}

TEST(HistoryStore, RecordRefusesWhatWouldEscapeTheArchive) {
  TempDir t;
  Store st = openIn(t);
  EXPECT_EQ(st.Record({.Agent = "", .Transcript = "/t"}).error(), "a session needs its agent and transcript");
  EXPECT_EQ(st.Record({.Agent = "claude"}).error(), "a session needs its agent and transcript");
  // The length is given for the name with a NUL because the constructor from a C string would stop
  // at "a", which is a good name and would be accepted.
  for (std::string agent : std::vector<std::string>{"../x", "a/b", "a\\b", ".hidden", "..", std::string("a\0b", 3)}) {
    Status r = st.Record({.Agent = agent, .Transcript = "/t"});
    ASSERT_FALSE(r) << agent;
    EXPECT_NE(r.error().find("can't name a folder of the archive"), std::string::npos) << r.error();
  }
  // A refused record must leave no trace: the file is not even created, as Open makes only
  // folders.
  EXPECT_EQ(access(st.sessionsPath().c_str(), F_OK), -1);
  // A hand-written record with such a name is passed over, like an
  // incomplete one, so nothing copies a transcript outside transcripts/.
  put(st.sessionsPath(), "{\"at\":1,\"agent\":\"../../x\",\"transcript\":\"/t\"}\n");
  EXPECT_TRUE(st.Sessions()->empty());

  // Taken before the call, so the time that Record puts in place of 0 can't be smaller. The
  // hand-written line is still in the file, yet only the new session is counted below.
  int64_t before = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  ASSERT_TRUE(st.Record({.Agent = "claude", .Transcript = "/t"}));
  auto got = st.Sessions();
  ASSERT_EQ(got->size(), 1u);
  EXPECT_GE((*got)[0].At, before);
}

// In the first case the later record brings transcript and title, the earlier one keeps its "at"
// of 100 and lends host, stream and cwd; the pane is not lent, so 4 gives way to 0. In the second,
// a missing transcript, a missing agent, an "at" in quotes and text after the object each cost
// their line, while an unknown key does not. In the last, session a stays at 10 despite its record
// of 40, so b at 20 comes first.
TEST(HistoryStore, MergeRule) {
  // Each case: lines of sessions.jsonl, and the merged sessions newest first.
  struct Case {
    const char* name;
    std::string lines;
    std::vector<Session> want;
  } cases[] = {
      {"later record keeps the first at and fills empty stream/title/cwd/host",
       R"({"at":100,"agent":"claude","session":"k","transcript":"/a","host":"h1","stream":"s1","title":"t1","cwd":"/c1","pane":4}
{"at":200,"agent":"claude","session":"k","transcript":"/b","title":"t2"}
)",
       {{.At = 100, .Agent = "claude", .ID = "k", .Transcript = "/b", .Host = "h1", .Stream = "s1", .Title = "t2",
         .Cwd = "/c1", .Pane = 0}}},
      {"bad lines are skipped, the ones around them count",
       R"({"at":1,"agent":"claude","session":"a","transcript":"/a"}
not json
{"at":2,"agent":"claude","session":"b"}
{"at":3,"transcript":"/c"}
{"at":"4","agent":"claude","session":"d","transcript":"/d"}
{"at":5,"agent":"codex","session":"e","transcript":"/e","extra":{"deep":[1,2,{"x":null}]}}
{"at":6,"agent":"claude","session":"f","transcript":"/f"}{"at":7}
)",
       {{.At = 5, .Agent = "codex", .ID = "e", .Transcript = "/e"}, {.At = 1, .Agent = "claude", .ID = "a", .Transcript = "/a"}}},
      {"newest first across keys",
       R"({"at":10,"agent":"claude","session":"a","transcript":"/a"}
{"at":30,"agent":"omp","session":"b","transcript":"/b"}
{"at":20,"agent":"codex","transcript":"/c"}
)",
       {{.At = 30, .Agent = "omp", .ID = "b", .Transcript = "/b"},
        {.At = 20, .Agent = "codex", .Transcript = "/c"},
        {.At = 10, .Agent = "claude", .ID = "a", .Transcript = "/a"}}},
      {"oldest first but for a later record of the first session",
       R"({"at":10,"agent":"claude","session":"a","transcript":"/a"}
{"at":20,"agent":"claude","session":"b","transcript":"/b"}
{"at":40,"agent":"claude","session":"a","transcript":"/a2"}
)",
       {{.At = 20, .Agent = "claude", .ID = "b", .Transcript = "/b"},
        {.At = 10, .Agent = "claude", .ID = "a", .Transcript = "/a2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so that no index or lines of the case before can mix in.
    TempDir t;
    Store st = openIn(t);
    put(st.sessionsPath(), c.lines);
    auto got = st.Sessions();
    ASSERT_TRUE(got.ok()) << got.error();
    // Session's == compares every field, so whatever an expected session leaves out must come back
    // empty or 0.
    EXPECT_EQ(*got, c.want);
  }
}

TEST(HistoryStore, NewestFirstKeepsTiesInTheirRecordsOrder) {
  // The times of records in the order of their lines: the sessions come out
  // as a stable sort, newest first, puts them, whichever way the rest run.
  const std::vector<std::vector<int>> orders = {
      {10, 20, 20, 30}, {30, 20, 20, 10}, {10, 20, 15, 30}, {5, 5, 5}, {7}, {}};
  // For 10, 20, 20, 30 the result must be s3, s1, s2, s0. Merely reversing a file in rising order
  // would give s3, s2, s1, s0 and swap the tie.
  for (const auto& ats : orders) {
    SCOPED_TRACE(::testing::PrintToString(ats));
    TempDir t;
    Store st = openIn(t);
    std::string lines;
    std::vector<std::pair<int64_t, std::string>> want;
    for (size_t i = 0; i < ats.size(); i++) {
      // Each line gets its own id, so nothing merges and sessions with equal times can still be
      // told apart.
      const std::string id = "s" + std::to_string(i);
      lines += R"({"at":)" + std::to_string(ats[i]) + R"(,"agent":"claude","session":")" + id +
               R"(","transcript":"/)" + id + "\"}\n";
      want.emplace_back(ats[i], id);
    }
    // Compares times only. Bringing the id into the comparison would order the ties by it and no
    // longer by their lines.
    std::stable_sort(want.begin(), want.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
    put(st.sessionsPath(), lines);
    auto got = st.Sessions();
    ASSERT_TRUE(got.ok()) << got.error();
    std::vector<std::pair<int64_t, std::string>> order;
    for (const Session& x : *got) order.emplace_back(x.At, x.ID);
    EXPECT_EQ(order, want);
  }
}

TEST(HistoryStore, IndexTitleWinsAndMissingFileIsEmpty) {
  TempDir t;
  Store st = openIn(t);
  // Nothing has been recorded yet, so sessions.jsonl does not exist: that counts as an empty
  // history, not as an error.
  auto none = st.Sessions();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  ASSERT_TRUE(st.Record({.At = 1, .Agent = "claude", .ID = "k", .Transcript = "/a", .Title = "pane title"}));
  ASSERT_TRUE(st.Record({.At = 2, .Agent = "claude", .ID = "j", .Transcript = "/b", .Title = "kept"}));
  // The index entries are found by session key. The one for claude-j has no title, so the record's
  // own title has to survive; the one for claude-k replaces "pane title".
  put(st.indexDir() + "/files.json",
      R"({"claude-j":{"size":1,"mtime":2},"claude-k":{"size":1,"mtime":2,"title":"Fix the parser"}})");
  auto got = st.Sessions();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Title, "kept");
  EXPECT_EQ((*got)[1].Title, "Fix the parser");
  // An index that can't be parsed costs only its titles; the sessions still come from
  // sessions.jsonl.
  put(st.indexDir() + "/files.json", "{broken");
  EXPECT_EQ(st.Sessions()->at(1).Title, "pane title");
}

TEST(HistoryStore, AppendAfterATornLineStartsANewLine) {
  TempDir t;
  Store st = openIn(t);
  // A writer killed in the middle of its line.
  put(st.sessionsPath(), "{\"at\":1,\"agent\":\"claude\",\"session\":\"a\",\"transcript\":\"/a\"}\n{\"at\":2,\"agen");
  // The file ends without a line feed here. Written straight after the fragment, the new record
  // would become part of a bad line and be skipped with it.
  ASSERT_TRUE(st.Record({.At = 3, .Agent = "claude", .ID = "b", .Transcript = "/b"}));
  auto got = st.Sessions();
  // The fragment now stands on a line of its own and is passed over, which leaves a and b.
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].ID, "b");
  EXPECT_EQ(slurp(st.sessionsPath()).substr(slurp(st.sessionsPath()).size() - 2), "}\n");
}

TEST(HistoryStore, SyncFileCopiesWhatIsNew) {
  TempDir t;
  std::string src = t.path() + "/src.jsonl", copy = t.path() + "/arch/claude/k.jsonl";
  std::string thousand(1000, 'x');
  // Letters that change with their place make a copy from a wrong offset visible: byte 600 is 'c'
  // (600 % 26 is 2), whereas a run of one letter would look right from anywhere.
  for (int i = 0; i < 1000; i++) thousand[i] = static_cast<char>('a' + i % 26);
  // Each call also says how it left the copy: what a stat of it reads then.
  auto synced = [&](const std::string& from) -> Result<bool> {
    // Starts as known with impossible values, so a call that never fills the state fails the
    // checks below.
    CopyState state{true, -1, -1};
    auto r = syncFile(from, copy, &state);
    struct stat sb;
    if (state.known) {
      EXPECT_EQ(lstat(copy.c_str(), &sb), 0);
      EXPECT_TRUE(S_ISREG(sb.st_mode));
      EXPECT_EQ(state.size, sb.st_size);
      EXPECT_EQ(state.mtimeMs, mtimeMillis(sb));
    } else {
      // Leaving the state unknown is accepted only when the call failed or no regular file is in
      // the copy's place. lstat keeps a link from passing as a file.
      EXPECT_FALSE(lstat(copy.c_str(), &sb) == 0 && S_ISREG(sb.st_mode) && r.ok()) << "a copy left as a file is known";
    }
    return r;
  };

  // The folders arch/claude do not exist yet, so this first call has to make them as well.
  put(src, thousand.substr(0, 600));
  EXPECT_EQ(synced(src).value(), true);
  EXPECT_EQ(slurp(copy), thousand.substr(0, 600));
  struct stat sb;
  ASSERT_EQ(stat(copy.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);

  put(src, thousand);
  put(copy, thousand.substr(0, 600));
  EXPECT_EQ(synced(src).value(), true);
  EXPECT_EQ(slurp(copy), thousand) << "bytes 600 to 999 appended";

  // The copy holds 1000 bytes and the source now 500, so there is no tail to append and the old
  // bytes must go.
  put(src, std::string(500, 'n'));
  EXPECT_EQ(synced(src).value(), true);
  EXPECT_EQ(slurp(copy), std::string(500, 'n')) << "a shorter transcript is copied again whole";

  // Sizes alone decide: 500 against 500 means nothing to copy, even though every byte differs.
  put(src, std::string(500, 'm'));
  EXPECT_EQ(synced(src).value(), false) << "equal sizes are left alone";
  EXPECT_EQ(slurp(copy), std::string(500, 'n'));

  EXPECT_EQ(synced(t.path()).error(), "not a file");
  EXPECT_FALSE(synced(t.path() + "/missing").ok());

  // A FIFO in the transcript's place must not hang the caller.
  std::string fifo = t.path() + "/fifo";
  // Nobody opens the other end, so a plain blocking open for reading would wait forever.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(synced(fifo).error(), "not a file");

  // A link in the copy's place is neither followed nor taken for the copy.
  ASSERT_EQ(unlink(copy.c_str()), 0);
  // The link points back at the transcript itself, so a copy that followed it would write into its
  // own source. The last check shows the source whole.
  ASSERT_EQ(symlink(src.c_str(), copy.c_str()), 0);
  put(src, thousand);
  EXPECT_FALSE(synced(src).ok());
  EXPECT_EQ(slurp(src), thousand);
}

TEST(HistoryStore, ArchiveCountsCopiesAndSkipsBadTranscripts) {
  TempDir t;
  Store st = openIn(t);
  put(t.path() + "/a.jsonl", "one\n");
  ASSERT_TRUE(st.Record({.At = 1, .Agent = "claude", .ID = "a", .Transcript = t.path() + "/a.jsonl"}));
  // A folder as transcript here, and a missing file in the next record: neither may fail the run
  // or count as a copy, so the first archive gives 1.
  ASSERT_TRUE(st.Record({.At = 2, .Agent = "codex", .ID = "b", .Transcript = t.path()}));
  ASSERT_TRUE(st.Record({.At = 3, .Agent = "omp", .ID = "c", .Transcript = t.path() + "/gone"}));
  EXPECT_EQ(st.Archive().value(), 1);
  EXPECT_EQ(slurp(st.Dir + "/transcripts/claude/claude-a.jsonl"), "one\n");
  EXPECT_EQ(st.Archive().value(), 0);

  // What it says of each copy, made now or found, is what a look at it reads.
  put(t.path() + "/a.jsonl", "one\ntwo\n");
  // Sessions a and d share a transcript but have separate copies. The first pass therefore writes
  // two, a's growing from 4 to 8 bytes and d's made new; the second writes none and must still
  // report both states.
  ASSERT_TRUE(st.Record({.At = 4, .Agent = "claude", .ID = "d", .Transcript = t.path() + "/a.jsonl"}));
  for (int made : {2, 0}) {
    auto sessions = st.Recorded();
    ASSERT_TRUE(sessions.ok());
    std::vector<CopyState> copies;
    EXPECT_EQ(st.Archive(*sessions, &copies).value(), made);
    ASSERT_EQ(copies.size(), sessions->size());
    for (size_t i = 0; i < copies.size(); i++) {
      SCOPED_TRACE((*sessions)[i].ID);
      struct stat sb;
      // Sessions b and c never get a copy, so for them the state has to stay unknown.
      const bool file = lstat(st.Copy((*sessions)[i]).c_str(), &sb) == 0;
      EXPECT_EQ(copies[i].known, file);
      if (file) {
        EXPECT_EQ(copies[i].size, sb.st_size);
        EXPECT_EQ(copies[i].mtimeMs, mtimeMillis(sb));
      }
    }
  }
}

// Runs fn in a child process; its exit status.
template <class Fn>
int inChild(Fn fn) {
  pid_t p = fork();
  // _exit skips destructors and exit handlers, so the child neither removes the parent's temporary
  // folder nor prints buffered output twice. The value of fn must fit an exit status, 0 to 255; a
  // child ended by a signal gives -1.
  if (p == 0) _exit(fn());
  int status = 0;
  waitpid(p, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(HistoryStore, IndexLockExcludesOtherOpensAndProcesses) {
  TempDir t;
  Store st = openIn(t);
  {
    IndexLock held = st.Lock();
    ASSERT_TRUE(held.taken());
    // flock belongs to the open file, not to the process, so a second open is refused even here.
    EXPECT_FALSE(st.Lock().taken()) << "a second Lock in the same process";
    // The child inherits the held descriptor but opens the lock file anew, which is why it is
    // refused. It must not release the inherited lock: an explicit unlock there would end the
    // parent's as well.
    int other = inChild([&] { return Store{st.Dir}.Lock().taken() ? 1 : 0; });
    EXPECT_EQ(other, 0) << "another process";
  }
  // The lock taken here is a temporary, released at the end of the statement, so the child below
  // finds it free.
  EXPECT_TRUE(st.Lock().taken());
  int after = inChild([&] { return Store{st.Dir}.Lock().taken() ? 1 : 0; });
  EXPECT_EQ(after, 1);
  // A FIFO in the lock's place is no lock, and taking it does not wait.
  std::string lock = st.indexDir() + "/lock";
  ASSERT_EQ(unlink(lock.c_str()), 0);
  ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0);
  EXPECT_FALSE(st.Lock().taken());
}

TEST(HistoryStore, ConcurrentAppendsFromProcessesKeepEveryRecord) {
  TempDir t;
  Store st = openIn(t);
  // 6 processes with 200 records each, half from either thread, make 1200 lines of over 3000
  // bytes.
  constexpr int kProcs = 6, kEach = 200;
  std::vector<pid_t> kids;
  for (int p = 0; p < kProcs; p++) {
    pid_t pid = fork();
    if (pid == 0) {
      // Built from the folder alone: the writers have only the files in common.
      Store mine{st.Dir};
      // Two threads per process: the process lock and the file lock together.
      std::thread other([&] {
        for (int i = 0; i < kEach / 2; i++)
          (void)mine.Record({.At = 1, .Agent = "claude", .ID = "p" + std::to_string(p) + "t" + std::to_string(i),
                             .Transcript = "/t", .Title = std::string(3000, 'x')});
      });
      // The "m" here and the "t" in the other thread keep the ids distinct, so no two records
      // merge and a lost one shows in the count.
      for (int i = 0; i < kEach / 2; i++)
        (void)mine.Record({.At = 1, .Agent = "claude", .ID = "p" + std::to_string(p) + "m" + std::to_string(i),
                           .Transcript = "/t", .Title = std::string(3000, 'y')});
      other.join();
      _exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) waitpid(k, nullptr, 0);
  auto got = st.Sessions();
  ASSERT_TRUE(got.ok());
  std::set<std::string> ids;
  for (const Session& s : *got) ids.insert(s.ID);
  // Two lines written into each other would not decode and their ids would be missing; the count
  // of line feeds then rules out extra or torn lines.
  EXPECT_EQ(ids.size(), static_cast<size_t>(kProcs * kEach));
  std::string all = slurp(st.sessionsPath());
  EXPECT_EQ(std::count(all.begin(), all.end(), '\n'), kProcs * kEach);
}

TEST(HistoryStore, DirFollowsTheEnvironment) {
  struct Case {
    const char *history, *home, *userHome, *want;
  } cases[] = {
      {"/h", "/lh", "/u", "/h"},
      {"", "/lh", "/u", "/lh/history"},
      {nullptr, nullptr, "/u", "/u/.lumvane/history"},
  };
  // A null stands for a variable that is not set, which differs from an empty one; the second case
  // shows that an empty LUMVANE_HISTORY is passed over too.
  auto set = [](const char* name, const char* v) {
    if (v) setenv(name, v, 1);
    else unsetenv(name);
  };
  // The values are copied because setenv may invalidate what getenv returned, and had tells an
  // unset variable from an empty one.
  std::string saved[3];
  const char* names[3] = {"LUMVANE_HISTORY", "LUMVANE_HOME", "HOME"};
  bool had[3];
  for (int i = 0; i < 3; i++) {
    const char* v = getenv(names[i]);
    had[i] = v != nullptr;
    if (v) saved[i] = v;
  }
  for (const auto& c : cases) {
    set("LUMVANE_HISTORY", c.history);
    set("LUMVANE_HOME", c.home);
    set("HOME", c.userHome);
    // EXPECT rather than ASSERT, so that a failed case still reaches the restoring loop and later
    // tests in this process see the environment as it was.
    EXPECT_EQ(Dir(), c.want);
  }
  for (int i = 0; i < 3; i++) set(names[i], had[i] ? saved[i].c_str() : nullptr);
}

}  // namespace
}  // namespace lumvane::history
