/*
 * Reads the fields of control requests and phone messages leniently. parseRequest turns a line
 * into a Req, whose str, num and flag find the value with raw and hand it to jsonValueText,
 * jsonValueNum or jsonValueFlag. A missing key is settled in Req and an unsuitable type in those
 * functions, so callers get empty text, found=false or the default. The functions also work on a
 * bare JSON value, without a Req.
 */
#include "daemon/request.h"

#include <charconv>
#include <cmath>

#include "base/json_in.h"
#include "base/strings.h"
#include "base/time_util.h"
#include "base/utf8.h"

namespace lumvane {

using nlohmann::json;

namespace {

// The largest double has 309 digits before the point and the smallest ones about 324 after it, so
// 400 characters hold any finite value.
std::string formatFixed(double d) {
  if (!std::isfinite(d)) return "";
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  if (r.ec != std::errc()) return "";
  return std::string(buf, r.ptr);
}


}  // namespace

// Whole numbers beyond 2^53 lose precision here: 9007199254740993 reads as "9007199254740992".
std::string jsonValueText(const json& v) {
  switch (v.type()) {
    case json::value_t::string: return v.get<std::string>();
    case json::value_t::boolean: return v.get<bool>() ? "true" : "false";
    // Numbers are held as doubles, as the clients' JSON readers do.
    case json::value_t::number_integer: return formatFixed(static_cast<double>(v.get<int64_t>()));
    case json::value_t::number_unsigned: return formatFixed(static_cast<double>(v.get<uint64_t>()));
    case json::value_t::number_float: return formatFixed(v.get<double>());
    default: return "";
  }
}

std::pair<int64_t, bool> jsonValueNum(const json& v) {
  switch (v.type()) {
    case json::value_t::number_integer: return {v.get<int64_t>(), true};
    // nlohmann's parser holds whole numbers without a minus sign as unsigned, so a plain 12 comes
    // this way.
    case json::value_t::number_unsigned:
      return {saturatingInt64(static_cast<double>(v.get<uint64_t>())), true};
    case json::value_t::number_float: return {saturatingInt64(std::trunc(v.get<double>())), true};
    case json::value_t::string: {
      std::string s = trimSpace(v.get<std::string>());
      if (s.empty()) return {0, false};
      const char* p = s.data();
      const char* end = p + s.size();
      bool neg = false;
      // from_chars takes no sign for an unsigned type, so one is removed first. The digit check
      // then refuses a second one, as in "+-5".
      if (*p == '+' || *p == '-') neg = *p++ == '-';
      if (p == end || *p < '0' || *p > '9') return {0, false};
      uint64_t u = 0;
      auto r = std::from_chars(p, end, u);
      if (r.ec != std::errc() || r.ptr != end) return {0, false};
      // 9223372036854775808 fits only with a minus sign. Negating it while unsigned gives
      // INT64_MIN without signed overflow.
      if (u > (neg ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX))) return {0, false};
      int64_t n = neg ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u);
      return {n, true};
    }
    default: return {0, false};
  }
}

// Null means the key is missing; a JSON null gives a pointer to that value. The pointer leads into
// obj and lasts only while obj is unchanged.
const json* Req::raw(const std::string& key) const {
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

std::string Req::str(const std::string& key) const {
  const json* v = raw(key);
  return v ? jsonValueText(*v) : "";
}

std::pair<int64_t, bool> Req::num(const std::string& key) const {
  const json* v = raw(key);
  return v ? jsonValueNum(*v) : std::pair<int64_t, bool>{0, false};
}

bool jsonValueFlag(const json& v, bool byDefault) {
  if (v.is_boolean()) return v.get<bool>();
  if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    return s == "true" || s == "1";
  }
  return byDefault;
}

bool Req::flag(const std::string& key, bool byDefault) const {
  const json* v = raw(key);
  return v ? jsonValueFlag(*v, byDefault) : byDefault;
}

Result<Req> parseRequest(const std::string& line) {
  // Bytes that are not UTF-8 read as U+FFFD inside strings, as the clients'
  // own decoders do; elsewhere they stay a syntax error either way.
  auto v = parseOutsideJSON(line);
  if (!v) return errorf("malformed request");
  if (v->is_null()) return Req{};
  if (!v->is_object()) return errorf("malformed request");
  return Req{std::move(*v)};
}

}  // namespace lumvane
