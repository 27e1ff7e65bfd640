// The attach server's viewer sizes, seen from the memory the pane holds: a
// viewer of the largest size costs the cells written on it, and the pane
// gives them back when that viewer resizes down or leaves while a smaller
// one stays. Measured as bytes allocated in this process, which runs the
// daemon record, not as time. And viewers that stop reading in a flood.
#include <malloc.h>
#include <poll.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/fd_io.h"
#include "base/sanitizers.h"
#include "daemon/daemon.h"
#include "daemon/frames.h"
#include "testing/daemon_fixture.h"
#include "testing/in_process_daemon.h"

#if defined(LUMVANE_ASAN)
// The sanitizer's allocator takes the place of malloc's, and mallinfo2 does
// not see it; this is its own count (declared here: neither compiler
// ships a header for it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace lumvane;
using lumvane::testing::TempDir;
using nlohmann::json;

namespace {

constexpr int kBig = 2048;
// Rows the pane's program fills on the big viewer: each holds 2047
// characters, so the cells written come to at least this many times 2047
// characters' worth of bytes.
constexpr int kFilledRows = 300;

// Bytes of the heap in use now, all threads and arenas.
size_t heapInUse() {
#if defined(LUMVANE_ASAN)
  return __sanitizer_get_current_allocated_bytes();
#else
  struct mallinfo2 m = mallinfo2();
  return m.uordblks + m.hblkhd;
#endif
}

double mib(size_t bytes) { return static_cast<double>(bytes) / (1 << 20); }

// One attached client: its connection, read until some text has come.
class Viewer {
 public:
  Viewer(const std::string& socket, int64_t pane, int cols, int rows) {
    fd_ = lumvane::testing::connectUnix(socket);
    EXPECT_GE(fd_, 0);
    (void)sendAll(fd_, json{{"cmd", "attach"}, {"pane", pane}, {"cols", cols}, {"rows", rows}}.dump() + "\n");
    std::string line;
    char c;
    while (::read(fd_, &c, 1) == 1 && c != '\n') line += c;
    EXPECT_NE(line.find("\"ok\":true"), std::string::npos) << line;
  }
  ~Viewer() { leave(); }
  Viewer(const Viewer&) = delete;
  Viewer& operator=(const Viewer&) = delete;

  void type(std::string_view bytes) { EXPECT_TRUE(WriteFrame(fd_, 'i', bytes)); }
  void resize(int cols, int rows) {
    std::string p = {static_cast<char>(cols >> 8), static_cast<char>(cols & 255), static_cast<char>(rows >> 8),
                     static_cast<char>(rows & 255)};
    EXPECT_TRUE(WriteFrame(fd_, 'r', p));
  }
  // Reads output (frames and all) until text has come, for at most 60 s.
  bool waitFor(const std::string& text) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    char buf[1 << 16];
    for (;;) {
      if (seen_.find(text) != std::string::npos) {
        seen_.clear();
        return true;
      }
      if (seen_.size() > text.size()) seen_.erase(0, seen_.size() - text.size());
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return false;
      seen_.append(buf, static_cast<size_t>(n));
    }
  }
  // Reads and drops the output until stopped, so that a viewer nobody
  // looks at never holds up the pane's reader.
  void drainUntil(std::stop_token st) {
    char buf[1 << 16];
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::read(fd_, buf, sizeof buf) <= 0) return;
    }
  }
  void leave() {
    if (fd_ < 0) return;
    (void)WriteFrame(fd_, 'd', "");
    ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string seen_;
};

struct ShrinkCase {
  const char* name;
  // A viewer of 120x40 stays attached throughout, and the big one leaves
  // (rather than resizing itself down).
  bool smallerViewerStays;
};

class AttachSize : public ::testing::TestWithParam<ShrinkCase> {};

TEST_P(AttachSize, TheLargestViewerCostsItsCellsAndThePaneGivesThemBack) {
  const ShrinkCase& c = GetParam();
  TempDir home;
  setenv("SHELL", "/bin/sh", 1);
  auto d = lumvane::testing::ownedTestDaemon(home.path());
  ASSERT_TRUE(d->serveControl());
  // Fills rows of the screen once a line is typed, then waits.
  auto made = d->newTab("", "", home.path(),
                        "read x; l=$(printf '%2047s' '' | tr ' ' x); i=0; while [ $i -lt " +
                            std::to_string(kFilledRows) + " ]; do echo \"$l\"; i=$((i+1)); done; " +
                            "echo fill-$((6*7)); exec sleep 60",
                        "");
  ASSERT_TRUE(made);
  TermPtr t = d->term(made->pane);
  ASSERT_TRUE(t);

  std::unique_ptr<Viewer> small;
  std::jthread drainer;
  if (c.smallerViewerStays) {
    small = std::make_unique<Viewer>(d->socket, made->pane, 120, 40);
    drainer = std::jthread([&](std::stop_token st) { small->drainUntil(st); });
    // Its size is set before it is attached: the big one comes after it.
    ASSERT_TRUE(lumvane::testing::eventually([&] { return t->Viewers() == 1; }));
  }
  size_t before = heapInUse();

  auto big = std::make_unique<Viewer>(d->socket, made->pane, kBig, kBig);
  // The attach answer comes before the resize.
  EXPECT_TRUE(lumvane::testing::eventually([&] { return t->Size() == std::make_pair(kBig, kBig); }))
      << t->Size().first << "x" << t->Size().second;
  // The size alone costs little: rows hold cells once written. Buffers of
  // output still on their way (a loaded machine holds more of them) are
  // waited for rather than counted.
  size_t resized = 0;
  EXPECT_TRUE(lumvane::testing::eventually([&] { return (resized = heapInUse()) < before + (1u << 20); }))
      << mib(resized - before) << " MiB after the resize";

  big->type("\n");
  ASSERT_TRUE(big->waitFor("fill-42"));
  size_t filled = heapInUse();
  size_t written = static_cast<size_t>(kFilledRows) * 2047 * 4;
  ASSERT_GT(filled, before + written) << mib(filled - before) << " MiB with the rows filled";

  if (c.smallerViewerStays) {
    big->leave();
  } else {
    big->resize(120, 40);
  }
  EXPECT_TRUE(lumvane::testing::eventually([&] { return t->Size() == std::make_pair(120, 40); }));
  size_t shrunk = 0;
  EXPECT_TRUE(lumvane::testing::eventually([&] { return (shrunk = heapInUse()) < before + (1u << 20); }))
      << mib(shrunk - before) << " MiB once back at 120x40, " << mib(filled - before) << " MiB while filled";

  big.reset();
  if (drainer.joinable()) {
    drainer.request_stop();
    drainer.join();
  }
  small.reset();
  d->shutdown();
}

INSTANTIATE_TEST_SUITE_P(Shrinks, AttachSize,
                         ::testing::Values(ShrinkCase{"WhenTheViewerResizesDown", false},
                                           ShrinkCase{"WhenTheBigViewerLeavesASmallerOne", true}),
                         [](const ::testing::TestParamInfo<ShrinkCase>& i) { return std::string(i.param.name); });

// Viewers that stop reading in a flood are dropped, all of them, and the
// flood goes on to its end for the one that reads. Its 2.7 MB are many
// times what the stalled sockets hold, so it cannot end before they fill.
TEST(AttachStalled, StalledViewersAreDroppedAndTheFloodGoesOn) {
  constexpr int kStalled = 5;
  TempDir home;
  setenv("SHELL", "/bin/sh", 1);
  auto d = lumvane::testing::ownedTestDaemon(home.path());
  ASSERT_TRUE(d->serveControl());
  auto made = d->newTab("", "", home.path(), "read x; seq 1 400000; echo flood-$((6*7)); exec sleep 60", "");
  ASSERT_TRUE(made);
  TermPtr t = d->term(made->pane);
  ASSERT_TRUE(t);

  // Attached, answered, and never read again.
  std::vector<int> stalled;
  for (int i = 0; i < kStalled; i++) {
    int fd = lumvane::testing::connectUnix(d->socket);
    ASSERT_GE(fd, 0);
    (void)sendAll(fd, json{{"cmd", "attach"}, {"pane", made->pane}}.dump() + "\n");
    char c;
    while (::read(fd, &c, 1) == 1 && c != '\n') {
    }
    stalled.push_back(fd);
  }
  ASSERT_TRUE(lumvane::testing::eventually([&] { return t->Viewers() == kStalled; }));
  Viewer reading(d->socket, made->pane, 80, 24);
  reading.type("\n");
  EXPECT_TRUE(reading.waitFor("flood-42"));
  EXPECT_TRUE(lumvane::testing::eventually([&] { return t->Viewers() == 1; }));
  // Each stalled connection was shut: what it holds, then its end.
  for (int fd : stalled) {
    char buf[1 << 16];
    ssize_t n;
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    }
    EXPECT_EQ(n, 0);
    ::close(fd);
  }
  reading.leave();
  d->shutdown();
}

}  // namespace
