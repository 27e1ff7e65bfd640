/*
 * Parses the command line into a State and ends the run by writing one JSON line. parseCommandLine
 * keeps the option texts as given, then reads the two limits back through intOpt and parseWhole.
 * fail builds an error object and passes it to emit, which writes to resultFd and exits, so no
 * code after either call runs. A call to setResultFd therefore has to come before them.
 */
#include "native/snapshot/state.h"

#include <unistd.h>

#include <cstdlib>

#include "base/json_out.h"

namespace lumvane::snapshot {

namespace {

int resultFd = STDOUT_FILENO;

void writeAllTo(int fd, const std::string& s) {
  size_t off = 0;
  while (off < s.size()) {
    // write may take only part of the text, so the loop goes on from off; a signal's interruption
    // is retried, while another error or a zero count ends it.
    ssize_t w = write(fd, s.data() + off, s.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return;
    off += static_cast<size_t>(w);
  }
}

const std::set<std::string> kValueOptions = {"--out", "--window-id", "--app", "--pid", "--max-depth", "--max-nodes"};

}  // namespace

State& state() {
  // Built at the first call, which also starts the ten seconds of State's deadline.
  static State s;
  return s;
}

void setResultFd(int fd) { resultFd = fd; }

std::optional<int64_t> parseWhole(const std::string& s, bool allowMinus, int64_t lo, int64_t hi) {
  size_t i = 0;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || (allowMinus && s[i] == '-'))) neg = s[i++] == '-';
  if (i == s.size()) return std::nullopt;
  // Accumulated negatively so that the lowest 64-bit value fits.
  int64_t v = 0;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    int d = s[i] - '0';
    // Tests before multiplying, as signed overflow is undefined. For a last digit 9 the bound is
    // -922337203685477579, so 9 after -922337203685477580 is refused, while 8 gives exactly
    // INT64_MIN.
    if (v < (INT64_MIN + d) / 10) return std::nullopt;
    v = v * 10 - d;
  }
  if (!neg) {
    if (v == INT64_MIN) return std::nullopt;
    v = -v;
  }
  if (v < lo || v > hi) return std::nullopt;
  return v;
}

IntOpt intOpt(const State& st, const std::string& name, int64_t def, int64_t lo, int64_t hi) {
  auto it = st.opts.find(name);
  if (it == st.opts.end()) return {def, std::nullopt};
  if (auto v = parseWhole(it->second, true, lo, hi)) return {*v, std::nullopt};
  return {0, Failure{"usage", "--" + name + " must be a number from " + std::to_string(lo) + " to " +
                                  std::to_string(hi)}};
}

std::optional<Failure> parseCommandLine(const std::vector<std::string>& argv, State& st) {
  st.args = argv;
  st.command.clear();
  if (!st.args.empty()) {
    st.command = st.args.front();
    st.args.erase(st.args.begin());
  }
  st.opts.clear();
  st.flags.clear();
  size_t i = 0;
  while (i < st.args.size()) {
    const std::string& a = st.args[i++];
    if (a == "--request") {
      st.flags.insert("request");
    } else if (kValueOptions.count(a)) {
      if (i == st.args.size()) return Failure{"usage", a + " needs a value"};
      // Drops the two dashes: "--max-depth" is stored as "max-depth", the name intOpt looks up.
      st.opts[a.substr(2)] = st.args[i++];
    } else {
      return Failure{"usage", "unknown argument " + a};
    }
  }
  st.args.clear();
  IntOpt d = intOpt(st, "max-depth", 40, 1, 200);
  if (d.failure) return d.failure;
  st.maxDepth = d.value;
  IntOpt n = intOpt(st, "max-nodes", 4000, 1, 50000);
  if (n.failure) return n.failure;
  st.maxNodes = n.value;
  st.nodeCount = 0;
  st.truncated = false;
  return std::nullopt;
}

std::string encodeResult(const nlohmann::json& result) {
  // nlohmann's objects keep their keys sorted by bytes, nested ones too.
  std::string s = writeJSONStyled(result, JSONStyle{.htmlEscape = false});
  // A "/" can only stand inside a text: written escaped, as the callers expect.
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '/') out += '\\';
    out += c;
  }
  return out;
}

void emit(const nlohmann::json& result) {
  std::string line;
  try {
    line = encodeResult(result);
  } catch (...) {
    line = R"({"ok":false,"code":"internal","error":"could not encode the result"})";
  }
  writeAllTo(resultFd, line);
  writeAllTo(resultFd, "\n");
  auto ok = result.find("ok");
  bool failed = ok != result.end() && ok->is_boolean() && !ok->get<bool>();
  // _exit runs no exit handlers and flushes no stdio buffers; the line has already gone out
  // through write.
  _exit(failed ? 1 : 0);
}

void fail(const std::string& code, const std::string& error, const nlohmann::json& extra) {
  nlohmann::json r = {{"ok", false}, {"code", code}, {"error", error}};
  // extra must be an object, since key() throws on an array; a key named like one of the three
  // above replaces it.
  for (auto it = extra.begin(); it != extra.end(); ++it) r[it.key()] = it.value();
  emit(r);
}

}  // namespace lumvane::snapshot
