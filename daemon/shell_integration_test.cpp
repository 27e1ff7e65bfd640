/*
 * Tests the quoting, the written script files, the choice of shell arguments, and the hooks in
 * real bash and zsh sessions. For a live case, runPane builds a home folder and a fake hook
 * program that logs its calls, starts the shell on a pseudo-terminal, and types each step once the
 * prompt before it has appeared. The sorted log must then equal the events that expectedEvents
 * derives from the same steps. The file tests pass over zsh when it is not installed, but a live
 * case fails if its shell is missing.
 */
#include "daemon/shell_integration.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/files.h"
#include "base/quote.h"
#include "testing/daemon_fixture.h"

// The case tables name only the fields they need.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace lumvane {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Has to give the same text as the scripts' base64 with its newlines removed, as the events are
// compared whole.
std::string b64(const std::string& in) { return base64Std(in); }

// Looks in fixed folders and not in PATH, first hit wins. Gives an empty string when nothing
// executable is found, which callers must check.
std::string findProgram(const std::string& name) {
  for (const char* dir : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    std::string p = std::string(dir) + "/" + name;
    if (access(p.c_str(), X_OK) == 0) return p;
  }
  return "";
}

// The path needs a slash, as the part before the last one is made as folders. A failed ASSERT
// leaves only this helper, so the calling test goes on with the failure recorded.
void writeFile(const std::string& path, const std::string& data, mode_t mode = 0644) {
  ASSERT_TRUE(mkdirAll(path.substr(0, path.find_last_of('/')), 0700).ok());
  std::ofstream(path) << data;
  // Set after the write so that the umask has no say in the final mode.
  ASSERT_EQ(chmod(path.c_str(), mode), 0) << path;
}

// Does not follow symbolic links. A missing path gives 0, which matches none of the modes the
// tests expect.
mode_t modeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// ---------------------------------------------------------------- quoting

TEST(ShellQuote, Forms) {
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("/usr/bin/lumvane"), "'/usr/bin/lumvane'");
  // A quote inside the text closes the quoted string, adds an escaped quote and opens a new
  // string.
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
  // The same rule with nothing around the quotes: empty strings are left before, between and after
  // them.
  EXPECT_EQ(shellQuote("''"), "''\\'''\\'''");
}

// Lets a real sh undo the quoting. printf '%s' adds no newline and leaves backslashes alone, so
// the output must equal the input byte for byte.
TEST(ShellQuote, RoundTripsThroughSh) {
  for (std::string s : {std::string("plain"), std::string("it's a 'quoted' word"),
                        std::string("$HOME `id` $(id) \\ \" * ? [a] ~ ; & | < > !"),
                        std::string("two\nlines\tand tab"), std::string("'"), std::string("")}) {
    auto r = testing::runProgram({"/bin/sh", "-c", "printf '%s' " + shellQuote(s)});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, s);
  }
}

// ---------------------------------------------------------------- files

TEST(WriteShellIntegration, WritesPrivateScripts) {
  testing::TempDir tmp;
  const std::string data = tmp.path() + "/data";
  // Old files with loose modes are replaced.
  writeFile(data + "/shell/bashrc", "old contents\n", 0644);
  ASSERT_EQ(chmod((data + "/shell").c_str(), 0700), 0);

  // The quote in the path shows whether the scripts carry it escaped; a raw one would end the
  // quoted word early.
  ASSERT_TRUE(writeShellIntegration(data, "/opt/it's/lumvane").ok());

  EXPECT_EQ(modeOf(data + "/shell"), 0700u);
  EXPECT_EQ(modeOf(data + "/shell/zsh"), 0700u);
  for (const char* f : {"blocks.zsh", "zsh/.zshenv", "bashrc"}) {
    std::string path = data + "/shell/" + f;
    SCOPED_TRACE(path);
    EXPECT_EQ(modeOf(path), 0600u);
    auto text = readFile(path);
    ASSERT_TRUE(text.ok());
    // With start position 0, rfind can match only at the very beginning, so this is a prefix
    // check.
    EXPECT_EQ(text->rfind("# Lumvane ", 0), 0u) << text.value();
    EXPECT_EQ(text->find("old contents"), std::string::npos);
    // The write must leave no temporary file beside the script.
    EXPECT_EQ(access((path + ".tmp").c_str(), F_OK), -1);
  }
  EXPECT_NE(readFile(data + "/shell/bashrc")->find("'/opt/it'\\''s/lumvane' hook shell \"$1\""), std::string::npos);
  EXPECT_NE(readFile(data + "/shell/blocks.zsh")->find("'/opt/it'\\''s/lumvane' hook shell \"$1\""), std::string::npos);
  EXPECT_NE(readFile(data + "/shell/zsh/.zshenv")->find("source " + shellQuote(data + "/shell/blocks.zsh")),
            std::string::npos);

  // Both shells accept the scripts.
  auto bash = findProgram("bash"), zsh = findProgram("zsh");
  // bash is required here, while zsh is checked only where it is installed.
  ASSERT_FALSE(bash.empty());
  // With -n the shell parses the script and runs none of it.
  EXPECT_EQ(testing::runProgram({bash, "-n", data + "/shell/bashrc"}).status, 0);
  if (!zsh.empty()) {
    for (const char* f : {"blocks.zsh", "zsh/.zshenv"})
      EXPECT_EQ(testing::runProgram({zsh, "-n", data + "/shell/" + f}).status, 0) << f;
  }
}

// The shell's hooks, once their program has gone: said once at a prompt,
// the shell goes on, and a daemon that writes the scripts anew clears it.
TEST(WriteShellIntegration, AProgramThatHasGoneIsSaidOnce) {
  testing::TempDir tmp;
  const std::string data = tmp.path() + "/data";
  const std::string gone = tmp.path() + "/it's gone/lumvane";
  // The path appears here as it is, with its quote and space, although the scripts hold it in
  // quoted form.
  const std::string said = "lumvane: " + gone +
                           " is gone (moved, or removed by make clean): command blocks come back once the daemon "
                           "runs from an installed lumvane (make install; lumvane stop ends every pane's program, "
                           "and the next lumvane command starts the daemon again)\n";
  struct Case {
    std::string shell, script;
  };
  std::vector<Case> cases = {{findProgram("bash"), data + "/shell/bashrc"}};
  if (std::string zsh = findProgram("zsh"); !zsh.empty()) cases.push_back({zsh, data + "/shell/blocks.zsh"});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shell);
    ASSERT_TRUE(writeShellIntegration(data, gone).ok());
    // Each call starts a new shell, so a silent second run shows that the memory of having spoken
    // outlives the shell. The socket and pane id must not be empty, or the scripts would define no
    // _lumvane_block at all. The echoed status shows that the guard's return 0 took effect.
    auto prompt = [&] {
      return testing::runProgram(
          {c.shell, "-c", ". " + shellQuote(c.script) + "; _lumvane_block CommandEnd '{}'; echo \"on $?\""},
          {"HOME=" + tmp.path(), "LUMVANE_HOME=" + data, "LUMVANE_SOCKET=/nowhere", "LUMVANE_PANE_ID=1",
           "PATH=/usr/bin:/bin"});
    };
    auto first = prompt();
    EXPECT_EQ(first.out, "on 0\n");
    EXPECT_EQ(first.err, said);
    auto second = prompt();
    EXPECT_EQ(second.out, "on 0\n");
    EXPECT_EQ(second.err, "");
    // Writing the scripts removes the mark, so the next shell speaks again.
    ASSERT_TRUE(writeShellIntegration(data, gone).ok());
    EXPECT_EQ(prompt().err, said);
  }
}

TEST(WriteShellIntegration, ReportsFailures) {
  testing::TempDir tmp;
  // "shell" is a file: the folders cannot be made.
  writeFile(tmp.path() + "/a/shell", "x");
  Status s = writeShellIntegration(tmp.path() + "/a", "/bin/lumvane");
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.error().find("shell"), std::string::npos) << s.error();

  // A script's place is taken by a folder: that write fails.
  ASSERT_TRUE(mkdirAll(tmp.path() + "/b/shell/bashrc/x", 0700).ok());
  // bashrc is written last, so the folders and both zsh scripts succeed first and the error comes
  // from the final write. The folder in its place holds an entry, so a file cannot simply replace
  // it.
  s = writeShellIntegration(tmp.path() + "/b", "/bin/lumvane");
  EXPECT_FALSE(s.ok());
  EXPECT_NE(s.error().find("bashrc"), std::string::npos) << s.error();
}

// ---------------------------------------------------------------- shellArgv

struct ArgvCase {
  const char* name;
  // An unset variable and an empty one are separate inputs: for the shell both lead to the
  // default, for zdotdir the empty one still yields a LUMVANE_ZDOTDIR entry.
  std::optional<std::string> shell, zdotdir;
  bool haveBash;
  std::vector<std::string> argv, env;
};

TEST(ShellArgv, Table) {
  const std::string d = "/d";
  const std::string rc = "/d/shell/bashrc", zd = "ZDOTDIR=/d/shell/zsh";
  // Rows with misleading folders, such as /opt/zsh/bin/bash, pin the choice to the base name.
  // haveBash matters only in the rows where the shell is unset or empty.
  const std::vector<ArgvCase> cases = {
      {"bash", "/bin/bash", std::nullopt, true, {"/bin/bash", "--rcfile", rc, "-i"}, {}},
      {"bash ignores ZDOTDIR", "/usr/bin/bash", "/z", true, {"/usr/bin/bash", "--rcfile", rc, "-i"}, {}},
      {"bash by base name", "/opt/zsh/bin/bash", std::nullopt, true, {"/opt/zsh/bin/bash", "--rcfile", rc, "-i"}, {}},
      {"bare bash", "bash", std::nullopt, true, {"bash", "--rcfile", rc, "-i"}, {}},
      {"zsh", "/usr/bin/zsh", std::nullopt, true, {"/usr/bin/zsh", "-l"}, {zd}},
      {"zsh by base name", "/opt/bash/bin/zsh", std::nullopt, true, {"/opt/bash/bin/zsh", "-l"}, {zd}},
      {"zsh with ZDOTDIR", "/bin/zsh", "/home/u/.config/zsh", true, {"/bin/zsh", "-l"},
       {zd, "LUMVANE_ZDOTDIR=/home/u/.config/zsh"}},
      {"zsh with empty ZDOTDIR", "/bin/zsh", "", true, {"/bin/zsh", "-l"}, {zd, "LUMVANE_ZDOTDIR="}},
      {"fish", "/usr/bin/fish", "/z", true, {"/usr/bin/fish", "-l"}, {}},
      {"dash", "/bin/dash", std::nullopt, false, {"/bin/dash", "-l"}, {}},
      {"bash-like name", "/bin/bash5", std::nullopt, true, {"/bin/bash5", "-l"}, {}},
      {"unset, bash present", std::nullopt, std::nullopt, true, {"/bin/bash", "--rcfile", rc, "-i"}, {}},
      {"empty, bash present", "", std::nullopt, true, {"/bin/bash", "--rcfile", rc, "-i"}, {}},
      {"unset, no bash", std::nullopt, "/z", false, {"/bin/sh", "-l"}, {}},
      {"empty, no bash", "", std::nullopt, false, {"/bin/sh", "-l"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ShellCommand got = shellArgvFor(d, c.shell, c.zdotdir, c.haveBash);
    EXPECT_EQ(got.argv, c.argv);
    EXPECT_EQ(got.extraEnv, c.env);
  }
}

// Sets or unsets an environment variable for one scope.
class EnvGuard {
 public:
  // Keeps the name pointer, not a copy, so the name must outlive the guard; the callers pass
  // literals. A null value means unset.
  EnvGuard(const char* name, const char* value) : name_(name) {
    // Copied into a string at once, because the setenv below may invalidate what getenv returned.
    if (const char* old = getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // A variable that was unset before is unset again, not left empty.
  ~EnvGuard() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST(ShellArgv, ReadsEnvironment) {
  {
    // Both guards end with this block, so the next one starts from the test's original
    // environment.
    EnvGuard sh("SHELL", "/usr/bin/zsh"), z("ZDOTDIR", "/home/u/.config/zsh");
    ShellCommand c = shellArgv("/d");
    EXPECT_EQ(c.argv, (std::vector<std::string>{"/usr/bin/zsh", "-l"}));
    EXPECT_EQ(c.extraEnv,
              (std::vector<std::string>{"ZDOTDIR=/d/shell/zsh", "LUMVANE_ZDOTDIR=/home/u/.config/zsh"}));
  }
  {
    // With ZDOTDIR unset there is nothing to hand back, so the LUMVANE_ZDOTDIR entry must be
    // absent, not empty.
    EnvGuard sh("SHELL", "/usr/bin/zsh"), z("ZDOTDIR", nullptr);
    EXPECT_EQ(shellArgv("/d").extraEnv, (std::vector<std::string>{"ZDOTDIR=/d/shell/zsh"}));
  }
  {
    EnvGuard sh("SHELL", nullptr);
    // The default depends on the machine, so the expected value is worked out by the same question
    // shellArgv asks.
    std::string want = access("/bin/bash", F_OK) == 0 ? "/bin/bash" : "/bin/sh";
    EXPECT_EQ(shellArgv("/d").argv.at(0), want);
  }
}

// ---------------------------------------------------------------- live shells

// An interactive shell on a real pseudo-terminal. Every process it starts
// inherits fd 3, the write end of a pipe, so its read end reaching end of
// file means the shell and all its background hooks are gone.
class PtyShell {
 public:
  // An early return leaves pid_ at -1, which started() reports; callers must ask before typing.
  PtyShell(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int done[2];
    if (pipe2(done, O_CLOEXEC) != 0) return;
    struct winsize ws {};
    ws.ws_row = 24;
    ws.ws_col = 120;
    int slave = -1;
    if (openpty(&master_, &slave, nullptr, nullptr, &ws) != 0) return;
    // Keeps the shell from inheriting the master end. If it held a copy, closing ours would no
    // longer hang up the terminal.
    fcntl(master_, F_SETFD, FD_CLOEXEC);
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    testing::SpawnOptions io;
    io.in = io.out = io.err = slave;
    io.keep = {done[1]};
    io.controllingTerminal = true;
    pid_ = testing::spawn(argv, env, io);
    // The parent must drop its own copies of the terminal's slave end and the pipe's write end.
    // While it held them, neither would ever reach end of file and finish() could only time out.
    close(slave);
    close(done[1]);
    done_ = done[0];
  }

  ~PtyShell() {
    // Once finish() has reaped the shell its pid may belong to another process, so it must not be
    // signalled again.
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) close(master_);
    if (done_ >= 0) close(done_);
  }

  bool started() const { return pid_ > 0 && master_ >= 0; }
  const std::string& output() const { return out_; }

  // Counts matches that do not overlap in all the output so far, so the number never falls and
  // callers can wait for it to reach a total.
  size_t count(const std::string& needle) const {
    size_t n = 0;
    for (size_t p = out_.find(needle); p != std::string::npos; p = out_.find(needle, p + needle.size())) n++;
    return n;
  }

  // Goes on after short and interrupted writes. On another error it gives up quietly, and the
  // caller notices because the awaited output does not come.
  void type(const std::string& keys) {
    for (size_t off = 0; off < keys.size();) {
      ssize_t w = write(master_, keys.data() + off, keys.size() - off);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      off += static_cast<size_t>(w);
    }
  }

  // Reads output until pred holds; false on timeout or when the shell went away.
  bool waitFor(const std::function<bool()>& pred, milliseconds timeout = milliseconds(10000)) {
    // The deadline is fixed once and each round waits only for what is left, so a shell that keeps
    // printing cannot stretch the timeout.
    auto deadline = steady_clock::now() + timeout;
    while (!pred()) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      if (left <= 0) return false;
      if (!readSome(static_cast<int>(left), false)) return pred();
    }
    return true;
  }

  // Waits, reading output, until the shell and every process it started
  // have ended; returns the shell's exit status (-1 on timeout).
  int finish(milliseconds timeout = milliseconds(20000)) {
    auto deadline = steady_clock::now() + timeout;
    for (;;) {
      auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now()).count();
      if (left <= 0) return -1;
      // Reading goes on until the pipe closes, not just the terminal. It also drains the terminal,
      // so the shell does not block on a full buffer while it is exiting.
      if (!readSome(static_cast<int>(left), true)) break;
    }
    int st = 0;
    if (waitpid(pid_, &st, 0) != pid_) return -1;
    reaped_ = true;
    // Follows the shell convention: a shell killed by signal 9 gives 137, which cannot be confused
    // with the -1 for a timeout.
    return WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  }

 private:
  // One poll round; false once the watched end is closed.
  bool readSome(int timeoutMs, bool untilDone) {
    // poll skips entries with a negative descriptor. That mutes the pipe while waiting for output,
    // and the terminal once it has closed; otherwise its hang-up would wake every call at once.
    struct pollfd fds[2] = {{masterOpen_ ? master_ : -1, POLLIN, 0}, {untilDone ? done_ : -1, POLLIN, 0}};
    int n = poll(fds, 2, timeoutMs);
    // An interrupted poll counts as an ordinary round, as does one that times out; the callers'
    // loops check the deadline.
    if (n < 0) return errno == EINTR;
    char buf[4096];
    // Tests for any event, not just POLLIN, since a hang-up may arrive alone and only the read
    // then shows the end.
    if (fds[0].revents) {
      ssize_t r = read(master_, buf, sizeof buf);
      if (r > 0) {
        out_.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        masterOpen_ = false;  // every holder of the terminal is gone
        // For waitFor the end of the terminal is final. finish() carries on, because background
        // hooks may still hold the pipe after the terminal has gone.
        if (!untilDone) return false;
      }
    }
    if (fds[1].revents) {
      ssize_t r = read(done_, buf, sizeof buf);
      // Only end of file or a real error counts; bytes that arrive on the pipe are dropped.
      if (r == 0 || (r < 0 && errno != EINTR)) return false;
    }
    return true;
  }

  int master_ = -1, done_ = -1;
  pid_t pid_ = -1;
  bool reaped_ = false, masterOpen_ = true;
  std::string out_;
};

// Prompts are counted by finding this text in the output, so no step may type or print it.
const std::string kPrompt = "@lvp@ ";

struct Step {
  std::string keys;     // typed, then Enter
  int exit = -1;        // the reported status; -1: no event at all
  std::string command;  // the command line reported, when not keys
};

// The cases use designated initializers, which must follow the order of declaration, so moving a
// field here breaks the entries that name it.
struct PaneCase {
  std::string name;
  std::string shell;  // "bash" or "zsh"
  std::vector<Step> steps;
  std::string rc;  // in the user's .bashrc or .zshrc, before the prompt is set
  std::vector<std::string> env;
  // When true, runPane sets both LUMVANE_SOCKET and LUMVANE_PANE_ID; the scripts need both to be
  // non-empty.
  bool inPane = true;
  std::string binName = "lumvane";
  std::optional<std::string> zdotdir;  // under HOME; the daemon's ZDOTDIR
  std::map<std::string, std::string> files;  // extra files under HOME
  std::vector<std::string> outputHas, outputLacks;  // "@HOME@" stands for HOME
};

// googletest finds this by argument type, so it has to stay in the namespace of PaneCase. Without
// it a failing parameter may be printed as raw bytes.
void PrintTo(const PaneCase& c, std::ostream* os) { *os << c.name; }

struct PaneRun {
  std::string output;
  std::vector<std::string> events;  // "ARGS|STDIN" of each hook run, sorted
  int status = -1;
};

// The 6 is the length of "@HOME@". The search restarts from the beginning each time, so home must
// not contain the marker or the loop would not end.
std::string replaceHome(std::string s, const std::string& home) {
  for (size_t p; (p = s.find("@HOME@")) != std::string::npos;) s.replace(p, 6, home);
  return s;
}

// The hooks run in the background, disowned: the shell may end before the
// last of them has written its line, so the log is read once it has the
// events wanted (or is given up on after a while).
PaneRun runPane(const PaneCase& c, const std::string& root, size_t wantEvents) {
  PaneRun run;
  const std::string shell = findProgram(c.shell);
  if (shell.empty()) {
    ADD_FAILURE() << c.shell << " is not installed";
    return run;
  }
  // The hook program, the scripts and the home folder are kept apart, so case files written under
  // HOME cannot overwrite the others.
  const std::string home = root + "/home", data = root + "/data", binDir = root + "/bin";
  const std::string bin = binDir + "/" + c.binName, log = binDir + "/hook.log";

  // The fake hook logs its arguments and its standard input, one line each run.
  writeFile(bin,
            "#!/bin/sh\npayload=$(cat)\nprintf '%s|%s\\n' \"$*\" \"$payload\" >> " + shellQuote(log) + "\n",
            0755);
  // The path of the fake hook is baked into the scripts, so they have to be written anew for each
  // run.
  EXPECT_TRUE(writeShellIntegration(data, bin).ok());

  // Hooks must outlive the shell's hang-up at the end, so the log is complete.
  const std::string rc = "trap '' HUP\n" + c.rc + "\nPS1=" + shellQuote(kPrompt) + "\n";
  // With a ZDOTDIR the start-up file goes there. HOME then has one only if the case adds it, as a
  // decoy.
  std::string rcDir = c.zdotdir ? home + "/" + *c.zdotdir : home;
  writeFile(rcDir + (c.shell == "bash" ? "/.bashrc" : "/.zshrc"), rc);
  for (const auto& [name, text] : c.files) writeFile(home + "/" + name, text);

  std::optional<std::string> zdotdir;
  if (c.zdotdir) zdotdir = home + "/" + *c.zdotdir;
  // The shell is never empty at this point, so the haveBash argument has no effect.
  ShellCommand cmd = shellArgvFor(data, shell, zdotdir, true);

  std::vector<std::string> env = {"HOME=" + home, "PATH=/usr/bin:/bin", "TERM=xterm", "SHELL=" + shell};
  if (c.inPane) {
    env.push_back("LUMVANE_SOCKET=" + root + "/control.sock");
    env.push_back("LUMVANE_PANE_ID=4");
  }
  for (const auto& e : cmd.extraEnv) env.push_back(e);
  for (const auto& e : c.env) env.push_back(replaceHome(e, home));

  PtyShell pty(cmd.argv, env);
  if (!pty.started()) {
    ADD_FAILURE() << "cannot start " << shell;
    return run;
  }
  // Starts at 1 for the prompt that comes before any step. After two steps the wait is for a
  // third.
  size_t prompts = 1;
  bool ok = pty.waitFor([&] { return pty.count(kPrompt) >= prompts; });
  for (const auto& s : c.steps) {
    if (!ok) break;
    pty.type(s.keys + "\r");
    prompts++;
    // The next keys are typed only after this prompt, so they are not swallowed by the running
    // command. Lines inside a multi-line step show the shell's continuation prompt, which is not
    // counted.
    ok = pty.waitFor([&] { return pty.count(kPrompt) >= prompts; });
  }
  EXPECT_TRUE(ok) << "no prompt; output:\n" << pty.output();
  pty.type("\x04");  // end of input at the prompt: the shell exits without a command
  run.status = pty.finish();
  run.output = pty.output();

  auto readLog = [&] {
    // Each attempt reads the whole log afresh, so the old lines must go first or they would be
    // counted twice.
    run.events.clear();
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) run.events.push_back(line);
    // More events than wanted also end the wait; they stay in the list and fail the comparison
    // later.
    return run.events.size() >= wantEvents;
  };
  // The result is not looked at, because a timeout leaves a short list that the caller's
  // comparison reports.
  testing::eventually(readLog, std::chrono::seconds(20));
  // Background hooks may finish in any order, so the log's order means nothing. Both sides are
  // sorted, and the tests do not check which event came first.
  std::sort(run.events.begin(), run.events.end());
  return run;
}

// Each reported step gives a pair. {"false", 1} becomes hook shell
// CommandStart|{"command":"ZmFsc2U="} and the same for CommandEnd with "exit":1 added. Repeated
// commands keep their duplicates.
std::vector<std::string> expectedEvents(const std::vector<Step>& steps) {
  std::vector<std::string> out;
  for (const auto& s : steps) {
    if (s.exit < 0) continue;
    std::string cmd = b64(s.command.empty() ? s.keys : s.command);
    out.push_back("hook shell CommandStart|{\"command\":\"" + cmd + "\"}");
    out.push_back("hook shell CommandEnd|{\"command\":\"" + cmd + "\",\"exit\":" + std::to_string(s.exit) + "}");
  }
  std::sort(out.begin(), out.end());
  return out;
}

class ShellPane : public ::testing::TestWithParam<PaneCase> {};

TEST_P(ShellPane, ReportsCommands) {
  const PaneCase& c = GetParam();
  testing::TempDir tmp;
  // Worked out before the run, since its size tells runPane how many log lines to wait for.
  const std::vector<std::string> want = expectedEvents(c.steps);
  PaneRun run = runPane(c, tmp.path(), want.size());
  EXPECT_NE(run.status, -1) << "the shell or its hooks did not end:\n" << run.output;
  // Compares the whole list, so an event that should not have been sent fails the test just as a
  // missing one does.
  EXPECT_EQ(run.events, want) << "output:\n" << run.output;
  const std::string home = tmp.path() + "/home";
  for (const auto& s : c.outputHas)
    EXPECT_NE(run.output.find(replaceHome(s, home)), std::string::npos) << s << " in:\n" << run.output;
  for (const auto& s : c.outputLacks)
    EXPECT_EQ(run.output.find(replaceHome(s, home)), std::string::npos) << s << " in:\n" << run.output;
}

// What every case lacks: errors from the scripts.
const std::vector<std::string> kNoErrors = {"not found", "unbound variable", "syntax error", "bad pattern",
                                            "no such", "parse error"};

std::vector<PaneCase> paneCases() {
  std::vector<PaneCase> cases;
  auto add = [&](PaneCase c) {
    // Added to every case, so an error message from the scripts fails the case even when its
    // events are right. A step must therefore not print these phrases itself.
    for (const auto& e : kNoErrors) c.outputLacks.push_back(e);
    cases.push_back(std::move(c));
  };
  for (std::string sh : {"bash", "zsh"}) {
    // (exit 3) ends only a subshell, so the pane's shell lives on to report status 3. The empty
    // line must bring a prompt but no event.
    add({.name = sh + "_commands",
         .shell = sh,
         .steps = {{"false", 1}, {"", -1}, {"(exit 3)", 3}, {"echo \"it's \\\"q\\\" $HOME\" \\\\", 0}, {"true", 0}}});
    // A quote and spaces in the program's path must survive both the guard and the hook command.
    add({.name = sh + "_quote_in_bin_path", .shell = sh, .steps = {{"false", 1}}, .binName = "it's lum vane"});
    // The loop further down adds a step asking the shell whether _lumvane_block exists. Its words
    // are split by empty quotes, so the terminal's echo of the typed keys matches neither text;
    // only the command's real output can.
    add({.name = sh + "_outside_pane",
         .shell = sh,
         .steps = {{"false"}, {"true"}},
         .inPane = false,
         .outputHas = {"OUTSIDE"},
         .outputLacks = {"_lumvane_block"}});
    // Only LUMVANE_PANE_ID missing.
    add({.name = sh + "_without_pane_id",
         .shell = sh,
         .steps = {{"false"}},
         .env = {"LUMVANE_SOCKET=/tmp/x.sock"},
         .inPane = false});
    // The user's own shell options and aliases leave the hooks alone.
    add({.name = sh + "_user_options",
         .shell = sh,
         .steps = {{"false", 1}, {"echo hi", 0}},
         .rc = "set -u\nalias base64='echo BROKEN'\nalias tr='echo BROKEN'\nalias printf='echo BROKEN'\n"});
  }
  // The outside-pane cases define no hooks; say so from the shell itself.
  for (auto& c : cases)
    if (c.name.find("outside_pane") != std::string::npos) c.steps.push_back({"typeset -f _lumvane_bl\"\"ock || echo OUT\"\"SIDE"});

  // The history file holds two entries, so the first prompt finds number 2 and must only remember
  // it. true then becomes 3 and is the one command reported, while the old ls -l is not.
  add({.name = "bash_first_prompt_with_history",
       .shell = "bash",
       .steps = {{"true", 0}},
       .files = {{".bash_history", "old command\nls -l\n"}}});
  // ignoreboth drops lines that start with a space and repeats of the last entry. " false" leaves
  // the history empty, which counts as 0; true becomes entry 1 and is reported. The second true
  // and the last line add no entry, so they send nothing.
  add({.name = "bash_history_ignored",
       .shell = "bash",
       .steps = {{" false"}, {"true", 0}, {"true"}, {" echo hidden"}},
       .rc = "HISTCONTROL=ignoreboth\n"});
  // PC-1-MARK can appear only if _lumvane_end returned the status of false to the user's own
  // PROMPT_COMMAND, and PS0-MARK only if the user's PS0 was kept behind the hook's.
  add({.name = "bash_user_prompt_command_and_ps0",
       .shell = "bash",
       .steps = {{"false", 1}},
       .rc = "PROMPT_COMMAND='echo PC-$?-MARK'\nPS0='PS0-MARK'\n",
       .outputHas = {"PC-1-MARK", "PC-0-MARK", "PS0-MARK"}});
  // R=read shows that leaving out the system file does not leave out the user's .bashrc.
  add({.name = "bash_skip_sysrc",
       .shell = "bash",
       .steps = {{"echo \"R=$HOMERC\"", 0}},
       .rc = "HOMERC=read\n",
       .env = {"LUMVANE_SKIP_SYSRC=1"},
       .outputHas = {"R=read"}});
  // Enter is typed as a carriage return, but the command line holds a newline there, so the
  // reported text is given separately. The loop's status is that of its last false.
  add({.name = "zsh_multiline",
       .shell = "zsh",
       .steps = {{"echo 'a\rb'", 0, "echo 'a\nb'"}, {"for i in 1 2\rdo false\rdone", 1, "for i in 1 2\ndo false\ndone"}}});
  // The shell must see neither ZDOTDIR nor the helper variable when the user had none, and E=home
  // proves that the shim read the user's .zshenv.
  add({.name = "zsh_start_files",
       .shell = "zsh",
       .steps = {{"echo \"Z=${ZDOTDIR-unset} L=${LUMVANE_ZDOTDIR-unset} E=$LV_ENV\"", 0}},
       .files = {{".zshenv", "LV_ENV=home\n"}},
       .outputHas = {"Z=unset L=unset E=home"}});
  // The files directly under HOME are decoys that print a line if read; with ZDOTDIR set, only
  // those in its folder may be used.
  add({.name = "zsh_zdotdir",
       .shell = "zsh",
       .steps = {{"echo \"Z=$ZDOTDIR L=${LUMVANE_ZDOTDIR-unset} E=$LV_ENV R=$LV_RC\"", 0}},
       .rc = "LV_RC=zdotdir\n",
       .zdotdir = ".config/zsh",
       .files = {{".config/zsh/.zshenv", "LV_ENV=zdotdir\n"}, {".zshenv", "echo HOME-ZSHENV-READ\n"},
                 {".zshrc", "echo HOME-ZSHRC-READ\n"}},
       .outputHas = {"Z=@HOME@/.config/zsh L=unset E=zdotdir R=zdotdir"},
       .outputLacks = {"HOME-ZSHENV-READ", "HOME-ZSHRC-READ"}});
  // A user precmd function still runs, sees the status, and changes nothing.
  add({.name = "zsh_user_precmd",
       .shell = "zsh",
       .steps = {{"(exit 4)", 4}, {"true", 0}},
       .rc = "_u() { echo \"U-$?-MARK\"; return 7 }\nprecmd_functions+=(_u)\n",
       .outputHas = {"U-4-MARK", "U-0-MARK"}});
  return cases;
}

// The case names become part of the test names, so they must be unique and hold only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Live, ShellPane, ::testing::ValuesIn(paneCases()),
                         [](const ::testing::TestParamInfo<PaneCase>& i) { return i.param.name; });

// The start file's own reading of /etc/bash.bashrc. bash may read that file
// itself before any --rcfile, so this sources the start file into a bash
// that read no start file, with PS1 as the sign of the system file.
TEST(BashStartFile, SystemFileUnlessSkipped) {
  auto sys = readFile("/etc/bash.bashrc");
  // Whether the system file touches PS1 varies by machine, so the check that it was read is made
  // only where the file contains that text.
  const bool sysSetsPrompt = sys.ok() && sys->find("PS1=") != std::string::npos;
  testing::TempDir tmp;
  const std::string home = tmp.path() + "/home", data = tmp.path() + "/data";
  ASSERT_TRUE(writeShellIntegration(data, "/bin/false").ok());
  // Prints PS1 as it stands after the system file's turn and before anything else: still @orig@
  // means the system file did not change it.
  writeFile(home + "/.bashrc", "echo \"BEFORE=[$PS1]\"\necho HOME-BASHRC-READ\n");
  struct Case {
    const char* skip;
    bool readsSystem;
  };
  for (Case c : {Case{"1", false}, Case{"yes", false}, Case{"", true}}) {
    SCOPED_TRACE(std::string("LUMVANE_SKIP_SYSRC=") + c.skip);
    // The empty socket and pane id make the start file return before it defines hooks, so the
    // /bin/false given as the program is not run.
    std::vector<std::string> env = {"HOME=" + home, "PS1=@orig@", "LUMVANE_SOCKET=", "LUMVANE_PANE_ID=",
                                    "LUMVANE_SKIP_SYSRC=" + std::string(c.skip)};
    // Relies on LUMVANE_SKIP_SYSRC being the last entry in the list.
    if (*c.skip == 0) env.pop_back();  // unset
    // The word after the -c text becomes $0, which hands over the script's path without quoting
    // it. -i matters because a non-interactive bash drops PS1 from its environment.
    auto r = testing::runProgram({findProgram("bash"), "--norc", "--noprofile", "-i", "-c", ". \"$0\"", data + "/shell/bashrc"}, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("HOME-BASHRC-READ"), std::string::npos) << r.out;
    if (!c.readsSystem) {
      EXPECT_NE(r.out.find("BEFORE=[@orig@]"), std::string::npos) << r.out;
    } else if (sysSetsPrompt) {
      EXPECT_EQ(r.out.find("BEFORE=[@orig@]"), std::string::npos) << r.out;
    }
  }
}

}  // namespace
}  // namespace lumvane
