// The control socket under strain, against the real `lumvane serve`:
// requests that wait on a pane never hold up the quick ones, and running
// out of descriptors costs a moment, told once.
#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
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
using lumvane::testing::countOf;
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

int openDescriptors(pid_t pid) {
  DIR* d = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!d) return -1;
  int n = 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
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

// Clients that send a request with a long answer and never read it: their
// answers wait for them on tasks that may wait, while every other client
// is answered. Once they go, so do their answers.
TEST(ControlServer, ClientsThatTakeNoAnswerHoldUpNoOther) {
  DaemonUnderTest d;
  // The answer repeats the unknown name: far more than a socket holds.
  const std::string line = json{{"cmd", std::string(4u << 20, 'x')}}.dump() + "\n";
  std::vector<Fd> silent;
  for (int i = 0; i < 8; i++) {
    silent.emplace_back(connectUnix(d.socket()));
    ASSERT_TRUE(silent.back());
    ASSERT_TRUE(sendAll(silent.back().get(), line));
  }
  // Guarded, so that a daemon that never answers fails the test.
  Fd ping(connectUnix(d.socket()));
  ASSERT_TRUE(ping);
  ASSERT_TRUE(sendAll(ping.get(), "{\"cmd\":\"ping\"}\n"));
  pollfd p{ping.get(), POLLIN, 0};
  ASSERT_EQ(poll(&p, 1, 30000), 1) << "the ping waited for clients that read nothing";
  EXPECT_NE(readToEnd(ping.get()).find("\"ok\":true"), std::string::npos);
  // The first answer begins as it should, the rest waiting in the daemon.
  std::string start(64, '\0');
  ASSERT_EQ(read(silent.front().get(), start.data(), start.size()), 64);
  EXPECT_EQ(start.substr(0, 26), "{\"error\":\"unknown command ");
  silent.clear();
  EXPECT_EQ(d.request({{"cmd", "ping"}})["ok"], true);
}

// Out of descriptors but for a few: a hundred clients that connect and
// hang up are let in as fast as descriptors come free, not one pause at a
// time, and the lack is told once, however long it lasts.
TEST(ControlServer, OutOfDescriptorsToldOnceAndServedWhenFree) {
  constexpr int kLeftFree = 2;
  DaemonUnderTest d;
  ASSERT_EQ(d.request({{"cmd", "ping"}})["ok"], true);
  const int own = openDescriptors(d.pid());
  ASSERT_GT(own, 0);
  rlimit few{rlim_t(own + kLeftFree), rlim_t(own + kLeftFree)};
  ASSERT_EQ(prlimit(d.pid(), RLIMIT_NOFILE, &few, nullptr), 0);
  std::vector<Fd> hangUps;
  for (int i = 0; i < 100; i++) {
    hangUps.emplace_back(connectUnix(d.socket()));
    ASSERT_TRUE(hangUps.back()) << i;
  }
  const std::string told = "control: Too many open files";
  ASSERT_TRUE(eventually([&] { return d.log().find(told) != std::string::npos; })) << d.log();
  hangUps.clear();

  EXPECT_EQ(d.request({{"cmd", "ping"}})["ok"], true);
  EXPECT_EQ(d.request({{"cmd", "ping"}})["ok"], true);
  EXPECT_EQ(countOf(d.log(), told), 1u) << d.log();
}
