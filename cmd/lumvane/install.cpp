#include "cmd/lumvane/install.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>

#include "base/files.h"
#include "base/hook_guard.h"
#include "base/json_out.h"
#include "base/process.h"
#include "base/quote.h"
#include "cmd/lumvane/client.h"
#include "cmd/lumvane/codex_config.h"
#include "integrations/builtin.h"

extern char** environ;

namespace lumvane::cli {

using nlohmann::json;

namespace {

constexpr std::string_view kUsage = "lumvane install claude|codex|omp|shell\n";
constexpr std::string_view kOurHook = "/lumvane/lumvane-hook";

// A hook written afresh may say again that its program is gone.
void clearHookMark(std::string_view mark) {
  if (auto data = dataFolder()) ::unlink(joinPath(data.value(), std::string(mark)).c_str());
}

void out(std::string_view s) { fwrite(s.data(), 1, s.size(), stdout); }
void err(std::string_view s) { fwrite(s.data(), 1, s.size(), stderr); }

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

// An agent's folder: the variable when set and not empty, else the path
// below the home folder.
Result<std::string> agentFolder(const char* variable, const char* belowHome) {
  if (std::string dir = env(variable); !dir.empty()) return dir;
  std::string home = env("HOME");
  if (home.empty()) return errorf("$HOME is not defined");
  return joinPath(home, belowHome);
}

// Runs a program found on the search path with our standard descriptors and
// waits for it. The error says how it ended when that was not success.
Status runWaiting(const std::string& path, const std::vector<std::string>& words) {
  std::vector<char*> argv;
  for (const auto& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  argv.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return sysError("fork/exec " + path, rc);
  int st = 0;
  while (waitpid(pid, &st, 0) < 0) {
    if (errno != EINTR) return sysError("wait", errno);
  }
  if (WIFEXITED(st)) {
    if (WEXITSTATUS(st) == 0) return {};
    return errorf("exit status " + std::to_string(WEXITSTATUS(st)));
  }
  if (WIFSIGNALED(st)) {
    std::string name = strsignal(WTERMSIG(st));
    if (!name.empty()) name[0] = static_cast<char>(tolower(static_cast<unsigned char>(name[0])));
    return errorf("signal: " + name);
  }
  return errorf("ended with status " + std::to_string(st));
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string o;
  for (const auto& w : words) o += (o.empty() ? "" : " ") + w;
  return o;
}

// A file that is there must be read whole; only one that does not exist
// counts as missing. The error is the reason alone.
struct ReadOutcome {
  bool missing = false;
  Result<std::string> data = std::string();
};

ReadOutcome readExisting(const std::string& path) {
  // O_NONBLOCK: a FIFO in the file's place must not hang the install.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    if (errno == ENOENT) return {true, std::string()};
    return {false, errorf(errnoText(errno))};
  }
  struct stat st;
  std::string why;
  if (fstat(fd, &st) != 0) {
    why = errnoText(errno);
  } else if (!S_ISREG(st.st_mode)) {
    why = S_ISDIR(st.st_mode) ? "a folder" : "not a regular file";
  }
  ::close(fd);
  if (!why.empty()) return {false, errorf(why)};
  return {false, readFile(path)};
}

// The backup of hooks.json: NAME.bak-2026-11-01T09-05-00, created
// exclusively, so that two installs within one second each keep their own
// (the later one adds ".2", ".3", ...). Returns the path written.
Result<std::string> backUp(const std::string& path, const std::string& data) {
  time_t now = time(nullptr);
  struct tm tm;
  gmtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%S", &tm);
  std::string base = path + ".bak-" + stamp;
  for (int n = 1; n < 1000; n++) {
    std::string name = n == 1 ? base : base + "." + std::to_string(n);
    int fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return sysError("create " + name, errno);
    }
    const char* p = data.data();
    size_t left = data.size();
    while (left > 0) {
      ssize_t w = ::write(fd, p, left);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        int e = errno;
        ::close(fd);
        ::unlink(name.c_str());
        return sysError("write " + name, e);
      }
      p += w;
      left -= static_cast<size_t>(w);
    }
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
      ::unlink(name.c_str());
      return sysError("write " + name, errno);
    }
    return name;
  }
  return errorf("create " + base + ": too many backups in one second");
}

// In the folders install owns (its plugin folder, its hook script's
// folder) nothing is deleted or written through a symbolic link: rel's
// parts below base, as far as they exist, must be none.
Status noLinksBelow(const std::string& base, const std::string& rel) {
  std::string path = base;
  size_t at = 0;
  while (at < rel.size()) {
    size_t slash = rel.find('/', at);
    if (slash == std::string::npos) slash = rel.size();
    path = joinPath(path, rel.substr(at, slash - at));
    at = slash + 1;
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode))
      return errorf(path + " is a symbolic link; install writes only into a folder of its own there, so it changed " +
                    "nothing (remove the link and run it again)");
  }
  return {};
}

// Where the user's own config file is: one kept elsewhere through a link
// (a dotfiles folder) is updated where it is, so the link stays.
Result<std::string> followedConfig(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return path;
  char* real = realpath(path.c_str(), nullptr);
  if (!real) return errorf("a symbolic link to nothing there");
  std::string out = real;
  free(real);
  return out;
}

// A file of the user's that install rewrites (Codex's hooks.json and
// config.toml): where a link leads, what it held, and its mode.
struct UserFile {
  std::string path;  // as the agent names it
  std::string file;  // where it is read and written (a link followed)
  bool missing = false;
  std::string old;
  mode_t mode = 0600;
};

// The error is the reason alone. Unreadable is not missing: writing ours
// alone would lose the user's content.
Result<UserFile> readUserFile(const std::string& path) {
  UserFile f;
  f.path = path;
  auto followed = followedConfig(path);
  if (!followed) return std::move(followed).takeError();
  f.file = followed.value();
  ReadOutcome old = readExisting(f.file);
  if (!old.data) return std::move(old.data).takeError();
  f.missing = old.missing;
  f.old = std::move(old.data.value());
  struct stat st;
  if (!f.missing && ::stat(f.file.c_str(), &st) == 0) f.mode = st.st_mode & 0777;
  return f;
}

// The old bytes backed up beside the file (when there were any), then the
// new text written over it whole; what was done is said on the way.
bool replaceUserFile(const UserFile& f, const std::string& text, mode_t mode) {
  if (!f.missing) {
    auto backup = backUp(f.file, f.old);
    if (backup) {
      out("Backed up " + f.file + " to " + backup.value() + "\n");
    } else {
      err("lumvane: couldn't back up " + f.file + ": " + backup.error() + "\n");
    }
  }
  if (Status w = writeFileAtomic(f.file, text, mode); !w) {
    err("lumvane: couldn't write " + f.file + "\n");
    return false;
  }
  if (f.file != f.path) out("Updated " + f.file + ", which " + f.path + " links to.\n");
  return true;
}

constexpr std::string_view kSetting = "daemon_auto_start = false under [features]";

// The background server an earlier Codex of this folder started, when it
// still runs: Codex goes on using it whatever the setting says.
std::optional<pid_t> runningCodexServer(const std::string& dir) {
  auto data = readFile(joinPath(dir, "app-server-daemon/daemon.pid"), 64 << 10);
  if (!data) return std::nullopt;
  json doc = json::parse(data.value(), nullptr, false);
  if (!doc.is_object() || !doc["pid"].is_number_integer()) return std::nullopt;
  const int64_t pid = doc["pid"].get<int64_t>();
  if (pid <= 1 || pid > INT32_MAX) return std::nullopt;
  auto cmdline = readFile("/proc/" + std::to_string(pid) + "/cmdline", 64 << 10);
  if (!cmdline || cmdline.value().find("app-server") == std::string::npos) return std::nullopt;
  return static_cast<pid_t>(pid);
}

std::string commandOf(const json& hook) {
  if (!hook.is_object()) return "";
  auto it = hook.find("command");
  return it != hook.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

void mergeCodexHooks(json& doc, const std::string& hookPath) {
  json hooks = doc.contains("hooks") && doc["hooks"].is_object() ? doc["hooks"] : json::object();
  for (const char* event : {"SessionStart", "SessionEnd", "Stop", "PermissionRequest"}) {
    json groups = json::array();
    if (auto it = hooks.find(event); it != hooks.end() && it->is_array()) {
      for (json group : *it) {
        if (!group.is_object()) continue;
        auto list = group.find("hooks");
        if (list == group.end() || !list->is_array()) continue;
        json kept = json::array();
        for (const json& h : *list)
          if (commandOf(h).find(kOurHook) == std::string::npos) kept.push_back(h);
        if (kept.empty()) continue;
        *list = std::move(kept);
        groups.push_back(std::move(group));
      }
    }
    json hook = {{"type", "command"}, {"command", shellQuote(hookPath) + " " + event}};
    if (std::string_view(event) == "PermissionRequest") hook["timeout"] = 600;
    groups.push_back({{"hooks", json::array({hook})}});
    hooks[event] = std::move(groups);
  }
  doc["hooks"] = std::move(hooks);
}

int installClaude(const std::string& bin) {
  auto data = dataFolder();
  if (!data) {
    err("lumvane: " + data.error() + "\n");
    return 1;
  }
  const std::string target = joinPath(data.value(), "integrations/claude-code");
  if (Status s = noLinksBelow(data.value(), "integrations/claude-code"); !s) {
    err("lumvane: " + s.error() + "\n");
    return 1;
  }
  std::error_code ignored;
  std::filesystem::remove_all(target, ignored);

  const std::string root = "integrations/claude-code";
  for (const integrations::Entry& e : integrations::walk(root)) {
    std::string dest = target + e.path.substr(root.size());
    Status s;
    if (e.dir) {
      s = mkdirAll(dest, 0755);
    } else if (dest.ends_with("/lumvane-hook")) {
      std::string script(e.data);
      const std::string quoted = shellQuote(bin);
      for (size_t at = script.find("@BIN@"); at != std::string::npos; at = script.find("@BIN@", at + quoted.size()))
        script.replace(at, 5, quoted);
      s = writeFileAtomic(dest, script, 0755);
    } else {
      s = writeFileAtomic(dest, std::string(e.data), 0644);
    }
    if (!s) {
      err("lumvane: " + s.error() + "\n");
      return 1;
    }
  }

  clearHookMark(kClaudeHookMark);

  auto claude = lookPath("claude");
  if (!claude) {
    out("Wrote the plugin to " + target + ". Claude Code isn't on PATH: once it is,\n  claude plugin marketplace add " +
        shellQuote(target) + " && claude plugin install lumvane@lumvane\n");
    return 1;
  }
  fflush(stdout);
  const std::vector<std::vector<std::string>> steps = {
      {"claude", "plugin", "marketplace", "add", target},
      {"claude", "plugin", "marketplace", "update", "lumvane"},
      {"claude", "plugin", "install", "lumvane@lumvane"},
  };
  for (size_t i = 0; i < steps.size(); i++) {
    Status s = runWaiting(claude.value(), steps[i]);
    // The marketplace may be known already or not updatable: its own
    // messages have been shown, and installing can still work.
    if (!s && i == steps.size() - 1) {
      err("lumvane: " + joinWords(steps[i]) + ": " + s.error() + "\n");
      return 1;
    }
  }
  out("\nInstalled. Restart running Claude Code sessions to load it.\n");
  return 0;
}

std::string codexHookScript(const std::string& bin) {
  const std::string quoted = shellQuote(bin);
  return "#!/bin/sh\n"
         "# Forward a Codex hook event to Lumvane.\n"
         "[ -n \"$LUMVANE_SOCKET\" ] || exit 0\n" +
         hookProgramGuard(quoted, kCodexHookMark,
                          "run \"lumvane install codex\" again with an installed lumvane (make install puts it in "
                          "~/.local/bin)",
                          "exit 0") +
         "exec " + quoted + " hook codex \"$1\"\n";
}

int installCodex(const std::string& bin) {
  auto folder = agentFolder("CODEX_HOME", ".codex");
  if (!folder) {
    err("lumvane: " + folder.error() + "\n");
    return 1;
  }
  const std::string dir = folder.value();
  const std::string hookPath = joinPath(dir, "lumvane/lumvane-hook");
  const std::string tablePath = joinPath(dir, "hooks.json");
  // config.toml is read and edited before anything is written, so that a
  // file that can't take the setting stops the install with nothing changed.
  const std::string configPath = joinPath(dir, "config.toml");
  auto config = readUserFile(configPath);
  if (!config) {
    err("lumvane: couldn't read " + configPath + " (" + config.error() + "); not changing anything.\n");
    return 1;
  }
  auto edit = disableDaemonAutoStart(config->old);
  if (!edit) {
    err("lumvane: can't edit " + configPath + " safely: " + edit.error() + "; not changing anything.\nCodex needs " +
        std::string(kSetting) +
        " there to run each Lumvane pane's session and hooks in that pane: mend the file or add the setting by hand, "
        "then run \"lumvane install codex\" again.\n");
    return 1;
  }

  Status s = noLinksBelow(dir, "lumvane/lumvane-hook");
  if (s) s = mkdirAll(joinPath(dir, "lumvane"), 0755);
  if (s) {
    s = writeFileAtomic(hookPath, codexHookScript(bin), 0755);
  }
  if (!s) {
    err("lumvane: " + s.error() + "\n");
    return 1;
  }
  clearHookMark(kCodexHookMark);

  auto table = readUserFile(tablePath);
  if (!table) {
    err("lumvane: couldn't read " + tablePath + " (" + table.error() + "); not changing it.\n");
    return 1;
  }
  json doc = {{"hooks", json::object()}};
  if (!table->missing) {
    json decoded;
    std::string why;
    try {
      decoded = json::parse(table->old);
      if (!decoded.is_object()) why = "the top level is " + std::string(decoded.type_name()) + ", not an object";
    } catch (const json::exception& e) {
      why = e.what();
      if (size_t close = why.find("] "); why.rfind("[json.exception.", 0) == 0 && close != std::string::npos)
        why = why.substr(close + 2);
    }
    if (!why.empty()) {
      err(tablePath + " isn't valid JSON (" + why + "); not changing it.\n");
      return 1;
    }
    doc = std::move(decoded);
  }
  mergeCodexHooks(doc, hookPath);
  if (!replaceUserFile(table.value(), writeJSONIndent(doc) + "\n", 0600)) return 1;
  if (edit->changed && !replaceUserFile(config.value(), edit->text, config->mode)) return 1;

  out("Installed " + hookPath + " and its hooks in " + tablePath + ".\n");
  out((edit->changed ? "Set " : "Kept ") + std::string(kSetting) + " in " + configPath +
      ": each Codex runs its own session, and its hooks in its own pane, rather than all in one background "
      "server.\n");
  if (auto pid = runningCodexServer(dir))
    out("A background Codex server started earlier still runs (pid " + std::to_string(*pid) +
        ") and Codex goes on using it: once no Codex is running, stop it with \"codex app-server daemon stop\".\n");
  out("Start Codex in a Lumvane terminal; when it says the hooks need review, trust them.\n");
  return 0;
}

int installOmp() {
  auto folder = agentFolder("PI_CODING_AGENT_DIR", ".omp/agent");
  if (!folder) {
    err("lumvane: " + folder.error() + "\n");
    return 1;
  }
  const std::string dir = folder.value();
  const std::string target = joinPath(dir, "extensions/lumvane.ts");
  const std::string_view* ext = integrations::find("integrations/omp-lumvane.ts");
  if (!ext || !mkdirAll(joinPath(dir, "extensions"), 0755) || !writeFileAtomic(target, std::string(*ext), 0644)) {
    err("lumvane: couldn't write " + target + "\n");
    return 1;
  }
  out("Installed " + target + "\nRestart running oh-my-pi sessions to load it (/exit, then omp --continue).\n");
  return 0;
}

int install(const Args& args) {
  if (args.size() != 1) {
    err(kUsage);
    return 2;
  }
  auto exe = executablePath();
  if (!exe) {
    err("lumvane: " + exe.error() + "\n");
    return 1;
  }
  std::string bin = exe.value();
  if (char* real = realpath(bin.c_str(), nullptr)) {
    bin = real;
    free(real);
  }
  const std::string& word = args[0];
  if (word == "claude" || word == "claude-code") return installClaude(bin);
  if (word == "codex") return installCodex(bin);
  if (word == "omp" || word == "oh-my-pi") return installOmp();
  if (word == "shell") {
    out("Nothing to install: Lumvane's terminals load their shell integration (bash, zsh) themselves.\n");
    return 0;
  }
  err(kUsage);
  return 2;
}

int installCmd(const std::string&, const Args& args) { return install(args); }

}  // namespace lumvane::cli
