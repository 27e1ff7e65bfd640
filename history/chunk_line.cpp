/*
 * Writes chunks as JSON objects of one line with their fields in a fixed order, and reads them
 * back in two ways. decodeChunk goes through the general JSON reader, while scanChunkHead takes
 * only the fixed order and plain fields, and gives views into the line instead of copies. The
 * canonical checks tell whether a line is byte for byte what writing its values again would give.
 * The appending functions return such views as well, into the output string, so they hold only
 * until that string grows or changes.
 */
#include "history/chunk_line.h"

#include <array>
#include <charconv>

#include "base/json_out.h"
#include "base/utf8.h"
#include "history/json_lines.h"
#include "history/text.h"

namespace lumvane::history {

// Checks the escapes of the text between a JSON string's quotes. Bytes from 0x80 on pass without
// being checked as UTF-8.
bool plainStringBody(std::string_view b) {
  for (size_t i = 0; i < b.size(); i++) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    if (c == '"' || c < 0x20) return false;
    if (c != '\\') continue;
    // A backslash as the last byte has nothing to escape: it would take the closing quote with it.
    if (++i >= b.size()) return false;
    char e = b[i];
    if (e == 'u') {
      if (detail::hex4At(b, i + 1) < 0) return false;
      // Stops on the last hex digit; the loop's own step moves past it.
      i += 4;
    } else if (e != '"' && e != '\\' && e != '/' && e != 'b' && e != 'f' && e != 'n' && e != 'r' && e != 't') {
      return false;
    }
  }
  return true;
}

void appendChunkJSON(std::string& out, const Chunk& c) {
  appendChunkJSON(out, c.ID, c.Key, c.Agent, c.Turn, c.At, c.Text);
}

namespace {

void appendInt(std::string& out, int64_t v) {
  // The longest value, -9223372036854775808, takes 20 characters, so to_chars cannot run out of
  // room.
  char b[24];
  out.append(b, std::to_chars(b, b + sizeof b, v).ptr);
}

// appendChunkJSON, and whether the text was UTF-8 throughout (valid): the
// names written as the fixed text they are.
// plain: the id, key and agent are known to need no escape.
size_t writeChunkJSON(std::string& out, std::string_view id, std::string_view key, std::string_view agent,
                      int64_t turn, int64_t at, std::string_view text, bool& valid, bool plain = false) {
  auto field = [&](std::string_view name, std::string_view v) {
    out += name;
    // A field known to be plain is copied between quotes without a search for bytes to escape; a
    // quote in it would break the line.
    if (!plain) return (void)appendJSONString(out, v);
    out += '"';
    out += v;
    out += '"';
  };
  field(R"({"id":)", id);
  field(R"(,"key":)", key);
  field(R"(,"agent":)", agent);
  out += R"(,"turn":)";
  appendInt(out, turn);
  out += R"(,"at":)";
  appendInt(out, at);
  out += R"(,"text":)";
  // Where the text's body begins: one past the opening quote that appendJSONString is about to
  // write.
  const size_t body = out.size() + 1;
  valid = appendJSONString(out, text);
  out.push_back('}');
  return body;
}

}  // namespace

size_t appendChunkJSON(std::string& out, std::string_view id, std::string_view key, std::string_view agent,
                       int64_t turn, int64_t at, std::string_view text) {
  bool valid;
  return writeChunkJSON(out, id, key, agent, turn, at, text, valid);
}

bool decodeChunk(std::string_view line, Chunk& c) {
  // Clears what the last line left, so a field that this line lacks does not keep an old value
  // when the caller uses one Chunk again.
  c = Chunk{};
  return readObject(line, [&](const std::string& k, JSONValue& v) {
    if (k == "text") return takeText(v, c.Text);
    if (k == "id") return takeText(v, c.ID);
    if (k == "key") return takeText(v, c.Key);
    if (k == "agent") return takeText(v, c.Agent);
    if (k == "turn") return takeInt(v, c.Turn);
    if (k == "at") return takeInt(v, c.At);
    return true;
  });
}

namespace {

// Reads `"name":` at line[i] and moves past it.
bool eatKey(std::string_view line, size_t& i, std::string_view name) {
  // The length is checked before any byte is read: the name, its two quotes and the colon, so 5
  // bytes for id. i must not be past the end, or the subtraction would wrap around.
  if (line.size() - i < name.size() + 3 || line[i] != '"' || line.compare(i + 1, name.size(), name) != 0 ||
      line[i + 1 + name.size()] != '"' || line[i + 2 + name.size()] != ':')
    return false;
  i += name.size() + 3;
  return true;
}

// A string of printable ASCII without escapes at line[i], and the comma after it.
bool plainText(std::string_view line, size_t& i, std::string_view& out) {
  if (i >= line.size() || line[i] != '"') return false;
  size_t start = ++i;
  while (i < line.size()) {
    unsigned char c = static_cast<unsigned char>(line[i]);
    if (c == '"') break;
    if (c < 0x20 || c >= 0x7f || c == '\\') return false;
    i++;
  }
  // Also refuses a string that never closes, since i is then at the line's end.
  if (i + 1 >= line.size() || line[i + 1] != ',') return false;
  out = line.substr(start, i - start);
  i += 2;
  return true;
}

// A whole number in JSON's own form at line[i], and the comma after it.
bool plainInt(std::string_view line, size_t& i, int64_t& out) {
  size_t start = i;
  if (i < line.size() && line[i] == '-') i++;
  size_t digits = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') i++;
  // Refuses a number without digits and one with a leading zero, such as 07. A lone 0 passes, and
  // so does -0, which canonicalChunkLine sorts out by length.
  if (i == digits || (line[digits] == '0' && i - digits > 1)) return false;
  auto r = std::from_chars(line.data() + start, line.data() + i, out);
  // A number too large for int64_t ends here.
  if (r.ec != std::errc() || r.ptr != line.data() + i) return false;
  if (i >= line.size() || line[i] != ',') return false;
  i++;
  return true;
}

}  // namespace

// Any other order of fields, a space between them or an escape in id, key or agent gives false,
// though decodeChunk may still read the line. h may then be partly filled. The text's body is not
// checked here: that takes canonicalChunkText or plainStringBody.
bool scanChunkHead(std::string_view line, ChunkHead& h) {
  size_t i = 1;
  if (line.size() < 2 || line[0] != '{' || line.substr(line.size() - 2) != "\"}") return false;
  if (!eatKey(line, i, "id") || !plainText(line, i, h.id)) return false;
  if (!eatKey(line, i, "key") || !plainText(line, i, h.key)) return false;
  if (!eatKey(line, i, "agent") || !plainText(line, i, h.agent)) return false;
  if (!eatKey(line, i, "turn") || !plainInt(line, i, h.turn)) return false;
  if (!eatKey(line, i, "at") || !plainInt(line, i, h.at)) return false;
  if (!eatKey(line, i, "text") || i >= line.size() - 1 || line[i] != '"') return false;
  h.textBody = line.substr(i + 1, line.size() - 2 - (i + 1));
  return true;
}

namespace {

bool htmlByte(unsigned char c) { return c == '<' || c == '>' || c == '&'; }

// Whether a string body is exactly what appendJSONString writes for the
// text it decodes to.
constexpr std::array<bool, 128> plainAsciiTable() {
  std::array<bool, 128> t{};
  for (int c = 0x20; c < 0x80; c++) t[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
  return t;
}
constexpr std::array<bool, 128> kPlainAscii = plainAsciiTable();

bool canonicalBody(std::string_view b) {
  static constexpr std::string_view hex = "0123456789abcdef";
  size_t i = 0;
  const size_t n = b.size();
  while (i < n) {
    unsigned char c = static_cast<unsigned char>(b[i]);
    // The loop relies on jsonPlainRun counting at least the byte the table has just let through;
    // at 0 it would never move on.
    if (c < 0x80 && kPlainAscii[c]) {
      // The common run of bytes that stand for themselves.
      i += jsonPlainRun(b.data() + i, n - i);
      continue;
    }
    if (c >= 0x80) {
      uint32_t cp;
      size_t n = decodeUTF8(b.substr(i), &cp);
      // U+2028 and U+2029 count as written only in their escaped form, so the raw characters are
      // refused like broken UTF-8.
      if (n == 0 || cp == 0x2028 || cp == 0x2029) return false;
      i += n;
      continue;
    }
    if (c == '\\') {
      if (i + 1 >= b.size()) return false;
      char e = b[i + 1];
      if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't') {
        i += 2;
        continue;
      }
      if (e != 'u' || i + 6 > b.size()) return false;
      for (size_t k = 2; k < 6; k++)
        if (hex.find(b[i + k]) == std::string_view::npos) return false;
      int32_t v = detail::hex4At(b, i + 2);
      bool control = v < 0x20 && v != '\n' && v != '\r' && v != '\t';
      if (!control && !(v < 0x80 && htmlByte(static_cast<unsigned char>(v))) && v != 0x2028 && v != 0x2029) return false;
      i += 6;
      continue;
    }
    if (c < 0x20 || c == '"' || htmlByte(c)) return false;
    i++;
  }
  return true;
}

// plainText has already refused quotes, backslashes, control bytes and anything past ASCII in
// these fields, so only the HTML bytes are left to look for.
bool plainName(std::string_view s) {
  for (char c : s)
    if (htmlByte(static_cast<unsigned char>(c))) return false;
  return true;
}

// The sign counts too: -12 gives 3.
size_t digitsOf(int64_t n) { return std::to_string(n).size(); }

}  // namespace

// Fields that pass may be written with plain set, or through PlainSessionLines, neither of which
// escapes them. They also meet what plainText asks, so scanChunkHead can read them back.
bool plainChunkFields(std::string_view id, std::string_view key, std::string_view agent) {
  auto plain = [](std::string_view s) {
    for (char ch : s) {
      unsigned char c = static_cast<unsigned char>(ch);
      if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\' || htmlByte(c)) return false;
    }
    return true;
  };
  return plain(id) && plain(key) && plain(agent);
}

bool canonicalChunkText(std::string_view textBody) { return canonicalBody(textBody); }

namespace {

// What is known of a plain line written to out from start, its text's
// body from body.
WrittenLine plainLineWritten(const std::string& out, size_t start, size_t body, std::string_view id,
                             std::string_view key, std::string_view agent, int64_t turn, int64_t at,
                             std::string_view text, bool valid) {
  WrittenLine w;
  w.line = std::string_view(out).substr(start);
  w.offset = start;
  w.known = true;
  ChunkHead& h = w.head;
  h.id = id;
  h.key = key;
  h.agent = agent;
  h.turn = turn;
  h.at = at;
  // The 2 is the closing quote and brace: in a line of 100 bytes whose body starts at 80, the body
  // is 18 bytes long.
  h.textBody = w.line.substr(body - start, w.line.size() - (body - start) - 2);
  // What appendJSONString writes is in the written form but where it had
  // to put U+FFFD for a byte: the text need not be checked again, and it
  // is then what the line decodes to.
  w.canonical = valid;
  if (valid) w.text = text;
  return w;
}

}  // namespace

WrittenLine appendChunkLine(std::string& out, bool plain, std::string_view id, std::string_view key,
                            std::string_view agent, int64_t turn, int64_t at, std::string_view text) {
  const size_t start = out.size();
  bool valid;
  const size_t body = writeChunkJSON(out, id, key, agent, turn, at, text, valid, plain);
  // Without plain fields only the line and its offset are filled in, as the fields given may
  // differ from their escaped form in the line.
  if (!plain) return WrittenLine{std::string_view(out).substr(start), start};
  return plainLineWritten(out, start, body, id, key, agent, turn, at, text, valid);
}

namespace {
// How every chunk line begins: its id's value follows.
constexpr std::string_view kIdOpen = R"({"id":")";
}  // namespace

// Builds once the parts that all lines of a session share, so append adds only the numbers and the
// text. key and agent go in unescaped and must pass plainChunkFields first.
PlainSessionLines::PlainSessionLines(std::string_view key, std::string_view agent, int64_t at)
    : key_(key), agent_(agent), at_(at) {
  open_ = kIdOpen;
  open_ += key;
  open_ += '#';
  mid_ = R"(","key":")";
  mid_ += key;
  mid_ += R"(","agent":")";
  mid_ += agent;
  mid_ += R"(","turn":)";
  tail_ = R"(,"at":)";
  appendInt(tail_, at);
  tail_ += R"(,"text":)";
}

WrittenLine PlainSessionLines::append(std::string& out, int64_t turn, int64_t piece, std::string_view text) const {
  const size_t start = out.size();
  out += open_;
  appendInt(out, turn);
  out += '.';
  appendInt(out, piece);
  // Taken before mid_, whose first byte is the quote that closes the id. For key k, turn 3 and
  // piece 0 the id is k#3.0.
  const size_t idEnd = out.size();
  out += mid_;
  appendInt(out, turn);
  out += tail_;
  const size_t body = out.size() + 1;
  const bool valid = appendJSONString(out, text);
  out.push_back('}');
  const size_t idAt = start + kIdOpen.size();
  // Made only after the last append: out may move its bytes as it grows, and an earlier view would
  // point at the old place.
  const std::string_view id = std::string_view(out).substr(idAt, idEnd - idAt);
  return plainLineWritten(out, start, body, id, key_, agent_, turn, at_, text, valid);
}

bool canonicalChunkLine(std::string_view line, ChunkHead& h) {
  if (!scanChunkHead(line, h)) return false;
  if (!plainName(h.id) || !plainName(h.key) || !plainName(h.agent)) return false;
  // The numbers as to_string writes them (no "-0"): the line is then as long
  // as its fields written anew.
  size_t want = std::string_view(R"({"id":"","key":"","agent":"","turn":,"at":,"text":""})").size() + h.id.size() +
                h.key.size() + h.agent.size() + digitsOf(h.turn) + digitsOf(h.at) + h.textBody.size();
  // A turn written -0 reads as 0, which digitsOf counts as 1, so the line is one byte longer than
  // want and is refused. The length is compared first, as it costs less than going through the
  // body.
  return line.size() == want && canonicalBody(h.textBody);
}

}  // namespace lumvane::history
