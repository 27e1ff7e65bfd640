#include "history/store.h"

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "base/fd_io.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/json_out.h"
#include "base/quote.h"
#include "base/time_util.h"
#include "history/index.h"
#include "history/json_lines.h"

namespace lumvane::history {

namespace {

// Appends to sessions.jsonl are one at a time within the process (and,
// through flock, across processes).
std::mutex gSessionMu;

std::string homeFolder() {
  if (const char* h = getenv("HOME"); h && *h) return h;
  if (struct passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir) return pw->pw_dir;
  return "";
}

void appendMember(std::string& out, std::string_view key, std::string_view text) {
  if (out.size() > 1) out.push_back(',');
  appendJSONString(out, key);
  out.push_back(':');
  appendJSONString(out, text);
}

void appendMember(std::string& out, std::string_view key, int64_t n) {
  if (out.size() > 1) out.push_back(',');
  appendJSONString(out, key);
  out.push_back(':');
  out += std::to_string(n);
}

}  // namespace

int64_t mtimeMillis(const struct stat& st) {
  return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
}

bool agentNameOK(std::string_view agent) {
  if (agent.empty() || agent[0] == '.') return false;
  return agent.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

std::string Session::Key() const {
  bool idOK = !ID.empty() && ID.size() <= 80 && ID.find_first_of("/\\.") == std::string::npos;
  if (idOK) return Agent + "-" + ID;
  auto d = sha256(Transcript);
  return Agent + "-" + hexLower(d.data(), 8);
}

std::string Session::recordJSON() const {
  std::string out = "{";
  appendMember(out, "at", At);
  appendMember(out, "agent", Agent);
  if (!ID.empty()) appendMember(out, "session", ID);
  appendMember(out, "transcript", Transcript);
  if (!Host.empty()) appendMember(out, "host", Host);
  if (!Stream.empty()) appendMember(out, "stream", Stream);
  if (!Title.empty()) appendMember(out, "title", Title);
  if (!Cwd.empty()) appendMember(out, "cwd", Cwd);
  if (Pane != 0) appendMember(out, "pane", Pane);
  out.push_back('}');
  return out;
}

bool decodeSession(std::string_view line, Session& s) {
  s = Session{};
  return readObject(line, [&](const std::string& k, JSONValue& v) {
    if (k == "at") return takeInt(v, s.At);
    if (k == "agent") return takeText(v, s.Agent);
    if (k == "session") return takeText(v, s.ID);
    if (k == "transcript") return takeText(v, s.Transcript);
    if (k == "host") return takeText(v, s.Host);
    if (k == "stream") return takeText(v, s.Stream);
    if (k == "title") return takeText(v, s.Title);
    if (k == "cwd") return takeText(v, s.Cwd);
    if (k == "pane") return takeInt(v, s.Pane);
    return true;
  });
}

IndexLock& IndexLock::operator=(IndexLock&& o) noexcept {
  if (this != &o) {
    release();
    fd_ = o.fd_;
    o.fd_ = -1;
  }
  return *this;
}

void IndexLock::release() {
  if (fd_ < 0) return;
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
  fd_ = -1;
}

std::string Store::sessionsPath() const { return Dir + "/sessions.jsonl"; }
std::string Store::indexDir() const { return Dir + "/index"; }

std::string Dir() {
  if (const char* h = getenv("LUMVANE_HISTORY"); h && *h) return h;
  if (const char* h = getenv("LUMVANE_HOME"); h && *h) return std::string(h) + "/history";
  std::string home = homeFolder();
  if (home.empty()) return ".lumvane/history";
  return home + "/.lumvane/history";
}

Result<Store> Open(const std::string& dir) {
  if (Status s = mkdirAll(dir + "/transcripts", 0700); !s) return Error{s.error()};
  ::mkdir((dir + "/index").c_str(), 0700);
  ::chmod(dir.c_str(), 0700);
  return Store{dir};
}

Status Store::Record(Session s) const {
  if (s.Agent.empty() || s.Transcript.empty()) return errorf("a session needs its agent and transcript");
  // The agent names a folder of the archive: nothing may lead it elsewhere.
  if (!agentNameOK(s.Agent))
    return errorf("the agent name " + quote(s.Agent) +
                  " can't name a folder of the archive (it holds a slash, a backslash or a NUL, or begins with a dot)");
  if (s.At == 0) s.At = nowMillis();
  std::string line = s.recordJSON() + "\n";

  std::lock_guard lk(gSessionMu);
  std::string path = sessionsPath();
  // Never blocking on a FIFO in its place: only a regular file is appended to.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return sysError("open " + path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errorf("open " + path + ": not a regular file");
  }
  while (::flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  // A writer killed in the middle of its line left no line feed: end that
  // line first, so this record is not glued to it and lost with it.
  if (::fstat(fd, &st) == 0 && st.st_size > 0) {
    char last = 0;
    if (::pread(fd, &last, 1, st.st_size - 1) == 1 && last != '\n') line.insert(line.begin(), '\n');
  }
  Status w = sendAll(fd, line);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return w;
}

Result<std::vector<Session>> Store::Sessions() const {
  auto out = Recorded();
  if (!out) return out;
  std::map<std::string, fileState> files;
  if (readFileStates(indexDir() + "/files.json", files)) {
    for (Session& x : *out) {
      auto f = files.find(x.Key());
      if (f != files.end() && !f->second.Title.empty()) x.Title = f->second.Title;
    }
  }
  return out;
}

Result<std::vector<Session>> Store::Recorded() const {
  std::vector<Session> out;
  Result<std::string> text = readFile(sessionsPath());
  if (!text) {
    struct stat st;
    if (::stat(sessionsPath().c_str(), &st) != 0 && errno == ENOENT) return out;
    return std::move(text).takeError();
  }
  std::string_view all = *text;
  // Room for a record a line at once: the vector is not moved as it grows,
  // each move of it faulting in memory never touched before.
  out.reserve(static_cast<size_t>(std::count(all.begin(), all.end(), '\n')) + 1);
  std::unordered_map<std::string, size_t> byKey;
  byKey.reserve(out.capacity());
  Session s;
  size_t start = 0;
  while (start <= all.size()) {
    size_t end = all.find('\n', start);
    if (end == std::string_view::npos) end = all.size();
    std::string_view line = all.substr(start, end - start);
    start = end + 1;
    if (line.empty() || !decodeSession(line, s)) continue;
    if (s.Agent.empty() || s.Transcript.empty() || !agentNameOK(s.Agent)) continue;
    std::string key = s.Key();
    auto [it, fresh] = byKey.try_emplace(key, out.size());
    if (fresh) {
      out.push_back(std::move(s));
      continue;
    }
    Session& kept = out[it->second];
    s.At = kept.At;
    if (s.Stream.empty()) s.Stream = kept.Stream;
    if (s.Title.empty()) s.Title = kept.Title;
    if (s.Cwd.empty()) s.Cwd = kept.Cwd;
    if (s.Host.empty()) s.Host = kept.Host;
    kept = std::move(s);
  }
  // Newest first. Records are most often appended as sessions begin, oldest
  // first: with no two at the same time, reversing them is the same order
  // as the stable sort gives, without the sort's buffer of a copy of them.
  auto newer = [](const Session& a, const Session& b) { return a.At > b.At; };
  auto older = [](const Session& a, const Session& b) { return a.At >= b.At; };
  if (std::adjacent_find(out.begin(), out.end(), older) == out.end()) {
    std::reverse(out.begin(), out.end());
  } else if (!std::is_sorted(out.begin(), out.end(), newer)) {
    std::stable_sort(out.begin(), out.end(), newer);
  }
  return out;
}

std::string Store::Copy(const Session& s) const { return Dir + "/transcripts/" + s.Agent + "/" + s.Key() + ".jsonl"; }

size_t usableCPUs() {
  // No more than a few: the sessions in memory at once grow with them.
  constexpr size_t most = 8;
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) return std::clamp<size_t>(CPU_COUNT(&set), 1, most);
  return std::clamp<size_t>(std::thread::hardware_concurrency(), 1, most);
}

void startThreads(std::vector<std::jthread>& threads, size_t n, const std::function<void()>& fn) {
  for (size_t i = 0; i < n; i++) {
    try {
      threads.emplace_back(fn);
    } catch (const std::system_error&) {
      return;
    }
  }
}

Result<int> Store::Archive() const {
  auto sessions = Recorded();
  if (!sessions) return std::move(sessions).takeError();
  return Archive(*sessions);
}

namespace {

// What a look at a transcript and its copy tells, before anything is
// opened: most transcripts have not grown since the last sync, and their
// sizes alone say so. The copy is looked at by its name in copyDir (its
// folder, open) when that is not -1: a whole path walked for each of
// thousands of copies costs a sync with little to do more than the rest of
// the look.
struct Look {
  Status err;           // the transcript cannot be copied
  bool write = false;   // its copy lacks bytes
  off_t have = 0;       // the copy's size
  CopyState state{};    // the copy, when nothing is to be written
};

Look lookAt(const std::string& source, const std::string& copy, int copyDir) {
  Look l;
  struct stat st;
  if (::stat(source.c_str(), &st) != 0) {
    l.err = sysError("open " + source, errno);
    return l;
  }
  if (!S_ISREG(st.st_mode)) {
    l.err = errorf("not a file");
    return l;
  }
  struct stat cst;
  const int looked = copyDir >= 0 ? ::fstatat(copyDir, copy.c_str() + copy.rfind('/') + 1, &cst, AT_SYMLINK_NOFOLLOW)
                                  : ::lstat(copy.c_str(), &cst);
  if (looked == 0) {
    l.have = cst.st_size;
    if (S_ISREG(cst.st_mode)) l.state = CopyState{true, static_cast<int64_t>(cst.st_size), mtimeMillis(cst)};
  }
  l.write = st.st_size != l.have;
  // The copy is written to: what it was is known no more.
  if (l.write) l.state = CopyState{};
  return l;
}

// The bytes of source that its copy of have bytes lacks, written to it.
Result<bool> writeCopy(const std::string& source, const std::string& copy, off_t have, CopyState* state) {
  struct stat st;
  // Non-blocking, so that a FIFO put where the transcript was cannot hang
  // the caller; it is then refused as not a regular file.
  int src = ::open(source.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (src < 0) return sysError("open " + source, errno);
  if (::fstat(src, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(src);
    return errorf("not a file");
  }
  if (st.st_size == have) {
    ::close(src);
    return false;
  }
  size_t slash = copy.find_last_of('/');
  if (slash != std::string::npos) {
    if (Status s = mkdirAll(copy.substr(0, slash), 0700); !s) {
      ::close(src);
      return Error{s.error()};
    }
  }
  off_t start = st.st_size < have ? 0 : have;
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (start == 0 ? O_TRUNC : O_APPEND);
  int dst = ::open(copy.c_str(), flags, 0600);
  if (dst < 0) {
    int e = errno;
    ::close(src);
    return sysError("open " + copy, e);
  }
  Result<bool> result = true;
  off_t pos = start;
  // A new copy is made in the kernel where it can be (no append: the call
  // takes no O_APPEND file); what it leaves goes through the buffer.
  while (start == 0 && pos < st.st_size) {
    loff_t in = pos;
    ssize_t n = ::copy_file_range(src, &in, dst, nullptr, static_cast<size_t>(st.st_size - pos), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pos += n;
  }
  char buf[1 << 16];
  while (pos < st.st_size) {
    size_t want = static_cast<size_t>(std::min<off_t>(sizeof buf, st.st_size - pos));
    ssize_t n = ::pread(src, buf, want, pos);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      result = sysError("read " + source, errno);
      break;
    }
    if (n == 0) {
      result = errorf("read " + source + ": the file became shorter while it was copied");
      break;
    }
    if (Status w = sendAll(dst, std::string_view(buf, static_cast<size_t>(n))); !w) {
      result = Error{w.error()};
      break;
    }
    pos += n;
  }
  ::close(src);
  // As it was left (closing it does not change it), whether or not the copy
  // was whole.
  if (struct stat left; state && ::fstat(dst, &left) == 0 && S_ISREG(left.st_mode))
    *state = CopyState{true, static_cast<int64_t>(left.st_size), mtimeMillis(left)};
  if (::close(dst) != 0 && result) result = sysError("close " + copy, errno);
  return result;
}

// Runs work on up to usableCPUs() threads, this one among them, until it
// returns false.
void onThreads(size_t jobs, const std::function<bool()>& work) {
  std::vector<std::jthread> others;
  startThreads(others, std::min<size_t>(usableCPUs(), jobs) - (jobs > 0), [&] {
    while (work()) {
    }
  });
  while (work()) {
  }
}

}  // namespace

struct Archiving::Run {
  const Store& st;
  const std::vector<Session>& sessions;
  // The folder of each agent's copies, open while they are looked at; -1
  // where it is not there yet.
  std::unordered_map<std::string, int> dirs;
  std::vector<Look> looks;
  std::vector<size_t> toWrite;  // the places of the copies to write, in order
  std::atomic<size_t> next{0};
  std::atomic<int> copied{0};
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<char> written;  // by place, under mu
  std::vector<std::jthread> writers;

  Run(const Store& s, const std::vector<Session>& ss) : st(s), sessions(ss) {}
  ~Run() {
    writers.clear();  // joins
    for (auto& [agent, fd] : dirs)
      if (fd >= 0) ::close(fd);
  }
  int dirOf(const Session& s) const {
    auto d = dirs.find(s.Agent);
    return d == dirs.end() ? -1 : d->second;
  }
  void write() {
    for (size_t k; (k = next.fetch_add(1)) < toWrite.size();) {
      const size_t i = toWrite[k];
      const Session& s = sessions[i];
      CopyState left;
      try {
        auto r = writeCopy(s.Transcript, st.Copy(s), looks[i].have, &left);
        if (r && *r) copied++;
      } catch (const std::exception&) {
        // Out of memory: a copy that failed like any other, looked at
        // again by whoever reads it; the next sync completes it.
        left = CopyState{};
      }
      {
        std::lock_guard lk(mu);
        looks[i].state = left;
        written[i] = 1;
      }
      cv.notify_all();
    }
  }
};

Archiving::Archiving(const Store& st, const std::vector<Session>& sessions)
    : run_(std::make_unique<Run>(st, sessions)) {
  Run& r = *run_;
  for (const Session& s : sessions)
    if (!r.dirs.count(s.Agent) && agentNameOK(s.Agent))
      r.dirs.emplace(s.Agent, ::open((st.Dir + "/transcripts/" + s.Agent).c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  // Each copy is its own file: they are looked at on a few threads at once.
  r.looks.resize(sessions.size());
  std::atomic<size_t> next{0};
  onThreads(sessions.size(), [&] {
    const size_t i = next.fetch_add(1);
    if (i >= sessions.size()) return false;
    try {
      r.looks[i] = lookAt(sessions[i].Transcript, st.Copy(sessions[i]), r.dirOf(sessions[i]));
    } catch (const std::exception&) {
      r.looks[i] = Look{};  // out of memory: left for the next sync
    }
    return true;
  });
  r.written.assign(sessions.size(), 0);
  for (size_t i = 0; i < sessions.size(); i++)
    if (r.looks[i].write) r.toWrite.push_back(i);
  // One copy alone (a sync after a turn) is written here: a thread would
  // gain nothing. So are all of them when no thread can be had.
  if (r.toWrite.size() > 1) startThreads(r.writers, std::min<size_t>(usableCPUs(), r.toWrite.size()), [&r] { r.write(); });
  if (r.writers.empty()) r.write();
}

Archiving::~Archiving() = default;

bool Archiving::writes(size_t i) const { return run_->looks.at(i).write; }

CopyState Archiving::state(size_t i) const {
  const Run& r = *run_;
  if (!r.looks.at(i).write) return r.looks[i].state;
  std::unique_lock lk(r.mu);
  r.cv.wait(lk, [&] { return r.written[i] != 0; });
  return r.looks[i].state;
}

int Archiving::finish() {
  run_->writers.clear();  // joins
  return run_->copied.load();
}

Result<int> Store::Archive(const std::vector<Session>& sessions, std::vector<CopyState>* copies) const {
  Archiving a(*this, sessions);
  const int copied = a.finish();
  if (copies) {
    copies->resize(sessions.size());
    for (size_t i = 0; i < sessions.size(); i++) (*copies)[i] = a.state(i);
  }
  return copied;
}

Result<bool> syncFile(const std::string& source, const std::string& copy, CopyState* state) {
  if (state) *state = CopyState{};
  Look l = lookAt(source, copy, -1);
  if (!l.err) return Error{l.err.error()};
  if (state) *state = l.state;
  if (!l.write) return false;
  return writeCopy(source, copy, l.have, state);
}

IndexLock Store::Lock() const {
  std::string path = indexDir() + "/lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return IndexLock();
  // A FIFO or a device in its place is no lock.
  if (struct stat st {}; ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return IndexLock();
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return IndexLock();
  }
  return IndexLock(fd);
}

}  // namespace lumvane::history
