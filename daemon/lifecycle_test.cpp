// A daemon record's whole life in the test's process: it serves its socket,
// runs panes and attached clients, then stops, joins every thread it
// started and is destroyed.
#include <dirent.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/fd_io.h"
#include "daemon/daemon.h"
#include "testing/daemon_fixture.h"
#include "testing/in_process_daemon.h"

using namespace lumvane;
using lumvane::testing::TempDir;
using nlohmann::json;

namespace {

size_t threadCount() {
  size_t n = 0;
  DIR* d = opendir("/proc/self/task");
  if (!d) return 0;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') n++;
  closedir(d);
  return n;
}

// Sends one request line; the answer line, or "" when none came.
std::string ask(const std::string& socket, const std::string& line, int* keep = nullptr) {
  int fd = lumvane::testing::connectUnix(socket);
  if (fd < 0) return "";
  (void)sendAll(fd, line + "\n");
  std::string got;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') got += c;
  if (keep) *keep = fd;
  else ::close(fd);
  return got;
}

}  // namespace

TEST(DaemonRecord, StopsJoinsAndLeavesNoThread) {
  TempDir home;
  setenv("SHELL", "/bin/sh", 1);
  size_t before = threadCount();
  ASSERT_GT(before, 0u);
  {
    auto d = lumvane::testing::ownedTestDaemon(home.path());
    ASSERT_TRUE(d->serveControl());
    auto made = d->newTab("", "", home.path(), "", "echo started");
    ASSERT_TRUE(made);
    auto second = d->newTab("", "", home.path(), "trap '' HUP; sleep 60", "");
    ASSERT_TRUE(second);

    EXPECT_NE(ask(d->socket, R"({"cmd":"ping"})").find("\"ok\":true"), std::string::npos);
    // Connections that are still open at shutdown: one attached, one that
    // waits for an agent's turn, one that never sends its request.
    int attached = -1;
    std::string hello = ask(d->socket, json{{"cmd", "attach"}, {"pane", made->pane}}.dump(), &attached);
    EXPECT_NE(hello.find("\"ok\":true"), std::string::npos) << hello;
    int silent = lumvane::testing::connectUnix(d->socket);
    ASSERT_GE(silent, 0);
    d->queueTyping([] {});
    EXPECT_GT(threadCount(), before);

    d->shutdown();
    d.reset();
    ::close(attached);
    ::close(silent);
  }
  // Threads that have returned may take a moment to leave the list.
  EXPECT_TRUE(lumvane::testing::eventually([&] { return threadCount() <= before; }, std::chrono::seconds(20)))
      << threadCount() << " threads, " << before << " before";
  // The final save kept both tabs.
  auto state = json::parse(std::ifstream(home.path() + "/state.json"));
  EXPECT_EQ(state["streams"][0]["tabs"].size(), 2u) << state.dump();
}
