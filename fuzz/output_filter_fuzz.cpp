// What a program in a pane prints, through the filter on its way to a
// viewer's terminal (`OutputFilter`). The input's first byte draws the cut
// (1 to 64 bytes) and whether the terminal is the one that answers. Cut or
// whole, the same bytes come out; what comes out goes through a second
// filter unchanged; it never holds a clipboard read, a title report, a
// title with a control or, for a terminal that does not answer, a status
// or device query; text with nothing to filter comes out byte for byte;
// and the filter never holds more than its bound.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "term/output_filter.h"

using lumvane::term::OutputFilter;

namespace {

[[noreturn]] void fail(const char* what) {
  fprintf(stderr, "%s\n", what);
  abort();
}

// Where a control sequence, OSC or DCS begins in s at i (ESC and its
// letter, or the UTF-8 C1 control): the length of its introducer, or 0.
size_t introducer(std::string_view s, size_t i, char letter, unsigned char c1) {
  if (i + 1 >= s.size()) return 0;
  if (s[i] == '\x1b' && s[i + 1] == letter) return 2;
  if (static_cast<unsigned char>(s[i]) == 0xc2 && static_cast<unsigned char>(s[i + 1]) == c1) return 2;
  return 0;
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Checked on the whole output of a run, with none of the filter's code.
void checkOutput(std::string_view out, bool answers) {
  for (size_t i = 0; i < out.size(); i++) {
    if (size_t n = introducer(out, i, '[', 0x9b)) {
      size_t j = i + n;
      uint32_t first = 0;
      for (; j < out.size() && isDigit(out[j]); j++) first = first > 1000 ? first : first * 10 + (out[j] - '0');
      size_t rest = j;
      while (rest < out.size() && (isDigit(out[rest]) || out[rest] == ';' || out[rest] == ':')) rest++;
      if (rest < out.size() && out[rest] == 't' && (first == 20 || first == 21)) fail("a title report was sent");
      if (!answers && rest < out.size() && (out[rest] == 'n' || out[rest] == 'c') && j > i + n)
        fail("a query reached a terminal that does not answer");
    }
    if (size_t n = introducer(out, i, ']', 0x9d)) {
      std::string_view osc = out.substr(i + n);
      size_t end = osc.find_first_of(std::string_view("\x07\x1b\x18\x1a", 4));
      size_t c1 = osc.find("\xc2\x9c");
      std::string_view body = osc.substr(0, std::min(end, c1));
      size_t digits = 0;
      uint64_t command = 0;
      while (digits < body.size() && isDigit(body[digits]) && command < (1ull << 40))
        command = command * 10 + (body[digits++] - '0');
      // A number some terminal could wrap into 52 or a title's.
      const bool anyNumber = command >= (1ull << 31);
      const bool semi = digits < body.size() && body[digits] == ';';
      if (digits > 0 && semi && (command == 52 || anyNumber)) {
        std::string_view fields = body.substr(digits + 1);
        size_t semi = fields.find(';');
        if (fields.substr(0, 1) == "?" || (semi != std::string_view::npos && fields.substr(semi + 1, 1) == "?"))
          fail("a clipboard read was sent");
      }
      if (semi && (command <= 2 || anyNumber)) {
        for (size_t k = digits + 1; k < body.size(); k++) {
          auto c = static_cast<unsigned char>(body[k]);
          bool c1control = c == 0xc2 && k + 1 < body.size() && static_cast<unsigned char>(body[k + 1]) < 0xa0;
          if (c < 0x20 || c == 0x7f || c1control) fail("a title with a control was sent");
        }
      }
    }
    if (size_t n = introducer(out, i, 'P', 0x90); n && out.substr(i + n, 1) == "t")
      fail("a passage to an outer multiplexer was sent");
    if (!answers && (out[i] == '\x05' || out.substr(i, 2) == "\x1bZ"))
      fail("a query reached a terminal that does not answer");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const size_t cut = 1 + (data[0] & 63);
  const bool answers = (data[0] & 64) != 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);

  OutputFilter whole;
  const std::string once(whole.feed(in, answers));
  OutputFilter pieces;
  std::string cutOut;
  for (size_t at = 0; at < in.size(); at += cut) {
    cutOut.append(pieces.feed(in.substr(at, cut), answers));
    if (pieces.holding() > OutputFilter::kMaxHeld) fail("the filter holds more than its bound");
  }
  if (cutOut != once) fail("the output differs with the input cut");

  OutputFilter again;
  if (again.feed(once, answers) != once) fail("filtered output is changed by a second filter");

  checkOutput(once, answers);

  if (in.find_first_of(std::string_view("\x1b\x05\xc2", 3)) == std::string_view::npos && once != in)
    fail("plain text was changed");
  return 0;
}
