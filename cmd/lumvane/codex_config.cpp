#include "cmd/lumvane/codex_config.h"

#include <algorithm>
#include <optional>
#include <sstream>
#include <vector>

// Header-only, without exceptions: errors come back in the parse result.
#define TOML_EXCEPTIONS 0
#include <toml++/toml.h>

namespace lumvane::cli {

namespace {

constexpr std::string_view kKey = "daemon_auto_start";

Result<toml::table> parseTOML(std::string_view text) {
  toml::parse_result r = toml::parse(text);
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

// Both tables with the setting (and a features table it leaves empty) taken
// out, printed alike.
std::string withoutSetting(toml::table t) {
  if (toml::table* f = t["features"].as_table()) {
    f->erase(kKey);
    if (f->empty()) t.erase("features");
  }
  std::ostringstream out;
  out << toml::toml_formatter(t);
  return out.str();
}

// The edited text reads as the setting turned off and, apart from it,
// exactly as the original read.
bool readsRight(const toml::table& before, std::string_view edited) {
  auto after = parseTOML(edited);
  if (!after) return false;
  const toml::value<bool>* v = (*after)["features"][kKey].as_boolean();
  if (!v || v->get()) return false;
  return withoutSetting(std::move(after).value()) == withoutSetting(before);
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
