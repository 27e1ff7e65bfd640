/*
 * Turns the command-line words for streams, tabs and panes into JSON requests to the daemon and
 * shows what comes back. Arguments are checked before anything is sent, so wrong use returns 2,
 * while a failed request returns 1. The read functions build the tree from the outside in, streams
 * to tabs to panes, and listing formats it. resume picks a pane from the same tree and falls back
 * to newTab when it finds none.
 */
#include "cmd/lumvane/layout_cmds.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "base/json_out.h"
#include "base/quote.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/time_util.h"
#include "cmd/lumvane/attach.h"
#include "cmd/lumvane/client.h"
#include "cmd/lumvane/usage.h"

namespace lumvane::cli {

using nlohmann::json;

namespace {

void out(std::string_view s) { fwrite(s.data(), 1, s.size(), stdout); }
void err(std::string_view s) { fwrite(s.data(), 1, s.size(), stderr); }

// --- Reading the tree --------------------------------------------------
//
// One field of the wrong type (or a number no field can hold) is left as it
// was rather than failing the whole tree: `ls`, the bare command and the
// prefix keys must keep working whatever one pane or tab carries. A null
// leaves a field as it was too, as for any JSON reader of records.

void readText(const json& v, std::string& dst) {
  if (v.is_string()) dst = v.get<std::string>();
}

void readFlag(const json& v, bool& dst) {
  if (v.is_boolean()) dst = v.get<bool>();
}

// Whole numbers only; beyond the int64 range they saturate.
void readInt(const json& v, int64_t& dst) {
  if (v.is_number_integer()) {
    dst = v.get<int64_t>();
  } else if (v.is_number_unsigned()) {
    dst = saturatingInt64(static_cast<double>(v.get<uint64_t>()));
  } else if (v.is_number()) {
    double d = v.get<double>();
    // A float counts only when it is whole: 3.0 is stored as 3, 3.5 leaves dst alone, and 9.3e18
    // ends at the int64 maximum. The finite test is needed because an infinity equals its own
    // trunc.
    if (std::isfinite(d) && d == std::trunc(d)) dst = saturatingInt64(d);
  }
}

// Calls field(lower-case key, value) for each key of a record.
template <class F>
void eachField(const json& v, F field) {
  // Anything but an object makes no calls, so the record keeps its defaults. Keys differing only
  // in case, such as ID and id, both reach field, and the later one wins.
  if (!v.is_object()) return;
  for (const auto& [k, val] : v.items()) field(asciiLower(k), val);
}

template <class T, class F>
void readList(const json& v, std::vector<T>& dst, F readOne) {
  // A null empties the list, while other values that are not arrays leave dst as it was.
  if (!v.is_array() && !v.is_null()) return;
  dst.clear();
  if (v.is_null()) return;
  for (const auto& e : v) {
    // The item is pushed even when readOne could use nothing of the element, so a stray string
    // among the tabs still takes a place as a default tab.
    T item;
    readOne(e, item);
    dst.push_back(std::move(item));
  }
}

void readPane(const json& v, treePane& p) {
  eachField(v, [&](const std::string& k, const json& val) {
    if (k == "id") readInt(val, p.ID);
    else if (k == "title") readText(val, p.Title);
    else if (k == "cwd") readText(val, p.Cwd);
    else if (k == "agent") readText(val, p.Agent);
    else if (k == "working") readFlag(val, p.Working);
    else if (k == "attached") readInt(val, p.Attached);
    else if (k == "attention") {
      if (val.is_null()) {
        // Here a null has a meaning of its own: it clears the mark.
        p.Attention.reset();
      } else if (val.is_object()) {
        treeAttention a;
        if (p.Attention) a = *p.Attention;
        eachField(val, [&](const std::string& ak, const json& av) {
          if (ak == "kind") readText(av, a.Kind);
          else if (ak == "text") readText(av, a.Text);
        });
        p.Attention = a;
      }
    }
  });
}

void readTab(const json& v, treeTab& t) {
  eachField(v, [&](const std::string& k, const json& val) {
    if (k == "id") readInt(val, t.ID);
    else if (k == "active") readFlag(val, t.Active);
    else if (k == "background") readFlag(val, t.Background);
    else if (k == "settled") readFlag(val, t.Settled);
    else if (k == "snoozeduntil") readInt(val, t.SnoozedUntil);
    else if (k == "panes") readList(val, t.Panes, readPane);
  });
}

void readStream(const json& v, treeStream& s) {
  eachField(v, [&](const std::string& k, const json& val) {
    if (k == "id") readText(val, s.ID);
    else if (k == "name") readText(val, s.Name);
    else if (k == "active") readFlag(val, s.Active);
    else if (k == "tabs") readList(val, s.Tabs, readTab);
  });
}

// "Mon 14:05", in local time.
std::string weekdayTime(int64_t unixMillis) {
  time_t secs = static_cast<time_t>(unixMillis / 1000);
  struct tm tm {};
  // On failure the empty text makes listing fall back to a plain snoozed mark.
  if (!localtime_r(&secs, &tm)) return "";
  static const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  char buf[32];
  snprintf(buf, sizeof buf, "%s %02d:%02d", kDays[tm.tm_wday % 7], tm.tm_hour, tm.tm_min);
  return buf;
}

// An answer's "pane": a number, or a text holding one; 0 otherwise.
int64_t paneOf(const json& answer) {
  // The key is checked first because operator[] on a const json must not be given a missing key.
  if (!answer.is_object() || !answer.contains("pane")) return 0;
  return wholeNumber(answer["pane"]).value_or(0);
}

// Counts an error value of any type, whereas getTree only takes a text.
bool hasError(const json& answer) { return answer.is_object() && answer.contains("error"); }

}  // namespace

Result<std::vector<treeStream>> readTree(const json& streams) {
  // Only the outer shape can fail the read; a mismatch further down just leaves that field alone.
  if (!streams.is_array() && !streams.is_null()) return errorf("bad layout tree: the streams are not a list");
  std::vector<treeStream> out;
  readList(streams, out, readStream);
  return out;
}

Result<std::vector<treeStream>> getTree() {
  json req{{"build", true}, {"cmd", "layout"}, {"op", "tree"}};
  json answer = call(req);
  noteDaemonBuild(answer);
  if (answer.is_object()) {
    auto e = answer.find("error");
    if (e != answer.end() && e->is_string()) return errorf(e->get<std::string>());
    auto s = answer.find("streams");
    if (s != answer.end()) return readTree(*s);
  }
  // An answer without streams reads as an empty tree, not as a failure.
  return std::vector<treeStream>{};
}

// What one field of an `ls` line may take: the stored text is whole, the
// line stays readable.
constexpr size_t kListedChars = 200;

// Writes each stream's name, then one line per pane. Tab marks such as the star or (background)
// repeat on each pane of the tab, and a stream without tabs shows as its name alone.
std::string listing(const std::vector<treeStream>& streams, int64_t now) {
  std::string o;
  for (const auto& s : streams) {
    o += terminalLine(s.Name, kListedChars) + "\n";
    for (const auto& t : s.Tabs) {
      for (const auto& p : t.Panes) {
        char id[32];
        // Right-aligned to four places: 2 gets three blanks before it, 1234 fills the column, and
        // a longer id pushes the rest to the right.
        snprintf(id, sizeof id, "%4lld", static_cast<long long>(p.ID));
        o += std::string(" ") + (t.Active ? "*" : " ") + " " + id + "  " + terminalLine(p.Title, kListedChars);
        if (!p.Agent.empty())
          o += "  [" + terminalLine(p.Agent, kListedChars) + ", " + (p.Working ? "working" : "idle") + "]";
        if (p.Attention) o += "  \u2014 " + terminalLine(p.Attention->Text, kListedChars);
        if (p.Attached > 0) o += "  (attached)";
        if (t.Background) o += "  (background)";
        if (t.Settled) o += "  (settled)";
        // Strictly later, so a snooze that ends exactly now is no longer shown.
        if (t.SnoozedUntil > now) {
          std::string when = weekdayTime(t.SnoozedUntil);
          o += when.empty() ? "  (snoozed)" : "  (snoozed until " + when + ")";
        }
        o += "\n";
      }
    }
  }
  return o;
}

std::string shellJoin(const std::vector<std::string>& words) {
  auto plain = [](const std::string& w) {
    // Unquoted, an empty word would vanish from the command line.
    if (w.empty()) return false;
    for (unsigned char c : w) {
      // An allow list: blanks, quotes, $, * and bytes beyond ASCII are not on it, so one of them
      // gets the whole word quoted.
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("@+,-./:=_").find(static_cast<char>(c)) != std::string_view::npos;
      if (!ok) return false;
    }
    return true;
  };
  std::string o;
  for (size_t i = 0; i < words.size(); i++) {
    if (i > 0) o += ' ';
    o += plain(words[i]) ? words[i] : shellQuote(words[i]);
  }
  return o;
}

std::optional<int64_t> parseDecimal(std::string_view t) {
  if (t.empty()) return std::nullopt;
  size_t i = (t[0] == '+' || t[0] == '-') ? 1 : 0;
  if (i == t.size()) return std::nullopt;
  // Also refuses a second sign, as in +-5, as well as blanks and a decimal point.
  for (size_t j = i; j < t.size(); j++)
    if (t[j] < '0' || t[j] > '9') return std::nullopt;
  int64_t v = 0;
  // from_chars takes a minus but not a plus, so only the plus is stepped over.
  const char* b = t.data() + (t[0] == '+' ? 1 : 0);
  auto r = std::from_chars(b, t.data() + t.size(), v);
  // A number beyond int64 is refused here, not clamped.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return v;
}

Result<int64_t> minutesOf(std::string_view text) {
  const Error bad = errorf("--for takes 30m, 2h or 1d");
  int64_t unit = 1;
  if (!text.empty()) {
    // The last letter picks the unit and is cut off: 2h leaves 2 with unit 60, which gives 120.
    // With no letter the number is minutes.
    switch (text.back()) {
      case 'm':
        unit = 1;
        text.remove_suffix(1);
        break;
      case 'h':
        unit = 60;
        text.remove_suffix(1);
        break;
      case 'd':
        unit = 1440;
        text.remove_suffix(1);
        break;
      default:
        break;
    }
  }
  auto n = parseDecimal(text);
  // Dividing the limit keeps the product below from overflowing: with d, anything above
  // 6405119470038038 is refused. A lone m leaves an empty text, which parseDecimal turns down.
  if (!n || *n <= 0 || *n > INT64_MAX / unit) return bad;
  return *n * unit;
}

std::string currentFolder() {
  char buf[4096];
  if (!getcwd(buf, sizeof buf)) return "";
  // $PWD keeps the path the user took (through a symlink, say) when it
  // names the same folder.
  const char* pwd = getenv("PWD");
  if (pwd && pwd[0] == '/') {
    struct stat a {
    }, b{};
    // PWD is an inherited variable and may be stale, so both device and inode must match the real
    // folder.
    if (stat(pwd, &a) == 0 && stat(".", &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino) return pwd;
  }
  return buf;
}

int newTab(const Args& args) {
  json req{{"cmd", "layout"}, {"op", "new-tab"}};
  bool attachAfter = true;
  std::optional<std::string> bareTitle;
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& w = args[i];
    const char* key = nullptr;
    if (w == "-n" || w == "--title")
      key = "title";
    else if (w == "-r" || w == "--run")
      key = "run";
    else if (w == "-s" || w == "--stream")
      key = "stream";
    else if (w == "-c" || w == "--cwd")
      key = "cwd";
    else if (w == "--command")
      key = "command";
    if (key) {
      if (i + 1 >= args.size()) {
        err("lumvane new: " + w + " needs a value\n");
        return 2;
      }
      // The next word is taken as it stands, even with a leading dash: -n -d makes the title -d.
      req[key] = args[++i];
      continue;
    }
    if (w == "--") {
      // Everything after the dashes becomes one shell line and replaces an earlier --command.
      req["command"] =
          shellJoin(std::vector<std::string>(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end()));
      break;
    }
    if (w == "-d" || w == "--detached" || w == "--background") {
      attachAfter = false;
      continue;
    }
    if (!w.empty() && w[0] == '-') {
      err("lumvane new: unknown option " + w + "\n");
      return 2;
    }
    // Held back until the loop ends, so a bare word beats -n whichever comes first; of several
    // bare words the last one stays.
    bareTitle = w;
  }
  if (bareTitle) req["title"] = *bareTitle;
  if (!req.contains("cwd")) {
    if (std::string wd = currentFolder(); !wd.empty()) req["cwd"] = wd;
  }
  req.update(here());
  // Refused before anything is made: a failed command changes nothing.
  if (attachAfter && isTerminal() && refuseNesting()) return 1;
  json answer = call(req);
  if (failed(answer)) return 1;
  int64_t pane = paneOf(answer);
  // Without a terminal there is nothing to attach, so the id is printed even when -d was not
  // given.
  if (!attachAfter || !isTerminal()) {
    out(std::to_string(pane) + "\n");
    return 0;
  }
  return attach(pane);
}

int list() {
  auto tree = getTree();
  if (!tree) {
    err("lumvane: " + tree.error() + "\n");
    return 1;
  }
  if (tree->empty()) {
    out("No tabs yet: lumvane new\n");
    return 0;
  }
  out(listing(tree.value(), nowMillis()));
  return 0;
}

int resume() {
  if (!isTerminal()) {
    out(usageText());
    return 2;
  }
  // An empty variable counts as not set.
  if (const char* p = getenv("LUMVANE_PANE_ID"); p && *p) {
    err("lumvane: you're already in a Lumvane terminal (lumvane ls, lumvane attach PANE)\n");
    return 1;
  }
  json req{{"cmd", "layout"}, {"op", "tree"}};
  // A daemon that refuses ends the command here, before the fallback below could ask it for a new
  // tab.
  if (failed(call(req))) return 1;
  auto tree = getTree();
  int64_t first = 0, active = 0;
  if (tree) {
    for (const auto& s : tree.value())
      for (const auto& t : s.Tabs)
        for (const auto& p : t.Panes) {
          // 0 means none found yet. first keeps the earliest pane, while active is overwritten, so
          // among several active tabs the last one counts.
          if (first == 0) first = p.ID;
          if (t.Active) active = p.ID;
        }
  }
  if (active != 0) return attach(active);
  if (first != 0) return attach(first);
  return newTab({});
}

int attachCmd(const Args& args) {
  if (args.size() != 1) {
    err("lumvane attach PANE (lumvane ls lists them)\n");
    return 2;
  }
  auto pane = parseDecimal(args[0]);
  if (!pane) {
    err("lumvane attach: PANE is a number (lumvane ls lists them)\n");
    return 2;
  }
  return attach(*pane);
}

// Works in two passes: options go straight into the request while bare words gather in pos, then
// the word decides which keys pos fills. Because pos is applied later, a positional pane replaces
// one given with --pane.
int layout(const std::string& word, const Args& args) {
  json req{{"cmd", "layout"}, {"op", word == "kill" ? "close" : word}};
  req.update(here());
  std::vector<std::string> pos;
  static const std::vector<std::string> kValued = {"--run",  "--tab",   "--cwd",    "--name",
                                                   "--pane", "--title", "--stream", "--command"};
  for (size_t i = 0; i < args.size(); i++) {
    const std::string& w = args[i];
    bool valued = false;
    for (const auto& v : kValued) valued = valued || v == w;
    if (valued) {
      if (i + 1 >= args.size()) {
        err("lumvane: " + w + " needs a value\n");
        return 2;
      }
      // The key is the option without its dashes, so --tab sets tab. Values stay text, which is
      // why pane ids leave here as strings, unlike the minutes below.
      req[w.substr(2)] = args[++i];
    } else if (w == "--for") {
      if (i + 1 >= args.size()) {
        err("lumvane: --for needs a time (30m, 2h, 1d)\n");
        return 2;
      }
      auto m = minutesOf(args[++i]);
      if (!m) {
        err("lumvane: " + m.error() + "\n");
        return 2;
      }
      req["minutes"] = m.value();
    } else if (w == "--no-enter") {
      req["submit"] = false;
    } else if (w == "--background") {
      req["focus"] = false;
    } else if (w == "--web") {
      err("lumvane: web tabs need the Mac app\n");
      return 2;
    } else if (w.rfind("--", 0) == 0) {
      // Only two dashes mark an option, so -x stays a positional word that send can type. A bare
      // -- ends up here too.
      err("lumvane: unknown option " + w + "\n");
      return 2;
    } else {
      pos.push_back(w);
    }
  }

  // The daemon would answer with its request's keys; the user gave words.
  if (word == "snooze" && !req.contains("minutes")) {
    err("lumvane snooze: say how long with --for 30m|2h|1d\n");
    return 2;
  }

  auto joinFrom = [&](size_t from) {
    std::string s;
    for (size_t i = from; i < pos.size(); i++) {
      if (i > from) s += ' ';
      s += pos[i];
    }
    return s;
  };
  auto need = [&](size_t n) {
    if (pos.size() >= n) return true;
    err("lumvane " + word + ": missing arguments (lumvane help)\n");
    return false;
  };
  if (word == "key" || word == "send") {
    if (!need(2)) return 2;
    req["pane"] = pos[0];
    // Words are rejoined with single blanks: send 12 hello world carries the one text hello world.
    req[word == "key" ? "keys" : "text"] = joinFrom(1);
  } else if (word == "close" || word == "kill" || word == "settle" || word == "unsettle" || word == "snooze" ||
             word == "unsnooze" || word == "whoami" || word == "background" || word == "foreground") {
    if (!pos.empty()) req["pane"] = pos[0];
  } else if (word == "new-stream") {
    if (!need(1)) return 2;
    req["name"] = pos[0];
  } else if (word == "rename-stream") {
    if (!need(2)) return 2;
    req["stream"] = pos[0];
    req["name"] = pos[1];
  } else if (word == "new-tab") {
    if (!req.contains("cwd")) {
      if (std::string wd = currentFolder(); !wd.empty()) req["cwd"] = wd;
    }
  } else if (word == "split") {
    // Only the op changes; the folder that new-tab fills in is not added. The notice goes to
    // stderr so that stdout holds nothing but the JSON answer.
    req["op"] = "new-tab";
    err("lumvane: no splits on a server; a new tab instead\n");
  }

  json answer = call(req);
  // Printed for errors too, so a script can read the reason from stdout and the outcome from the
  // status.
  out(writeJSON(answer) + "\n");
  return hasError(answer) ? 1 : 0;
}

}  // namespace lumvane::cli
