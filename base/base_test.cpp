#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include <curl/curl.h>
#include <unicode/uchar.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/json_in.h"
#include "base/json_out.h"
#include "base/terminal_text.h"
#include "base/sync.h"
#include "base/tasks.h"
#include "base/time_util.h"
#include "base/utf8.h"
#include "testing/cpu_forms.h"

using namespace lumvane;
using nlohmann::json;
using nlohmann::ordered_json;

TEST(JSONOut, ControlFormEscapesAndSorts) {
  json v = {{"b", "<a&b>"}, {"a", 1}, {"c", "x\u2028y"}, {"d", std::string("\xff", 1)}};
  EXPECT_EQ(writeJSON(v),
            R"({"a":1,"b":"\u003ca\u0026b\u003e","c":"x\u2028y","d":"\ufffd"})");
  EXPECT_EQ(marshalCanonical(json{{"k", "<&>"}}), R"({"k":"<&>"})");
}

TEST(JSONOut, ControlCharacters) {
  EXPECT_EQ(writeJSON(json(std::string("\x01\n\t\"\\\x7f", 6))), "\"\\u0001\\n\\t\\\"\\\\\x7f\"");
}

TEST(JSONOut, IndentedKeepsDeclaredOrder) {
  ordered_json v;
  v["streams"] = nullptr;
  v["nextId"] = 0;
  EXPECT_EQ(writeJSONIndent(v), "{\n  \"streams\": null,\n  \"nextId\": 0\n}");
  ordered_json w;
  w["a"] = json::array();
  w["b"] = {1, 2};
  EXPECT_EQ(writeJSONIndent(w), "{\n  \"a\": [],\n  \"b\": [\n    1,\n    2\n  ]\n}");
}

TEST(JSONOut, NumbersAsGoWritesThem) {
  struct Case {
    double v;
    const char* want;
  } cases[] = {{1.5, "1.5"}, {0.1, "0.1"}, {1e21, "1e+21"}, {1e20, "100000000000000000000"},
               {1e-7, "1e-7"}, {1.5e-10, "1.5e-10"}, {0.000001, "0.000001"}, {-2, "-2"}};
  for (const auto& c : cases) {
    std::string out;
    appendJSONNumber(out, c.v);
    EXPECT_EQ(out, c.want) << c.v;
  }
}

TEST(UTF8, DecodeRejectsInvalidForms) {
  struct Case {
    std::string in;
    size_t len;
  } cases[] = {{"a", 1},          {"\xc3\xa9", 2},     {"\xe2\x82\xac", 3}, {"\xf0\x9f\x98\x80", 4},
               {"\xc0\xaf", 0},   {"\xed\xa0\x80", 0}, {"\xf4\x90\x80\x80", 0}, {"\xe2\x82", 0},
               {"\x80", 0}};
  for (const auto& c : cases) {
    uint32_t cp;
    EXPECT_EQ(decodeUTF8(c.in, &cp), c.len) << ::testing::PrintToString(c.in);
  }
  EXPECT_EQ(validUTF8("a\xffz"), "a\xef\xbf\xbdz");
}

TEST(Files, AtomicWriteIsPrivateAndCleansPaths) {
  char tmpl[] = "/tmp/lvbaseXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string p = dir + "/a/b";
  ASSERT_TRUE(mkdirAll(p, 0700));
  std::string f = p + "/state.json";
  ASSERT_TRUE(writeFileAtomic(f, "one"));
  ASSERT_TRUE(writeFileAtomic(f, "two"));
  EXPECT_EQ(readFile(f).value(), "two");
  struct stat st;
  ASSERT_EQ(stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(access((f + ".tmp").c_str(), F_OK), 0);
  ASSERT_TRUE(appendLine(f, "x\n"));
  EXPECT_EQ(readFile(f).value(), "twox\n");
  EXPECT_EQ(cleanPath("/srv//x/./y/../control.sock"), "/srv/x/control.sock");
  EXPECT_EQ(cleanPath("a/../.."), "..");
  EXPECT_EQ(cleanPath(""), ".");
  EXPECT_EQ(joinPath("/srv/x/", "control.sock"), "/srv/x/control.sock");
  std::string cmd = "rm -rf " + dir;
  (void)system(cmd.c_str());
}

// The data folder's one reader and its log appends take only regular
// files, never block on a FIFO, and read no more than they are allowed.
TEST(Files, ReaderAndLogsTakeOnlyRegularFiles) {
  char tmpl[] = "/tmp/lvbaseXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string fifo = dir + "/fifo", zero = dir + "/zero", plain = dir + "/plain", link = dir + "/link";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(symlink("/dev/zero", zero.c_str()), 0);
  ASSERT_TRUE(writeFileAtomic(plain, "12345"));
  ASSERT_EQ(symlink(plain.c_str(), link.c_str()), 0);

  struct Case {
    std::string path;
    size_t max;
    std::string want;  // the text read, or "!" and the error's end
  } cases[] = {
      {plain, 5, "12345"},
      {link, kMaxReadFile, "12345"},
      {plain, 4, "!: larger than 4 bytes"},
      {fifo, kMaxReadFile, "!: not a regular file"},
      {zero, kMaxReadFile, "!: not a regular file"},
      {dir, kMaxReadFile, "!: not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto r = readFile(c.path, c.max);
    if (c.want[0] != '!') {
      ASSERT_TRUE(r) << r.error();
      EXPECT_EQ(r.value(), c.want);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "read " + c.path + c.want.substr(1));
  }

  // A FIFO with a reader that never reads, a link, a device: the line is
  // refused at once, never waited on.
  int reader = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  for (const std::string& p : {fifo, link, zero}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(appendLogLine(p, std::string(1 << 20, 'x')));
  }
  close(reader);
  std::string log = dir + "/app.log";
  ASSERT_TRUE(appendLogLine(log, "one"));
  ASSERT_TRUE(appendLogLine(log, "two\n"));
  EXPECT_EQ(readFile(log).value(), "one\ntwo\n");
  EXPECT_EQ(readFile(plain).value(), "12345") << "a link is never written through";
  std::string cmd = "rm -rf " + dir;
  (void)system(cmd.c_str());
}

// Errors are told apart by kind, never by their words, and the kind goes
// with the error wherever it is handed on.
TEST(Errors, KindsGoWithTheErrorNotWithItsWords) {
  static constexpr ErrorKind kFull{"full"}, kAlike{"full"};
  Result<int> r = errorf(kFull, "disk full");
  EXPECT_TRUE(r.is(kFull));
  EXPECT_FALSE(r.is(kAlike));
  Status s = std::move(r).takeError();
  EXPECT_TRUE(s.is(kFull));
  EXPECT_EQ(s.error(), "disk full");
  Result<std::string> again = std::move(s).takeError();
  EXPECT_TRUE(again.is(kFull));
  EXPECT_FALSE(Status(errorf("disk full")).is(kFull));
  EXPECT_FALSE(Result<int>(1).is(kFull));
  EXPECT_FALSE(Status().is(kFull));
}

// Whatever stands at the temporary name is put out of the way unopened: the
// file is written, and nothing through a link or into a FIFO there.
TEST(Files, AtomicWriteTakesItsTemporaryNameWhateverStandsThere) {
  char tmpl[] = "/tmp/lvbaseXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, target = dir + "/target", nowhere = dir + "/nowhere";
  const std::string f = dir + "/state.json", tmp = f + ".tmp";
  ASSERT_TRUE(writeFileAtomic(target, "mine"));
  struct Case {
    const char* what;
    std::function<bool()> place;
  } cases[] = {
      {"a link to a file", [&] { return symlink(target.c_str(), tmp.c_str()) == 0; }},
      {"a link to nowhere", [&] { return symlink(nowhere.c_str(), tmp.c_str()) == 0; }},
      {"a FIFO", [&] { return mkfifo(tmp.c_str(), 0600) == 0; }},
      {"a file a crash left", [&] { return writeFileAtomic(tmp, "half", 0644).ok(); }},
      {"an empty folder", [&] { return mkdir(tmp.c_str(), 0700) == 0; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.place());
    Status s = writeFileAtomic(f, c.what);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ(readFile(f).value(), c.what);
    struct stat st;
    ASSERT_EQ(stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_NE(lstat(tmp.c_str(), &st), 0);
    EXPECT_EQ(readFile(target).value(), "mine");
    EXPECT_NE(access(nowhere.c_str(), F_OK), 0);
  }
  // A folder with something in it is not emptied: the write fails, and the
  // file stays as it was.
  ASSERT_EQ(mkdir(tmp.c_str(), 0700), 0);
  ASSERT_TRUE(writeFileAtomic(tmp + "/inside", "x"));
  Status s = writeFileAtomic(f, "new");
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), "remove " + tmp + ": Directory not empty");
  EXPECT_EQ(readFile(f).value(), "an empty folder");
  std::string cmd = "rm -rf " + dir;
  (void)system(cmd.c_str());
}

// Standard error, where the log goes, read back while an instance lives.
class CapturedLog {
 public:
  CapturedLog() : file_(std::tmpfile()), saved_(dup(2)) {
    fflush(stderr);
    dup2(fileno(file_), 2);
  }
  ~CapturedLog() {
    dup2(saved_, 2);
    close(saved_);
    fclose(file_);
  }
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string text(static_cast<size_t>(lseek(fileno(file_), 0, SEEK_END)), '\0');
    (void)!pread(fileno(file_), text.data(), text.size(), 0);
    for (size_t at = 0; at < text.size();) {
      size_t nl = text.find('\n', at);
      // Past the date and time that logLine puts first.
      out.push_back(text.substr(at + 20, nl - at - 20));
      at = nl + 1;
    }
    return out;
  }

 private:
  FILE* file_;
  int saved_;
};

// A save that fails is kept and lands on a later try, a newer one in its
// place; the log tells once that saving fails and once that it works again.
TEST(Files, SavedFileKeepsTryingAndTellsOnce) {
  char tmpl[] = "/tmp/lvbaseXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, sub = dir + "/sub", f = sub + "/state.json";
  CapturedLog log;
  SavedFile saved("save");
  EXPECT_FALSE(saved.write(f, "one"));
  EXPECT_FALSE(saved.retry());
  EXPECT_FALSE(saved.write(f, "two"));
  EXPECT_TRUE(saved.failing());
  ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
  EXPECT_TRUE(saved.retry());
  EXPECT_FALSE(saved.failing());
  EXPECT_EQ(readFile(f).value(), "two");
  // Landed: nothing is written again.
  ASSERT_TRUE(writeFileAtomic(f, "other"));
  EXPECT_TRUE(saved.retry());
  EXPECT_EQ(readFile(f).value(), "other");
  EXPECT_TRUE(saved.write(f, "three"));
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"save: open " + f + ".tmp: No such file or directory",
                                                   "save: " + f + " saved again"}));
  std::string cmd = "rm -rf " + dir;
  (void)system(cmd.c_str());
}

TEST(Sync, ChangeSignalHoldsAtMostOne) {
  ChangeSignal c;
  c.notify();
  c.notify();
  EXPECT_TRUE(c.tryTake());
  EXPECT_FALSE(c.tryTake());
  Event e;
  EXPECT_FALSE(e.waitFor(std::chrono::milliseconds(1)));
  e.fire();
  e.wait();
  EXPECT_TRUE(e.fired());
}

TEST(Sync, EventWaitEndsOnFireOrStop) {
  // A stop asked for before the wait, during it, and a fire during it.
  Event never;
  std::stop_source stopped;
  stopped.request_stop();
  EXPECT_FALSE(never.wait(stopped.get_token()));
  std::stop_source later;
  std::jthread waiter([&] { EXPECT_FALSE(never.wait(later.get_token())); });
  later.request_stop();
  waiter.join();
  Event fires;
  std::stop_source unused;
  std::jthread firer([&] { fires.fire(); });
  EXPECT_TRUE(fires.wait(unused.get_token()));
}

TEST(Time, SaturatingConversion) {
  EXPECT_EQ(saturatingInt64(1e300), INT64_MAX);
  EXPECT_EQ(saturatingInt64(-1e300), INT64_MIN);
  EXPECT_EQ(saturatingInt64(std::nan("")), 0);
  EXPECT_EQ(saturatingInt64(-2.9), -2);
}

#include "base/base64.h"

TEST(Base64, RoundTripsAndPartialDecode) {
  struct Case {
    std::string plain, std, url;
  } cases[] = {{"", "", ""}, {"f", "Zg==", "Zg"}, {"fo", "Zm8=", "Zm8"}, {"foo", "Zm9v", "Zm9v"},
               {"\xfb\xff", "+/8=", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(base64Std(c.plain), c.std);
    EXPECT_EQ(base64URL(c.plain), c.url);
    EXPECT_EQ(decodeBase64Std(c.std).value(), c.plain);
    EXPECT_EQ(decodeBase64URL(c.url).value(), c.plain);
  }
  EXPECT_FALSE(decodeBase64Std("Zg"));
  EXPECT_FALSE(decodeBase64Std("Zm9v!"));
  EXPECT_EQ(decodeBase64StdPrefix("Zm9vYmFy!!"), "foobar");
  EXPECT_EQ(decodeBase64StdPrefix("Zm9vY"), "foo");
  // Long inputs: every length round-trips, and a fault anywhere is found at
  // its own offset.
  std::string bytes;
  for (int i = 0; i < 300; i++) bytes.push_back(static_cast<char>(i * 37));
  for (size_t n = 0; n <= bytes.size(); n += 7) {
    std::string b = bytes.substr(0, n);
    EXPECT_EQ(decodeBase64URL(base64URL(b)).value(), b);
    EXPECT_EQ(decodeBase64Std(base64Std(b)).value(), b);
  }
  std::string text = base64URL(bytes);
  for (size_t at : {0, 5, 200, 398}) {
    std::string bad = text;
    bad[at] = '!';
    auto r = decodeBase64URL(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "illegal base64 data at input byte " + std::to_string(at));
  }
  EXPECT_EQ(decodeBase64StdPrefix(base64Std(bytes.substr(0, 30)) + "!" + base64Std("tail")), bytes.substr(0, 30));
}

#include "base/quote.h"

TEST(Quote, EscapesLikeMessagesNeed) {
  struct Case {
    std::string in, want;
  } cases[] = {{"abc", "\"abc\""},
               {"a\"b\\c", "\"a\\\"b\\\\c\""},
               {"\n\t\x01\x7f", "\"\\n\\t\\x01\\x7f\""},
               {"é", "\"é\""},
               {"\xff", "\"\\xff\""},
               {"\u200b", "\"\\u200b\""}};
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(OutsideJSON, DepthSurrogatesAndNul) {
  auto nested = [](int depth) {
    std::string s;
    for (int i = 0; i < depth; i++) s += "{\"a\":";
    s += "1";
    for (int i = 0; i < depth; i++) s += "}";
    return s;
  };
  EXPECT_TRUE(parseOutsideJSON(nested(kMaxJSONDepth)));
  EXPECT_FALSE(parseOutsideJSON(nested(kMaxJSONDepth + 1)));
  EXPECT_FALSE(parseOutsideJSON(nested(100000)));
  EXPECT_FALSE(parseOutsideJSON(std::string(100000, '[') + std::string(100000, ']')));
  // Brackets inside strings, behind escaped quotes too, are text.
  std::string quoted = "[\"" + std::string(1000, '{') + "\\\"" + std::string(1000, '[') + "\"]";
  ASSERT_TRUE(parseOutsideJSON(quoted));
  EXPECT_EQ((*parseOutsideJSON(quoted))[0].get<std::string>().size(), 2001u);
  // One bound for every reader: the depth at which a value is refused, as
  // a built value and as a check that builds nothing; a syntax error before
  // the limit is not "too deep".
  struct Depth {
    std::string in;
    int max;
    bool parses, deeper;
  } depths[] = {
      {"[[1]]", 1, false, true},
      {"[[1]]", 2, true, false},
      {R"({"a":[{"b":2}]})", 3, true, false},
      {R"({"a":[{"b":2}]})", 2, false, true},
      {"[1,]", 8, false, false},
      {"[x[[[[", 2, false, false},
      {"[[[[x", 2, false, true},
      {"  [\"[[[\"] ", 1, true, false},
      // The reader would stop at a NUL as at the end: what follows one is
      // not ignored but refuses the text.
      {std::string("5\0{{{{", 6), 2, false, false},
      {std::string("[1]\0", 4), 8, false, false},
  };
  for (const auto& d : depths) {
    std::string why;
    EXPECT_EQ(parseNested<nlohmann::json>(d.in, d.max, &why).has_value(), d.parses) << d.in << " " << d.max;
    EXPECT_EQ(parseNested<nlohmann::ordered_json>(d.in, d.max).has_value(), d.parses) << d.in;
    EXPECT_EQ(nestsDeeper(d.in, d.max), d.deeper) << d.in << " " << d.max;
    if (!d.parses) EXPECT_EQ(why.find("nested deeper") != std::string::npos, d.deeper) << why;
  }
  // Built as nlohmann builds it: key order of each kind, the last of a
  // repeated key, every type.
  const std::string doc = R"({"z":1,"a":[true,null,-2,3.5,"s",{}],"z":{"k":[]}})";
  EXPECT_EQ(*parseNested<nlohmann::json>(doc, 8), nlohmann::json::parse(doc));
  EXPECT_EQ(parseNested<nlohmann::ordered_json>(doc, 8)->dump(), nlohmann::ordered_json::parse(doc).dump());

  struct Case {
    std::string in;
    std::string want;  // the string's value; "!" when not JSON
  } cases[] = {
      {R"("Emoji cut: \ud83d end")", "Emoji cut: \xef\xbf\xbd end"},
      {R"("\ud83d")", "\xef\xbf\xbd"},
      {R"("\udc00x")", "\xef\xbf\xbdx"},
      {R"("\ud83d\ud83d\ude00")", "\xef\xbf\xbd\xf0\x9f\x98\x80"},
      {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
      {R"("\ude00\ud83d")", "\xef\xbf\xbd\xef\xbf\xbd"},
      {R"("\\ud83d")", "\\ud83d"},
      {R"("\u00e9\n")", "\xc3\xa9\n"},
      {R"("\ud83")", "!"},
      {"\"a\xff\"", "a\xef\xbf\xbd"},
      {std::string("\"a\"\0x", 5), "!"},
      {std::string("\"a\0\"", 4), "!"},
      {"  \"ok\"\n", "ok"},
      {"\"ok\" x", "!"},
      // Strings left open or holding raw control bytes, and runaway numbers,
      // are refused before the parser would copy them into its error.
      {"\"" + std::string(1 << 20, 'a'), "!"},
      {"\"a\tb\"", "!"},
      {"[" + std::string(kMaxJSONNumber + 1, '1') + "]", "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = parseOutsideJSON(c.in);
    if (c.want == "!") {
      EXPECT_FALSE(v);
      continue;
    }
    ASSERT_TRUE(v);
    EXPECT_EQ(v->get<std::string>(), c.want);
  }
  auto o = parseOutsideOrderedJSON(R"({"b":"\ud800","a":1})");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->begin().key(), "b");
}

TEST(TerminalText, ControlsEscapedAndCut) {
  struct Case {
    std::string in;
    size_t max;
    std::string line, lines;
  } cases[] = {
      {"plain caf\xc3\xa9", SIZE_MAX, "plain caf\xc3\xa9", "plain caf\xc3\xa9"},
      {"\x1b]52;c;aGk=\x07", SIZE_MAX, "\\x1b]52;c;aGk=\\x07", "\\x1b]52;c;aGk=\\x07"},
      {"one\ntwo\tthree\r", SIZE_MAX, "one\\ntwo\\tthree\\r", "one\ntwo\tthree\\r"},
      {"del\x7f c1\xc2\x9b" "31m", SIZE_MAX, "del\\x7f c1\\x9b31m", "del\\x7f c1\\x9b31m"},
      {"bidi\xe2\x80\xae" "txt\xe2\x81\xa6", SIZE_MAX, "bidi\\u202etxt\\u2066", "bidi\\u202etxt\\u2066"},
      {"bad\xff", SIZE_MAX, "bad\xef\xbf\xbd", "bad\xef\xbf\xbd"},
      {"\xc3\xa9\xc3\xa9\xc3\xa9", 2, "\xc3\xa9\xc3\xa9\xe2\x80\xa6", "\xc3\xa9\xc3\xa9\xc3\xa9"},
      {"abc", 3, "abc", "abc"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(terminalLine(c.in, c.max), c.line);
    EXPECT_EQ(terminalLines(c.in), c.lines);
  }
}

TEST(TaskSet, StopsJoinsAndRefusesAfterStop) {
  std::atomic<int> ended{0};
  {
    TaskSet tasks;
    for (int i = 0; i < 3; i++)
      ASSERT_TRUE(tasks.spawn([&](std::stop_token st) {
        while (!st.stop_requested()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ended++;
      }));
    // Finished tasks are reaped as others start.
    for (int i = 0; i < 20; i++) ASSERT_TRUE(tasks.spawn([](std::stop_token) {}));
    tasks.stop();
    EXPECT_FALSE(tasks.spawn([&](std::stop_token) { ended += 100; }));
    tasks.join();
    EXPECT_EQ(ended, 3);
    EXPECT_EQ(tasks.running(), 0u);
  }
  EXPECT_EQ(ended, 3);
}

// Polls pred for up to 10 s; a failure is the test's.
void eventually(const std::function<bool()>& pred) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!pred()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "condition never held";
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

TEST(TaskSet, RunReusesWaitingThreadsAndNeverQueuesBehindABusyOne) {
  TaskSet tasks;
  tasks.keepSpare(2);
  // One after the other: every job runs on the thread the first one made.
  std::set<std::thread::id> threads;
  std::mutex mu;
  int ran = 0;
  for (int i = 1; i <= 10; i++) {
    ASSERT_TRUE(tasks.run([&](std::stop_token) {
      std::lock_guard lk(mu);
      threads.insert(std::this_thread::get_id());
      ran++;
    }));
    // Taken and done, and the thread back to waiting.
    eventually([&] {
      std::lock_guard lk(mu);
      return ran == i && tasks.waiting() == 1;
    });
  }
  EXPECT_EQ(threads.size(), 1u);

  // Three held at once take three threads; the first long job does not keep
  // the others waiting. Once released, two stay for later jobs.
  Event release;
  std::atomic<int> started{0};
  for (int i = 0; i < 3; i++)
    ASSERT_TRUE(tasks.run([&](std::stop_token) {
      started++;
      release.wait();
    }));
  eventually([&] { return started == 3; });
  release.fire();
  eventually([&] { return tasks.waiting() == 2 && tasks.running() == 2; });

  // Stopping wakes the waiting threads; nothing runs after it.
  tasks.stop();
  EXPECT_FALSE(tasks.run([](std::stop_token) {}));
  tasks.join();
  EXPECT_EQ(tasks.running(), 0u);
  EXPECT_EQ(tasks.waiting(), 0u);
}

// libcurl is opened on first use: a transfer of a local file, with options of
// each kind of argument (a number, a pointer, a callback, a 64-bit size) and
// a size read back, goes through as with libcurl linked.
TEST(LazyCurl, TransferAndURLCallsReachLibcurl) {
  char path[] = "/tmp/lvcurlXXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "hello curl", 10), 10);
  close(fd);
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  CURL* h = curl_easy_init();
  ASSERT_NE(h, nullptr);
  std::string got;
  auto sink = +[](char* p, size_t size, size_t n, void* to) {
    static_cast<std::string*>(to)->append(p, size * n);
    return size * n;
  };
  std::string url = std::string("file://") + path;
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_URL, url.c_str()), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, sink), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_WRITEDATA, &got), CURLE_OK);
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(1 << 20)), CURLE_OK);
  EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
  EXPECT_EQ(got, "hello curl");
  curl_off_t size = 0;
  EXPECT_EQ(curl_easy_getinfo(h, CURLINFO_SIZE_DOWNLOAD_T, &size), CURLE_OK);
  EXPECT_EQ(size, 10);
  // A 64-bit offset: the transfer starts there.
  got.clear();
  EXPECT_EQ(curl_easy_setopt(h, CURLOPT_RESUME_FROM_LARGE, static_cast<curl_off_t>(6)), CURLE_OK);
  EXPECT_EQ(curl_easy_perform(h), CURLE_OK);
  EXPECT_EQ(got, "curl");
  EXPECT_STRNE(curl_easy_strerror(CURLE_FILESIZE_EXCEEDED), "libcurl could not be loaded");
  curl_easy_cleanup(h);
  unlink(path);

  CURLU* u = curl_url();
  ASSERT_NE(u, nullptr);
  ASSERT_EQ(curl_url_set(u, CURLUPART_URL, "https://example.test:8443/a?b", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(curl_url_get(u, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "example.test");
  curl_free(host);
  curl_url_cleanup(u);
  curl_slist* list = curl_slist_append(nullptr, "X-A: 1");
  ASSERT_NE(list, nullptr);
  curl_slist_free_all(list);
}

// ICU opened on first use answers for characters beyond ASCII.
TEST(LazyICU, PropertiesBeyondASCII) {
  EXPECT_EQ(u_tolower(0x0130), 0x69);    // İ
  EXPECT_EQ(u_tolower(0x00C9), 0x00E9);    // É
  EXPECT_EQ(u_tolower('Q'), 'q');
  EXPECT_EQ(u_charType(0x4E00), U_OTHER_LETTER);
  EXPECT_EQ(u_charType(0x0661), U_DECIMAL_DIGIT_NUMBER);  // Arabic-Indic one
  EXPECT_EQ(u_charType(' '), U_SPACE_SEPARATOR);
}

TEST(BoundedQueue, CloseDrainsThenEnds) {
  BoundedQueue<int> q(2);
  q.push(1);
  q.push(2);
  std::thread blocked([&] { q.push(3); });  // waits for room, then is dropped
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  q.close();
  blocked.join();
  EXPECT_EQ(q.pop(), std::optional<int>(1));
  EXPECT_EQ(q.pop(), std::optional<int>(2));
  EXPECT_EQ(q.pop(), std::nullopt);
}

#include <sys/wait.h>

#include "base/process.h"

// The descriptors a child is given may themselves sit on 0-2, crosswise:
// each still lands where it was asked to.
TEST(Process, PlaceStdioTakesCrossedDescriptors) {
  int a[2], b[2];
  ASSERT_EQ(pipe2(a, O_CLOEXEC), 0);
  ASSERT_EQ(pipe2(b, O_CLOEXEC), 0);
  pid_t pid = fork();
  if (pid == 0) {
    // 1 is pipe a, 2 is pipe b; then swapped by placeStdio.
    if (dup2(a[1], 1) < 0 || dup2(b[1], 2) < 0 || !placeStdio(-1, 2, 1)) _exit(1);
    bool ok = write(1, "out", 3) == 3 && write(2, "err", 3) == 3;
    _exit(ok ? 0 : 2);
  }
  ASSERT_GT(pid, 0);
  close(a[1]);
  close(b[1]);
  int st = 0;
  ASSERT_EQ(waitpid(pid, &st, 0), pid);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  char buf[8] = {};
  EXPECT_EQ(read(a[0], buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "err");
  EXPECT_EQ(read(b[0], buf, sizeof buf), 3);
  EXPECT_EQ(std::string(buf, 3), "out");
  close(a[0]);
  close(b[0]);
}

// The program a shell command line starts, checked before a shell is
// started for it: only what the shell would fail to find is refused.
TEST(Process, CommandStartable) {
  char tmpl[] = "/tmp/lv-cmd-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl;
  const std::string prog = dir + "/it's prog", plain = dir + "/plain";
  for (const auto& [path, mode] : {std::pair{prog, 0755}, std::pair{plain, 0644}}) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT, mode);
    ASSERT_GE(fd, 0);
    close(fd);
    chmod(path.c_str(), mode);
  }
  struct Case {
    std::string line;
    std::string error;  // empty: it starts
  };
  const Case cases[] = {
      {"/no/such/prog --flag", "fork/exec /no/such/prog: No such file or directory"},
      {"no-such-program-here-at-all x", "exec: \"no-such-program-here-at-all\": executable file not found in $PATH"},
      {"  sh -c 'exit 3'", ""},
      {"'" + dir + "/it'\\''s prog' a b", ""},
      {dir + "/it\\'s\\ prog", ""},
      {plain, "fork/exec " + plain + ": Permission denied"},
      {dir, "fork/exec " + dir + ": Is a directory"},
      {"./prog", "fork/exec ./prog: No such file or directory"},
      {"./plain;true", "fork/exec ./plain: Permission denied"},
      // What the shell reads as more than a program name is left to it.
      {"exit 3", ""},
      {"echo hi; sleep 1", ""},
      {"if true; then :; fi", ""},
      {"X=1 /no/such", ""},
      {"$HOME/x", ""},
      {"\"/no/such\"", ""},
      {"~/no/such", ""},
      {"(/no/such)", ""},
      {"", ""},
      {"'unclosed", ""},
  };
  for (const Case& c : cases) {
    Status st = commandStartable(c.line, dir);
    EXPECT_EQ(st ? "" : st.error(), c.error) << c.line;
  }
  unlink(prog.c_str());
  unlink(plain.c_str());
  rmdir(dir.c_str());
}

TEST(Process, ShellQuoteAndLookPath) {
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  EXPECT_EQ(lookPath("./x").value(), "./x");
  EXPECT_FALSE(lookPath("no-such-program-here-at-all"));
  EXPECT_EQ(executablePath().value().substr(executablePath().value().rfind('/') + 1), "base_test");
}

TEST(JSONOut, StringEscapes) {
  struct Case {
    std::string in;
    bool html;
    std::string want;
    bool valid = true;  // no byte written as U+FFFD
  } cases[] = {
      {"", true, R"("")"},
      {"plain text, long enough to be one run", true, R"("plain text, long enough to be one run")"},
      {"a\"b\\c\nd\re\tf", true, R"("a\"b\\c\nd\re\tf")"},
      {std::string("x\x01y\0z", 5), true, R"("x\u0001y\u0000z")"},
      {"<a&b>", true, R"("\u003ca\u0026b\u003e")"},
      {"<a&b>", false, R"("<a&b>")"},
      {"caf\xc3\xa9 \xe2\x80\xa8 \xe2\x80\xa9 \xf0\x9f\x99\x82", true, "\"caf\xc3\xa9 \\u2028 \\u2029 \xf0\x9f\x99\x82\""},
      {"bad\xff\xfe" "end", true, R"("bad\ufffd\ufffdend")", false},
      {"cut \xe2\x80", false, R"("cut \ufffd\ufffd")", false},
      {"\xef\xbf\xbd stands", true, "\"\xef\xbf\xbd stands\"", true},
      {"\x7f~ ", true, "\"\x7f~ \""},
  };
  for (const Case& c : cases) {
    std::string out = "[";
    EXPECT_EQ(appendJSONString(out, c.in, c.html), c.valid) << c.in;
    EXPECT_EQ(out, "[" + c.want) << c.in;
  }
}

// Runs f once with each form of the string loops this CPU runs.
template <class F>
void withEachStringLoop(F&& f) {
  lumvane::testing::withEachForm([&](const char*) { f(); });
}

// The run of plain bytes ends at the first byte to escape and at no other:
// every byte value, at every place of a run longer than one SIMD step.
TEST(JSONOut, PlainRunEndsAtEachByteToEscapeAlone) {
  withEachStringLoop([] {
    for (bool html : {true, false})
      for (int b = 0; b < 256; b++) {
        const unsigned char c = static_cast<unsigned char>(b);
        const bool stops =
            c < 0x20 || c >= 0x80 || c == '"' || c == '\\' || (html && (c == '<' || c == '>' || c == '&'));
        for (size_t at = 0; at < 72; at++) {
          std::string in(72, 'a');
          in[at] = static_cast<char>(c);
          EXPECT_EQ(jsonPlainRun(in.data(), in.size(), html), stops ? at : in.size())
              << "byte " << b << " at " << at << (html ? " escaping HTML" : "");
        }
      }
  });
}

// Runs of plain bytes are found many at a time: a byte to escape is found
// wherever it stands in a long run, and the run ends just before it.
TEST(JSONOut, StringEscapesAnywhereInALongRun) {
  struct Case {
    char byte;
    bool html;
    std::string_view want;
  } cases[] = {
      {'"', true, "\\\""}, {'\\', false, "\\\\"}, {'\n', true, "\\n"}, {'\x01', false, "\\u0001"},
      {'\x1f', true, "\\u001f"}, {'<', true, "\\u003c"}, {'&', true, "\\u0026"}, {'>', false, ">"},
      {'\x7f', true, "\x7f"}, {'\x80', true, "\\ufffd"}, {'\xff', false, "\\ufffd"},
  };
  for (const Case& c : cases)
    for (size_t at = 0; at < 40; at++) {
      std::string in(40, 'a');
      in[at] = c.byte;
      std::string out;
      appendJSONString(out, in, c.html);
      EXPECT_EQ(out, "\"" + std::string(at, 'a') + std::string(c.want) + std::string(39 - at, 'a') + "\"")
          << int(static_cast<unsigned char>(c.byte)) << " at " << at;
    }
}

// The writer makes room for the text and a little more at first: text whose
// every byte grows (up to six times) must still come out whole after what
// out already held, however long, and with the right answer on UTF-8.
TEST(JSONOut, StringOutgrowsTheRoomMadeAtFirst) {
  struct Case {
    std::string_view unit, want;
    bool html;
    bool valid = true;
  } cases[] = {
      {"\x01", "\\u0001", false},         {"<", "\\u003c", true},
      {"\"", "\\\"", false},              {"\xe2\x80\xa8", "\\u2028", true},
      {"\xff", "\\ufffd", false, false},  {"a\n", "a\\n", true},
      {"\xc3\xa9", "\xc3\xa9", true},     {"ab<>&cd\t", "ab<>&cd\\t", false},
  };
  withEachStringLoop([&] {
    for (const Case& c : cases)
      for (size_t count : {1, 5, 16, 17, 32, 33, 100, 3000})
        for (size_t held : {0, 3, 40}) {
          std::string in, want(held, '[');
          for (size_t k = 0; k < count; k++) in += c.unit;
          want += '"';
          for (size_t k = 0; k < count; k++) want += c.want;
          want += '"';
          std::string out(held, '[');
          EXPECT_EQ(appendJSONString(out, in, c.html), c.valid) << c.want << " x" << count;
          EXPECT_EQ(out, want) << c.want << " x" << count << " after " << held;
        }
  });
}

// Each form of the string loop writes each thing to escape wherever it
// stands against the edges of its blocks of 16 and 32 bytes: a byte
// escaped, with HTML or without; a sequence of several bytes, whole, cut
// short or invalid, across an edge; and the same with the text ending at
// any place after it.
TEST(JSONOut, StringLoopsEscapeAlikeAcrossTheirBlocks) {
  struct Case {
    std::string_view seq, want;
    bool html;
    bool valid = true;
  } cases[] = {
      {"\"", "\\\"", false},
      {"\\", "\\\\", true},
      {"\n", "\\n", false},
      {std::string_view("\0", 1), "\\u0000", true},
      {"\x1f", "\\u001f", false},
      {"\x7f", "\x7f", true},
      {"<", "\\u003c", true},
      {">", ">", false},
      {"&&", "\\u0026\\u0026", true},
      {" ", " ", true},
      {"\xc3\xa9", "\xc3\xa9", true},
      {"\xe2\x80\xa8", "\\u2028", false},
      {"\xf0\x9f\x99\x82", "\xf0\x9f\x99\x82", true},
      {"\xff", "\\ufffd", false, false},
      {"\xe2\x80", "\\ufffd\\ufffd", true, false},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd", false, false},
      {"\xf0\x9f\x99", "\\ufffd\\ufffd\\ufffd", true, false},
      {"\xc3\xa9\n\"<", "\xc3\xa9\\n\\\"\\u003c", true},
  };
  withEachStringLoop([&] {
    for (const Case& c : cases)
      for (size_t at = 0; at <= 70; at++)
        for (size_t after : {0, 1, 15, 31, 32, 40}) {
          const std::string in = std::string(at, 'a') + std::string(c.seq) + std::string(after, 'b');
          std::string out = "x";
          EXPECT_EQ(appendJSONString(out, in, c.html), c.valid) << c.want << " at " << at << " then " << after;
          EXPECT_EQ(out, "x\"" + std::string(at, 'a') + std::string(c.want) + std::string(after, 'b') + "\"")
              << c.want << " at " << at << " then " << after;
        }
  });
}

// The room made at first runs out once enough bytes have grown: a block then
// stored at the last of it, whose byte to escape stands at any place, writes
// its escape within the text written and no further (the sanitizer build
// sees a write past it; an empty out is given exactly the room asked for).
TEST(JSONOut, StringEscapesInTheLastBlockOfItsRoom) {
  withEachStringLoop([&] {
    for (bool html : {true, false})
      for (size_t grown = 0; grown <= 24; grown++)
        for (size_t at = 0; at < 32; at++) {
          std::string in(grown, '\0'), want = "\"";
          for (size_t k = 0; k < grown; k++) want += "\\u0000";
          in += std::string(at, '_') + (html ? "&" : "\x01") + std::string(40, '_');
          want += std::string(at, '_') + (html ? "\\u0026" : "\\u0001") + std::string(40, '_') + "\"";
          std::string out;
          appendJSONString(out, in, html);
          EXPECT_EQ(out, want) << grown << " grown, escape at " << at;
        }
  });
}

// A sequence of several bytes is taken whole or not at all wherever it
// stands: across the end of a block, and cut short by the end of the text.
TEST(JSONOut, StringSequencesAnywhereInARun) {
  struct Case {
    std::string_view seq, want;
    bool valid = true;
  } cases[] = {
      {"\xc3\xa9", "\xc3\xa9"},
      {"\xe2\x80\xa9", "\\u2029"},
      {"\xf0\x9f\x99\x82", "\xf0\x9f\x99\x82"},
      {"\xe2\x80", "\\ufffd\\ufffd", false},
      {"\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd", false},
      {"\xf0\x9f\x99", "\\ufffd\\ufffd\\ufffd", false},
  };
  for (const Case& c : cases)
    for (size_t at = 0; at <= 40; at++) {
      const std::string in = std::string(at, 'a') + std::string(c.seq) + std::string(40 - at, 'b');
      std::string out;
      EXPECT_EQ(appendJSONString(out, in, true), c.valid) << c.want << " at " << at;
      EXPECT_EQ(out, "\"" + std::string(at, 'a') + std::string(c.want) + std::string(40 - at, 'b') + "\"")
          << c.want << " at " << at;
      // At the very end, nothing after it to read.
      const std::string last = std::string(at, 'a') + std::string(c.seq);
      out.clear();
      EXPECT_EQ(appendJSONString(out, last, true), c.valid) << c.want << " ending " << at;
      EXPECT_EQ(out, "\"" + std::string(at, 'a') + std::string(c.want) + "\"") << c.want << " ending " << at;
    }
}

#include "base/strings.h"

TEST(Strings, DecimalTakesPlainDigitsOnly) {
  struct Case {
    const char* in;
    std::optional<int64_t> want;
  } cases[] = {
      {"0", 0},       {"42", 42},          {"-7", -7},       {"007", 7},
      {"", {}},       {"+1", {}},          {" 1", {}},       {"1 ", {}},
      {"1x", {}},     {"-", {}},           {"--1", {}},      {"0x10", {}},
      {"9223372036854775807", INT64_MAX},  {"9223372036854775808", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(decimal<int64_t>(c.in), c.want) << c.in;
  EXPECT_EQ(decimal<uint8_t>("255"), uint8_t{255});
  EXPECT_FALSE(decimal<uint8_t>("256"));
  EXPECT_FALSE(decimal<unsigned>("-1"));
}
