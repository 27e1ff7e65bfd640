// Texts of values: Number#toString, toFixed(1), String(v), JSON.stringify.
#include <charconv>
#include <cmath>
#include <stdexcept>

#include "chat/js/internal.h"

namespace lumvane::chat::js {

namespace {

// Deeper values can only come from code that nests (or links) them by hand;
// the parser never yields more than kMaxDepth. Refuse instead of exhausting
// the stack.
constexpr int kMaxWriteDepth = 4 * kMaxDepth;

void tooDeep() { throw std::runtime_error("value nested too deeply"); }

}  // namespace

void appendNumber(std::string& buf, double x) {
  if (std::isnan(x)) {
    buf += "NaN";
    return;
  }
  // Negative zero also compares equal to 0, so it is written without a sign.
  if (x == 0) {
    buf += '0';
    return;
  }
  if (std::isinf(x)) {
    buf += x > 0 ? "Infinity" : "-Infinity";
    return;
  }
  if (x < 0) {
    buf += '-';
    x = -x;
  }
  // Shortest round-trip digits, nearest among equals: "d.ddde±XX".
  char sci[40];
  auto r = std::to_chars(sci, sci + sizeof sci, x, std::chars_format::scientific);
  char digits[24];
  int k = 0;
  const char* p = sci;
  for (; p < r.ptr && *p != 'e'; p++) {
    if (*p != '.') digits[k++] = *p;
  }
  int e = 0;
  // from_chars does not accept '+', so a plus sign after the 'e' is stepped over; a minus sign is
  // left for it to read.
  std::from_chars(p + 1 + (p[1] == '+'), r.ptr, e);
  while (k > 1 && digits[k - 1] == '0') k--;
  // n is where the decimal point falls relative to the k digits, and it alone separates the
  // layouts below. 1500 has digits "15" and n 4, so two zeros are appended; 123.45 has n 3 and is
  // split after "123"; 0.000001 has n -5 and gets five zeros after "0."; 1e21 (n 22) and 1e-7 (n
  // -6) take the exponent form.
  int n = e + 1;
  if (k <= n && n <= 21) {
    buf.append(digits, static_cast<size_t>(k));
    buf.append(static_cast<size_t>(n - k), '0');
  } else if (0 < n && n <= 21) {
    buf.append(digits, static_cast<size_t>(n));
    buf += '.';
    buf.append(digits + n, static_cast<size_t>(k - n));
  } else if (-6 < n && n <= 0) {
    buf += "0.";
    buf.append(static_cast<size_t>(-n), '0');
    buf.append(digits, static_cast<size_t>(k));
  } else {
    buf += digits[0];
    if (k > 1) {
      buf += '.';
      buf.append(digits + 1, static_cast<size_t>(k - 1));
    }
    buf += 'e';
    buf += n - 1 >= 0 ? '+' : '-';
    char ex[8];
    auto er = std::to_chars(ex, ex + sizeof ex, n - 1 >= 0 ? n - 1 : 1 - n);
    buf.append(ex, er.ptr);
  }
}

std::string numToString(double x) {
  std::string s;
  appendNumber(s, x);
  return s;
}

namespace {

// Decimal digits of mant * 2^exp (exp >= 0), exactly.
std::string bigDecimal(uint64_t mant, int exp) {
  // Little-endian limbs of base 1e9.
  std::vector<uint32_t> limbs;
  for (uint64_t m = mant; m; m /= 1000000000) limbs.push_back(static_cast<uint32_t>(m % 1000000000));
  if (limbs.empty()) limbs.push_back(0);
  while (exp > 0) {
    // A limb is below 2^30, so shifting by at most 28 bits and adding the carry stays well within
    // 64 bits.
    int step = exp > 28 ? 28 : exp;
    exp -= step;
    uint64_t carry = 0;
    for (uint32_t& l : limbs) {
      uint64_t v = (static_cast<uint64_t>(l) << step) + carry;
      l = static_cast<uint32_t>(v % 1000000000);
      carry = v / 1000000000;
    }
    while (carry) {
      limbs.push_back(static_cast<uint32_t>(carry % 1000000000));
      carry /= 1000000000;
    }
  }
  std::string out = std::to_string(limbs.back());
  for (size_t i = limbs.size() - 1; i-- > 0;) {
    std::string part = std::to_string(limbs[i]);
    // Each limb below the top one stands for nine digits, so its leading zeros must be restored:
    // limbs 1 and 5 read "1000000005".
    out.append(9 - part.size(), '0');
    out += part;
  }
  return out;
}

}  // namespace

std::string toFixed1(double x) {
  if (std::isnan(x)) return "NaN";
  if (std::isinf(x)) return x > 0 ? "Infinity" : "-Infinity";
  // The sign is handled before rounding, so ties go away from zero and a small negative such as
  // -0.01 gives "-0.0".
  if (x < 0) return "-" + toFixed1(-x);
  int e2;
  double frac = std::frexp(x, &e2);  // x = frac * 2^e2, frac in [0.5, 1)
  // x = mant * 2^exp with an integer mantissa of 53 bits.
  auto mant = static_cast<uint64_t>(std::ldexp(frac, 53));
  int exp = e2 - 53;
  std::string m;  // the digits of round(10 * x), ties up
  if (x == 0) {
    m = "0";
  } else if (exp >= 0) {
    // With exp >= 0 the value is a whole number, so ten times it is its digits followed by a zero.
    m = bigDecimal(mant, exp) + "0";
  } else {
    // 10x = 10 * mant / 2^k: its integer part, plus one when the remainder
    // is at least half of 2^k.
    int k = -exp;
    // Integer arithmetic keeps the rounding exact. 0.25 gives 2.5 tenths, a true tie, and becomes
    // "0.3"; the double nearest 0.15 lies slightly below it, so it becomes "0.1".
    unsigned __int128 ten = static_cast<unsigned __int128>(mant) * 10;
    uint64_t q;
    bool up;
    // Ten times the mantissa is below 2^57, far less than half of 2^127, so the result rounds to
    // zero. Handling it here also keeps the 128-bit shift below within range.
    if (k >= 127) {
      q = 0;
      up = false;
    } else {
      unsigned __int128 one = static_cast<unsigned __int128>(1) << k;
      q = static_cast<uint64_t>(ten >> k);
      unsigned __int128 rem = ten & (one - 1);
      up = rem >= (one >> 1);
    }
    m = std::to_string(q + (up ? 1 : 0));
  }
  // A single digit needs a zero in front so that something stands before the point: "3" becomes
  // "03", then "0.3".
  if (m.size() < 2) m.insert(0, "0");
  m.insert(m.size() - 1, ".");
  return m;
}

// Ties go up, so 2.5 gives 3 and -2.5 gives -2. Comparing the remainder avoids adding 0.5 first,
// which would round 0.49999999999999994 up to 1. NaN and the infinities come back unchanged, since
// the comparison is then false.
double jsRound(double x) {
  double f = std::floor(x);
  return x - f >= 0.5 ? f + 1 : f;
}

// ---- String(v)

namespace {

void appendJSString(std::string& out, const value& v, int depth) {
  switch (v.kind()) {
    case Kind::Undefined:
      out += "undefined";
      break;
    case Kind::Null:
      out += "null";
      break;
    case Kind::Boolean:
      out += v.boolean() ? "true" : "false";
      break;
    case Kind::Number:
      appendNumber(out, v.number());
      break;
    case Kind::String:
      out += v.sv();
      break;
    case Kind::Object:
      out += "[object Object]";
      break;
    case Kind::Array: {
      // Depth grows only through arrays, as an object is written as fixed text. An array linked
      // into itself ends here with an exception instead of running out of stack.
      if (depth >= kMaxWriteDepth) tooDeep();
      bool first = true;
      for (const value& e : *v.asArray()) {
        if (!first) out += ',';
        first = false;
        // Null and undefined elements leave an empty place between commas, and nested arrays are
        // flattened: [1, null, [2, 3]] gives "1,,2,3".
        if (!nullish(e)) appendJSString(out, e, depth + 1);
      }
      break;
    }
  }
}

}  // namespace

std::string jsString(const value& v) {
  std::string out;
  appendJSString(out, v, 0);
  return out;
}

// ---- JSON.stringify

std::string& jsQuote(std::string& buf, std::string_view s) {
  static const char hex[] = "0123456789abcdef";
  buf += '"';
  const char* p = s.data();
  const char* end = p + s.size();
  const char* run = p;  // start of bytes not yet copied
  while (p < end) {
    p = detail::findSpecial(p, end);
    if (p == end) break;
    auto c = static_cast<unsigned char>(*p);
    if (c >= 0x80) {
      uint32_t cp;
      size_t n = detail::utf8SeqLen(reinterpret_cast<const unsigned char*>(p),
                                    reinterpret_cast<const unsigned char*>(end), &cp);
      // A valid sequence stays in the pending run and is copied later with its neighbours. An
      // invalid one is replaced one byte at a time, and scanning resumes at the very next byte.
      if (n) {
        p += n;
        continue;
      }
      buf.append(run, p);
      buf += detail::kReplacement;
      run = ++p;
      continue;
    }
    buf.append(run, p);
    switch (c) {
      case '"': buf += "\\\""; break;
      case '\\': buf += "\\\\"; break;
      case '\b': buf += "\\b"; break;
      case '\t': buf += "\\t"; break;
      case '\n': buf += "\\n"; break;
      case '\f': buf += "\\f"; break;
      case '\r': buf += "\\r"; break;
      default:
        buf += "\\u00";
        buf += hex[c >> 4];
        buf += hex[c & 15];
    }
    run = ++p;
  }
  buf.append(run, end);
  buf += '"';
  return buf;
}

namespace {

// Every level shares one indent string, which grows by gap on entry and is cut back before the
// closing bracket. If tooDeep throws, buf keeps the partial text written so far.
void stringifyValue(std::string& buf, const value& v, std::string_view gap, std::string& indent,
                    int depth) {
  switch (v.kind()) {
    case Kind::Undefined:
    case Kind::Null:
      buf += "null";
      return;
    case Kind::Boolean:
      buf += v.boolean() ? "true" : "false";
      return;
    case Kind::Number:
      // JSON has no form for NaN or the infinities, so they are written as null.
      if (std::isfinite(v.number())) {
        appendNumber(buf, v.number());
      } else {
        buf += "null";
      }
      return;
    case Kind::String:
      jsQuote(buf, v.sv());
      return;
    default:
      break;
  }
  if (depth >= kMaxWriteDepth) tooDeep();
  const Array* a = v.asArray();
  const object* o = v.asObject();
  size_t n = a ? a->size() : o->size();
  // Returning early keeps an empty array or object on one line even when a gap is set.
  if (n == 0) {
    buf += a ? "[]" : "{}";
    return;
  }
  buf += a ? '[' : '{';
  size_t outer = indent.size();
  indent += gap;
  std::vector<uint32_t> order;
  // These are indices into members(), giving the order in which the keys are written.
  if (o) order = o->propertyOrder();
  for (size_t i = 0; i < n; i++) {
    if (i) buf += ',';
    if (!gap.empty()) {
      buf += '\n';
      buf += indent;
    }
    if (a) {
      stringifyValue(buf, (*a)[i], gap, indent, depth + 1);
    } else {
      const object::Member& m = o->members()[order[i]];
      jsQuote(buf, m.key);
      buf += ':';
      if (!gap.empty()) buf += ' ';
      stringifyValue(buf, m.val, gap, indent, depth + 1);
    }
  }
  indent.resize(outer);
  if (!gap.empty()) {
    buf += '\n';
    buf += indent;
  }
  buf += a ? ']' : '}';
}

}  // namespace

std::string& stringifyTo(std::string& buf, const value& v, std::string_view gap,
                         std::string_view indent) {
  // A private copy, because the recursion changes it. The starting indent applies to the lines
  // after the first, so the caller places the opening text itself.
  std::string ind(indent);
  stringifyValue(buf, v, gap, ind, 0);
  return buf;
}

std::optional<std::string> jsStringify(const value& v, std::string_view gap) {
  // Only a top-level undefined yields no text at all, as JSON.stringify does.
  if (v.isUndefined()) return std::nullopt;
  std::string out;
  stringifyTo(out, v, gap);
  return out;
}

}  // namespace lumvane::chat::js
