// The agent and request commands against a stand-in daemon, and against
// the real one.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "cmd/lumvane/agent_commands.h"
#include "testing/cli_test_util.h"
#include "testing/recording_socket.h"
#include "testing/daemon_fixture.h"

using namespace lumvane::cli::testing;

namespace {

// Clears LUMVANE_PANE_ID so that a run from inside a Lumvane terminal behaves like one outside;
// secretCmd treats empty as unset. The caller's entries come last and are meant to override these,
// as the tests that set a pane of 5 rely on.
lumvane::testing::RunResult runCli(const std::vector<std::string>& args, const std::string& sock,
                                    const std::vector<std::string>& env = {}) {
  std::vector<std::string> e = {"LUMVANE_SOCKET=" + sock, "LUMVANE_PANE_ID="};
  e.insert(e.end(), env.begin(), env.end());
  return runLumvane(args, e);
}

// The last request received. With none it gives a JSON null, so the comparison fails plainly where
// parsing an empty text would throw.
json sent(RecordingSocket& s) {
  auto lines = s.lines();
  return lines.empty() ? json() : json::parse(lines.back());
}

}  // namespace

// All cases share one socket, so the connection count at the end covers every row: none of these
// mistakes may reach the daemon. The last row is well formed and differs in status, 1 and not 2,
// because it is refused for where it runs.
TEST(AgentCommands, UsageErrors) {
  RecordingSocket s;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"read"}, 2, "lumvane read: name a pane number (lumvane ls lists them)\n"},
      {{"read", "--max", "abc", "3"}, 2, "lumvane read: --max needs a number\n"},
      {{"wait", "3", "--timeout"}, 2, "lumvane wait: --timeout needs a number\n"},
      {{"approve", "id", "yes"}, 2, "lumvane approve ID allow|deny (lumvane approvals lists them)\n"},
      {{"devices", "zap", "abc"}, 2, "lumvane devices [approve|remove|view|full ID]\n"},
      {{"devices", "rm"}, 2, "lumvane devices [approve|remove|view|full ID]\n"},
      {{"show"}, 2, "lumvane show: name a file (.html, .svg, .png, .jpg)\n"},
      {{"show", "--bad", "x"}, 2, "lumvane show: unknown option --bad\n"},
      {{"secret", "NAME", "--"}, 2,
       "lumvane secret: say where it goes: lumvane secret NAME -- CMD… (in $NAME) or --out FILE. It's never "
       "printed.\n"},
      {{"secret", "A", "B", "--out", "f"}, 2, "lumvane secret: one NAME, then -- CMD (or --out FILE)\n"},
      {{"secret", "A", "--why"}, 2, "lumvane secret: --why needs a value\n"},
      {{"secret", "-x"}, 2, "lumvane secret: unknown option -x\n"},
      // Outside a tab: refused before it claims to ask, and never sent.
      {{"secret", "A", "--out", "f"}, 1, "lumvane secret: only works in a Lumvane terminal (lumvane new opens one)\n"},
  };
  for (const auto& c : cases) {
    auto r = runCli(c.args, s.path());
    EXPECT_EQ(r.status, c.status) << c.args[0];
    // Compared in full, so a change to the wording in the commands has to be made here too.
    EXPECT_EQ(r.err, c.err) << c.args[0];
  }
  EXPECT_EQ(s.connections(), 0);
}

// The exact JSON is pinned, types included: max is the number 50 while the pane stays the string
// "7". The v key is not set by the commands themselves but added on the way out, so each expected
// request lists it. The exit status is left unchecked here.
TEST(AgentCommands, RequestsSent) {
  struct Case {
    std::vector<std::string> args;
    json want;
  } cases[] = {
      {{"read", "--screen", "--max", "50", "7"}, {{"cmd", "read"}, {"screen", true}, {"max", 50}, {"pane", "7"}, {"v", 1}}},
      {{"wait", "7", "--timeout", "5"}, {{"cmd", "wait"}, {"timeout", 5}, {"pane", "7"}, {"v", 1}}},
      {{"approve", "abc", "deny"}, {{"cmd", "approve"}, {"id", "abc"}, {"allow", false}, {"v", 1}}},
      {{"devices", "rm", "abc"}, {{"cmd", "device"}, {"cid", "abc"}, {"op", "remove"}, {"v", 1}}},
      {{"devices", "full", "abc"}, {{"cmd", "device"}, {"cid", "abc"}, {"op", "role"}, {"role", "full"}, {"v", 1}}},
  };
  for (const auto& c : cases) {
    // A new socket for each case, so that sent can't return the request of an earlier one.
    RecordingSocket s;
    runCli(c.args, s.path());
    EXPECT_EQ(sent(s), c.want) << c.args[0];
  }
}

// The reply is canned, so this checks just how an answer maps to a status: ok gives 0, timedOut
// gives 124, and neither gives 1. The text goes to stdout in all three.
TEST(AgentCommands, ReadWaitStatuses) {
  struct Case {
    std::string reply;
    int status;
    std::string out;
  } cases[] = {{R"({"ok":true,"out":"turn","working":false})" "\n", 0, "turn\n"},
               {R"({"ok":false,"out":"Still working","timedOut":true})" "\n", 124, "Still working\n"},
               {R"({"ok":false,"out":"No pane 3."})" "\n", 1, "No pane 3.\n"}};
  for (const auto& c : cases) {
    RecordingSocket s(c.reply);
    auto r = runCli({"wait", "3"}, s.path());
    EXPECT_EQ(r.status, c.status) << c.reply;
    EXPECT_EQ(r.out, c.out) << c.reply;
  }
}

TEST(AgentCommands, ApprovalsAndDevicesListing) {
  RecordingSocket none(R"({"items":[]})" "\n");
  EXPECT_EQ(runCli({"approvals"}, none.path()).out, "Nothing waiting.\n");
  // The pane arrives as a string here and still prints as a number.
  RecordingSocket some(R"({"items":[{"id":"a-b","pane":"4","agent":"claude","tool":"Bash","summary":"Run: ls"}]})" "\n");
  EXPECT_EQ(runCli({"approvals"}, some.path()).out, "a-b  pane 4  claude: Run: ls\n");
  RecordingSocket devs(R"({"devices":[{"cid":"c1","name":"Phone","pairedAt":0,"pending":true,"role":"view","connected":true}]})" "\n");
  // The zone is fixed because pairedAt 0 would fall on the day before in a zone west of UTC.
  std::string out = runCli({"devices"}, devs.path(), {"TZ=UTC"}).out;
  // Notes appear in the order the command adds them, not in the order of the JSON keys.
  EXPECT_EQ(out, "c1  Phone  paired 1970-01-01  connected, waiting for approval: lumvane devices approve c1, view only\n");
  RecordingSocket err(R"({"error":"no approval x"})" "\n");
  auto r = runCli({"approve", "x", "allow"}, err.path());
  EXPECT_EQ(r.status, 1);
  // The prefix is plain "lumvane:" because approveCmd prints no error of its own.
  EXPECT_EQ(r.err, "lumvane: no approval x\n");
}

// Follows a secret to both of its targets, a file and a command's environment, then through the
// failures. The socket's value is fixed, so the test can look for it where it belongs and where it
// must not appear.
TEST(AgentCommands, SecretOutFileAndCommand) {
  TempDir dir;
  RecordingSocket s(R"({"value":"s3cr3t"})" "\n");
  std::string file = dir.path() + "/token";
  // Longer than the six characters of the secret, so a write that did not truncate would leave a
  // tail behind.
  std::ofstream(file) << "old contents that are longer";
  // Starts out readable by others, which shows that an existing file is tightened to 0600.
  chmod(file.c_str(), 0644);
  auto r = runCli({"secret", "API_KEY", "--why", "deploy", "--out", file}, s.path(), {"LUMVANE_PANE_ID=5"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(lumvane::readFile(file).value(), "s3cr3t");
  struct stat st;
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Neither stream may show the value; the messages name just the secret and the file.
  EXPECT_EQ(r.out.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos);
  EXPECT_EQ(sent(s), json({{"cmd", "secret"}, {"name", "API_KEY"}, {"why", "deploy"}, {"pane", "5"}, {"v", 1}}));

  // Never through a symlink left at the path.
  std::string target = dir.path() + "/target";
  std::string link = dir.path() + "/link";
  std::ofstream(target) << "keep";
  ASSERT_EQ(symlink(target.c_str(), link.c_str()), 0);
  const std::vector<std::string> inPane = {"LUMVANE_PANE_ID=5"};
  auto viaLink = runCli({"secret", "API_KEY", "--out", link}, s.path(), inPane);
  EXPECT_EQ(viaLink.status, 1);
  // Reading the target and not the link shows that the open failed before truncating anything.
  EXPECT_EQ(lumvane::readFile(target).value(), "keep");

  // The command gets the value in its environment.
  auto cmd = runCli({"secret", "API_KEY", "--", "/bin/sh", "-c", "test \"$API_KEY\" = s3cr3t && echo matched"}, s.path(),
                    inPane);
  EXPECT_EQ(cmd.status, 0) << cmd.err;
  EXPECT_EQ(cmd.out, "matched\n");
  // A value already in the environment is replaced, not left first in line.
  auto stale = runCli({"secret", "API_KEY", "--", "/usr/bin/env"}, s.path(), {"API_KEY=stale", "LUMVANE_PANE_ID=5"});
  EXPECT_EQ(stale.status, 0) << stale.err;
  EXPECT_NE(stale.out.find("API_KEY=s3cr3t\n"), std::string::npos);
  EXPECT_EQ(stale.out.find("API_KEY=stale"), std::string::npos);
  // A bare name that the path search can't find.
  EXPECT_EQ(runCli({"secret", "API_KEY", "--", "no-such-program-here"}, s.path(), inPane).status, 127);
  // This file exists but is not executable. 126 comes just from the branch after execve, so the
  // path search has to let a name with a slash through to it.
  EXPECT_EQ(runCli({"secret", "API_KEY", "--", "/etc/hostname"}, s.path(), inPane).status, 126);
  EXPECT_EQ(runCli({"secret", "API_KEY", "--", "/no/such/prog"}, s.path(), inPane).status, 127);

  // An error in place of a value: the daemon's own wording is shown after the command's prefix,
  // with status 1.
  RecordingSocket declined(R"({"error":"Declined."})" "\n");
  auto no = runCli({"secret", "API_KEY", "--out", file}, declined.path(), inPane);
  EXPECT_EQ(no.status, 1);
  EXPECT_NE(no.err.find("lumvane secret: Declined."), std::string::npos);
}

TEST(AgentCommands, ServiceUnitVerifies) {
  auto r = runLumvane({"service"});
  EXPECT_EQ(r.status, 0);
  char exe[PATH_MAX];
  // Resolved first because the unit holds the program's real path, which may differ from
  // LUMVANE_BIN if that has links in it.
  ASSERT_NE(realpath(LUMVANE_BIN, exe), nullptr);
  EXPECT_NE(r.out.find("ExecStart=" + std::string(exe) + " serve\n"), std::string::npos);
  EXPECT_EQ(r.out.back(), '\n');
  TempDir dir;
  // systemd tells the kind of unit from the suffix, so the file needs .service for the check.
  std::string unit = dir.path() + "/lumvane.service";
  std::ofstream(unit) << r.out;
  // Lets systemd judge the text itself, which catches a misspelt key or section that a string
  // comparison would miss. It also needs the ExecStart program to exist.
  auto v = runProgram({"/usr/bin/systemd-analyze", "verify", unit});
  EXPECT_EQ(v.status, 0) << v.out << v.err;
}

// Confirms that the real daemon answers in the shapes the canned replies assume. The show refusal
// comes back in out and lands on stdout, while the secret refusal comes in error and lands on
// stderr.
TEST(AgentCommands, AgainstTheRealDaemon) {
  lumvane::testing::DaemonUnderTest d;
  auto r = d.cli({"approvals"});
  EXPECT_EQ(r.out, "Nothing waiting.\n");
  auto show = d.cli({"show", "/etc/hosts"});
  EXPECT_EQ(show.status, 1);
  EXPECT_EQ(show.out, "lumvane show only works in a Lumvane terminal\n");
  // A pane id the daemon does not find the caller in: its own refusal.
  auto secret = d.cli({"secret", "X", "--out", d.home() + "/f"}, "", {"LUMVANE_PANE_ID=1"});
  EXPECT_EQ(secret.status, 1);
  EXPECT_NE(secret.err.find("lumvane secret only works in a Lumvane terminal"), std::string::npos);
  // An unknown pane is reported as ordinary output, matching the canned reply in ReadWaitStatuses.
  EXPECT_EQ(d.cli({"read", "99"}).out, "No pane 99.\n");
}
