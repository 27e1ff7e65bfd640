// The control socket under strain, against the real `lumvane serve`:
// requests that wait on a pane never hold up the quick ones.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/fd_io.h"
#include "base/files.h"
#include "testing/daemon_fixture.h"

using namespace lumvane;
using lumvane::testing::connectUnix;
using lumvane::testing::DaemonUnderTest;
using lumvane::testing::eventually;
using lumvane::testing::RunResult;
using lumvane::testing::TempDir;
using nlohmann::json;

namespace {

// Reads a connection to its end; what came.
std::string readToEnd(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

}  // namespace

// A pane whose program reads nothing: each paste into it stalls for a few
// seconds, one after another under the typing lock. However many wait, a
// ping, the tree and stop are answered before the first of them ends.
TEST(ControlServer, StalledTypingHoldsUpNoQuickRequest) {
  constexpr int kSends = 8;
  DaemonUnderTest d;
  TempDir dir;
  std::string ttyFile = dir.path() + "/tty";
  RunResult made = d.cli({"new", "-d", "--command", "stty raw -echo; tty > " + ttyFile + ".tmp && mv " + ttyFile +
                                                        ".tmp " + ttyFile + "; exec sleep 1000"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::string pane = made.out.substr(0, made.out.size() - 1);
  ASSERT_TRUE(eventually([&] { return readFile(ttyFile).ok(); }));
  std::string ttyName = readFile(ttyFile).value();
  ttyName.pop_back();
  Fd tty(open(ttyName.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(tty) << ttyName;

  std::string line = json{{"cmd", "layout"}, {"op", "send"}, {"pane", std::stoll(pane)},
                          {"text", std::string(20000, 'x')}}
                         .dump() +
                     "\n";
  std::atomic<int> answered{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < kSends; i++) {
    int fd = connectUnix(d.socket());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(sendAll(fd, line));
    readers.emplace_back([fd, &answered] {
      if (!readToEnd(fd).empty()) answered++;
      close(fd);
    });
  }
  // The first paste is under way once the pane's input holds some of it.
  ASSERT_TRUE(eventually([&] {
    int queued = 0;
    return ioctl(tty.get(), FIONREAD, &queued) == 0 && queued > 0;
  }));

  EXPECT_EQ(d.request({{"cmd", "ping"}})["ok"], true);
  EXPECT_EQ(answered.load(), 0) << "the ping waited for a stalled paste";
  RunResult tree = d.cli({"ls"});
  EXPECT_EQ(tree.status, 0) << tree.err;
  EXPECT_EQ(answered.load(), 0) << "the tree waited for a stalled paste";
  EXPECT_EQ(d.request({{"cmd", "stop"}})["ok"], true);
  EXPECT_EQ(answered.load(), 0) << "stop waited for a stalled paste";
  EXPECT_EQ(d.stop(0), 0);
  for (auto& t : readers) t.join();
}
