// The install command: what each target writes and prints, how Codex's hook
// table is merged and guarded, the quoting of the program's path, and the
// written integrations at work: the hook scripts in real panes of a real
// daemon, the real Claude Code CLI taking the plugin, the real Codex CLI in
// two panes against a fake model server, and the oh-my-pi extension loaded
// by node.
#include "cmd/lumvane/install.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/hook_guard.h"
#include "testing/cli_test_util.h"
#include "testing/codex_agent.h"
#include "testing/recording_socket.h"
#include "integrations/builtin.h"

namespace lumvane::cli {
namespace {

using namespace lumvane::cli::testing;
using lumvane::testing::agentBinDir;
using lumvane::testing::codexConfig;
using lumvane::testing::codexProgram;
using lumvane::testing::codexServersOf;
using lumvane::testing::FakeResponses;
using lumvane::testing::killCodexServersOf;
namespace fs = std::filesystem;

const std::string kAgents = std::string(LUMVANE_SOURCE_DIR) + "/testing/agents";
const std::string kClaude = kAgents + "/node_modules/.bin/claude";
const std::string kTypeScript = kAgents + "/node_modules/typescript/package.json";

std::string slurp(const std::string& path) {
  auto r = readFile(path);
  return r ? r.value() : "<missing " + path + ">";
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

std::vector<std::string> namesIn(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string builtin(const std::string& path) {
  const std::string_view* data = integrations::find(path);
  return data ? std::string(*data) : "";
}

// The program's path as install sees it, quoted for a shell.
std::string quotedBin() {
  char* real = realpath(LUMVANE_BIN, nullptr);
  std::string bin = real ? real : LUMVANE_BIN;
  free(real);
  return "'" + bin + "'";
}

class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = getenv(name)) old_ = old;
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// A link to the real program in a folder whose name holds a single quote.
struct QuotedProgram {
  TempDir dir;
  std::string path = dir.path() + "/it's here/lumvane";
  QuotedProgram() {
    fs::create_directories(dir.path() + "/it's here");
    fs::create_symlink(LUMVANE_BIN, path);
  }
  // The path as the quoting rule writes it.
  std::string quoted() const { return "'" + dir.path() + "/it'\\''s here/lumvane'"; }
};

// Runs fn with standard output captured; returns what it printed.
template <class F>
std::string capturing(F fn, int* status) {
  ::testing::internal::CaptureStdout();
  *status = fn();
  return ::testing::internal::GetCapturedStdout();
}

// --- The command line --------------------------------------------------------

TEST(Install, WrongWordsAreUsageErrors) {
  TempDir home;
  for (const std::vector<std::string>& words : {std::vector<std::string>{}, {"claude", "codex"}, {"vim"}, {"Claude"}}) {
    SCOPED_TRACE(::testing::PrintToString(words));
    std::vector<std::string> args = {"install"};
    args.insert(args.end(), words.begin(), words.end());
    RunResult r = runLumvane(args, {"LUMVANE_HOME=" + home.path() + "/lv", "HOME=" + home.path()});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "lumvane install claude|codex|omp|shell\n");
  }
  EXPECT_TRUE(namesIn(home.path()).empty());
}

TEST(Install, ShellWritesNothing) {
  TempDir home;
  RunResult r = runLumvane({"install", "shell"}, {"LUMVANE_HOME=" + home.path() + "/lv", "HOME=" + home.path()});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "Nothing to install: Lumvane's terminals load their shell integration (bash, zsh) themselves.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(namesIn(home.path()).empty());
}

// --- Claude Code -------------------------------------------------------------

TEST(InstallClaude, WithoutClaudeOnPathWritesThePluginAndSaysWhatToRun) {
  TempDir home, noTools;
  const std::string target = home.path() + "/lv/integrations/claude-code";
  // Whatever was there before goes: the folder is rebuilt from scratch.
  fs::create_directories(target + "/lumvane/old");
  ASSERT_TRUE(writeFileAtomic(target + "/stale.json", "{}"));
  for (const std::string word : {"claude", "claude-code"}) {
    SCOPED_TRACE(word);
    RunResult r = runLumvane({"install", word},
                             {"LUMVANE_HOME=" + home.path() + "/lv", "HOME=" + home.path(), "PATH=" + noTools.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "Wrote the plugin to " + target +
                         ". Claude Code isn't on PATH: once it is,\n  claude plugin marketplace add '" + target +
                         "' && claude plugin install lumvane@lumvane\n");
    EXPECT_EQ(r.err, "");
  }
  EXPECT_FALSE(fs::exists(target + "/stale.json"));
  EXPECT_FALSE(fs::exists(target + "/lumvane/old"));

  size_t entries = 0;
  for (const integrations::Entry& e : integrations::walk("integrations/claude-code")) {
    std::string path = target + e.path.substr(std::string("integrations/claude-code").size());
    SCOPED_TRACE(path);
    entries++;
    if (e.dir) {
      EXPECT_EQ(modeOf(path), 0755u);
    } else if (path.ends_with("/lumvane-hook")) {
      EXPECT_EQ(modeOf(path), 0755u);
      std::string want(e.data);
      for (size_t at = want.find("@BIN@"); at != std::string::npos; at = want.find("@BIN@", at))
        want.replace(at, 5, quotedBin());
      EXPECT_EQ(slurp(path), want);
    } else {
      EXPECT_EQ(modeOf(path), 0644u);
      EXPECT_EQ(slurp(path), std::string(e.data));
    }
  }
  EXPECT_EQ(entries, 15u);
  EXPECT_EQ(namesIn(target), (std::vector<std::string>{".claude-plugin", "lumvane"}));
}

TEST(InstallClaude, TheHookScriptQuotesTheProgramAndRunsIt) {
  TempDir home, noTools;
  QuotedProgram prog;
  int status = -1;
  {
    ScopedEnv lv("LUMVANE_HOME", home.path());
    ScopedEnv path("PATH", noTools.path());
    capturing([&] { return installClaude(prog.path); }, &status);
  }
  EXPECT_EQ(status, 1);
  const std::string script = home.path() + "/integrations/claude-code/lumvane/bin/lumvane-hook";
  std::string text = slurp(script);
  EXPECT_NE(text.find("\nexec " + prog.quoted() + " hook claude \"$1\"\n"), std::string::npos) << text;

  // The script runs the program through that quoted path; with no socket
  // it does nothing at all.
  RecordingSocket sock;
  RunResult r = runProgram({"/bin/sh", script, "Stop"}, {"LUMVANE_SOCKET=" + sock.path(), "LUMVANE_PANE_ID=5"},
                           "{\"stop_hook_active\":false}");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sock.lines(),
            (std::vector<std::string>{
                "{\"v\":1,\"agent\":\"claude\",\"event\":\"Stop\",\"pane\":5,\"payload\":{\"stop_hook_active\":false}}\n"}));
  RunResult outside = runProgram({"/bin/sh", script, "Stop"}, {"LUMVANE_SOCKET=", "LUMVANE_PANE_ID=5"}, "{}");
  EXPECT_EQ(outside.status, 0);
  EXPECT_EQ(outside.out + outside.err, "");
  EXPECT_EQ(sock.lines().size(), 1u);
}

// A build folder cleaned or a checkout moved: each agent's hook says once
// that its program has gone and how to mend it, and the agent goes on.
TEST(InstallHooks, AProgramThatHasGoneIsSaidOnceUntilInstalledAgain) {
  struct Case {
    const char* agent;
    std::string script;  // below the folder given to the agent
  };
  const Case cases[] = {
      {"claude", "/integrations/claude-code/lumvane/bin/lumvane-hook"},
      {"codex", "/lumvane/lumvane-hook"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.agent);
    TempDir home, noTools;
    QuotedProgram prog;
    auto installIt = [&] {
      ScopedEnv lv("LUMVANE_HOME", home.path());
      ScopedEnv codex("CODEX_HOME", home.path());
      ScopedEnv path("PATH", noTools.path());
      int status = -1;
      capturing([&] { return std::string(c.agent) == "claude" ? installClaude(prog.path) : installCodex(prog.path); },
                &status);
    };
    installIt();
    RecordingSocket sock;
    auto hook = [&] {
      return runProgram({"/bin/sh", home.path() + c.script, "Stop"},
                        {"LUMVANE_SOCKET=" + sock.path(), "LUMVANE_PANE_ID=5", "LUMVANE_HOME=" + home.path(),
                         "PATH=/usr/bin:/bin"},
                        "{}");
    };
    RunResult here = hook();
    EXPECT_EQ(here.status, 0);
    EXPECT_EQ(here.err, "");
    ASSERT_EQ(sock.lines().size(), 1u);

    fs::remove(prog.path);
    const std::string said = "lumvane: " + prog.path +
                             " is gone (moved, or removed by make clean): run \"lumvane install " + c.agent +
                             "\" again with an installed lumvane (make install puts it in ~/.local/bin)\n";
    RunResult gone = hook();
    EXPECT_EQ(gone.status, 0);
    EXPECT_EQ(gone.out, "");
    EXPECT_EQ(gone.err, said);
    RunResult again = hook();
    EXPECT_EQ(again.status, 0);
    EXPECT_EQ(again.out + again.err, "") << "said once";
    EXPECT_EQ(sock.lines().size(), 1u);

    // Installed again (still from a program that has gone, here): a hook
    // written afresh says it afresh.
    installIt();
    EXPECT_EQ(hook().err, said);
  }
}

// --- Codex -------------------------------------------------------------------

json ourGroup(const std::string& hookPath, const std::string& event) {
  json hook = {{"type", "command"}, {"command", "'" + hookPath + "' " + event}};
  if (event == "PermissionRequest") hook["timeout"] = 600;
  return {{"hooks", json::array({hook})}};
}

// What install says of the setting it made in DIR/config.toml.
std::string setConfig(const std::string& dir) {
  return "Set daemon_auto_start = false under [features] in " + dir +
         "/config.toml: each Codex runs its own session, and its hooks in its own pane, rather than all in one "
         "background server.\n";
}

std::string codexScript(const std::string& quotedProgram) {
  return "#!/bin/sh\n# Forward a Codex hook event to Lumvane.\n[ -n \"$LUMVANE_SOCKET\" ] || exit 0\n" +
         hookProgramGuard(quotedProgram, kCodexHookMark,
                          "run \"lumvane install codex\" again with an installed lumvane (make install puts it in "
                          "~/.local/bin)",
                          "exit 0") +
         "exec " + quotedProgram + " hook codex \"$1\"\n";
}

TEST(InstallCodex, WithoutAHookTableWritesOneWithTheFourEvents) {
  TempDir home;
  // CODEX_HOME empty counts as unset: the home folder's .codex.
  RunResult r = runLumvane({"install", "codex"}, {"HOME=" + home.path(), "CODEX_HOME="});
  const std::string dir = home.path() + "/.codex";
  const std::string hook = dir + "/lumvane/lumvane-hook";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Installed " + hook + " and its hooks in " + dir + "/hooks.json.\n" + setConfig(dir) +
                       "Start Codex in a Lumvane terminal; when it says the hooks need review, trust them.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(slurp(hook), codexScript(quotedBin()));
  EXPECT_EQ(modeOf(hook), 0755u);
  EXPECT_EQ(modeOf(dir + "/lumvane"), 0755u);
  EXPECT_EQ(modeOf(dir + "/hooks.json"), 0600u);
  std::string text = slurp(dir + "/hooks.json");
  ASSERT_TRUE(text.ends_with("}\n"));
  EXPECT_NE(text.find("\n  \"hooks\": {\n    \"PermissionRequest\": [\n"), std::string::npos)
      << "indented by two, keys in byte order: " << text;
  json want = {{"hooks", json::object()}};
  for (const char* e : {"SessionStart", "SessionEnd", "Stop", "PermissionRequest"})
    want["hooks"][e] = json::array({ourGroup(hook, e)});
  EXPECT_EQ(json::parse(text), want);
  EXPECT_EQ(slurp(dir + "/config.toml"), "[features]\ndaemon_auto_start = false\n");
  EXPECT_EQ(modeOf(dir + "/config.toml"), 0600u);
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"config.toml", "hooks.json", "lumvane"})) << "no backup, no .tmp";
}

// config.toml gets the one setting that runs each Codex's session and hooks
// in its own pane; the user's file is kept byte for byte beside it, and one
// that can't take the setting safely stops the install before anything is
// written.
TEST(InstallCodex, ConfigTomlGetsTheSettingAndKeepsTheRest) {
  TempDir home, dotfiles;
  const std::string dir = home.path() + "/codex";
  fs::create_directories(dir);
  const std::string real = dotfiles.path() + "/codex.toml";
  const std::string original = "model = \"o3\" # mine\r\n\r\n[features]\r\ndaemon_auto_start = true\r\nfoo = 1\r\n";
  ASSERT_TRUE(writeFileAtomic(real, original, 0644));
  fs::create_symlink(real, dir + "/config.toml");
  const std::vector<std::string> env = {"HOME=" + home.path(), "CODEX_HOME=" + dir};

  RunResult r = runLumvane({"install", "codex"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("Backed up " + real + " to " + real + ".bak-"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Updated " + real + ", which " + dir + "/config.toml links to.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(setConfig(dir)), std::string::npos) << r.out;
  EXPECT_EQ(slurp(real), "model = \"o3\" # mine\r\n\r\n[features]\r\ndaemon_auto_start = false\r\nfoo = 1\r\n");
  EXPECT_EQ(modeOf(real), 0644u) << "the file keeps its mode";
  EXPECT_TRUE(fs::is_symlink(dir + "/config.toml"));
  std::vector<std::string> names = namesIn(dotfiles.path());
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_EQ(slurp(dotfiles.path() + "/" + names[1]), original);

  // Set already: the file is left as it is, and no backup is made.
  RunResult again = runLumvane({"install", "codex"}, env);
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("Kept daemon_auto_start = false under [features] in " + dir + "/config.toml: "),
            std::string::npos)
      << again.out;
  EXPECT_EQ(namesIn(dotfiles.path()).size(), 2u);

  // Not TOML: nothing at all is written.
  TempDir broken;
  ASSERT_TRUE(writeFileAtomic(broken.path() + "/config.toml", "model = \n[features\n"));
  RunResult refused = runLumvane({"install", "codex"}, {"HOME=" + home.path(), "CODEX_HOME=" + broken.path()});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err.rfind("lumvane: can't edit " + broken.path() + "/config.toml safely: it isn't valid TOML (", 0), 0u)
      << refused.err;
  EXPECT_TRUE(refused.err.ends_with(
      "; not changing anything.\nCodex needs daemon_auto_start = false under [features] there to run each Lumvane "
      "pane's session and hooks in that pane: mend the file or add the setting by hand, then run \"lumvane install "
      "codex\" again.\n"))
      << refused.err;
  EXPECT_EQ(slurp(broken.path() + "/config.toml"), "model = \n[features\n");
  EXPECT_EQ(namesIn(broken.path()), std::vector<std::string>{"config.toml"});
}

// A background server an earlier Codex started goes on serving every Codex
// of that folder whatever the setting says: install names it.
TEST(InstallCodex, SaysWhenABackgroundServerStillRuns) {
  TempDir dir;
  fs::create_directories(dir.path() + "/app-server-daemon");
  pid_t pid = lumvane::testing::spawn({"/bin/bash", "-c", "exec -a 'codex app-server --managed-daemon' sleep 60"},
                                      lumvane::testing::mergedEnv({}), 0, 1, 2);
  ASSERT_GT(pid, 0);
  struct Ender {
    pid_t pid;
    ~Ender() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } ender{pid};
  ASSERT_TRUE(eventually([&] {
    auto c = readFile("/proc/" + std::to_string(pid) + "/cmdline");
    return c && c.value().find("app-server") != std::string::npos;
  }));
  const std::string note = "A background Codex server started earlier still runs (pid " + std::to_string(pid) +
                           ") and Codex goes on using it: once no Codex is running, stop it with \"codex app-server "
                           "daemon stop\".\n";
  ASSERT_TRUE(writeFileAtomic(dir.path() + "/app-server-daemon/daemon.pid",
                              "{\"pid\":" + std::to_string(pid) + ",\"processStartTime\":\"x\"}"));
  RunResult r = runLumvane({"install", "codex"}, {"CODEX_HOME=" + dir.path()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find(note), std::string::npos) << r.out;

  // A pid file left by a server that has gone says nothing.
  ASSERT_TRUE(writeFileAtomic(dir.path() + "/app-server-daemon/daemon.pid", "{\"pid\":" + std::to_string(getpid()) + "}"));
  RunResult gone = runLumvane({"install", "codex"}, {"CODEX_HOME=" + dir.path()});
  ASSERT_EQ(gone.status, 0) << gone.err;
  EXPECT_EQ(gone.out.find("background Codex server"), std::string::npos) << gone.out;
}

TEST(InstallCodex, TwiceKeepsTheUserHooksAndOneGroupOfOurs) {
  TempDir home;
  const std::string dir = home.path() + "/codex";
  const std::string hook = dir + "/lumvane/lumvane-hook";
  fs::create_directories(dir);
  const json user = {
      {"model", "x"},
      {"hooks",
       {{"SessionStart", {{{"matcher", "startup"}, {"hooks", {{{"type", "command"}, {"command", "echo hello"}}}}}}},
        // A group of an older install alone, and one shared with the user's hook.
        {"Stop",
         {{{"hooks", {{{"type", "command"}, {"command", "'/old/lumvane/lumvane-hook' Stop"}}}}},
          {{"name", "mine"},
           {"hooks",
            {{{"type", "command"}, {"command", "/old/lumvane/lumvane-hook Stop"}},
             {{"type", "command"}, {"command", "notify-send done"}}}}}}},
        {"PreToolUse", {{{"hooks", {{{"type", "command"}, {"command", "/old/lumvane/lumvane-hook x"}}}}}}}}}};
  const std::string original = user.dump(4);
  ASSERT_TRUE(writeFileAtomic(dir + "/hooks.json", original));

  for (int run = 0; run < 2; run++) {
    RunResult r = runLumvane({"install", "codex"}, {"HOME=" + home.path(), "CODEX_HOME=" + dir});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind("Backed up " + dir + "/hooks.json to " + dir + "/hooks.json.bak-", 0), 0u) << r.out;
  }

  json got = json::parse(slurp(dir + "/hooks.json"));
  json want = user;
  want["hooks"]["SessionStart"].push_back(ourGroup(hook, "SessionStart"));
  want["hooks"]["Stop"] = json::array(
      {{{"name", "mine"}, {"hooks", {{{"type", "command"}, {"command", "notify-send done"}}}}}, ourGroup(hook, "Stop")});
  want["hooks"]["SessionEnd"] = json::array({ourGroup(hook, "SessionEnd")});
  want["hooks"]["PermissionRequest"] = json::array({ourGroup(hook, "PermissionRequest")});
  EXPECT_EQ(got, want);

  // Two installs within one second still leave two backups; the first holds
  // the user's file byte for byte.
  std::vector<std::string> backups;
  for (const auto& n : namesIn(dir))
    if (n.rfind("hooks.json.bak-", 0) == 0) backups.push_back(n);
  ASSERT_EQ(backups.size(), 2u) << ::testing::PrintToString(namesIn(dir));
  EXPECT_EQ(slurp(dir + "/" + backups[0]), original);
  EXPECT_EQ(modeOf(dir + "/" + backups[0]), 0600u);
  EXPECT_EQ(json::parse(slurp(dir + "/" + backups[1])), want);
  EXPECT_EQ(backups[0].size(), std::string("hooks.json.bak-2026-11-01T09-05-00").size()) << backups[0];
}

// A table that exists but cannot be used is never replaced by ours alone.
TEST(InstallCodex, UnusableHookTablesAreLeftAlone) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> make;
    std::string err;  // with PATH standing for the table's path
  };
  auto file = [](std::string text) { return [text](const std::string& p) { ASSERT_TRUE(writeFileAtomic(p, text)); }; };
  const std::vector<Case> cases = {
      {"not JSON", file("{\"hooks\": "), "PATH isn't valid JSON (parse error at line 1, column 11: "},
      {"a list", file("[1]"), "PATH isn't valid JSON (the top level is array, not an object); not changing it.\n"},
      {"null", file("null"), "PATH isn't valid JSON (the top level is null, not an object); not changing it.\n"},
      {"a folder", [](const std::string& p) { fs::create_directory(p); },
       "lumvane: couldn't read PATH (a folder); not changing it.\n"},
      {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); },
       "lumvane: couldn't read PATH (not a regular file); not changing it.\n"},
      {"a dangling link", [](const std::string& p) { fs::create_symlink("/nonexistent/elsewhere", p); },
       "lumvane: couldn't read PATH (a symbolic link to nothing there); not changing it.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    const std::string table = home.path() + "/hooks.json";
    c.make(table);
    std::string before = fs::is_regular_file(table) ? slurp(table) : "";
    RunResult r = runLumvane({"install", "codex"}, {"HOME=" + home.path(), "CODEX_HOME=" + home.path()});
    EXPECT_EQ(r.status, 1);
    std::string want = c.err;
    want.replace(want.find("PATH"), 4, table);
    EXPECT_EQ(r.err.substr(0, want.size()), want);
    EXPECT_TRUE(r.err.ends_with("; not changing it.\n")) << r.err;
    EXPECT_EQ(r.out, "");
    if (fs::is_regular_file(table)) {
      EXPECT_EQ(slurp(table), before);
    }
    EXPECT_EQ(namesIn(home.path()), (std::vector<std::string>{"hooks.json", "lumvane"})) << "no backup, no .tmp";
    EXPECT_EQ(slurp(home.path() + "/lumvane/lumvane-hook"), codexScript(quotedBin())) << "the script stays written";
  }
}

// A user's hook table kept elsewhere through a link stays a link: the file
// it points to is backed up and rewritten beside itself.
TEST(InstallCodex, ALinkedHookTableIsUpdatedWhereItPoints) {
  TempDir home, dotfiles;
  const std::string dir = home.path() + "/codex";
  fs::create_directories(dir);
  const std::string real = dotfiles.path() + "/codex-hooks.json";
  const std::string original = R"({"model": "x"})";
  ASSERT_TRUE(writeFileAtomic(real, original));
  fs::create_symlink(real, dir + "/hooks.json");
  RunResult r = runLumvane({"install", "codex"}, {"HOME=" + home.path(), "CODEX_HOME=" + dir});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.rfind("Backed up " + real + " to " + real + ".bak-", 0), 0u) << r.out;
  EXPECT_NE(r.out.find("Updated " + real + ", which " + dir + "/hooks.json links to.\n"), std::string::npos) << r.out;
  EXPECT_TRUE(fs::is_symlink(dir + "/hooks.json"));
  EXPECT_EQ(fs::read_symlink(dir + "/hooks.json"), real);
  json got = json::parse(slurp(real));
  EXPECT_EQ(got["model"], "x");
  EXPECT_TRUE(got["hooks"].contains("Stop"));
  std::vector<std::string> names = namesIn(dotfiles.path());
  ASSERT_EQ(names.size(), 2u) << ::testing::PrintToString(names);
  EXPECT_EQ(slurp(dotfiles.path() + "/" + names[1]), original) << "the backup sits beside the file";
  EXPECT_EQ(namesIn(dir), (std::vector<std::string>{"config.toml", "hooks.json", "lumvane"}));
}

// The folders install owns are never written or emptied through a link:
// the install is refused and what the link leads to stays as it was.
TEST(Install, LinkedFoldersOfItsOwnAreRefusedAndLeftAlone) {
  struct Case {
    const char* name;
    const char* word;
    const char* link;  // below the folder the install writes into
  } cases[] = {
      {"claude: the integrations folder", "claude", "integrations"},
      {"claude: the plugin folder", "claude", "integrations/claude-code"},
      {"codex: the hook script's folder", "codex", "lumvane"},
      {"codex: the hook script", "codex", "lumvane/lumvane-hook"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home, elsewhere, noTools;
    const std::string root = home.path() + "/root";
    const std::string link = root + "/" + c.link;
    fs::create_directories(fs::path(link).parent_path());
    const std::string kept = elsewhere.path() + "/keep.txt";
    ASSERT_TRUE(writeFileAtomic(kept, "mine"));
    const bool toFile = std::string(c.link).ends_with("lumvane-hook");
    fs::create_symlink(toFile ? kept : elsewhere.path(), link);
    RunResult r = runLumvane({"install", c.word}, {"HOME=" + home.path(), "LUMVANE_HOME=" + root,
                                                   "CODEX_HOME=" + root, "PATH=" + noTools.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "lumvane: " + link +
                         " is a symbolic link; install writes only into a folder of its own there, so it changed "
                         "nothing (remove the link and run it again)\n");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(namesIn(elsewhere.path()), std::vector<std::string>{"keep.txt"});
    EXPECT_EQ(slurp(kept), "mine");
    EXPECT_FALSE(fs::exists(root + "/hooks.json"));
  }
}

TEST(InstallCodex, TheProgramPathIsQuotedInTheScriptAndTheCommands) {
  TempDir codex;
  QuotedProgram prog;
  ScopedEnv home("CODEX_HOME", codex.path());
  int status = -1;
  capturing([&] { return installCodex(prog.path); }, &status);
  ASSERT_EQ(status, 0);
  EXPECT_EQ(slurp(codex.path() + "/lumvane/lumvane-hook"), codexScript(prog.quoted()));

  // The hook's own path is quoted the same way in every command.
  TempDir other;
  ScopedEnv quotedHome("CODEX_HOME", other.path() + "/it's codex");
  capturing([&] { return installCodex(prog.path); }, &status);
  ASSERT_EQ(status, 0);
  json table = json::parse(slurp(other.path() + "/it's codex/hooks.json"));
  for (const char* event : {"SessionStart", "SessionEnd", "Stop", "PermissionRequest"})
    EXPECT_EQ(table["hooks"][event][0]["hooks"][0]["command"],
              "'" + other.path() + "/it'\\''s codex/lumvane/lumvane-hook' " + event);

  RecordingSocket sock;
  RunResult r = runProgram({"/bin/sh", codex.path() + "/lumvane/lumvane-hook", "Stop"},
                           {"LUMVANE_SOCKET=" + sock.path(), "LUMVANE_PANE_ID=9"}, "{\"turn-id\":\"t\"}");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(sock.lines(), (std::vector<std::string>{
                              "{\"v\":1,\"agent\":\"codex\",\"event\":\"Stop\",\"pane\":9,\"payload\":{\"turn-id\":\"t\"}}\n"}));
}

TEST(InstallCodex, MergeKeepsOnlyWhatIsNotOurs) {
  struct Case {
    std::string name;
    json in;
    json wantStop;  // the Stop list without our group at its end
  };
  const std::string ours = "/x/lumvane/lumvane-hook Stop";
  const std::vector<Case> cases = {
      {"no hooks key", json::object(), json::array()},
      {"hooks not an object", {{"hooks", "x"}}, json::array()},
      {"event not a list", {{"hooks", {{"Stop", {{"a", 1}}}}}}, json::array()},
      {"groups that are not objects", {{"hooks", {{"Stop", {1, "x", nullptr}}}}}, json::array()},
      {"a group without a hooks list", {{"hooks", {{"Stop", {{{"name", "g"}}}}}}}, json::array()},
      {"hooks that are not objects, or whose command is no text, stay",
       {{"hooks", {{"Stop", {{{"hooks", {7, {{"command", 3}}}}}}}}}},
       {{{"hooks", {7, {{"command", 3}}}}}}},
      {"ours anywhere in the command",
       {{"hooks", {{"Stop", {{{"hooks", {{{"command", "sh -c '" + ours + "'"}}, {{"command", "keep"}}}}}}}}}},
       {{{"hooks", {{{"command", "keep"}}}}}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json doc = c.in;
    mergeCodexHooks(doc, "/h/lumvane/lumvane-hook");
    json want = c.wantStop;
    want.push_back(ourGroup("/h/lumvane/lumvane-hook", "Stop"));
    EXPECT_EQ(doc["hooks"]["Stop"], want);
    EXPECT_EQ(doc["hooks"].size(), 4u);
  }
}

// --- oh-my-pi ----------------------------------------------------------------

TEST(InstallOmp, WritesTheExtension) {
  TempDir home;
  const std::string message =
      "\nRestart running oh-my-pi sessions to load it (/exit, then omp --continue).\n";
  RunResult r = runLumvane({"install", "omp"}, {"HOME=" + home.path(), "PI_CODING_AGENT_DIR="});
  const std::string target = home.path() + "/.omp/agent/extensions/lumvane.ts";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Installed " + target + message);
  EXPECT_EQ(slurp(target), builtin("integrations/omp-lumvane.ts"));
  EXPECT_EQ(modeOf(target), 0644u);
  EXPECT_EQ(modeOf(home.path() + "/.omp/agent/extensions"), 0755u);

  RunResult again = runLumvane({"install", "oh-my-pi"}, {"HOME=/nonexistent", "PI_CODING_AGENT_DIR=" + home.path()});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "Installed " + home.path() + "/extensions/lumvane.ts" + message);

  // A file where the folder should be.
  ASSERT_TRUE(writeFileAtomic(home.path() + "/blocked", "x"));
  RunResult blocked = runLumvane({"install", "omp"}, {"PI_CODING_AGENT_DIR=" + home.path() + "/blocked"});
  EXPECT_EQ(blocked.status, 1);
  EXPECT_EQ(blocked.out, "");
  EXPECT_EQ(blocked.err, "lumvane: couldn't write " + home.path() + "/blocked/extensions/lumvane.ts\n");
}

// --- The written integrations at work ----------------------------------------

// The installed scripts, run by /bin/sh with the event on standard input
// inside a real pane, reach the daemon as hook events of that pane.
TEST(InstalledHooks, ReachTheDaemonFromARealPane) {
  DaemonUnderTest d;
  TempDir noTools;
  ASSERT_EQ(d.cli({"install", "claude"}, "", {"PATH=" + noTools.path()}).status, 1);
  RunResult codex = d.cli({"install", "codex"}, "", {"CODEX_HOME=" + d.home() + "/codex"});
  ASSERT_EQ(codex.status, 0) << codex.err;

  int64_t pane = newDetachedPane(d);
  const std::string claudeHook = d.home() + "/integrations/claude-code/lumvane/bin/lumvane-hook";
  ASSERT_EQ(d.cli({"send", std::to_string(pane),
                   "printf '{\"message\": \"from the plugin\"}' | /bin/sh '" + claudeHook + "' Notification"})
                .status,
            0);
  json mark;
  EXPECT_TRUE(eventually([&] {
    mark = paneInTree(d, pane)["attention"];
    return mark.is_object();
  })) << d.log();
  EXPECT_EQ(mark, json({{"kind", "notify"}, {"text", "from the plugin"}}));

  const std::string codexHook = d.home() + "/codex/lumvane/lumvane-hook";
  ASSERT_EQ(d.cli({"send", std::to_string(pane),
                   "printf '{\"session_id\": \"s1\", \"transcript_path\": \"" + d.home() +
                       "/t.jsonl\", \"cwd\": \"/\"}' | /bin/sh '" + codexHook + "' SessionStart"})
                .status,
            0);
  EXPECT_TRUE(eventually([&] { return paneInTree(d, pane)["agent"] == "codex"; })) << paneInTree(d, pane).dump();
}

// The real Claude Code CLI, offline with a temporary HOME, takes what
// `lumvane install claude` writes.
TEST(InstallClaude, TheRealCLIValidatesAndInstallsThePlugin) {
  if (access(kClaude.c_str(), X_OK) != 0)
    GTEST_SKIP() << "Claude Code's CLI is not installed (scripts/setup.sh installs it into testing/agents)";
  TempDir home;
  const std::vector<std::string> env = {
      "HOME=" + home.path(), "LUMVANE_HOME=" + home.path() + "/lv", "PATH=" + kAgents + "/node_modules/.bin:/usr/bin:/bin",
      "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1", "DISABLE_AUTOUPDATER=1", "ANTHROPIC_API_KEY="};
  // Twice: the second run finds the marketplace added already and goes on.
  for (int run = 0; run < 2; run++) {
    RunResult r = runLumvane({"install", "claude"}, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(r.out.ends_with("\nInstalled. Restart running Claude Code sessions to load it.\n")) << r.out;
  }
  const std::string target = home.path() + "/lv/integrations/claude-code";
  for (const std::string& dir : {target, target + "/lumvane"}) {
    RunResult v = runProgram({kClaude, "plugin", "validate", dir}, env);
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("Validation passed"), std::string::npos) << v.out;
  }
  RunResult list = runProgram({kClaude, "plugin", "list", "--json"}, env);
  ASSERT_EQ(list.status, 0) << list.err;
  json plugins = json::parse(list.out, nullptr, false);
  ASSERT_TRUE(plugins.is_array()) << list.out;
  json ours;
  for (const auto& p : plugins)
    if (p.value("id", "") == "lumvane@lumvane") ours = p;
  ASSERT_TRUE(ours.is_object()) << list.out;
  EXPECT_EQ(ours["version"], "0.4.0");
  EXPECT_EQ(ours["enabled"], true);
}

// The oh-my-pi extension, transpiled by the TypeScript compiler and loaded
// twice by node with a double of oh-my-pi's API.
class OmpExtension : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kTypeScript.c_str(), R_OK) != 0)
      GTEST_SKIP() << "TypeScript is not installed (scripts/setup.sh installs it into testing/agents)";
  }
  // node running the double: the extension loaded `loads` times, then the events.
  static std::vector<std::string> nodeArgs(const std::vector<std::string>& events, int loads = 2) {
    std::vector<std::string> argv = {"/usr/bin/env", "node", kAgents + "/omp-double.mjs",
                                     std::string(LUMVANE_SOURCE_DIR) + "/integrations/omp-lumvane.ts",
                                     std::to_string(loads)};
    argv.insert(argv.end(), events.begin(), events.end());
    return argv;
  }
  static std::string shellLine(const std::vector<std::string>& events) {
    std::string line;
    for (const auto& w : nodeArgs(events)) line += (line.empty() ? "" : " ") + ("'" + w + "'");
    return line;
  }
};

TEST_F(OmpExtension, RegistersNothingWithoutAWholePaneNumber) {
  RecordingSocket sock;
  // Each run of node costs a second or more: one case of each kind.
  RunResult notWhole = runProgram(nodeArgs({"session_start", "agent_end"}),
                                  {"LUMVANE_SOCKET=" + sock.path(), "LUMVANE_PANE_ID=7x"});
  EXPECT_EQ(notWhole.status, 0) << notWhole.err;
  EXPECT_EQ(notWhole.out, "{\"handlers\":0}\n");
  // Nor without a socket.
  RunResult r = runProgram(nodeArgs({"session_start"}), {"LUMVANE_SOCKET=", "LUMVANE_PANE_ID=3"});
  EXPECT_EQ(r.out, "{\"handlers\":0}\n");
  EXPECT_EQ(sock.connections(), 0);

  // A socket with nobody behind it fails quietly, and nothing waits on it.
  TempDir gone;
  RunResult away = runProgram(nodeArgs({"session_start", "agent_end"}, 1),
                              {"LUMVANE_SOCKET=" + gone.path() + "/none.sock", "LUMVANE_PANE_ID=3"});
  EXPECT_EQ(away.status, 0) << away.err;
  EXPECT_EQ(away.out, "{\"handlers\":5}\n");
}

// Inside a real pane: loaded twice, the extension sends each event once,
// the main agent's only; against the real daemon its session start makes the
// pane an oh-my-pi pane.
TEST_F(OmpExtension, SendsEachEventOnceFromARealPane) {
  DaemonUnderTest d;
  RecordingSocket sock;
  int64_t pane = newDetachedPane(d);
  const std::string id = std::to_string(pane);
  ASSERT_EQ(d.cli({"send", id,
                   "LUMVANE_SOCKET=" + sock.path() + " " +
                       shellLine({"session_start", "session_start:sub", "agent_end:sub", "agent_end",
                                  "session_shutdown:sub", "session_shutdown"}) +
                       " > " + d.home() + "/omp.out"})
                .status,
            0);
  EXPECT_TRUE(eventually([&] { return sock.lines().size() >= 3; }, std::chrono::seconds(30)))
      << ::testing::PrintToString(sock.lines());
  EXPECT_TRUE(eventually([&] { return slurp(d.home() + "/omp.out") == "{\"handlers\":5}\n"; }));
  std::vector<json> got;
  for (const auto& l : sock.lines()) got.push_back(json::parse(l));
  ASSERT_EQ(got.size(), 3u);
  const json start = {{"v", 1},
                      {"agent", "omp"},
                      {"event", "SessionStart"},
                      {"pane", pane},
                      {"payload",
                       {{"session_id", "omp-double-session"},
                        {"transcript_path", "/tmp/omp-double/session.jsonl"},
                        {"integration", 1}}}};
  ASSERT_TRUE(got[0]["payload"]["cwd"].is_string());
  EXPECT_FALSE(got[0]["payload"]["cwd"].get<std::string>().empty());
  got[0]["payload"].erase("cwd");
  EXPECT_EQ(got[0], start);
  EXPECT_EQ(got[1], json({{"v", 1}, {"agent", "omp"}, {"event", "Stop"}, {"pane", pane}, {"payload", {{"integration", 1}}}}));
  EXPECT_EQ(got[2],
            json({{"v", 1}, {"agent", "omp"}, {"event", "SessionEnd"}, {"pane", pane}, {"payload", {{"integration", 1}}}}));
  for (const auto& l : sock.lines()) EXPECT_EQ(std::count(l.begin(), l.end(), '\n'), 1) << l;

  ASSERT_EQ(d.cli({"send", id, shellLine({"session_start"}) + " > /dev/null"}).status, 0);
  EXPECT_TRUE(eventually([&] { return paneInTree(d, pane)["agent"] == "omp"; }, std::chrono::seconds(30)))
      << paneInTree(d, pane).dump() << d.log();
}

// Claude Code itself, started in a real pane with the installed plugin,
// runs the plugin's SessionStart hook: the pane becomes a Claude pane. No
// model is asked anything (the base URL leads nowhere).
TEST(InstallClaude, TheRealCLIRunsThePluginHooksInAPane) {
  if (access(kClaude.c_str(), X_OK) != 0)
    GTEST_SKIP() << "Claude Code's CLI is not installed (scripts/setup.sh installs it into testing/agents)";
  DaemonUnderTest d({"PATH=" + kAgents + "/node_modules/.bin:/usr/bin:/bin", "CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC=1",
            "DISABLE_AUTOUPDATER=1"});
  TempDir work;
  const json settings = {{"hasCompletedOnboarding", true},
                         {"customApiKeyResponses", {{"approved", {"sk-anything"}}}},
                         {"projects", {{work.path(), {{"hasTrustDialogAccepted", true}}}}}};
  ASSERT_TRUE(writeFileAtomic(d.home() + "/.claude.json", settings.dump()));
  RunResult installed = d.cli({"install", "claude"});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;

  RunResult made = d.cli({"new", "-d", "-c", work.path()});
  ASSERT_EQ(made.status, 0) << made.err;
  int64_t pane = std::stoll(made.out);
  ASSERT_EQ(d.cli({"send", std::to_string(pane),
                   "ANTHROPIC_BASE_URL=http://127.0.0.1:9 ANTHROPIC_API_KEY=sk-anything claude"})
                .status,
            0);
  json p;
  bool claude = eventually(
      [&] {
        p = paneInTree(d, pane);
        return p["agent"] == "claude";
      },
      std::chrono::seconds(40));
  EXPECT_TRUE(claude) << p.dump() << "\n" << d.cli({"read", std::to_string(pane), "--screen"}).out << d.log();
}

// The real Codex CLI in two panes of one daemon, offline against the fake
// model server, after `lumvane install codex`: each pane gets its own
// session (its own hooks, run in that pane), /quit ends each one, and no
// background Codex server is left behind.
TEST(InstallCodex, TheRealCLIRunsASessionPerPane) {
  if (codexProgram().empty())
    GTEST_SKIP() << "Codex's CLI is not installed (scripts/setup.sh installs it into testing/agents)";
  FakeResponses model;
  ASSERT_TRUE(model.ok()) << "the fake model server did not start";
  TempDir codexHome, work;
  // Whatever happens below, no server of this CODEX_HOME outlives the test.
  struct Reaper {
    std::string home;
    ~Reaper() { killCodexServersOf(home); }
  } reaper{codexHome.path()};
  ASSERT_TRUE(writeFileAtomic(codexHome.path() + "/config.toml", codexConfig(model.port(), work.path())));

  DaemonUnderTest d({"PATH=" + agentBinDir() + ":/usr/bin:/bin", "CODEX_HOME=" + codexHome.path(), "FAKE_API_KEY=x"});
  RunResult installed = d.cli({"install", "codex"});
  ASSERT_EQ(installed.status, 0) << installed.out << installed.err;
  EXPECT_NE(installed.out.find("Set daemon_auto_start = false under [features] in " + codexHome.path() + "/config.toml"),
            std::string::npos)
      << installed.out;

  auto screen = [&](int64_t pane) { return d.cli({"read", std::to_string(pane), "--screen"}).out; };
  auto shows = [&](int64_t pane, const std::string& text) {
    return eventually([&] { return screen(pane).find(text) != std::string::npos; }, std::chrono::seconds(30));
  };
  auto agent = [&](int64_t pane) { return paneInTree(d, pane).value("agent", ""); };
  auto turn = [&](int64_t pane) { return d.cli({"read", std::to_string(pane)}).out; };

  std::vector<int64_t> panes;
  for (const char* who : {"A", "B"}) {
    SCOPED_TRACE(who);
    RunResult made = d.cli({"new", "-d", "-c", work.path()});
    ASSERT_EQ(made.status, 0) << made.err;
    const int64_t pane = std::stoll(made.out);
    const std::string id = std::to_string(pane);
    panes.push_back(pane);
    ASSERT_EQ(d.cli({"send", id, "codex --no-alt-screen"}).status, 0);
    // The first Codex asks about the new hooks once (the second finds
    // them trusted); trusting them is the second choice. A key pressed
    // as the question appears may be lost: pressed again while it shows.
    const std::string review = "Hooks need review";
    if (panes.size() == 1) {
      ASSERT_TRUE(shows(pane, review)) << screen(pane);
      for (int tries = 0; tries < 3 && screen(pane).find(review) != std::string::npos; tries++) {
        d.cli({"key", id, "down", "enter"});
        eventually([&] { return screen(pane).find(review) == std::string::npos; }, std::chrono::seconds(5));
      }
    }
    // Its prompt box is up once the box's footer shows.
    ASSERT_TRUE(eventually(
        [&] {
          std::string s = screen(pane);
          return s.find("? for shortcuts") != std::string::npos && s.find(review) == std::string::npos;
        },
        std::chrono::seconds(30)))
        << screen(pane);
    const std::string prompt = std::string("hello from ") + who;
    ASSERT_EQ(d.cli({"send", id, prompt}).status, 0);
    ASSERT_TRUE(shows(pane, "fake reply: " + prompt)) << screen(pane);
    // SessionStart fired with the first prompt, from this pane's hook.
    EXPECT_TRUE(eventually([&] { return agent(pane) == "codex"; }, std::chrono::seconds(20)))
        << paneInTree(d, pane).dump() << d.log();
    EXPECT_TRUE(eventually([&] { return turn(pane).find("fake reply: " + prompt) != std::string::npos; }))
        << turn(pane);
  }
  // The second session took nothing from the first pane.
  EXPECT_EQ(agent(panes[0]), "codex");
  EXPECT_NE(turn(panes[0]).find("fake reply: hello from A"), std::string::npos) << turn(panes[0]);
  RunResult ls = d.cli({"ls"});
  size_t codexTabs = 0;
  for (size_t at = ls.out.find("[codex"); at != std::string::npos; at = ls.out.find("[codex", at + 1)) codexTabs++;
  EXPECT_EQ(codexTabs, 2u) << ls.out;

  // Codex's own web search reads as a search in the chat.
  ASSERT_EQ(d.cli({"send", std::to_string(panes[0]), "a websearch please"}).status, 0);
  EXPECT_TRUE(eventually(
      [&] { return turn(panes[0]).find("[WebSearch] Searched the web for lumvane fake search") != std::string::npos; },
      std::chrono::seconds(30)))
      << turn(panes[0]);

  // /quit ends each session: SessionEnd leaves the pane without an agent.
  for (int64_t pane : panes) {
    ASSERT_EQ(d.cli({"send", std::to_string(pane), "/quit"}).status, 0);
    EXPECT_TRUE(eventually([&] { return agent(pane).empty(); }, std::chrono::seconds(30)))
        << paneInTree(d, pane).dump() << screen(pane);
  }
  EXPECT_EQ(codexServersOf(codexHome.path()), std::vector<pid_t>{}) << "a background Codex server was left running";
}

}  // namespace
}  // namespace lumvane::cli
