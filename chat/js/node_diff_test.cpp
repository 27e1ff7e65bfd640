// Differential test: the same generated inputs through node and through the
// value layer, for Number#toString, toFixed(1), Math.round, String(v),
// JSON.stringify (compact and with a one-space gap), slicing, code units,
// trimming and the first-line cut. Node must be on PATH (scripts/setup.sh
// installs it); without it the test fails.
//
// Where the value layer deliberately differs from node:
// - toFixed(1) of a value of 1e21 or more: node falls back to the exponent
//   form ("1e+21"); the layer always writes the exact digits. Such cases are
//   skipped (kToFixedLimit).
// - Lone surrogates: the layer's strings are UTF-8, so a lone surrogate
//   escape parses as U+FFFD and a cut surrogate pair leaves U+FFFD. The
//   oracle repairs its strings the same way (toWellFormed) before comparing.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <bit>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include <nlohmann/json.hpp>

#include "base/utf8.h"
#include "chat/js/js.h"

namespace lumvane::chat::js {
namespace {

constexpr double kToFixedLimit = 1e21;

// Deterministic draws (the standard distributions are not portable).
class Rng {
 public:
  explicit Rng(uint64_t seed) : g_(seed) {}
  uint64_t bits() { return g_(); }
  uint64_t below(uint64_t n) { return n ? g_() % n : 0; }
  int64_t range(int64_t lo, int64_t hi) { return lo + static_cast<int64_t>(below(static_cast<uint64_t>(hi - lo + 1))); }
  bool chance(int percent) { return below(100) < static_cast<uint64_t>(percent); }
  template <class T, size_t N>
  const T& pick(const T (&a)[N]) {
    return a[below(N)];
  }

 private:
  std::mt19937_64 g_;
};

// ---- numbers

double genNumber(Rng& r) {
  switch (r.below(8)) {
    case 0: {  // any finite double, any non-finite now and then
      double d = std::bit_cast<double>(r.bits());
      return d;
    }
    case 1:  // integers, some beyond 2^53
      return static_cast<double>(static_cast<int64_t>(r.bits() >> r.range(1, 63))) *
             (r.chance(30) ? -1 : 1);
    case 2: {  // short decimals: the ties and near-ties of toFixed(1)
      std::string s = std::to_string(r.below(100000)) + "." + std::to_string(r.below(1000));
      if (r.chance(50)) s += "5";
      return std::strtod(s.c_str(), nullptr) * (r.chance(20) ? -1 : 1);
    }
    case 3: {  // k * 10^e around the exponent-form thresholds
      double k = static_cast<double>(r.range(1, 99999));
      return k * std::pow(10.0, static_cast<double>(r.range(-12, 24)));
    }
    case 4: {  // decimal texts of many digits and exponents
      std::string s = std::to_string(r.range(1, 9)) + ".";
      for (int i = r.range(0, 20); i > 0; i--) s += static_cast<char>('0' + r.below(10));
      s += "e" + std::to_string(r.range(-330, 310));
      return std::strtod(s.c_str(), nullptr);
    }
    case 5:  // subnormals
      return std::bit_cast<double>(r.bits() & 0x000FFFFFFFFFFFFFULL);
    case 6:  // around 1e21
      return 1e21 * (0.99 + static_cast<double>(r.below(2000)) / 100000.0);
    default:  // small halves, Math.round's ties
      return static_cast<double>(r.range(-1000, 1000)) / 2 + (r.chance(30) ? 1e-17 : 0);
  }
}

// ---- JSON texts

const char* const kKeys[] = {"a", "b", "type", "1", "01", "10", "2", "0", "4294967294",
                             "4294967295", "-1", "", "length", "__proto__", "k\u00e9", "LONE"};

void genString(Rng& r, std::string& out, bool key) {
  out += '"';
  if (key) {
    const char* k = r.pick(kKeys);
    if (std::string_view(k) == "LONE") {
      out += "\\ud83d";  // a lone surrogate escape as a key
    } else {
      out += k;
    }
    out += '"';
    return;
  }
  static const char* const pieces[] = {
      "a", "Z", " ", "0", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\n", "\\r", "\\t", "\\u0001",
      "\\u001f", "\\u00e9", "\\u4E2D", "\\ud83d\\ude00", "\\u2028", "\u00e9", "\u4e2d",
      "\U0001F600", "\u3000", "<", "&", "\x7f", "\\u0000", "\\uDFFF", "\\ud800",
  };
  for (int n = static_cast<int>(r.below(12)); n > 0; n--) {
    const char* p = r.pick(pieces);
    // Lone surrogate escapes stay rare.
    if ((std::string_view(p) == "\\uDFFF" || std::string_view(p) == "\\ud800") && !r.chance(20)) p = "x";
    out += p;
  }
  out += '"';
}

void genNumberText(Rng& r, std::string& out) {
  static const char* const fixed[] = {"0", "-0", "1e400", "-1e400", "1e-400", "1E+2", "2.5e-7",
                                      "123456789012345678901234567890", "1e21", "0.1", "5e-324",
                                      "999999999999999900000", "-1.5e-7", "1.7976931348623157e308"};
  if (r.chance(30)) {
    out += r.pick(fixed);
    return;
  }
  if (r.chance(50)) out += '-';
  out += std::to_string(r.below(1000000));
  if (r.chance(50)) out += "." + std::to_string(r.below(100000));
  if (r.chance(30)) out += (r.chance(50) ? "e" : "E") + std::string(r.chance(50) ? "-" : "") +
                           std::to_string(r.below(30));
}

void ws(Rng& r, std::string& out) {
  static const char* const spaces[] = {" ", "\t", "\n", "\r", "  "};
  if (r.chance(15)) out += r.pick(spaces);
}

void genJSON(Rng& r, std::string& out, int depth) {
  ws(r, out);
  uint64_t kind = depth >= 5 ? r.below(5) : r.below(9);
  switch (kind) {
    case 0: out += "null"; break;
    case 1: out += r.chance(50) ? "true" : "false"; break;
    case 2:
    case 3: genNumberText(r, out); break;
    case 4: genString(r, out, false); break;
    case 5:
    case 6: {
      out += '[';
      for (int n = static_cast<int>(r.below(5)), i = 0; i < n; i++) {
        if (i) out += ',';
        genJSON(r, out, depth + 1);
      }
      ws(r, out);
      out += ']';
      break;
    }
    default: {
      out += '{';
      for (int n = static_cast<int>(r.below(6)), i = 0; i < n; i++) {
        if (i) out += ',';
        ws(r, out);
        genString(r, out, true);
        ws(r, out);
        out += ':';
        genJSON(r, out, depth + 1);
      }
      ws(r, out);
      out += '}';
    }
  }
  ws(r, out);
}

// ---- strings

std::string genText(Rng& r) {
  static const char* const chars[] = {
      "a", "b", "Z", " ", "\t", "\n", "\r", "\v", "\f", "\u00a0", "\u1680", "\u2000", "\u200a",
      "\u2028", "\u2029", "\u202f", "\u205f", "\u3000", "\ufeff", "\u180e", "\u200b", "\u0085",
      "\u00e9", "\u4e2d", "\U0001F600", "\U0001F469\u200D\U0001F4BB", "\U00010000", "\U0010FFFF",
  };
  std::string s;
  bool ascii = r.chance(20);
  for (int n = static_cast<int>(r.below(16)); n > 0; n--) s += r.pick(chars);
  if (ascii) {
    std::string a;
    for (char c : s) {
      if (static_cast<unsigned char>(c) < 0x80) a += c;
    }
    return a;
  }
  return s;
}

struct Case {
  nlohmann::json in;
  std::vector<std::string> ours;
  bool skipToFixed = false;
};

std::string run(const std::string& cmd) {
  int rc = std::system(cmd.c_str());
  if (rc == -1) return "could not run: " + cmd;
  if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) {
    return "\"" + cmd + "\" failed with status " + std::to_string(WEXITSTATUS(rc)) +
           (WEXITSTATUS(rc) == 127 ? " (node is not on PATH; scripts/setup.sh installs it)" : "");
  }
  return {};
}

std::string hexBits(double x) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(std::bit_cast<uint64_t>(x)));
  return buf;
}

TEST(NodeDifferential, SameTextsAsJavaScript) {
  Rng r(0x5EED2024);
  std::vector<Case> cases;

  for (int i = 0; i < 3000; i++) {
    double x = genNumber(r);
    Case c;
    c.in = {{"t", "num"}, {"bits", hexBits(x)}};
    c.ours = {numToString(x), toFixed1(x), numToString(jsRound(x))};
    c.skipToFixed = std::fabs(x) >= kToFixedLimit;
    cases.push_back(std::move(c));
  }
  for (int i = 0; i < 1500; i++) {
    std::string text;
    genJSON(r, text, 0);
    auto v = parseJSON(text);
    ASSERT_TRUE(v.has_value()) << text;
    Case c;
    c.in = {{"t", "json"}, {"text", text}};
    c.ours = {jsString(*v), *jsStringify(*v, " "), *jsStringify(*v)};
    cases.push_back(std::move(c));
  }
  for (int i = 0; i < 1500; i++) {
    std::string s = genText(r);
    auto len = static_cast<int64_t>(u16len(s));
    int64_t a = r.range(-len - 3, len + 3), b = r.range(-len - 3, len + 3);
    int64_t idx = r.range(0, len + 1);
    int64_t max = r.range(1, 12);
    value unit = get(value(s), static_cast<size_t>(idx));
    Case c;
    c.in = {{"t", "str"}, {"s", s}, {"a", a}, {"b", b}, {"i", idx}, {"max", max}};
    c.ours = {jsSlice(s, a, b), jsSliceFrom(s, a), jsTrim(s), jsTrimStart(s), jsTrimEnd(s),
              std::to_string(len), unit.isUndefined() ? "<undefined>" : str(unit),
              firstLine(s, max)};
    cases.push_back(std::move(c));
  }

  char dir[] = "/tmp/lvjsXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string in = std::string(dir) + "/in.jsonl", out = std::string(dir) + "/out.jsonl";
  {
    std::ofstream f(in);
    for (const Case& c : cases) f << c.in.dump() << "\n";
  }
  std::string script = std::string(LUMVANE_SOURCE_DIR) + "/chat/js/testdata/js_oracle.js";
  std::string err = run("node '" + script + "' '" + in + "' '" + out + "'");
  ASSERT_EQ(err, "");

  std::ifstream f(out);
  std::string line;
  size_t i = 0, mismatches = 0, skipped = 0;
  static const char* const labels[][8] = {
      {"String(x)", "x.toFixed(1)", "Math.round(x)"},
      {"String(v)", "JSON.stringify(v, null, \" \")", "JSON.stringify(v)"},
      {"slice(a, b)", "slice(a)", "trim", "trimStart", "trimEnd", "length", "s[i]", "firstLine"},
  };
  while (std::getline(f, line) && i < cases.size()) {
    const Case& c = cases[i++];
    auto want = nlohmann::json::parse(line);
    std::string t = c.in["t"];
    int kind = t == "num" ? 0 : t == "json" ? 1 : 2;
    ASSERT_EQ(want.size(), c.ours.size());
    for (size_t k = 0; k < c.ours.size(); k++) {
      if (kind == 0 && k == 1 && c.skipToFixed) {
        skipped++;
        continue;
      }
      const std::string w = want[k];
      if (w != c.ours[k] && ++mismatches <= 20) {
        ADD_FAILURE() << labels[kind][k] << " of " << c.in.dump() << "\n  node: " << w
                      << "\n  ours: " << c.ours[k];
      }
    }
  }
  EXPECT_EQ(i, cases.size()) << "node answered fewer cases";
  EXPECT_EQ(mismatches, 0u);
  EXPECT_GT(skipped, 0u);  // the generator does reach the deliberate difference
  std::remove(in.c_str());
  std::remove(out.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace lumvane::chat::js
