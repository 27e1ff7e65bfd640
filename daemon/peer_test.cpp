#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "daemon/peer.h"

using namespace lumvane;

namespace {

// A child that runs `setup` and then waits to be killed; its pid is known
// to the parent only once setup is done.
pid_t spawnWaiting(void (*setup)()) {
  int p[2];
  if (pipe(p) != 0) return -1;
  pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    setup();
    char ok = 1;
    if (write(p[1], &ok, 1) != 1) _exit(1);
    for (;;) pause();
  }
  close(p[1]);
  char ok;
  if (read(p[0], &ok, 1) != 1) pid = -1;
  close(p[0]);
  return pid;
}

void reap(pid_t pid) {
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace

TEST(Peer, ProcStatSurvivesParenthesesInNames) {
  pid_t child = spawnWaiting([] { prctl(PR_SET_NAME, "we) ird ) x", 0, 0, 0); });
  ASSERT_GT(child, 0);
  EXPECT_EQ(procStat(child, 1), getpid());
  EXPECT_EQ(procStat(child, 3), getsid(0));
  EXPECT_EQ(procStat(child, 0), 0);  // the state letter is not a number
  EXPECT_EQ(procStat(child, 400), -1);
  EXPECT_EQ(procStat(999999999, 1), -1);
  reap(child);
}

TEST(Peer, InsideBySessionByAncestryOrOutside) {
  pid_t sameSession = spawnWaiting([] {});
  pid_t ownSession = spawnWaiting([] { setsid(); });
  ASSERT_GT(sameSession, 0);
  ASSERT_GT(ownSession, 0);
  struct Case {
    const char* name;
    pid_t peer;
    std::map<pid_t, int64_t> shells;
    PeerPane want;
  } cases[] = {
      {"same session as a pane shell", sameSession, {{getsid(0), 7}}, {7, true}},
      {"setsid child of a pane shell", ownSession, {{getpid(), 9}}, {9, true}},
      {"unrelated pane shell", ownSession, {{sameSession, 7}}, {-1, false}},
      {"no live terminals", sameSession, {}, {-1, false}},
      {"unreadable peer", -1, {{getpid(), 9}}, {-1, false}},
  };
  for (const auto& c : cases) {
    PeerPane got = paneOfProcess(c.peer, c.shells);
    EXPECT_EQ(got.pane, c.want.pane) << c.name;
    EXPECT_EQ(got.inside, c.want.inside) << c.name;
  }
  reap(sameSession);
  reap(ownSession);
}
