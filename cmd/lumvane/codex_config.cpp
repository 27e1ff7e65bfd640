#include "cmd/lumvane/codex_config.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>
#include <vector>

#include "base/utf8.h"

// Header-only, without exceptions: errors come back in the parse result.
#define TOML_EXCEPTIONS 0
#define TOML_ENABLE_FORMATTERS 0
#include <toml++/impl/preprocessor.h>
// The parser's checks of its own state are neither asserted nor assumed:
// malformed input breaks some of them ("[" and a line's end), and assumed,
// that would be undefined behaviour. Its printer is left out too, for
// undefined behaviour of its own (a mixed array): edits are compared value
// by value below.
#undef TOML_ASSERT_ASSUME
#define TOML_ASSERT_ASSUME(expr) static_assert(true)
#include <toml++/toml.h>

namespace lumvane::cli {

namespace {

constexpr std::string_view kKey = "daemon_auto_start";

// TOML allows no control character but tab and line endings (a carriage
// return only before a line feed), in comments and strings alike. Checked
// first: the parser trips over some of them (a NUL in a table header).
std::optional<std::string> controlCharacter(std::string_view text) {
  size_t line = 1;
  for (size_t i = 0; i < text.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c == '\n') {
      line++;
    } else if ((c < 0x20 && c != '\t' && c != '\r') || c == 0x7F || (c == '\r' && (i + 1 == text.size() || text[i + 1] != '\n'))) {
      char code[8];
      std::snprintf(code, sizeof code, "0x%02X", c);
      return "it isn't valid TOML (the control character " + std::string(code) + " on line " + std::to_string(line) +
             ")";
    }
  }
  return std::nullopt;
}

// What the parser reads: toml++ mishandles some characters past ASCII (its
// whitespace table sends some to code it marks unreachable), so each of them
// becomes "?", which TOML, like them, takes in strings and comments only.
// Columns stay as they were; a byte order mark is left out, as the parser
// would skip it.
Result<std::string> asciiStandIn(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  std::string out;
  out.reserve(text.size());
  size_t line = 1;
  for (size_t i = 0; i < text.size();) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\n') line++;
      out += static_cast<char>(c);
      i++;
      continue;
    }
    uint32_t cp = 0;
    size_t n = decodeUTF8(text.substr(i), &cp);
    if (n == 0) return errorf("it isn't valid TOML (a byte that is not UTF-8 on line " + std::to_string(line) + ")");
    out += '?';
    i += n;
  }
  return out;
}

Result<toml::table> parseTOML(std::string_view text) {
  if (auto bad = controlCharacter(text)) return errorf(*bad);
  auto ascii = asciiStandIn(text);
  if (!ascii) return std::move(ascii).takeError();
  toml::parse_result r = toml::parse(ascii.value());
  if (!r) {
    const toml::parse_error& e = r.error();
    return errorf("it isn't valid TOML (" + std::string(e.description()) + " at line " +
                  std::to_string(e.source().begin.line) + ", column " + std::to_string(e.source().begin.column) + ")");
  }
  return std::move(r).table();
}

// The byte offset of a parser position: lines count from 1, columns from 1
// in code points. Nothing when the position is not in the text.
std::optional<size_t> offsetOf(std::string_view text, const toml::source_position& p) {
  size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (uint32_t line = 1; line < p.line; line++) {
    at = text.find('\n', at);
    if (at == std::string_view::npos) return std::nullopt;
    at++;
  }
  for (uint32_t col = 1; col < p.column; col++) {
    if (at >= text.size() || text[at] == '\n') return std::nullopt;
    at++;
    while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) at++;
  }
  return at;
}

// The text with `line` (no line ending) added after line number n, or at the
// end when n is past the last line.
std::string withLineAfter(std::string_view text, uint32_t n, std::string_view line, std::string_view nl) {
  size_t at = text.starts_with("\xEF\xBB\xBF") ? 3 : 0;
  for (uint32_t i = 0; i < n && at != std::string_view::npos; i++) {
    at = text.find('\n', at);
    if (at != std::string_view::npos) at++;
  }
  std::string out(text);
  if (at == std::string_view::npos || at > text.size()) {
    if (!out.empty() && out.back() != '\n') out += nl;
    return out + std::string(line) + std::string(nl);
  }
  out.insert(at, std::string(line) + std::string(nl));
  return out;
}

// The same values, compared the TOML way: tables by their keys, and a NaN
// equal to a NaN. Nesting is bounded by the parser.
bool sameValue(const toml::node& a, const toml::node& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case toml::node_type::table: {
      const toml::table& x = *a.as_table();
      const toml::table& y = *b.as_table();
      if (x.size() != y.size()) return false;
      for (auto&& [key, value] : x) {
        const toml::node* other = y.get(key.str());
        if (!other || !sameValue(value, *other)) return false;
      }
      return true;
    }
    case toml::node_type::array: {
      const toml::array& x = *a.as_array();
      const toml::array& y = *b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); i++)
        if (!sameValue(x[i], y[i])) return false;
      return true;
    }
    case toml::node_type::floating_point: {
      const double x = a.as_floating_point()->get(), y = b.as_floating_point()->get();
      return x == y || (std::isnan(x) && std::isnan(y));
    }
    case toml::node_type::string: return a.as_string()->get() == b.as_string()->get();
    case toml::node_type::integer: return a.as_integer()->get() == b.as_integer()->get();
    case toml::node_type::boolean: return a.as_boolean()->get() == b.as_boolean()->get();
    case toml::node_type::date: return a.as_date()->get() == b.as_date()->get();
    case toml::node_type::time: return a.as_time()->get() == b.as_time()->get();
    case toml::node_type::date_time: return a.as_date_time()->get() == b.as_date_time()->get();
    default: return false;
  }
}

// The table with the setting (and a features table it leaves empty) taken out.
toml::table withoutSetting(toml::table t) {
  if (toml::table* f = t["features"].as_table()) {
    f->erase(kKey);
    if (f->empty()) t.erase("features");
  }
  return t;
}

// The edited text reads as the setting turned off and, apart from it,
// exactly as the original read.
bool readsRight(const toml::table& before, std::string_view edited) {
  auto after = parseTOML(edited);
  if (!after) return false;
  const toml::value<bool>* v = (*after)["features"][kKey].as_boolean();
  if (!v || v->get()) return false;
  return sameValue(withoutSetting(std::move(after).value()), withoutSetting(before));
}

bool later(const toml::source_position& a, const toml::source_position& b) {
  return a.line != b.line ? a.line > b.line : a.column > b.column;
}

}  // namespace

Result<CodexConfigEdit> disableDaemonAutoStart(std::string_view text) {
  auto parsed = parseTOML(text);
  if (!parsed) return std::move(parsed).takeError();
  const toml::table& before = parsed.value();
  // New lines end as the file's first line does.
  const size_t lf = text.find('\n');
  const std::string nl = lf != std::string_view::npos && lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
  const std::string setting = std::string(kKey) + " = false";
  const std::string asNewTable = "[features]" + nl + setting;

  std::vector<std::string> candidates;
  const toml::node* features = before.get("features");
  if (!features) {
    std::string out(text);
    if (!out.empty() && out.back() != '\n') out += nl;
    if (!out.empty()) out += nl;
    candidates.push_back(out + asNewTable + nl);
  } else if (!features->is_table()) {
    return errorf("its \"features\" is not a table");
  } else if (const toml::node* v = features->as_table()->get(kKey)) {
    if (const toml::value<bool>* b = v->as_boolean(); b && !b->get()) return CodexConfigEdit{false, std::string(text)};
    auto from = offsetOf(text, v->source().begin), to = offsetOf(text, v->source().end);
    if (from && to && *from <= *to) {
      std::string out(text);
      out.replace(*from, *to - *from, "false");
      candidates.push_back(std::move(out));
    }
  } else if (const toml::table& t = *features->as_table(); t.is_inline()) {
    // An inline table takes no more lines: the key goes in after its last value.
    const toml::node* last = nullptr;
    for (auto&& [key, value] : t)
      if (!last || later(value.source().end, last->source().end)) last = &value;
    if (!last) {
      auto from = offsetOf(text, t.source().begin), to = offsetOf(text, t.source().end);
      if (from && to && *from <= *to) {
        std::string out(text);
        out.replace(*from, *to - *from, "{ " + setting + " }");
        candidates.push_back(std::move(out));
      }
    } else if (auto at = offsetOf(text, last->source().end)) {
      std::string out(text);
      out.insert(*at, ", " + setting);
      candidates.push_back(std::move(out));
    }
  } else {
    // Below its [features] line, or beside one of its keys: under a header
    // the key is written bare, beside a dotted key ("features.x = 1" at the
    // top) with the table's name.
    std::vector<uint32_t> lines = {t.source().begin.line};
    for (auto&& [key, value] : t)
      if (std::find(lines.begin(), lines.end(), value.source().end.line) == lines.end())
        lines.push_back(value.source().end.line);
    for (uint32_t line : lines) {
      candidates.push_back(withLineAfter(text, line, setting, nl));
      candidates.push_back(withLineAfter(text, line, "features." + setting, nl));
    }
    // A table only its sub-tables made ([features.x]) may still get a header.
    std::string out(text);
    if (!out.empty() && out.back() != '\n') out += nl;
    candidates.push_back(out + nl + asNewTable + nl);
  }
  for (std::string& c : candidates)
    if (readsRight(before, c)) return CodexConfigEdit{true, std::move(c)};
  return errorf("no edit of it that adds the setting reads back right");
}

}  // namespace lumvane::cli
