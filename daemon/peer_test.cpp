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

// A session leader and an orphan in its session: the orphan's parent is no
// longer the leader, so only the session links them. The runner's own
// session can't be used: inside a container its leader may lie outside the
// pid namespace, and then the session id reads as 0.
struct OrphanInSession {
  pid_t leader = -1;
  pid_t orphan = -1;
};

OrphanInSession spawnOrphanInSession() {
  OrphanInSession got;
  int p[2];
  if (pipe(p) != 0) return got;
  pid_t leader = fork();
  if (leader == 0) {
    close(p[0]);
    setsid();
    pid_t middle = fork();
    if (middle == 0) {
      pid_t middleSelf = getpid();
      pid_t orphan = fork();
      if (orphan == 0) {
        // Wait for the middle process to go, so the parent is no longer it.
        while (getppid() == middleSelf) usleep(1000);
        pid_t self = getpid();
        if (write(p[1], &self, sizeof self) != sizeof self) _exit(1);
        for (;;) pause();
      }
      _exit(0);
    }
    waitpid(middle, nullptr, 0);
    for (;;) pause();
  }
  close(p[1]);
  got.leader = leader;
  pid_t orphan = -1;
  if (read(p[0], &orphan, sizeof orphan) == sizeof orphan) got.orphan = orphan;
  close(p[0]);
  return got;
}

TEST(Peer, InsideBySessionByAncestryOrOutside) {
  OrphanInSession s = spawnOrphanInSession();
  pid_t ownSession = spawnWaiting([] { setsid(); });
  ASSERT_GT(s.leader, 0);
  ASSERT_GT(s.orphan, 0);
  ASSERT_GT(ownSession, 0);
  ASSERT_EQ(procStat(s.orphan, 3), s.leader);
  ASSERT_NE(procStat(s.orphan, 1), s.leader);
  struct Case {
    const char* name;
    pid_t peer;
    std::map<pid_t, int64_t> shells;
    PeerPane want;
  } cases[] = {
      {"same session as a pane shell", s.orphan, {{s.leader, 7}}, {7, true}},
      {"setsid child of a pane shell", ownSession, {{getpid(), 9}}, {9, true}},
      {"unrelated pane shell", ownSession, {{s.leader, 7}}, {-1, false}},
      {"no live terminals", s.orphan, {}, {-1, false}},
      {"unreadable peer", -1, {{getpid(), 9}}, {-1, false}},
  };
  for (const auto& c : cases) {
    PeerPane got = paneOfProcess(c.peer, c.shells);
    EXPECT_EQ(got.pane, c.want.pane) << c.name;
    EXPECT_EQ(got.inside, c.want.inside) << c.name;
  }
  kill(s.orphan, SIGKILL);
  reap(s.leader);
  reap(ownSession);
}
