#include "chat/follower.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <thread>

namespace lumvane::chat {

struct FollowerTestAccess {
  // Callers waiting for the read in progress; -1 when none runs.
  static int joined(Follower& f) {
    std::lock_guard lk(f.readMu_);
    return f.reading_ ? f.reading_->joined : -1;
  }
};

namespace {

class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/lvfXXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (!d) std::abort();
    path_ = d;
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  std::string file(const char* name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void append(const std::string& path, const std::string& data) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  size_t off = 0;
  while (off < data.size()) {
    ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    ASSERT_GT(n, 0);
    off += static_cast<size_t>(n);
  }
  ::close(fd);
}

std::string prompt(const std::string& id, const std::string& text = "hi") {
  return R"({"type":"user","uuid":")" + id + R"(","message":{"content":")" + text + "\"}}\n";
}

std::string reply(const std::string& id, const std::string& text = "ok") {
  return R"({"type":"assistant","uuid":")" + id + R"(","message":{"content":[{"type":"text","text":")" + text +
         "\"}]}}\n";
}

std::vector<std::string> ids(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& it : items) out.push_back(it.ID);
  return out;
}
using Ids = std::vector<std::string>;

// A line of exactly n bytes (line feed included) that readers ignore.
std::string filler(size_t n) {
  std::string head = R"({"type":"pad","p":")";
  std::string tail = "\"}\n";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST(Follower, TailsCompleteLines) {
  TempDir dir;
  std::string path = dir.file("t.jsonl");
  auto f = NewFollower(4, path, "claude");
  EXPECT_EQ(f->Pane(), 4);
  EXPECT_EQ(f->Path(), path);
  EXPECT_EQ(f->Agent(), "claude");

  EXPECT_TRUE(f->Update().empty());  // no file yet
  append(path, prompt("a") + reply("b"));
  EXPECT_EQ(ids(f->Update()), (Ids{"a", "b:0"}));
  EXPECT_TRUE(f->Update().empty());

  // A line without its line feed waits for it.
  std::string c = prompt("c");
  c.pop_back();
  append(path, c.substr(0, 10));
  EXPECT_TRUE(f->Update().empty());
  append(path, c.substr(10));
  EXPECT_TRUE(f->Update().empty());
  append(path, "\n" + prompt("d"));
  EXPECT_EQ(ids(f->Update()), (Ids{"c", "d"}));
  EXPECT_EQ(ids(f->Items()), (Ids{"a", "b:0", "c", "d"}));
}

TEST(Follower, LargeFirstRead) {
  // A file of exactly the window is read from its start; one byte more and
  // the read starts at offset 1, where the cut first line would parse as a
  // record of its own if it were not dropped.
  constexpr size_t kWindow = 32u << 20;
  const std::string first = " " + prompt("first");
  const std::string second = prompt("second");
  const std::string last = prompt("last");
  for (size_t size : {kWindow, kWindow + 1}) {
    SCOPED_TRACE(size);
    TempDir dir;
    std::string path = dir.file("big.jsonl");
    std::string head = first + second;
    append(path, head);
    size_t left = size - head.size() - last.size();
    while (left > 0) {
      size_t n = std::min<size_t>(left, 1u << 20);
      if (left - n < 64 && left != n) n = left - 64;  // keep the last filler a valid line
      append(path, filler(n));
      left -= n;
    }
    append(path, last);
    struct stat st;
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    ASSERT_EQ(static_cast<size_t>(st.st_size), size);

    auto f = NewFollower(1, path, "claude");
    Ids want = size == kWindow ? Ids{"first", "second"} : Ids{"second"};
    EXPECT_EQ(ids(f->Update()), want);
    // Reads of 8 MiB: the end arrives with the fourth.
    EXPECT_TRUE(f->Update().empty());
    EXPECT_TRUE(f->Update().empty());
    EXPECT_EQ(ids(f->Update()), Ids{"last"});
    EXPECT_TRUE(f->Update().empty());
    want.push_back("last");
    EXPECT_EQ(ids(f->Items()), want);

    // Caught up in one call, a new follower has the last turn at once.
    auto g = NewFollower(1, path, "claude");
    g->CatchUp();
    EXPECT_EQ(ids(g->Items()), want);
    EXPECT_EQ(ids(g->TurnItems()), Ids{"last"});
  }
}

TEST(Follower, OverlongLineIsDroppedToItsEnd) {
  TempDir dir;
  std::string path = dir.file("long.jsonl");
  auto f = NewFollower(1, path, "claude");
  append(path, prompt("a") + std::string(9u << 20, 'x'));
  EXPECT_EQ(ids(f->Update()), Ids{"a"});
  EXPECT_TRUE(f->Update().empty());  // more than 8 MiB without a line feed: dropped
  // The rest of that line would parse as a record; it belongs to the dropped
  // line and is skipped.
  std::string tail = prompt("tail");
  append(path, tail + prompt("b"));
  EXPECT_EQ(ids(f->Update()), Ids{"b"});
  EXPECT_EQ(ids(f->Items()), (Ids{"a", "b"}));
}

TEST(Follower, ShrunkFileStartsOver) {
  TempDir dir;
  std::string path = dir.file("t.jsonl");
  auto f = NewFollower(1, path, "claude");
  append(path, prompt("a") + prompt("b"));
  EXPECT_EQ(f->Update().size(), 2u);
  f->TakeChanges();

  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  EXPECT_TRUE(f->Update().empty());
  EXPECT_TRUE(f->Items().empty());
  EXPECT_TRUE(f->TakeChanges().Resend);

  append(path, prompt("c"));
  EXPECT_EQ(ids(f->Update()), Ids{"c"});
  EXPECT_EQ(ids(f->Items()), Ids{"c"});

  // Replaced by a shorter file with a partial line pending: that is dropped too.
  append(path, "{\"type\":");
  EXPECT_TRUE(f->Update().empty());
  std::string d = prompt("d");
  ASSERT_EQ(::truncate(path.c_str(), 0), 0);
  append(path, d.substr(0, 8));
  EXPECT_TRUE(f->Update().empty());
  append(path, d.substr(8));
  EXPECT_EQ(ids(f->Update()), Ids{"d"});
}

TEST(Follower, OnlyRegularFiles) {
  TempDir dir;
  std::string fifo = dir.file("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::string folder = dir.file("folder");
  ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
  std::string real = dir.file("real.jsonl");
  append(real, prompt("a"));
  std::string link = dir.file("link.jsonl");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);

  EXPECT_TRUE(NewFollower(1, fifo, "claude")->Update().empty());
  EXPECT_TRUE(NewFollower(1, folder, "claude")->Update().empty());
  EXPECT_TRUE(NewFollower(1, dir.file("missing"), "claude")->Update().empty());
  EXPECT_EQ(ids(NewFollower(1, link, "claude")->Update()), Ids{"a"});

  // The open itself must not block on a FIFO nor accept a folder, in case
  // the path is swapped after the follower looked at it.
  EXPECT_EQ(detail::openRegular(fifo), -1);
  EXPECT_EQ(detail::openRegular(folder), -1);
  int fd = detail::openRegular(real);
  EXPECT_GE(fd, 0);
  EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC);
  ::close(fd);
}

TEST(Follower, ConcurrentUpdatesShareOneRead) {
  TempDir dir;
  std::string path = dir.file("t.jsonl");
  append(path, prompt("a"));

  // The clock is read once per read that sees activity; holding it there
  // keeps the first read in progress while the second caller arrives.
  std::mutex m;
  std::condition_variable cv;
  bool entered = false, release = false;
  std::atomic<int> reads{0};
  auto f = NewFollower(1, path, "claude", [&] {
    reads++;
    std::unique_lock lk(m);
    entered = true;
    cv.notify_all();
    cv.wait(lk, [&] { return release; });
    return int64_t{1000};
  });

  std::vector<Item> gotA, gotB;
  std::thread a([&] { gotA = f->Update(); });
  {
    std::unique_lock lk(m);
    cv.wait(lk, [&] { return entered; });
  }
  std::thread b([&] { gotB = f->Update(); });
  while (FollowerTestAccess::joined(*f) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  {
    std::lock_guard lk(m);
    release = true;
  }
  cv.notify_all();
  a.join();
  b.join();

  EXPECT_EQ(reads.load(), 1);
  EXPECT_EQ(ids(gotA), Ids{"a"});
  EXPECT_EQ(gotA, gotB);
  EXPECT_EQ(FollowerTestAccess::joined(*f), -1);
}

// A follower on a fresh transcript whose clock the test sets.
struct Clocked {
  TempDir dir;
  std::string path = dir.file("t.jsonl");
  std::shared_ptr<std::atomic<int64_t>> t = std::make_shared<std::atomic<int64_t>>(0);
  std::shared_ptr<Follower> f = NewFollower(1, path, "claude", [t = t] { return t->load(); });

  void at(int64_t ms) { t->store(ms); }
  void read(const std::string& lines) {
    append(path, lines);
    f->Update();
  }
};

TEST(FollowerWorking, StopHook) {
  Clocked c;
  EXPECT_FALSE(c.f->Working());  // the reader sees no turn
  c.at(1000);
  c.read(prompt("u"));
  EXPECT_TRUE(c.f->Working());

  c.at(2000);  // T
  c.f->Stopped();
  EXPECT_FALSE(c.f->Working());
  EXPECT_TRUE(c.f->ReaderMeta().Working);  // the reader alone would say working
  c.at(2500);
  c.read(R"({"type":"queue-operation","operation":"enqueue","content":"x"})" "\n");  // no activity
  EXPECT_FALSE(c.f->Working());
  c.read(reply("r1"));  // new text after T
  EXPECT_TRUE(c.f->Working());

  c.f->Stopped();  // in the same millisecond as the activity: it came after it
  EXPECT_FALSE(c.f->Working());
}

TEST(FollowerWorking, TitleGrace) {
  Clocked c;
  c.at(1000);
  c.read(prompt("u"));
  c.f->TitleWorking(true);
  EXPECT_TRUE(c.f->Working());

  const int64_t T = 5000;
  c.at(T);
  c.f->TitleWorking(false);
  EXPECT_TRUE(c.f->Working());
  c.at(T + 2000);
  c.f->TitleWorking(false);  // still idle: the first idle moment counts
  EXPECT_TRUE(c.f->Working());
  c.at(T + 3000);
  EXPECT_TRUE(c.f->Working());
  c.at(T + 3001);
  EXPECT_FALSE(c.f->Working());

  // Activity extends the grace from its own time.
  c.at(T + 4000);
  c.read(reply("r"));
  EXPECT_TRUE(c.f->Working());
  c.at(T + 7000);
  EXPECT_TRUE(c.f->Working());
  c.at(T + 7001);
  EXPECT_FALSE(c.f->Working());

  c.f->TitleWorking(true);
  EXPECT_TRUE(c.f->Working());
  c.at(T + 9000);
  c.f->TitleWorking(false);  // a new idle moment restarts the grace
  c.at(T + 12000);
  EXPECT_TRUE(c.f->Working());
  c.at(T + 12001);
  EXPECT_FALSE(c.f->Working());

  // A turn end in the transcript ends it whatever the title shows.
  c.f->TitleWorking(true);
  c.read(R"({"type":"system","uuid":"s","subtype":"turn_duration","durationMs":5})" "\n");
  EXPECT_FALSE(c.f->Working());
}

TEST(Follower, ChangesOfEveryReadAreKeptForTheTaker) {
  Clocked c;
  // Reads done by other callers (a `read`, the working scan): their items
  // still reach the taker, each once with its latest content.
  c.read(prompt("u"));
  c.read(R"({"type":"assistant","uuid":"a","message":{"content":[{"type":"tool_use","id":"t","name":"Bash","input":{"command":"ls"}}]}})" "\n");
  c.read(R"({"type":"user","uuid":"r","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":"x"}]}})" "\n");
  Follower::Pending p = c.f->TakeChanges();
  EXPECT_FALSE(p.Resend);
  ASSERT_EQ(ids(p.Items), (Ids{"u", "t"}));
  EXPECT_EQ(p.Items[1].Status, "ok");
  EXPECT_TRUE(c.f->TakeChanges().Items.empty());

  // Too many to send as changes: the taker is told to send the whole chat.
  std::string many;
  for (size_t i = 0; i <= Follower::kPendingMax; i++) many += prompt("p" + std::to_string(i));
  c.read(many);
  p = c.f->TakeChanges();
  EXPECT_TRUE(p.Resend);
  EXPECT_TRUE(p.Items.empty());
  c.read(prompt("after"));
  p = c.f->TakeChanges();
  EXPECT_FALSE(p.Resend);
  EXPECT_EQ(ids(p.Items), Ids{"after"});
}

TEST(Follower, TurnItems) {
  Clocked c;
  EXPECT_TRUE(c.f->TurnItems().empty());
  c.read(reply("a") + reply("b"));
  EXPECT_EQ(ids(c.f->TurnItems()), (Ids{"a:0", "b:0"}));
  c.read(prompt("u1") + reply("c") + prompt("u2") + reply("d"));
  EXPECT_EQ(ids(c.f->TurnItems()), (Ids{"u2", "d:0"}));
}

TEST(Follower, AgentsWithoutAReaderYetStayEmpty) {
  Clocked c;
  append(c.path, prompt("u"));
  for (const char* agent : {"codex", "agy", "omp"}) {
    auto f = NewFollower(2, c.path, agent);
    EXPECT_TRUE(f->Update().empty());
    EXPECT_TRUE(f->Items().empty());
    EXPECT_FALSE(f->Working());
  }
}

}  // namespace
}  // namespace lumvane::chat
