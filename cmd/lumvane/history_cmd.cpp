#include "cmd/lumvane/history_cmd.h"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <map>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/json_out.h"
#include "base/terminal_text.h"
#include "base/strings.h"
#include "base/time_util.h"
#include "cmd/lumvane/layout_cmds.h"
#include "cmd/lumvane/options.h"
#include "history/config.h"
#include "history/embed.h"
#include "history/index.h"
#include "history/text.h"

namespace lumvane::cli {

using history::Hit;
using history::Session;
using history::Store;

namespace {

void out(std::string_view s) { fwrite(s.data(), 1, s.size(), stdout); }

// An error can carry an outside service's words or a file's name: shown as
// one harmless line.
int fail(const std::string& what) {
  fprintf(stderr, "lumvane history: %s\n", terminalLine(what).c_str());
  return 1;
}

std::string opt(const Flags& f, const std::string& name) {
  auto it = f.options.find(name);
  return it == f.options.end() ? "" : it->second;
}
bool given(const Flags& f, const std::string& name) { return !opt(f, name).empty(); }
int64_t whole(const Flags& f, const std::string& name) { return parseDecimal(opt(f, name)).value_or(0); }

std::string homeFolder() {
  const char* h = getenv("HOME");
  return h ? h : "";
}

std::string helpText() {
  return "lumvane history: every agent session that ran in Lumvane, kept and searchable.\n"
         "\n"
         "  lumvane history search WORDS… [--agent A] [--since 7d|2026-11-01] [--where TEXT] [--limit N] [--words] "
         "[--json]\n"
         "      turns that match, best first: by words, and by meaning when embeddings are set up\n"
         "      (--words: by words only). --where: a stream, tab title or folder containing TEXT.\n"
         "  lumvane history show KEY#TURN [--around N] [--json]   a turn in full (and N turns either side)\n"
         "  lumvane history show KEY                               a session's turns, one line each\n"
         "  lumvane history sessions [--limit N] [--where TEXT] [--agent A]\n"
         "  lumvane history sync          copy new transcript text, index it, embed it (if set up)\n"
         "  lumvane history embeddings --url URL [--format tarvo|openai] [--model M] [--key-file F] "
         "[--query-prefix P]\n"
         "  lumvane history embeddings --off      (no flags: show the setting)\n"
         "  lumvane history record --agent A --transcript PATH [--session ID] [--stream S] [--title T] [--cwd D] "
         "[--pane N]\n"
         "\n"
         "Kept in `" +
         history::Dir() + "`.\n";
}

std::string localTime(int64_t ms, const char* format) {
  time_t t = static_cast<time_t>(ms / 1000 - (ms % 1000 < 0 ? 1 : 0));
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[64];
  strftime(buf, sizeof buf, format, &tm);
  return buf;
}

// Spaces and middle dots off both ends.
std::string trimDots(const std::string& s) {
  const std::string dot = "·";
  size_t a = 0, b = s.size();
  for (;;) {
    if (a < b && s[a] == ' ') a++;
    else if (b - a >= dot.size() && s.compare(a, dot.size(), dot) == 0) a += dot.size();
    else break;
  }
  for (;;) {
    if (b > a && s[b - 1] == ' ') b--;
    else if (b - a >= dot.size() && s.compare(b - dot.size(), dot.size(), dot) == 0) b -= dot.size();
    else break;
  }
  return s.substr(a, b - a);
}

std::string ref(const std::string& key, int64_t turn) { return key + "#" + std::to_string(turn); }

nlohmann::ordered_json sessionJSON(const Session& s) {
  nlohmann::ordered_json o;
  o["at"] = s.At;
  o["agent"] = s.Agent;
  if (!s.ID.empty()) o["session"] = s.ID;
  o["transcript"] = s.Transcript;
  if (!s.Host.empty()) o["host"] = s.Host;
  if (!s.Stream.empty()) o["stream"] = s.Stream;
  if (!s.Title.empty()) o["title"] = s.Title;
  if (!s.Cwd.empty()) o["cwd"] = s.Cwd;
  if (s.Pane != 0) o["pane"] = s.Pane;
  return o;
}

int historySearch(const Store& st, const std::string& query, const Flags& f) {
  if (trimSpace(query).empty()) {
    fprintf(stderr, "lumvane history search WORDS…\n");
    return 2;
  }
  auto from = since(opt(f, "since"), nowMillis());
  if (!from) {
    fprintf(stderr, "lumvane history: --since takes 7d, 12h, 2w or a date (2026-11-01)\n");
    return 2;
  }
  history::SearchQuery q{.Query = query,
                         .Agent = opt(f, "agent"),
                         .Since = *from,
                         .Where = opt(f, "where"),
                         .Limit = whole(f, "limit"),
                         .WordsOnly = given(f, "words")};
  auto hits = st.Search(q);
  if (!hits) {
    fprintf(stderr, "lumvane history: %s (--words searches without embeddings)\n",
            terminalLine(hits.error()).c_str());
    return 1;
  }
  if (given(f, "json")) {
    out(writeJSONIndent(hitsJSON(*hits, query)) + "\n");
    return 0;
  }
  if (hits->empty()) {
    out("Nothing found.\n");
    return 1;
  }
  std::string text;
  for (const Hit& h : *hits)
    text += terminalLine(ref(h.Key, h.Turn)) + "  " + describe(h.Session) + "  " + terminalLine(h.By) + "\n    " +
            terminalLine(history::Snippet(h.Text, query, 240)) + "\n\n";
  out(text);
  return 0;
}

int historyShow(const Store& st, const std::string& reference, const Flags& f) {
  int64_t around = whole(f, "around");
  if (given(f, "json") && reference.find('#') != std::string::npos) {
    auto r = historyTurns(st, reference, around);
    if (!r) return fail(r.error());
    nlohmann::ordered_json turns = nlohmann::ordered_json::array();
    for (int64_t n = r->first; n <= r->last; n++)
      turns.push_back(nlohmann::ordered_json{{"ref", ref(r->session.Key(), n)}, {"text", r->turns[n - 1]}});
    nlohmann::ordered_json o;
    o["session"] = sessionJSON(r->session);
    o["turns"] = std::move(turns);
    out(writeJSONIndent(o) + "\n");
    return 0;
  }
  auto text = historyShowText(st, reference, around);
  if (!text) return fail(text.error());
  out(*text);
  return 0;
}

int historySessions(const Store& st, const Flags& f) {
  auto sessions = st.Sessions();
  if (!sessions) return fail(sessions.error());
  int64_t limit = whole(f, "limit");
  if (limit <= 0) limit = 30;
  const std::string agent = opt(f, "agent");
  const std::string where = history::lowerText(opt(f, "where"));
  std::string text;
  int64_t shown = 0;
  for (const Session& s : *sessions) {
    if (shown >= limit) break;
    if (!agent.empty() && s.Agent != agent) continue;
    if (!where.empty() && !history::whereMatches(s, where)) continue;
    text += terminalLine(s.Key()) + "  " + describe(s) + "\n";
    shown++;
  }
  out(shown ? text : "No sessions yet.\n");
  return 0;
}

// The first bytes of the heap, faulted in by one call and then handed back
// to malloc, which keeps them (M_TRIM_THRESHOLD): touched a page at a time,
// each page costs a fault of its own, which on a virtual machine can take
// longer than the work then done in it.
void faultInHeap(size_t bytes) {
  if (bytes == 0) return;
  void* p = malloc(bytes);
  if (!p) return;
  const uintptr_t page = static_cast<uintptr_t>(sysconf(_SC_PAGESIZE));
  const uintptr_t from = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
  const uintptr_t to = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
  if (to > from) (void)madvise(reinterpret_cast<void*>(from), to - from, MADV_POPULATE_WRITE);
  free(p);
}

int syncStore(const Store& st, bool quiet) {
  history::IndexLock lock = st.Lock();
  if (!lock.taken()) {
    if (!quiet) out("Another sync is running.\n");
    return 0;
  }
  // A sync makes each changed session's chunks on a thread of its own and
  // frees them once written, a few megabytes at a time: memory that malloc
  // handed back to the system after each one (its thresholds start at
  // 128 KiB) was faulted in again for the next, which cost a large first
  // sync a third of its time. The process is short and its peak bounded,
  // so what it frees stays with it.
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  // What a sync with little to do holds grows with the sessions: their
  // records, the index's file states and spans, the word index's blocks,
  // some eight times the bytes of the records' file in all (its peak then
  // grows by under a megabyte, for hundreds of faults fewer). It stays below
  // the mmap threshold, or free would hand it straight back.
  size_t heap = 0;
  if (struct stat rs; ::stat(st.sessionsPath().c_str(), &rs) == 0 && S_ISREG(rs.st_mode))
    heap = static_cast<size_t>(std::min<off_t>(rs.st_size, 3 << 20)) * 8;
  faultInHeap(heap);
  // The index as it stands does not depend on the sessions: it is read
  // while they are, and while the archive copies, which with little to copy
  // waits on the file system more than it keeps the CPUs busy. Its thread
  // allocates from a heap of its own, faulted in the same way.
  history::OldIndexPtr old;
  std::exception_ptr readFailed;  // raised again here, as if read here
  std::vector<std::jthread> reader;  // none when no thread can be had: read here
  auto readOld = [&] {
    try {
      faultInHeap(heap);
      old = st.ReadIndex();
    } catch (...) {
      readFailed = std::current_exception();
    }
  };
  history::startThreads(reader, 1, readOld);
  // Both steps work from one reading of the records: what is indexed is
  // what was copied. The archive writes its copies while the index reads
  // the ones written: a first sync reads its transcripts from the disk while
  // it makes the chunks of those already read.
  auto sessions = st.Recorded();
  std::optional<history::Archiving> archive;
  if (sessions) archive.emplace(st, *sessions);
  if (reader.empty()) readOld();
  reader.clear();  // joins
  if (readFailed) std::rethrow_exception(readFailed);
  if (!sessions) return fail(sessions.error());

  // On a terminal, a long first index shows how far it got on a line of its
  // own that the summary then replaces.
  const bool tty = !quiet && isatty(STDOUT_FILENO);
  using clock = std::chrono::steady_clock;
  auto mark = clock::now();
  bool shownProgress = false;
  std::function<void(size_t, size_t)> progress;
  if (tty) {
    progress = [&](size_t done, size_t all) {
      if (clock::now() - mark <= std::chrono::seconds(2)) return;
      mark = clock::now();
      char buf[96];
      snprintf(buf, sizeof buf, "\r  indexed %zu of %zu session(s)", done, all);
      out(buf);
      fflush(stdout);
      shownProgress = true;
    };
  }
  auto indexed = st.Index(*sessions, progress, &*archive, std::move(old));
  const int copied = archive->finish();
  if (shownProgress) out("\r\033[K");
  if (!indexed) return fail(indexed.error());
  int embedded = 0;
  auto client = st.Embedder();
  if (!client) fprintf(stderr, "lumvane history: embeddings: %s\n", terminalLine(client.error()).c_str());
  if (client && client->has_value()) {
    std::vector<history::Chunk> chunks;
    (void)st.Chunks(chunks);
    auto began = clock::now();
    history::Vectors vectors = st.Vectors(false);
    std::function<void(int, int)> shown;
    if (!quiet)
      shown = [&, last = began](int done, int all) mutable {
        if (clock::now() - last <= std::chrono::seconds(2)) return;
        last = clock::now();
        char buf[96];
        snprintf(buf, sizeof buf, "  embedded %d of %d\n", done, all);
        out(buf);
        fflush(stdout);
      };
    auto made = vectors.Embed(history::Cancel{}, **client, chunks, shown, &embedded);
    if (!made)
      fprintf(stderr, "lumvane history: embeddings (%d done, the rest next time): %s\n", embedded,
              terminalLine(made.error()).c_str());
  }
  if (!quiet) {
    char buf[160];
    snprintf(buf, sizeof buf, "Copied %d transcript(s), indexed %d session(s), embedded %d turn(s).\n", copied,
             *indexed, embedded);
    out(buf);
  }
  return 0;
}

// A sync that runs out of memory or threads (under a limit on its address
// space, as the daemon's keeper may set) says so and fails like any other:
// the index stays as it was, and the next sync completes it.
int historySync(const Store& st, bool quiet) {
  // Under a bound on the address space (the keeper's, or a user's ulimit
  // -v) the sync's threads share the one malloc arena: an arena of a
  // thread's own takes 64 MiB of address space at once, which such a bound
  // seldom has room for, and each failed try made every allocation of that
  // thread pay a few system calls for it.
  if (struct rlimit as; ::getrlimit(RLIMIT_AS, &as) == 0 && as.rlim_cur != RLIM_INFINITY) ::mallopt(M_ARENA_MAX, 1);
  try {
    return syncStore(st, quiet);
  } catch (const std::bad_alloc&) {
    return fail("out of memory");
  } catch (const std::system_error& e) {
    return fail(e.what());
  }
}

int historyEmbeddings(const Store& st, const Flags& f) {
  if (given(f, "off")) {
    if (Status s = st.SetConfig("", "", "", "", ""); !s) return fail(s.error());
    out("Embeddings off: search by words only.\n");
    return 0;
  }
  if (given(f, "url")) {
    std::string format = opt(f, "format"), keyFile = opt(f, "key-file");
    if (format.empty()) format = "tarvo";
    if (!keyFile.empty() && keyFile[0] != '/') {
      char cwd[4096];
      if (getcwd(cwd, sizeof cwd)) keyFile = cleanPath(joinPath(cwd, keyFile));
    }
    if (Status s = st.SetConfig(opt(f, "url"), format, opt(f, "model"), keyFile, opt(f, "query-prefix")); !s)
      return fail(s.error());
    auto client = st.Embedder();
    std::string why;
    if (!client) {
      why = client.error();
    } else if (client->has_value()) {
      auto v = (*client)->Embed(history::Cancel{}, "a test of the embedding service");
      if (!v) why = v.error();
    }
    if (!why.empty()) {
      fprintf(stderr, "Saved, but it doesn't work yet: %s\n", terminalLine(why).c_str());
      return 1;
    }
    out("Embeddings on. lumvane history sync embeds what's kept.\n");
    return 0;
  }
  history::Config c = st.Config();
  if (c.URL.empty()) {
    out("No embeddings: search by words only. Set a service with --url.\n");
    return 0;
  }
  out(c.fileText());
  return 0;
}

int historyRecord(const Store& st, const Flags& f) {
  char host[256] = {0};
  if (gethostname(host, sizeof host - 1) != 0) host[0] = 0;
  Session s{.At = 0,
            .Agent = opt(f, "agent"),
            .ID = opt(f, "session"),
            .Transcript = opt(f, "transcript"),
            .Host = host,
            .Stream = opt(f, "stream"),
            .Title = opt(f, "title"),
            .Cwd = opt(f, "cwd"),
            .Pane = whole(f, "pane")};
  if (Status r = st.Record(s); !r) return fail(r.error());
  return 0;
}

}  // namespace

std::optional<int64_t> since(const std::string& text, int64_t now) {
  if (text.empty()) return 0;
  char unit = text.back();
  if (unit == 'h' || unit == 'd' || unit == 'w') {
    auto n = parseDecimal(std::string_view(text).substr(0, text.size() - 1));
    if (n) {
      if (*n < 0) return std::nullopt;
      int64_t hour = 3600 * 1000LL;
      int64_t per = unit == 'h' ? hour : unit == 'd' ? 24 * hour : 7 * 24 * hour;
      if (*n > (INT64_MAX / 2) / per) return std::nullopt;
      return now - *n * per;
    }
  }
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
  int y = *decimal<int>(text.substr(0, 4)), m = *decimal<int>(text.substr(5, 2)), d = *decimal<int>(text.substr(8, 2));
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = m - 1;
  tm.tm_mday = d;
  tm.tm_isdst = -1;
  time_t t = mktime(&tm);
  // mktime moves an impossible date (the 30th of February) on: refuse it.
  if (t == static_cast<time_t>(-1) || tm.tm_year != y - 1900 || tm.tm_mon != m - 1 || tm.tm_mday != d)
    return std::nullopt;
  return static_cast<int64_t>(t) * 1000;
}

std::string describe(const Session& s) {
  std::string line = localTime(s.At, "%Y-%m-%d %H:%M");
  if (!s.Stream.empty() || !s.Title.empty()) line += "  " + terminalLine(trimDots(s.Stream + " · " + s.Title));
  if (!s.Cwd.empty()) {
    std::string cwd = s.Cwd, home = homeFolder();
    if (!home.empty() && home != "/") {
      if (cwd == home) cwd = "~";
      else if (cwd.size() > home.size() && cwd.compare(0, home.size(), home) == 0 && cwd[home.size()] == '/')
        cwd = "~/" + cwd.substr(home.size() + 1);
    }
    line += "  " + terminalLine(cwd);
  }
  return line;
}

nlohmann::ordered_json hitsJSON(const std::vector<Hit>& hits, const std::string& query) {
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const Hit& h : hits) {
    nlohmann::ordered_json o;
    o["agent"] = h.Agent;
    o["at"] = rfc3339Local(h.At);
    o["by"] = h.By;
    o["cwd"] = h.Session.Cwd;
    o["ref"] = ref(h.Key, h.Turn);
    o["snippet"] = history::Snippet(h.Text, query, 300);
    o["stream"] = h.Session.Stream;
    o["title"] = h.Session.Title;
    arr.push_back(std::move(o));
  }
  return arr;
}

Result<TurnRange> historyTurns(const Store& st, const std::string& reference, int64_t around) {
  std::string r = trimSpace(reference);
  size_t hash = r.find('#');
  std::string key = r.substr(0, hash);
  std::string turnPart = hash == std::string::npos ? "" : r.substr(hash + 1);
  turnPart = turnPart.substr(0, turnPart.find('.'));
  auto sessions = st.Sessions();
  if (!sessions) return std::move(sessions).takeError();
  TurnRange out;
  bool found = false;
  for (const Session& s : *sessions)
    if (s.Key() == key) {
      out.session = s;
      found = true;
      break;
    }
  if (!found) return errorf("no session " + key);
  auto read = history::readTurns(out.session.Agent, st.Copy(out.session));
  if (!read) return errorf("its transcript isn't kept yet (lumvane history sync)");
  out.turns = std::move(read->turns);
  if (hash == std::string::npos) return out;
  const int64_t count = static_cast<int64_t>(out.turns.size());
  auto n = parseDecimal(turnPart);
  if (!n || *n < 1 || *n > count) return errorf(key + " has turns 1 to " + std::to_string(count));
  if (around < 0) around = 0;
  around = std::min<int64_t>(around, count);
  out.first = std::max<int64_t>(1, *n - around);
  out.last = std::min<int64_t>(count, *n + around);
  return out;
}

Result<std::string> historyShowText(const Store& st, const std::string& reference, int64_t around) {
  auto r = historyTurns(st, reference, around);
  if (!r) return std::move(r).takeError();
  const std::string key = r->session.Key();
  const std::string count = std::to_string(r->turns.size());
  std::string text;
  if (r->first == 0) {
    text = terminalLine(key) + "  " + describe(r->session) + "  " + count + " turns  (" + terminalLine(key) + ".jsonl)\n\n";
    for (size_t i = 0; i < r->turns.size(); i++) {
      std::string first = r->turns[i].substr(0, r->turns[i].find('\n'));
      char num[32];
      snprintf(num, sizeof num, "#%-4zu ", i + 1);
      text += num + terminalLine(history::cutShown(first, 140)) + "\n";
    }
    return text;
  }
  text = terminalLine(key) + "  " + describe(r->session) + "  (" + count + " turns)\n";
  for (int64_t n = r->first; n <= r->last; n++)
    text += "\n── turn " + std::to_string(n) + " ──\n" + terminalLines(r->turns[n - 1]) + "\n";
  return text;
}

int historyCmd(const std::vector<std::string>& words) {
  if (words.empty() || words[0] == "help" || words[0] == "-h" || words[0] == "--help") {
    out(helpText());
    return 0;
  }
  auto st = history::Open(history::Dir());
  if (!st) return fail(st.error());
  Flags f = parseFlags(std::vector<std::string>(words.begin() + 1, words.end()), {"words", "json", "off", "quiet"});
  using run = std::function<int()>;
  const std::map<std::string, run> table = {
      {"search",
       [&] {
         std::string q;
         for (const std::string& w : f.positional) q += (q.empty() ? "" : " ") + w;
         return historySearch(*st, q, f);
       }},
      {"show",
       [&] {
         if (f.positional.size() != 1) {
           fprintf(stderr, "lumvane history show KEY[#TURN] (search and sessions print them)\n");
           return 2;
         }
         return historyShow(*st, f.positional[0], f);
       }},
      {"sessions", [&] { return historySessions(*st, f); }},
      {"sync", [&] { return historySync(*st, given(f, "quiet")); }},
      {"embeddings", [&] { return historyEmbeddings(*st, f); }},
      {"record", [&] { return historyRecord(*st, f); }},
  };
  auto it = table.find(words[0]);
  if (it == table.end()) {
    fprintf(stderr, "lumvane history: unknown command %s (lumvane history help)\n", words[0].c_str());
    return 2;
  }
  return it->second();
}

int historyWord(const std::string&, const std::vector<std::string>& args) { return historyCmd(args); }

}  // namespace lumvane::cli
