// `lumvane history` through the real program on a store of its own, and
// several of them at once on one store.
#include "cmd/lumvane/history_cmd.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "base/files.h"
#include "testing/cli_test_util.h"
#include "history/embed_service_test_util.h"
#include "history/index.h"

namespace lumvane::cli {
namespace {

using namespace lumvane::cli::testing;

// The stream is a temporary that closes at the end of the statement, so the bytes are written out
// before put returns and a process started next reads the whole file. Old contents are dropped: a
// caller that grows a file passes what it held plus the new lines.
void put(const std::string& path, const std::string& data) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The text is spliced into the JSON as it stands, so a caller must pass it already escaped for a
// JSON string. The closing newline ends the record, which lets lines be joined with plain +.
std::string user(const std::string& id, const std::string& text) {
  return R"({"type":"user","uuid":")" + id + R"(","message":{"role":"user","content":")" + text + R"("}})" "\n";
}
// Unlike a user line, the content here is a list of typed parts, so the two helpers together cover
// both shapes of message content.
std::string assistant(const std::string& id, const std::string& text) {
  return R"({"type":"assistant","uuid":")" + id + R"(","message":{"content":[{"type":"text","text":")" + text +
         R"("}]}})" "\n";
}

// Every test gets its own temporary folder with the store inside it, so tests share nothing. The
// store's place reaches the program only through env(); code that opens the store in this process
// has to pass store() itself.
class HistoryCmd : public ::testing::Test {
 protected:
  // The fixed HOME and TZ make output predictable: /home/ann/src prints as ~/src and local times
  // are UTC.
  std::vector<std::string> env() const {
    return {"LUMVANE_HISTORY=" + store(), "LUMVANE_HOME=" + t.path() + "/home", "HOME=/home/ann", "TZ=UTC"};
  }
  // Only names the path. Nothing is there until a command or history::Open creates it, which the
  // help test relies on.
  std::string store() const { return t.path() + "/store"; }
  RunResult run(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"history"};
    a.insert(a.end(), args.begin(), args.end());
    return runLumvane(a, env());
  }
  // A claude transcript of n turns, recorded and synced.
  std::string session(const std::string& id, int turns, const std::string& extra = "") {
    std::string path = t.path() + "/" + id + ".jsonl", text;
    // Numbering starts at 1 so that "question 5" stands in turn 5, and a test can tell from the
    // text which turn it was shown.
    for (int i = 1; i <= turns; i++)
      text += user("u" + std::to_string(i), "question " + std::to_string(i) + " " + extra) +
              assistant("a" + std::to_string(i), "answer " + std::to_string(i));
    put(path, text);
    // Only the record command runs here. The transcript is copied and indexed by the sync that a
    // test runs afterwards, which is why the first sync after this reports 1 copied and 1 indexed.
    EXPECT_EQ(run({"record", "--agent", "claude", "--transcript", path, "--session", id, "--stream", "main",
                   "--cwd", "/home/ann/src"})
                  .status,
              0);
    return path;
  }
  // The same for many sessions, recorded in this process: the cases that
  // need a bigger store time the processes they start, not its setting up.
  // n sessions of as many turns, each answer followed by more.
  std::vector<std::string> sessions(int n, int turns, const std::string& more = "") {
    // The store is open only for the length of this function, so it is closed again before a test
    // starts its processes.
    auto st = history::Open(store());
    EXPECT_TRUE(st) << st.error();
    std::vector<std::string> paths;
    for (int k = 0; k < n; k++) {
      std::string id = "s" + std::to_string(k), path = t.path() + "/" + id + ".jsonl", text;
      // needleK occurs in every question of session K and in no other session, so a search for it
      // should give one hit a turn: with 40 sessions of 5 turns, needle7 gives 5. The u1, a1 ids
      // repeat from one transcript to the next.
      for (int i = 1; i <= turns; i++)
        text += user("u" + std::to_string(i), "question " + std::to_string(i) + " needle" + std::to_string(k)) +
                assistant("a" + std::to_string(i), "answer " + std::to_string(i) + more);
      put(path, text);
      EXPECT_TRUE(st->Record({.Agent = "claude", .ID = id, .Transcript = path, .Stream = "main", .Cwd = "/home/ann/src"}));
      paths.push_back(path);
    }
    return paths;
  }
  TempDir t;
};

TEST_F(HistoryCmd, HelpAndUsage) {
  RunResult help = run({});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out.substr(0, 78), "lumvane history: every agent session that ran in Lumvane, kept and searchable.");
  EXPECT_NE(help.out.find("\n\nKept in `" + store() + "`.\n"), std::string::npos);
  EXPECT_EQ(access(store().c_str(), F_OK), -1) << "help opens no store";

  RunResult bogus = run({"bogus"});
  EXPECT_EQ(bogus.status, 2);
  EXPECT_EQ(bogus.err, "lumvane history: unknown command bogus (lumvane history help)\n");
  // Unlike help, an unknown command has already created the store by the time it is refused.
  EXPECT_EQ(access((store() + "/transcripts").c_str(), F_OK), 0);

  // show takes exactly one reference; none and two get the same usage line.
  for (auto args : {std::vector<std::string>{"show"}, {"show", "a", "b"}}) {
    RunResult r = run(args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "lumvane history show KEY[#TURN] (search and sessions print them)\n");
  }
  // A word of white space alone counts as no words, so this is wrong use (2) and not an empty
  // result (1).
  RunResult empty = run({"search", " "});
  EXPECT_EQ(empty.status, 2);
  EXPECT_EQ(empty.err, "lumvane history search WORDS…\n");
  // Each fails for its own reason: m is no unit, February has no 30th, an age can't be negative,
  // and a month needs two digits.
  for (std::string bad : {"7m", "2026-02-30", "-2d", "2026-1-01"}) {
    RunResult r = run({"search", "x", "--since", bad});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_EQ(r.err, "lumvane history: --since takes 7d, 12h, 2w or a date (2026-11-01)\n");
  }
  // Status 1 and not 2: the words themselves are understood, but the session they describe lacks
  // its transcript.
  RunResult rec = run({"record", "--agent", "claude"});
  EXPECT_EQ(rec.status, 1);
  EXPECT_EQ(rec.err, "lumvane history: a session needs its agent and transcript\n");
}

// since is called in this process with a fixed now, so the relative forms can be checked to the
// millisecond: 36h is 129,600,000 ms back and 2w is 1,209,600,000.
TEST(HistorySince, Units) {
  const int64_t now = 1'800'000'000'000;
  EXPECT_EQ(since("", now), 0);
  EXPECT_EQ(since("36h", now), now - 36 * 3600'000LL);
  EXPECT_EQ(since("2w", now), now - 14 * 86400'000LL);
  EXPECT_EQ(since("+1d", now), now - 86400'000LL);
  EXPECT_EQ(since("7m", now), std::nullopt);
  EXPECT_EQ(since("2026-02-30", now), std::nullopt);
  // A date means the start of that local day, and this call runs in the test's own process, where
  // env() has no effect. The zone must therefore be set here, and tzset makes the C library take
  // it up before the conversion.
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(since("2026-11-01", now), 1793491200000LL);
}

TEST(HistoryDescribe, Parts) {
  setenv("TZ", "UTC", 1);
  setenv("HOME", "/home/ann", 1);
  tzset();
  // This moment is 14:23:09 UTC on 2026-11-01; describe stops at the minute. Parts that are empty
  // leave out their separators too, so the line with neither stream, title nor folder is the time
  // alone.
  history::Session s{.At = 1793542989000, .Agent = "claude", .Transcript = "/t"};
  EXPECT_EQ(describe(s), "2026-11-01 14:23");
  s.Stream = "s";
  EXPECT_EQ(describe(s), "2026-11-01 14:23  s");
  s.Stream = "";
  // A raw ESC would start a terminal sequence, so it comes out as the four characters \x1b while
  // the printable rest of the title stays.
  s.Title = "t\x1b]0;x";
  EXPECT_EQ(describe(s), "2026-11-01 14:23  t\\x1b]0;x");
  s.Stream = "s";
  s.Title = "t";
  // The home folder is shortened only at a whole path component: /home/anna begins with /home/ann
  // but isn't inside it, so it stays in full.
  for (auto [cwd, want] : std::vector<std::pair<std::string, std::string>>{
           {"/home/ann/src", "~/src"}, {"/home/ann", "~"}, {"/home/anna", "/home/anna"}, {"/opt", "/opt"}}) {
    s.Cwd = cwd;
    EXPECT_EQ(describe(s), "2026-11-01 14:23  s · t  " + want);
  }
}

TEST_F(HistoryCmd, SearchAndShow) {
  session("K", 6, "parser");
  RunResult sync = run({"sync"});
  EXPECT_EQ(sync.out, "Copied 1 transcript(s), indexed 1 session(s), embedded 0 turn(s).\n");
  // Nothing changed since the last sync, so all counts are 0: a sync redoes neither copies nor
  // index for transcripts it has already taken in.
  EXPECT_EQ(run({"sync"}).out, "Copied 0 transcript(s), indexed 0 session(s), embedded 0 turn(s).\n");

  RunResult none = run({"search", "zebra"});
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.out, "Nothing found.\n");
  // In text form an empty result exits 1, as grep does. With --json it is a valid empty array and
  // status 0, so a program reading it needs no special case.
  RunResult noneJSON = run({"search", "zebra", "--json"});
  EXPECT_EQ(noneJSON.status, 0);
  EXPECT_EQ(noneJSON.out, "[]\n");

  RunResult hit = run({"search", "question", "5", "--limit", "1"});
  EXPECT_EQ(hit.status, 0);
  EXPECT_EQ(hit.out.substr(0, 12), "claude-K#1  ");
  // The heading ends in how the hit was found. No embedding service is set in this test, so it can
  // only be "words".
  EXPECT_NE(hit.out.find("  main  ~/src  words\n    Me: question 1 parser\n\n"), std::string::npos)
      << hit.out;
  RunResult j = run({"search", "answer", "--json", "--limit", "1"});
  json arr = json::parse(j.out);
  ASSERT_EQ(arr.size(), 1u);
  EXPECT_EQ(arr[0]["by"], "words");
  EXPECT_EQ(arr[0]["cwd"], "/home/ann/src");
  EXPECT_EQ(arr[0]["at"].get<std::string>().back(), 'Z');
  EXPECT_EQ(j.out.substr(0, 18), "[\n  {\n    \"agent\":");

  // Two turns either side of 5 would be 3 to 7; the session has 6, so the range is cut to 3 to 6.
  RunResult around = run({"show", "claude-K#5", "--around", "2"});
  EXPECT_EQ(around.status, 0);
  EXPECT_NE(around.out.find("  (6 turns)\n\n── turn 3 ──\nMe: question 3 parser\nClaude: answer 3\n"), std::string::npos)
      << around.out;
  EXPECT_NE(around.out.find("── turn 6 ──"), std::string::npos);
  EXPECT_EQ(around.out.find("── turn 2 ──"), std::string::npos);
  // A reference may carry a part after the turn number; show opens the turn it belongs to.
  EXPECT_NE(run({"show", "claude-K#3.2"}).out.find("── turn 3 ──\nMe: question 3"), std::string::npos);
  // Past the end, below the first turn and not a number all get one message, which names the range
  // that would work.
  for (std::string bad : {"claude-K#9", "claude-K#0", "claude-K#x"}) {
    RunResult r = run({"show", bad});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lumvane history: claude-K has turns 1 to 6\n");
  }
  // Without #TURN the answer is the session's list of turns, one line each, and it is text even
  // with --json.
  RunResult whole = run({"show", "claude-K", "--json"});
  EXPECT_NE(whole.out.find("  6 turns  (claude-K.jsonl)\n\n#1    Me: question 1 parser\n#2    Me: question 2"),
            std::string::npos)
      << whole.out;
  RunResult turnJSON = run({"show", "claude-K#2", "--json"});
  json shown = json::parse(turnJSON.out);
  EXPECT_EQ(shown["session"]["session"], "K");
  EXPECT_EQ(shown["turns"], json::parse(R"([{"ref":"claude-K#2","text":"Me: question 2 parser\nClaude: answer 2"}])"));
  EXPECT_EQ(run({"show", "claude-nobody"}).err, "lumvane history: no session claude-nobody\n");

  // Recording doesn't look at the transcript, so a path with no file is accepted. Its absence
  // shows only when something needs the kept copy.
  RunResult long140 = run({"record", "--agent", "claude", "--transcript", t.path() + "/missing", "--session", "M"});
  EXPECT_EQ(long140.status, 0);
  EXPECT_EQ(run({"show", "claude-M"}).err, "lumvane history: its transcript isn't kept yet (lumvane history sync)\n");
}

// Text from a transcript or a hook reaches the terminal only as text: a
// session id holding ESC or BEL, a stream and a folder holding them too.
TEST_F(HistoryCmd, SearchShowsNoControlCharacters) {
  std::string path = t.path() + "/esc.jsonl";
  // The doubled backslash writes a JSON escape into the file, so the line stays valid JSON and the
  // ESC appears only once the text is parsed.
  put(path, user("u1", "parser \\u001b[31mred") + assistant("a1", "done"));
  // These bytes would set the window's title and clear the screen if a terminal received them.
  // They go in as a raw argument, so they reach the store by another way than the transcript's
  // text.
  const std::string evil = "K\x1b]0;title\x07\x1b[2J";
  ASSERT_EQ(run({"record", "--agent", "claude", "--transcript", path, "--session", evil, "--stream", "s\x1b[1m",
                 "--cwd", "/tmp/\x07x"})
                .status,
            0);
  ASSERT_EQ(run({"sync"}).status, 0);
  RunResult hit = run({"search", "parser"});
  ASSERT_EQ(hit.status, 0) << hit.err;
  EXPECT_NE(hit.out.find("claude-K"), std::string::npos) << hit.out;
  // The cast matters where char is signed: bytes of UTF-8 characters such as "·" would compare as
  // negative and fail the check.
  for (char c : hit.out) EXPECT_TRUE(c == '\n' || static_cast<unsigned char>(c) >= 0x20) << hit.out;
  // JSON output stays exact.
  RunResult j = run({"search", "parser", "--json"});
  // The reference in JSON must equal the stored id byte for byte, or it couldn't be passed back to
  // show. JSON's own escapes keep the raw controls out of the output.
  EXPECT_EQ(json::parse(j.out)[0]["ref"], "claude-" + evil + "#1");
}

TEST_F(HistoryCmd, TurnListCutsAt140Characters) {
  // "Me: " and 136 characters make 140, shown whole; one more is cut to 139 and "…".
  std::string path = t.path() + "/l.jsonl";
  // The first text makes 4 + 135 + 1 = 140 characters but 141 bytes, as é takes two, so a limit
  // counted in bytes would cut it wrongly. The second makes 141 characters and keeps 139: "Me: "
  // and 135 b's, then "…". A user line without an answer still counts as a turn.
  put(path, user("u1", std::string(135, 'a') + "é") + user("u2", std::string(136, 'b') + "é"));
  ASSERT_EQ(run({"record", "--agent", "claude", "--transcript", path, "--session", "L"}).status, 0);
  ASSERT_EQ(run({"sync", "--quiet"}).out, "");
  RunResult r = run({"show", "claude-L"});
  EXPECT_NE(r.out.find("#1    Me: " + std::string(135, 'a') + "é\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("#2    Me: " + std::string(135, 'b') + "…\n"), std::string::npos) << r.out;
}

TEST_F(HistoryCmd, SessionsListAndFilters) {
  RunResult empty = run({"sessions"});
  EXPECT_EQ(empty.status, 0);
  EXPECT_EQ(empty.out, "No sessions yet.\n");
  for (std::string id : {"a", "b", "c"}) {
    ASSERT_EQ(run({"record", "--agent", id == "c" ? "codex" : "claude", "--transcript", "/t/" + id, "--session", id,
                   "--cwd", "/src/" + (id == "b" ? std::string("Foo") : id)})
                  .status,
              0);
    // The list is newest first and times are in milliseconds. The pause keeps two records from
    // sharing one, which would leave their order open.
    usleep(2000);
  }
  RunResult two = run({"sessions", "--limit", "2"});
  EXPECT_EQ(two.out.substr(0, 9), "codex-c  ");
  EXPECT_EQ(std::count(two.out.begin(), two.out.end(), '\n'), 2);
  // --where ignores case: FOO finds /src/Foo.
  RunResult foo = run({"sessions", "--where", "FOO"});
  EXPECT_EQ(foo.out.substr(0, 10), "claude-b  ");
  EXPECT_EQ(std::count(foo.out.begin(), foo.out.end(), '\n'), 1);
  EXPECT_EQ(run({"sessions", "--agent", "codex"}).out.substr(0, 9), "codex-c  ");
  EXPECT_EQ(run({"sessions", "--agent", "omp"}).out, "No sessions yet.\n");
}

TEST_F(HistoryCmd, SyncWhileAnotherHoldsTheLock) {
  // This run creates the store's folders, as the Store below is built straight on the path without
  // history::Open.
  ASSERT_EQ(run({"sessions"}).status, 0);
  history::Store st{store()};
  // The lock lasts until held goes out of scope at the end of the test, so both syncs below meet
  // it. They exit 0 all the same, because the work is being done by whoever holds it.
  history::IndexLock held = st.Lock();
  ASSERT_TRUE(held.taken());
  RunResult loud = run({"sync"});
  EXPECT_EQ(loud.status, 0);
  EXPECT_EQ(loud.out, "Another sync is running.\n");
  RunResult quiet = run({"sync", "--quiet"});
  EXPECT_EQ(quiet.status, 0);
  EXPECT_EQ(quiet.out, "");
}

TEST_F(HistoryCmd, EmbeddingSettingShowAndOff) {
  EXPECT_EQ(run({"embeddings"}).out, "No embeddings: search by words only. Set a service with --url.\n");
  // --off wins over a --url given with it.
  RunResult off = run({"embeddings", "--off", "--url", "http://x"});
  EXPECT_EQ(off.out, "Embeddings off: search by words only.\n");
  EXPECT_EQ(readFile(store() + "/config.json").value(), "{}\n");
  // Written past the command, to show that it prints the settings in the file as they are: no
  // default format is added.
  put(store() + "/config.json", "{\"url\":\"http://e\",\"model\":\"m\"}");
  EXPECT_EQ(run({"embeddings"}).out, "{\n  \"url\": \"http://e\",\n  \"model\": \"m\"\n}\n");
}

// Embeddings set, tested, used by sync and search, and failing, against a
// stand-in service on loopback.
TEST_F(HistoryCmd, EmbeddingsWithAServiceStandIn) {
  lumvane::testing::EmbedService svc;
  const std::string key = t.path() + "/key";
  // The newline ends the file's line and isn't part of the key; the header checked below has none.
  put(key, "sekrit-123\n");
  ::chmod(key.c_str(), 0600);
  // Later processes may start in another folder, so a relative key path has to be saved as an
  // absolute one. The settings printed below must name key itself.
  const std::string relKey = std::filesystem::relative(key).string();
  ASSERT_NE(relKey[0], '/');

  RunResult on = run({"embeddings", "--url", svc.url(), "--key-file", relKey});
  EXPECT_EQ(on.status, 0) << on.err;
  EXPECT_EQ(on.out, "Embeddings on. lumvane history sync embeds what's kept.\n");
  // Saving a service tries it at once with one short text, so a wrong address or key shows up now
  // and not at the next sync.
  auto reqs = svc.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].body, R"({"text":"a test of the embedding service"})");
  EXPECT_EQ(reqs[0].headers["authorization"], "Bearer sekrit-123");
  RunResult shown = run({"embeddings"});
  EXPECT_EQ(shown.out, "{\n  \"url\": \"" + svc.url() + "\",\n  \"format\": \"tarvo\",\n  \"keyFile\": \"" + key +
                           "\"\n}\n");
  EXPECT_EQ(shown.out.find("sekrit"), std::string::npos);

  session("s1", 2, "parser");
  RunResult synced = run({"sync"});
  EXPECT_EQ(synced.status, 0) << synced.err;
  EXPECT_EQ(synced.out, "Copied 1 transcript(s), indexed 1 session(s), embedded 2 turn(s).\n");
  EXPECT_EQ(run({"sync"}).out, "Copied 0 transcript(s), indexed 0 session(s), embedded 0 turn(s).\n");
  RunResult both = run({"search", "parser", "question"});
  EXPECT_EQ(both.status, 0) << both.err;
  EXPECT_NE(both.out.find("  both\n"), std::string::npos) << both.out;

  // The service down: searches fail unless by words, syncs keep going.
  svc.mode(lumvane::testing::EmbedService::Unavailable);
  // A search doesn't quietly fall back to words when the service fails, since its results would be
  // poorer without saying so; it fails and names --words instead.
  RunResult down = run({"search", "parser"});
  EXPECT_EQ(down.status, 1);
  EXPECT_EQ(down.err,
            "lumvane history: the embedding service said 503 Service Unavailable (--words searches without embeddings)\n");
  RunResult words = run({"search", "parser", "--words"});
  EXPECT_EQ(words.status, 0);
  EXPECT_NE(words.out.find("  words\n"), std::string::npos);
  session("s2", 1, "cache");
  // For a sync the embeddings are an extra: the copy and the index are finished and counted, the
  // failure goes to stderr, and the status stays 0 because a later sync can embed the rest.
  RunResult partly = run({"sync"});
  EXPECT_EQ(partly.status, 0);
  EXPECT_EQ(partly.err,
            "lumvane history: embeddings (0 done, the rest next time): the embedding service said 503 Service "
            "Unavailable\n");
  EXPECT_EQ(partly.out, "Copied 1 transcript(s), indexed 1 session(s), embedded 0 turn(s).\n");
  // The settings are saved before they are tried, so they stay even when the test fails. They also
  // replace the old ones whole: this command names no key file, and the one set earlier is gone
  // from the output below.
  RunResult refused = run({"embeddings", "--url", svc.url()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "Saved, but it doesn't work yet: the embedding service said 503 Service Unavailable\n");
  EXPECT_EQ(run({"embeddings"}).out, "{\n  \"url\": \"" + svc.url() + "\",\n  \"format\": \"tarvo\"\n}\n");

  // Settings that make no client.
  RunResult noModel = run({"embeddings", "--url", svc.url(), "--format", "openai"});
  EXPECT_EQ(noModel.status, 1);
  EXPECT_EQ(noModel.err, "Saved, but it doesn't work yet: the openai format needs a model\n");
  RunResult clear = run({"embeddings", "--url", "http://example.com/e", "--key-file", key});
  EXPECT_EQ(clear.status, 1);
  EXPECT_EQ(clear.err.rfind("Saved, but it doesn't work yet: the embedding key goes only over https", 0), 0u) << clear.err;
  EXPECT_EQ(clear.err.find("sekrit"), std::string::npos);
  // The service answers again, so what fails next can only be the missing key file. Its message
  // has no "0 done" part, unlike the one for a service that fails during the work.
  svc.mode(lumvane::testing::EmbedService::Vectors);
  ASSERT_EQ(run({"embeddings", "--url", svc.url(), "--key-file", t.path() + "/missing"}).status, 1);
  RunResult noKey = run({"sync"});
  EXPECT_EQ(noKey.status, 0);
  EXPECT_EQ(noKey.err.rfind("lumvane history: embeddings: the embedding key: ", 0), 0u) << noKey.err;
  EXPECT_EQ(noKey.out, "Copied 0 transcript(s), indexed 0 session(s), embedded 0 turn(s).\n");
}

// A broken answer is named in the error with the bytes the service sent: a
// CSI (U+009B) or a right-to-left override there reaches the terminal only
// as an escape, on every path that prints one.
TEST_F(HistoryCmd, ABrokenEmbeddingAnswerPrintsNoControls) {
  lumvane::testing::EmbedService svc;
  // The settings are saved while the service still works; the broken answer is switched on only
  // after that, so the search and the sync are the first to meet it.
  ASSERT_EQ(run({"embeddings", "--url", svc.url()}).status, 0);
  session("s1", 1, "parser");
  // The parser quotes the broken string whole in its message.
  svc.mode(lumvane::testing::EmbedService::Fixed, "\"\xc2\x9b" "2J\xe2\x80\xae\\q\"");
  // Both characters take several bytes in UTF-8, all of them 0x80 or above, so a check for bytes
  // below 0x20 would miss them.
  auto clean = [](const std::string& err) {
    return err.find("\xc2\x9b") == std::string::npos && err.find("\xe2\x80\xae") == std::string::npos;
  };
  RunResult search = run({"search", "parser"});
  EXPECT_EQ(search.status, 1);
  EXPECT_EQ(search.err.rfind("lumvane history: the embedding service's answer: ", 0), 0u) << search.err;
  EXPECT_TRUE(clean(search.err)) << search.err;
  RunResult synced = run({"sync"});
  EXPECT_EQ(synced.status, 0) << synced.err;
  EXPECT_EQ(synced.err.rfind("lumvane history: embeddings (0 done, the rest next time): ", 0), 0u) << synced.err;
  EXPECT_TRUE(clean(synced.err)) << synced.err;
  RunResult tested = run({"embeddings", "--url", svc.url()});
  EXPECT_EQ(tested.status, 1);
  EXPECT_TRUE(clean(tested.err)) << tested.err;
}

// Two syncs and a record started at once on one store, a third process
// searching afterwards.
TEST_F(HistoryCmd, ConcurrentProcessesShareOneStore) {
  std::vector<std::string> paths = sessions(40, 5);
  std::vector<std::string> base = {LUMVANE_BIN, "history"};
  auto envv = lumvane::testing::mergedEnv(env());
  std::vector<pid_t> kids;
  int null = open("/dev/null", O_RDWR);
  for (int k = 0; k < 2; k++) {
    auto argv = base;
    argv.push_back("sync");
    // spawn returns without waiting, so the second sync and the record start while earlier ones
    // may still run. Whichever sync finds the lock taken must still exit 0.
    kids.push_back(lumvane::testing::spawn(argv, envv, null, null, null));
  }
  put(t.path() + "/late.jsonl", user("u1", "late needle"));
  auto argv = base;
  for (std::string w : {"record", "--agent", "claude", "--session", "late", "--transcript"}) argv.push_back(w);
  argv.push_back(t.path() + "/late.jsonl");
  kids.push_back(lumvane::testing::spawn(argv, envv, null, null, null));
  for (pid_t p : kids) {
    int st = 0;
    waitpid(p, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  // The record may have landed after both syncs had read the list of sessions, so only this
  // further sync makes sure that "late" is indexed.
  RunResult last = run({"sync"});
  EXPECT_EQ(last.status, 0);
  RunResult all = run({"sessions", "--limit", "100"});
  EXPECT_EQ(std::count(all.out.begin(), all.out.end(), '\n'), 41);
  std::string lines = readFile(store() + "/sessions.jsonl").value();
  // Processes appending at once must neither lose a line nor write one twice: 40 sessions and the
  // late one make 41.
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 41) << "every record kept once";
  RunResult found = run({"search", "needle7", "--json"});
  EXPECT_EQ(json::parse(found.out).size(), 5u);
  EXPECT_NE(run({"search", "late", "--json"}).out.find("claude-late#1"), std::string::npos);
  close(null);
}

// A sync killed in the middle of a bigger store, which the next one
// completes.
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define LUMVANE_ASAN 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__)
// GCC announces the sanitizer with this macro, Clang through __has_feature above; both end in the
// one name the tests check.
#define LUMVANE_ASAN 1
#endif

// A sync whose address space has no room for its threads (each stack takes
// 8 MiB of it) does their work on its own; one with no room for the work
// says so and fails, and a sync with room then completes it.
TEST_F(HistoryCmd, ASyncShortOfAddressSpaceEndsCleanly) {
#ifdef LUMVANE_ASAN
  GTEST_SKIP() << "the sanitizers' own reservations take more address space than the limits tried";
#endif
  sessions(6, 30);
  // prlimit sets the limit on itself and then becomes the program, so the test's own process isn't
  // limited. A limit of 24 MiB is 25,165,824 bytes, no more than three stacks of 8 MiB take by
  // themselves.
  auto limited = [&](int mib) {
    return lumvane::testing::runProgram(
        {"/usr/bin/prlimit", "--as=" + std::to_string(mib << 20), LUMVANE_BIN, "history", "sync"}, env());
  };
  RunResult tight = limited(24);
  EXPECT_EQ(tight.status, 0) << tight.err;
  EXPECT_EQ(tight.out, "Copied 6 transcript(s), indexed 6 session(s), embedded 0 turn(s).\n");
  EXPECT_EQ(run({"sync"}).out, "Copied 0 transcript(s), indexed 0 session(s), embedded 0 turn(s).\n");

  // Too little for a line of 16 MiB.
  std::string big = t.path() + "/s2.jsonl";
  // The transcript grows at its end: its old turns stay, then comes one line holding 16,777,216
  // z's, then a normal turn that can be found only if reading gets past the big line.
  put(big, readFile(big).value() + R"({"type":"progress","data":")" + std::string(16 << 20, 'z') + "\"}\n" +
               user("u99", "after the big line"));
  RunResult starved = limited(24);
  EXPECT_EQ(starved.status, 1) << starved.err;
  EXPECT_EQ(starved.err.rfind("lumvane history: ", 0), 0u) << starved.err;
  RunResult roomy = run({"sync"});
  EXPECT_EQ(roomy.status, 0) << roomy.err;
  // 0 copied but 1 indexed: the starved sync had already copied the grown transcript and ran out
  // while indexing it, and this one picks up from there.
  EXPECT_EQ(roomy.out, "Copied 0 transcript(s), indexed 1 session(s), embedded 0 turn(s).\n");
  EXPECT_EQ(json::parse(run({"search", "after", "big", "--json"}).out).size(), 1u);
}

// Many sessions under limits from too little to enough: at each one a first
// sync either completes or says it ran out of memory, and never aborts (a
// thread that meets the limit as it first takes its scratch space is one
// such place).
TEST_F(HistoryCmd, AFirstSyncUnderAnyAddressSpaceLimitCompletesOrFailsCleanly) {
#ifdef LUMVANE_ASAN
  GTEST_SKIP() << "the sanitizers' own reservations take more address space than the limits tried";
#endif
  // Long enough answers that the sessions being made fill what the limit
  // leaves while the sync's threads start.
  std::string words;
  // The words come to 410 bytes an answer. Over 400 sessions of 50 turns that is about 8 MB of
  // answers alone.
  for (int w = 0; w < 60; w++) words += " word" + std::to_string(w % 97);
  sessions(400, 50, words);
  int completed = 0;
  // A MiB at a time across three threads' stacks of 8 MiB: where the limit
  // falls among them decides which threads start and how far each gets.
  for (int mib = 16; mib <= 40; mib++) {
    // The copies and the index go, but the list of recorded sessions stays, so each limit faces
    // the same first sync of 400 and the counts don't depend on how the run before it ended.
    std::filesystem::remove_all(store() + "/transcripts");
    std::filesystem::remove_all(store() + "/index");
    RunResult r = lumvane::testing::runProgram(
        {"/usr/bin/prlimit", "--as=" + std::to_string(mib << 20), LUMVANE_BIN, "history", "sync"}, env());
    SCOPED_TRACE(std::to_string(mib) + " MiB: " + r.err);
    ASSERT_TRUE(r.status == 0 || r.status == 1) << "status " << r.status;
    if (r.status == 1) {
      // Its last line; a library may have said why before it.
      EXPECT_NE(("\n" + r.err).find("\nlumvane history: "), std::string::npos);
      continue;
    }
    EXPECT_EQ(r.out, "Copied 400 transcript(s), indexed 400 session(s), embedded 0 turn(s).\n");
    completed++;
  }
  // Without this the test would also pass if every limit were too small and no sync ever
  // completed.
  EXPECT_GT(completed, 0) << "no limit tried was enough";
  RunResult roomy = run({"sync"});
  EXPECT_EQ(roomy.status, 0) << roomy.err;
  // One hit for each of the last session's 50 turns; the limit of 100 is above that, so it can't
  // hide a surplus.
  EXPECT_EQ(json::parse(run({"search", "needle399", "--json", "--limit", "100"}).out).size(), 50u);
}

TEST_F(HistoryCmd, AKilledSyncIsCompletedByTheNext) {
  std::vector<std::string> paths = sessions(40, 5);
  std::vector<std::string> base = {LUMVANE_BIN, "history"};
  auto envv = lumvane::testing::mergedEnv(env());
  int null = open("/dev/null", O_RDWR);
  // The complete first sync creates the index folder, which must exist before it can be watched,
  // and makes the later one an update of an index already in place.
  ASSERT_EQ(run({"sync"}).status, 0);
  for (const std::string& p : paths) {
    std::string more;
    // Each transcript gains 120 turns. The number 119 occurs only in the last of them, so a search
    // for it gives exactly one hit for each session indexed to its end.
    for (int i = 0; i < 120; i++) more += user("x" + std::to_string(i), "more words " + std::to_string(i));
    put(p, readFile(p).value() + more);
  }
  auto syncArgv = base;
  syncArgv.push_back("sync");
  // Killed as soon as it begins writing the new chunk file: the moment its
  // temporary file appears.
  const std::string tmp = "chunks.jsonl.tmp";
  // The watch is in place before the sync starts, so the file's creation can't be missed. Reads
  // don't block; poll does the waiting, up to a minute.
  int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, (store() + "/index").c_str(), IN_CREATE), 0);
  pid_t victim = lumvane::testing::spawn(syncArgv, envv, null, null, null);
  bool writing = false;
  while (!writing) {
    struct pollfd pfd = {watch, POLLIN, 0};
    ASSERT_EQ(poll(&pfd, 1, 60000), 1) << "the sync never began its chunk file";
    alignas(struct inotify_event) char buf[4096];
    ssize_t n = read(watch, buf, sizeof buf);
    // One read can return several events of different lengths. len counts the name with its
    // padding and is 0 when there is no name, so each step is the fixed part plus len.
    for (ssize_t at = 0; at < n;) {
      auto* ev = reinterpret_cast<struct inotify_event*>(buf + at);
      if (ev->len && tmp == ev->name) writing = true;
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
  }
  // SIGKILL can't be caught, so the sync has no chance to remove its temporary file; the next one
  // has to cope with finding it there.
  kill(victim, SIGKILL);
  int status = 0;
  waitpid(victim, &status, 0);
  close(watch);
  close(null);
  EXPECT_TRUE(WIFSIGNALED(status)) << "the sync was killed before it was done";
  EXPECT_EQ(access((store() + "/index/" + tmp).c_str(), F_OK), 0) << "it left its unfinished file";
  RunResult after = run({"sync"});
  EXPECT_EQ(after.status, 0) << after.err;
  RunResult more = run({"search", "119", "--json", "--limit", "100"});
  EXPECT_EQ(json::parse(more.out).size(), 40u) << "every grown session indexed";
  // Nothing left to do shows that the sync after the kill finished the whole job and didn't leave
  // part of it for a third.
  EXPECT_EQ(run({"sync"}).out, "Copied 0 transcript(s), indexed 0 session(s), embedded 0 turn(s).\n");
}

}  // namespace
}  // namespace lumvane::cli
