// The listening-port scan: the TCP tables, the ancestry walk, real
// listening sockets, and a web server started in a real pane.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "daemon/remote/ports.h"
#include "testing/daemon_fixture.h"
#include "testing/in_process_daemon.h"
#include "testing/line_peer.h"

using namespace lumvane;
using lumvane::testing::eventually;
using lumvane::testing::TempDir;

namespace {

TEST(TCPTable, ListeningSocketsOnly) {
  const char* table =
      "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
      "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4242 1 0\n"
      "   1: 0100007F:0BB8 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 4243 1 0\n"
      "   2: 00000000000000000000000001000000:0050 00000000000000000000000000000000:0000 0A 0 0 0 0 0 4244\n"
      "   3: 0100007F:ZZZZ 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 4245\n"
      "   4: 0100007F:1F91 00000000:0000 0A too few fields\n"
      "   5: 0100007F:100000000 00000000:0000 0A 0 0 0 0 0 4246\n"
      "   6: 0100007F:1F92 00000000:0000 0A 0 0 0 0 0 notanumber\n"
      "   7: 0100007F:10000 00000000:0000 0A 0 0 0 0 0 4247\n"
      "   8: 0100007F:FFFFFFFF 00000000:0000 0A 0 0 0 0 0 4248\n";
  std::map<unsigned long, int> inodes;
  parseTCPTable(table, inodes);
  EXPECT_EQ(inodes, (std::map<unsigned long, int>{{4242, 8080}, {4244, 80}}));
  // The first line is the heading, whatever it holds.
  inodes.clear();
  parseTCPTable("   0: 0100007F:1F90 00000000:0000 0A 0 0 0 0 0 4242\n", inodes);
  EXPECT_TRUE(inodes.empty());
}

TEST(PortAncestry, SixtyFourIdsAtMost) {
  std::map<long, long> parents;
  for (long p = 1000; p < 1100; p++) parents[p + 1] = p;  // 1001's parent is 1000, ...
  parents[1000] = 1;
  std::map<long, int64_t> shells{{1000, 7}};
  EXPECT_EQ(paneByAncestry(1000, parents, shells), 7);
  EXPECT_EQ(paneByAncestry(1063, parents, shells), 7);  // 63 generations below the shell
  EXPECT_EQ(paneByAncestry(1064, parents, shells), std::nullopt);
  EXPECT_EQ(paneByAncestry(5, parents, shells), std::nullopt);  // no parent known
  // The walk stops below 2: process 1 is never taken for a pane's shell.
  EXPECT_EQ(paneByAncestry(1001, parents, {{1, 9}}), std::nullopt);
  // The nearest shell wins.
  EXPECT_EQ(paneByAncestry(1050, parents, {{1000, 7}, {1040, 8}}), 8);
}

// A listening socket on loopback; its port.
int listenOn(int family, int port = 0) {
  int fd = socket(family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_storage ss{};
  socklen_t len;
  if (family == AF_INET) {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_port = htons(static_cast<uint16_t>(port));
    a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(static_cast<uint16_t>(port));
    a->sin6_addr = in6addr_loopback;
    int v6only = 1;
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, sizeof v6only);
    len = sizeof *a;
  }
  if (bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || listen(fd, 4) != 0) {
    close(fd);
    return -1;
  }
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  int p = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&ss)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return (fd << 16) | p;
}

TEST(ListeningPorts, RealSockets) {
  // A child holding a socket of its own belongs to the pane of its parent.
  // It starts first, so it holds none of the sockets below.
  int pipefd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  pid_t child = fork();
  if (child == 0) {
    int c = listenOn(AF_INET);
    int cp = c & 0xffff;
    if (write(pipefd[1], &cp, sizeof cp) != sizeof cp) _exit(1);
    pause();
    _exit(0);
  }
  int childPort = 0;
  ASSERT_EQ(read(pipefd[0], &childPort, sizeof childPort), static_cast<ssize_t>(sizeof childPort));

  int a = listenOn(AF_INET);
  ASSERT_GT(a, 0);
  int port = a & 0xffff, fd4 = a >> 16;
  // The same port on IPv6 shows once.
  int b = listenOn(AF_INET6, port);
  int fd6 = b > 0 ? b >> 16 : -1;

  PortMap m = listeningPorts({{static_cast<long>(getpid()), 42}});
  ASSERT_TRUE(m.count(42));
  std::vector<int> want{port, childPort};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(m[42], want);
  EXPECT_EQ(m.size(), 1u);

  // Only the child's own socket for a pane whose shell is the child.
  m = listeningPorts({{static_cast<long>(child), 5}});
  EXPECT_EQ(m, (PortMap{{5, {childPort}}}));
  EXPECT_TRUE(listeningPorts({}).empty());

  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  close(fd4);
  if (fd6 >= 0) close(fd6);
  close(pipefd[0]);
  close(pipefd[1]);
  EXPECT_EQ(listeningPorts({{static_cast<long>(getpid()), 42}}).count(42), 0u);
}

TEST(PortTableTest, Cadence) {
  PortTable t;
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_FALSE(t.due(false, t0));  // no phone session, no scan
  EXPECT_TRUE(t.due(true, t0));
  EXPECT_FALSE(t.due(true, t0 + std::chrono::seconds(4)));
  EXPECT_TRUE(t.due(true, t0 + std::chrono::seconds(5)));
  EXPECT_FALSE(t.store({}));
  EXPECT_TRUE(t.store({{3, {8080}}}));
  EXPECT_FALSE(t.store({{3, {8080}}}));
  EXPECT_EQ(t.of(3), std::vector<int>{8080});
  EXPECT_TRUE(t.of(4).empty());
  EXPECT_TRUE(t.store({{3, {8080, 9000}}}));
  EXPECT_TRUE(t.store({}));
}

TEST(ListeningPorts, WebServerInAPane) {
  std::string node = lumvane::testing::nodeForPeers();
  ASSERT_FALSE(node.empty()) << "node or the phone-link packages are missing: run scripts/setup.sh";
  TempDir home;
  Daemon& d = lumvane::testing::newTestDaemon(home.path());
  setenv("SHELL", "/bin/sh", 1);
  // A free port, given to the server.
  int probe = listenOn(AF_INET);
  ASSERT_GT(probe, 0);
  int port = probe & 0xffff;
  close(probe >> 16);

  auto a = d.newTab("work", "", home.path(), "", "");
  auto b = d.newTab("work", "", home.path(), "", "");
  ASSERT_TRUE(a && b);
  // Two generations below the shell, on IPv4 and IPv6.
  std::string cmd = "sh -c 'sh -c \"" + node + " " + lumvane::testing::phoneLinkDir() +
                    "/web_server.mjs --dual --port " + std::to_string(port) + "\"'";
  ASSERT_TRUE(eventually([&] {
    auto t = d.term(a->pane);
    return t && !t->Text().empty();
  }));
  ASSERT_TRUE(d.sendText(a->pane, cmd, true, false).ok());

  PortTable table;
  ASSERT_TRUE(eventually(
      [&] {
        table.store(listeningPorts(d));
        return table.of(a->pane) == std::vector<int>{port};
      },
      std::chrono::seconds(20)))
      << "ports: " << table.ports().size();
  EXPECT_TRUE(table.of(b->pane).empty());

  // The tick's scan signals the change once, and scans again only when due.
  PortTable fresh;
  d.changed.tryTake();
  scanPorts(d, fresh, true);
  EXPECT_TRUE(d.changed.tryTake());
  EXPECT_EQ(fresh.ports(), table.ports());
  fresh.store({});
  scanPorts(d, fresh, true);
  EXPECT_FALSE(d.changed.tryTake());
  EXPECT_TRUE(fresh.ports().empty());
  lumvane::testing::stopTestDaemon(d);
}

}  // namespace
