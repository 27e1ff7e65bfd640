// Date.parse of the date-time string format and the host of a URL.
#include <charconv>
#include <ctime>

#include "base/strings.h"
#include "chat/js/internal.h"

namespace lumvane::chat::js {

namespace {

// Compiled on first use: most runs of the program (every short command)
// never parse a date or a URL.
const Pattern& datePattern() {
  // Capture groups are 1 year, 2 month, 3 day, 4 hour, 5 minute, 6 second, 7 fraction digits and 8
  // zone; dateParse reads them by these numbers, so a new group must not shift them. Hour and
  // minute come as a pair, so group 5 is set whenever group 4 is.
  static const Pattern p = re2Pattern(
      "^([+-]\\d{6}|\\d{4})(?:-(\\d{2})(?:-(\\d{2}))?)?(?:[Tt](\\d{2}):(\\d{2})(?::(\\d{2})(?:[.,]("
      "\\d+))?)?)?([Zz]|[+-]\\d{2}:?\\d{2})?$");
  return p;
}

const Pattern& schemePattern() {
  static const Pattern p = re2Pattern("^[A-Za-z][A-Za-z0-9+.-]*:");
  return p;
}

// from_chars takes a leading '-' but not a '+', and leaves v at 0 when there are no digits or the
// number does not fit. Callers therefore strip a '+' and check the length first where it matters.
int64_t toInt(std::string_view s) {
  int64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

// Days since 1970-01-01 of a proleptic Gregorian date; the day may run past
// the month's end and carries into the next.
int64_t daysFromCivil(int64_t y, int64_t m, int64_t d) {
  // Years are counted from March, so the leap day falls at the end of a year and month lengths
  // follow one formula. For 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080; 4
  // * 146097 + 135080 - 719468 gives 0.
  y -= m <= 2;
  int64_t era = (y >= 0 ? y : y - 399) / 400;
  int64_t yoe = y - era * 400;
  int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

// The inverse of daysFromCivil, reduced to the day of the month. dateParse compares it with the
// day it was given to notice a carry into the next month.
int64_t dayOfMonth(int64_t days) {
  days += 719468;
  int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  int64_t doe = days - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  return doy - (153 * mp + 2) / 5 + 1;
}

}  // namespace

std::optional<int64_t> dateParse(std::string_view text) {
  auto m = datePattern().exec(text);
  if (!m) return std::nullopt;
  auto g = [&](size_t i) { return group(*m, i); };
  std::string yearText = *g(1);
  if (yearText[0] == '+') yearText.erase(0, 1);
  int64_t year = toInt(yearText);
  int64_t month = g(2) ? toInt(*g(2)) : 1;
  int64_t day = g(3) ? toInt(*g(3)) : 1;
  bool hasTime = g(4).has_value();
  int64_t hour = hasTime ? toInt(*g(4)) : 0;
  int64_t minute = hasTime ? toInt(*g(5)) : 0;
  int64_t second = g(6) ? toInt(*g(6)) : 0;
  int64_t ms = 0;
  // Padding then cutting gives exactly three digits: "5" becomes 500, "12" becomes 120, and
  // "123456" is truncated to 123, not rounded.
  if (auto f = g(7)) ms = toInt((*f + "00").substr(0, 3));
  if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 24 || minute > 59 || second > 59)
    return std::nullopt;
  // Hour 24 is accepted only as midnight at the end of the day, so 24:00 passes and 24:01 does
  // not.
  if (hour == 24 && (minute || second || ms)) return std::nullopt;

  auto zone = g(8);
  // A date alone counts as UTC, while a date with a time but no zone falls through to the
  // local-time branch below.
  if (zone || !hasTime) {
    int64_t offset = 0;  // seconds east of UTC
    if (zone && *zone != "Z" && *zone != "z") {
      const std::string& z = *zone;
      int64_t hh = toInt(z.substr(1, 2));
      // Minutes are read from the end so that "+05:30" and "+0530" both work. The offset is
      // subtracted later: 12:00 at +02:00 is 10:00 UTC.
      int64_t mm = toInt(z.substr(z.size() - 2));
      offset = (hh * 3600 + mm * 60) * (z[0] == '-' ? -1 : 1);
    }
    int64_t days = daysFromCivil(year, month, day);
    // Below hour 24 a day past the month's end is refused: 2023-02-30 carries to March 2, and 2
    // differs from 30.
    if (hour != 24 && dayOfMonth(days) != day) return std::nullopt;
    int64_t secs = days * 86400 + hour * 3600 + minute * 60 + second - offset;
    return secs * 1000 + ms;
  }

  // A date-time without a zone is local time.
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(month - 1);
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(minute);
  tm.tm_sec = static_cast<int>(second);
  // A negative value makes mktime work out whether daylight saving time applies on that date.
  tm.tm_isdst = -1;
  // mktime sets the weekday to 0..6 on success, so a value still at -1 shows failure. Its return
  // value cannot show this, since -1 is also the valid time one second before the epoch.
  tm.tm_wday = -1;
  std::time_t t = std::mktime(&tm);
  if (tm.tm_wday < 0) return std::nullopt;  // not representable
  // mktime normalises its fields, so a changed day means the input day did not exist. Hour 24
  // moves to the next day by design and is exempt.
  if (hour != 24 && tm.tm_mday != day) return std::nullopt;
  return static_cast<int64_t>(t) * 1000 + ms;
}

// ---- URL host

namespace {

struct Scheme {
  std::string_view name;
  std::string_view port;  // default port text, empty when none
};
constexpr Scheme kSpecial[] = {
    {"http", "80"}, {"https", "443"}, {"ws", "80"}, {"wss", "443"}, {"ftp", "21"}, {"file", ""},
};

// The comparison is exact, so the scheme must already be in lower case, as hostOf makes it.
const Scheme* special(std::string_view scheme) {
  for (const Scheme& s : kSpecial)
    if (s.name == scheme) return &s;
  return nullptr;
}

bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool isUnreservedOrSubDelim(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~':
    case '!': case '$': case '&': case '\'': case '(': case ')':
    case '*': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

// reg-name or userinfo characters: unreserved, sub-delims, %HH, (for
// userinfo) ":". Bytes of non-ASCII names are let through.
bool validComponent(std::string_view s, bool colon) {
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (static_cast<unsigned char>(c) >= 0x80 || isUnreservedOrSubDelim(c) || (colon && c == ':'))
      continue;
    if (c == '%' && i + 2 < s.size() && isHex(s[i + 1]) && isHex(s[i + 2])) {
      i += 2;
      continue;
    }
    return false;
  }
  return true;
}

// Exactly four numbers of 0 to 255 joined by dots, with nothing after them. A leading zero is
// refused, so "0" passes but "01" does not; at most three digits are read, so v cannot overflow.
bool validIPv4(std::string_view s) {
  int parts = 0;
  size_t i = 0;
  while (parts < 4) {
    size_t j = i;
    int v = 0;
    while (j < s.size() && j - i < 3 && s[j] >= '0' && s[j] <= '9') v = v * 10 + (s[j++] - '0');
    if (j == i || v > 255 || (j - i > 1 && s[i] == '0')) return false;
    parts++;
    i = j;
    if (parts < 4) {
      if (i >= s.size() || s[i] != '.') return false;
      i++;
    }
  }
  return i == s.size();
}

bool validIPv6(std::string_view s) {
  size_t dbl = s.find("::");
  // Searching again from one byte further on also catches ":::", where two matches overlap.
  if (dbl != std::string_view::npos && s.find("::", dbl + 1) != std::string_view::npos) return false;
  // Counts 16-bit groups into *count; a dotted IPv4 tail stands for two. An empty part is valid
  // because "::" may have nothing on either side, but an empty group inside a part, as in "1:", is
  // refused.
  auto groups = [](std::string_view part, bool lastMayBeV4, int* count) {
    if (part.empty()) return true;
    size_t i = 0;
    for (;;) {
      size_t j = part.find(':', i);
      std::string_view g = part.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
      if (j == std::string_view::npos && lastMayBeV4 && g.find('.') != std::string_view::npos) {
        if (!validIPv4(g)) return false;
        *count += 2;
        return true;
      }
      if (g.empty() || g.size() > 4) return false;
      for (char c : g)
        if (!isHex(c)) return false;
      (*count)++;
      if (j == std::string_view::npos) return true;
      i = j + 1;
    }
  };
  int n = 0;
  if (dbl == std::string_view::npos) return groups(s, true, &n) && n == 8;
  if (!groups(s.substr(0, dbl), false, &n) || !groups(s.substr(dbl + 2), true, &n)) return false;
  return n <= 7;
}

bool validIPLiteral(std::string_view s) {
  if (!s.empty() && (s[0] == 'v' || s[0] == 'V')) {
    size_t dot = s.find('.');
    if (dot == std::string_view::npos || dot < 2 || dot + 1 >= s.size()) return false;
    for (size_t i = 1; i < dot; i++)
      if (!isHex(s[i])) return false;
    for (char c : s.substr(dot + 1))
      if (!isUnreservedOrSubDelim(c) && c != ':') return false;
    return true;
  }
  return validIPv6(s);
}


std::optional<std::string> hostOf(std::string_view text, bool again) {
  if (!schemePattern().test(text)) return std::nullopt;
  // A scheme cannot contain ':', so the first one ends it.
  size_t colon = text.find(':');
  std::string scheme = asciiLower(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  rest = rest.substr(0, rest.find('#'));
  rest = rest.substr(0, rest.find('?'));
  const Scheme* sp = special(scheme);

  if (rest.substr(0, 2) != "//") {
    if (!rest.empty() && rest[0] != '/' && sp && again) {
      return hostOf(scheme + "://" + std::string(rest), false);
    }
    if (sp && scheme != "file") return std::nullopt;  // no authority: an empty host
    return std::string();
  }

  std::string_view auth = rest.substr(2);
  auth = auth.substr(0, auth.find('/'));
  size_t at = auth.find('@');
  if (at != std::string_view::npos) {
    if (!validComponent(auth.substr(0, at), true)) return std::nullopt;
    auth = auth.substr(at + 1);
  }
  std::string_view host, port;
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = auth.substr(1, close - 1);
    if (!validIPLiteral(host)) return std::nullopt;
    std::string_view after = auth.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else {
    size_t pc = auth.find(':');
    host = auth.substr(0, pc);
    if (pc != std::string_view::npos) port = auth.substr(pc + 1);
    if (!validComponent(host, false)) return std::nullopt;
  }
  for (char c : port)
    if (c < '0' || c > '9') return std::nullopt;

  std::string out = asciiLower(host);
  if (out.empty() && sp && scheme != "file") return std::nullopt;
  // Only the bracketed branch can leave a colon in the host, as the other one cuts at the first
  // colon.
  if (out.find(':') != std::string::npos) out = "[" + out + "]";
  if (!port.empty()) {
    // Leading zeros go but the last digit stays: "0080" becomes "80" and "000" becomes "0". The
    // length test then runs before toInt, whose 0 on overflow would otherwise pass as a port.
    size_t i = 0;
    while (i + 1 < port.size() && port[i] == '0') i++;
    std::string_view digits = port.substr(i);
    if (digits.size() > 5 || toInt(digits) > 65535) return std::nullopt;
    // The scheme's own port is left out, however it was written.
    if (sp && digits == sp->port) return out;
    out += ':';
    out += digits;
  }
  return out;
}

}  // namespace

std::optional<std::string> urlHost(std::string_view text) {
  size_t a = 0, e = text.size();
  while (a < e && static_cast<unsigned char>(text[a]) < 0x21) a++;
  while (e > a && static_cast<unsigned char>(text[e - 1]) < 0x21) e--;
  return hostOf(text.substr(a, e - a), true);
}

}  // namespace lumvane::chat::js
