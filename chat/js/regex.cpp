// JavaScript patterns run on RE2: the readers' patterns are JavaScript
// sources, translated where the two dialects differ (\s, ".", "\/").
#include <re2/re2.h>

#include <cstdio>
#include <cstdlib>

#include "base/utf8.h"
#include "chat/js/internal.h"

namespace lumvane::chat::js {

namespace {

// The JavaScript white-space and line-terminator set as an RE2 class body.
constexpr std::string_view kSpaceClass =
    "\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}"
    "\\x{205f}\\x{3000}\\x{feff}";

Pattern compile(const std::string& source, std::string_view shown) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(source, opts);
  if (!re->ok()) {
    std::fprintf(stderr, "lumvane: pattern %.*s does not compile: %s\n",
                 static_cast<int>(shown.size()), shown.data(), re->error().c_str());
    std::abort();
  }
  return detail::Access::makePattern(std::move(re));
}

// RE2 reports a group that did not take part with a null data pointer, so the
// text searched must never have one itself: an empty match at the start of an
// empty view would look like a group that did not take part.
std::string_view nonNull(std::string_view s) { return s.data() ? s : std::string_view("", 0); }

}  // namespace

std::string jsReSource(std::string_view source, std::string_view flags) {
  std::string out;
  if (flags.find('i') != std::string_view::npos) out += "(?i)";
  bool inClass = false;
  size_t i = 0;
  auto next = [&](size_t at) {  // bytes of the code point at `at`
    uint32_t cp;
    return detail::decodeAt(source, at, &cp);
  };
  while (i < source.size()) {
    char c = source[i];
    if (c == '\\') {
      if (i + 1 >= source.size()) {
        out += '\\';
        break;
      }
      char e = source[i + 1];
      if (e == 's') {
        if (inClass) {
          out += kSpaceClass;
        } else {
          out += '[';
          out += kSpaceClass;
          out += ']';
        }
        i += 2;
      } else if (e == 'S' && !inClass) {
        out += "[^";
        out += kSpaceClass;
        out += ']';
        i += 2;
      } else if (e == '/') {
        out += '/';
        i += 2;
      } else {
        size_t n = next(i + 1);
        out.append(source.substr(i, 1 + n));
        i += 1 + n;
      }
      continue;
    }
    if (c == '[' && !inClass) {
      inClass = true;
    } else if (c == ']' && inClass) {
      inClass = false;
    } else if (c == '.' && !inClass) {
      out += "[^\\n\\r\\x{2028}\\x{2029}]";
      i++;
      continue;
    }
    size_t n = next(i);
    out.append(source.substr(i, n));
    i += n;
  }
  return out;
}

Pattern jsRe(std::string_view source, std::string_view flags) {
  return compile(jsReSource(source, flags), source);
}

Pattern re2Pattern(std::string_view source) { return compile(std::string(source), source); }

bool Pattern::test(std::string_view s) const {
  return re_->Match(nonNull(s), 0, s.size(), RE2::UNANCHORED, nullptr, 0);
}

std::optional<Match> Pattern::exec(std::string_view s) const {
  s = nonNull(s);
  int n = re_->NumberOfCapturingGroups() + 1;
  std::vector<re2::StringPiece> sub(static_cast<size_t>(n));
  if (!re_->Match(s, 0, s.size(), RE2::UNANCHORED, sub.data(), n)) return std::nullopt;
  Match m;
  m.index = static_cast<size_t>(sub[0].data() - s.data());
  m.groups.reserve(sub.size());
  for (const re2::StringPiece& g : sub) {
    if (g.data() == nullptr) {
      m.groups.emplace_back(std::nullopt);
    } else {
      m.groups.emplace_back(std::string(g.data(), g.size()));
    }
  }
  return m;
}

std::optional<std::string> group(const Match& m, size_t i) {
  if (i >= m.groups.size()) return std::nullopt;
  return m.groups[i];
}

}  // namespace lumvane::chat::js
