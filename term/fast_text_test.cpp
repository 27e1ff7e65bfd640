// The fast path for printable ASCII against libvterm printing every
// character: the same random byte streams, cut into the same random
// chunks, must leave the same cells, cursor, title, repaint and replies.
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/utf8.h"
#include "term/emulator.h"

using namespace lumvane::term;

namespace {

class Gen {
 public:
  explicit Gen(uint32_t seed) : rng_(seed) {}
  int rnd(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  std::string num() { return std::to_string(rnd(0, 3) == 0 ? rnd(0, 300) : rnd(0, 12)); }

  std::string text() {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz ABCXYZ0123456789#`{|}~_^[]\\;:'\",.<>/?!@$%&*()-=+";
    std::string s;
    int n = rnd(0, 3) == 0 ? rnd(50, 400) : rnd(1, 40);
    for (int i = 0; i < n; i++) s += kChars[rnd(0, sizeof kChars - 2)];
    return s;
  }

  // An SGR sequence of the forms the fast path takes itself.
  std::string sgr() {
    std::string s = "\x1b[";
    int n = rnd(0, 5);
    for (int i = 0; i < n; i++) {
      if (i) s += ';';
      switch (rnd(0, 6)) {
        case 0: {
          static const int kAttrs[] = {0, 1, 3, 4, 7, 22, 23, 24, 27};
          s += std::to_string(kAttrs[rnd(0, 8)]);
          break;
        }
        case 1: s += std::to_string(30 + rnd(0, 9)); break;  // 38 alone is odd, 38 and 39 are both drawn
        case 2: s += std::to_string(40 + rnd(0, 9)); break;
        case 3: s += std::to_string((rnd(0, 1) ? 90 : 100) + rnd(0, 7)); break;
        case 4: s += std::string(rnd(0, 1) ? "38" : "48") + ";5;" + std::to_string(rnd(0, 255)); break;
        case 5: s += std::string(rnd(0, 1) ? "38" : "48") + ";2;" + std::to_string(rnd(0, 255)) + ";" + std::to_string(rnd(0, 2)) + ";" + std::to_string(rnd(0, 255)); break;
        default: s += "0"; break;
      }
    }
    return s + "m";
  }

  // One piece of coloured output: text, SGR sequences of the forms the
  // fast path takes and of forms it leaves to libvterm, wide characters and
  // what reads or restores the pen.
  std::string colourPiece() {
    switch (rnd(0, 14)) {
      case 0: case 1: case 2: return sgr();
      case 3: case 4: case 5: return text();
      case 6: return text().substr(0, 3);
      case 7: return "\r\n";
      case 8: {
        static const char* kOdd[] = {"\x1b[;1m", "\x1b[38;5m", "\x1b[38;2;1;2m", "\x1b[4:3m", "\x1b[21m", "\x1b[5m",
                                     "\x1b[9;31m", "\x1b[38;5;300m", "\x1b[0001m", "\x1b[38:5:3m", "\x1b[48;5;1;;m",
                                     "\x1b[1;2;3;4;5;6;7;8;9;1;2;3;4;5;6;7;8m"};
        return kOdd[rnd(0, 11)];
      }
      case 9: return "\x1bP$qm\x1b\\";  // asks for the pen
      case 10: return rnd(0, 1) ? "\x1b" "7" : "\x1b" "8";
      case 11: {
        std::string s;
        lumvane::appendUTF8(s, rnd(0, 1) ? 0x4e2d : 0x1f600);
        return s;
      }
      case 12: return "\x1b[" + num() + ";" + num() + "H";
      case 13: return "\x1b[" + num() + "K";
      default: return "\x1b[?4" + std::string(rnd(0, 3) ? "l" : "h");  // insert mode
    }
  }

  // One piece of mixed text: words, and characters above 0x7f right before
  // and after them, wide and narrow, combining and of no width, whole, cut
  // short or malformed, with a little of what moves the cursor or changes
  // how characters print.
  std::string mixedPiece() {
    static const uint32_t kChars[] = {0x4e2d, 0x1f600, 0xe9, 0x3b1, 0x2500, 0xff21, 0xac00, 0x3042};
    static const uint32_t kMarks[] = {0x301, 0x308, 0x20dd, 0x200b, 0x200d, 0xfe0f, 0xfeff, 0x3099, 0xad, 0x1160};
    switch (rnd(0, 19)) {
      case 0: case 1: case 2: case 3: case 4: return text();
      case 5: return text().substr(0, static_cast<size_t>(rnd(1, 9)));
      case 6: case 7: case 8: {
        std::string s;
        for (int k = rnd(1, 3); k > 0; k--) lumvane::appendUTF8(s, kChars[rnd(0, 7)]);
        return s;
      }
      case 9: case 10: {
        std::string s;
        for (int k = rnd(1, 3); k > 0; k--) lumvane::appendUTF8(s, kMarks[rnd(0, 9)]);
        return s;
      }
      case 11: return rnd(0, 1) ? "\r\n" : "\n";
      case 12: {
        static const char* kBroken[] = {"\xe4\xb8", "\xe4", "\xf0\x9f\x98", "\x80", "\xbf\xbf", "\xff",
                                        "\xc0\xaf", "\xed\xa0\x80", "\xf4\x90\x80\x80", "\xcc",
                                        "\xf0\x8b\x98\x80", "\xe0\x83\x80"};
        return kBroken[rnd(0, 11)];
      }
      case 13: return sgr();
      case 14: return "\x1b[" + num() + ";" + num() + "H";
      case 15: return rnd(0, 1) ? "\b" : "\t";
      case 16: {
        static const char* kSets[] = {"\x1b(0", "\x1b(B", "\x0e", "\x0f", "\x1b)0", "\x1bN", "\x1b(A"};
        return kSets[rnd(0, 6)];
      }
      case 17: return "\x1b[4" + std::string(rnd(0, 3) ? "l" : "h");  // insert mode
      case 18: return rnd(0, 1) ? "\x1b\xcc" : "\x1b[1\xe4\xb8\xad";  // a character cutting a sequence short
      default: return "\x1b[" + num() + "K";
    }
  }

  // One piece of terminal output, from a table weighted towards what
  // bears on printing: wrapping, modes, character sets, combining marks.
  std::string piece() {
    std::string csi = "\x1b[";
    switch (rnd(0, 44)) {
      case 0: case 1: case 2: case 3: case 4: case 5: case 6: case 7: return text();
      case 8: return "\r\n";
      case 9: return rnd(0, 1) ? "\r" : "\n";
      case 10: return rnd(0, 1) ? "\b" : "\t";
      case 11: return csi + num() + ";" + num() + "H";
      case 12: return csi + num() + "ABCD"[rnd(0, 3)];
      case 13: return csi + std::to_string(rnd(0, 1) ? 0 : rnd(30, 47)) + ";" + std::to_string(rnd(0, 7)) + "m";
      case 14: return csi + "38;5;" + std::to_string(rnd(0, 255)) + ";48;2;1;2;3m";
      case 15: {
        static const char* kSets[] = {"\x1b(0", "\x1b(B", "\x1b(A", "\x1b)0", "\x1b)B", "\x1b*0", "\x1b+0",
                                      "\x1b-A", "\x1b(%5", "\x0e", "\x0f", "\x1bn", "\x1bo", "\x1bN", "\x1bO",
                                      "\x1b(\x0e" "0", "\x1b(("};
        return kSets[rnd(0, 16)];
      }
      case 16: return csi + (rnd(0, 1) ? "4h" : "4l");
      case 17: return csi + "?" + (rnd(0, 1) ? "6" : "7") + (rnd(0, 1) ? "h" : "l");
      case 18: return csi + num() + ";" + num() + "r";
      case 19: return csi + "?69" + (rnd(0, 1) ? "h" : "l") + csi + num() + ";" + num() + "s";
      case 20: return std::string("\x1b#") + "3568"[rnd(0, 3)];
      case 21: return rnd(0, 1) ? "\x1b" "7" : "\x1b" "8";
      case 22: return rnd(0, 3) ? csi + "!p" : "\x1b" "c";
      case 23: return csi + "?" + (rnd(0, 1) ? "1049" : "1047") + (rnd(0, 1) ? "h" : "l");
      case 24: return "\x1b]0;" + text() + (rnd(0, 1) ? "\x07" : "\x1b\\");
      case 25: return "\x1b]2;a\x0e" "b\x07";
      case 26: return "\x1bP" + text() + "\x1b\\";
      case 27: {
        std::string s;
        lumvane::appendUTF8(s, rnd(0, 1) ? 0xe9 : 0x301);  // é, or a combining acute
        return s;
      }
      case 28: {
        std::string s;
        lumvane::appendUTF8(s, rnd(0, 1) ? 0x4e2d : 0x1f600);
        return s;
      }
      case 29: return rnd(0, 1) ? "\xc3" : "\x80";  // half a character, a stray continuation
      case 30: return rnd(0, 1) ? "\x9b" : "\xe2\x94";
      case 31: return rnd(0, 1) ? "\x18" : "\x1a";
      case 32: return csi + "1\n2H";  // a control inside a sequence
      case 33: return csi + "12";     // a sequence cut short by what follows
      case 34: return "\x1b";
      case 35: return rnd(0, 1) ? std::string("\x7f") : std::string(1, '\0');
      case 36: return csi + num() + "@PXKJLM"[rnd(0, 6)];
      case 37: return csi + num() + "b";
      case 38: return csi + (rnd(0, 1) ? "?6$p" : "6n");
      case 39: return csi + "1!2m";  // invalid: a parameter after an intermediate
      case 40: return "\x1b[?25" + std::string(rnd(0, 1) ? "h" : "l");
      case 41: return "\x1b_" + text() + "\x1b\\";
      case 42: return "\x1b" + std::string(1, " #%"[rnd(0, 2)]) + "G";
      case 43: return csi + num() + "G" + csi + num() + "d";
      default: return text() + "\xcc\x81";  // a run, then a combining mark
    }
  }

 private:
  std::mt19937 rng_;
};

// The seeds of the random streams: 1 to last, or the range FIRST-LAST in
// LUMVANE_FAST_TEXT_SEEDS for a longer search.
std::pair<uint32_t, uint32_t> seeds(uint32_t last) {
  const char* env = std::getenv("LUMVANE_FAST_TEXT_SEEDS");
  unsigned a = 0, b = 0;
  if (env && std::sscanf(env, "%u-%u", &a, &b) == 2 && a <= b) return {a, b};
  return {1, last};
}

struct Side {
  std::string replies;
  std::unique_ptr<Emulator> e;
  Side(int cols, int rows, bool fast)
      : e(newEmulator(cols, rows, [this](std::string_view b) { replies += b; }, fast)) {}
};

std::string describe(const Emulator& e) {
  std::string s = renderScreen(e) + "|" + e.title() + "|";
  for (int y = 0; y < e.rows(); y++)
    for (int x = 0; x < e.cols(); x++) {
      Cell c = e.cell(x, y);
      s += std::to_string(c.ch) + "," + std::to_string(c.comb[0]) + "," + std::to_string(c.fg) + "," +
           std::to_string(c.bg) + "," + std::to_string(c.attrs) + "," + std::to_string(c.width) + ";";
    }
  return s;
}

std::string escaped(std::string_view b) {
  std::string out;
  for (unsigned char c : b) {
    if (c == 0x1b) {
      out += "\\e";
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

TEST(FastText, SameScreenAsLibvtermAlone) {
  auto [first, last] = seeds(400);
  for (uint32_t seed = first; seed <= last; seed++) {
    Gen g(seed);
    int cols = g.rnd(1, 3) == 1 ? g.rnd(5, 9) : g.rnd(10, 40), rows = g.rnd(1, 8);
    Side fast(cols, rows, true), plain(cols, rows, false);
    std::string stream;
    int pieces = g.rnd(50, 400);
    for (int i = 0; i < pieces; i++) stream += g.piece();
    size_t at = 0;
    int chunk = 0;
    while (at < stream.size()) {
      size_t n = std::min(stream.size() - at, static_cast<size_t>(g.rnd(1, 3) == 1 ? g.rnd(1, 8) : g.rnd(20, 600)));
      std::string_view part(stream.data() + at, n);
      fast.e->feed(part);
      plain.e->feed(part);
      at += n;
      if (g.rnd(0, 40) == 0) {
        int c = g.rnd(1, 40), r = g.rnd(1, 8);
        fast.e->resize(c, r);
        plain.e->resize(c, r);
      }
      if (describe(*fast.e) != describe(*plain.e)) {
        ADD_FAILURE() << "seed " << seed << ", chunk " << chunk << " of " << cols << "x" << rows << ", after "
                      << escaped(stream.substr(0, at)) << "\nfast:\n" << screenText(*fast.e) << "\nplain:\n"
                      << screenText(*plain.e) << "\ncursor " << fast.e->cursor().x << "," << fast.e->cursor().y
                      << " / " << plain.e->cursor().x << "," << plain.e->cursor().y;
        return;
      }
      ASSERT_EQ(fast.replies, plain.replies) << "seed " << seed << ", chunk " << chunk << " of " << cols << "x"
                                             << rows << ", after " << escaped(stream.substr(0, at));
      chunk++;
    }
  }
}

// Feeds stream to both sides in pieces of random lengths, comparing the
// screens, cursors, pens and replies after each.
void sameInRandomPieces(Gen& g, Side& fast, Side& plain, const std::string& stream, uint32_t seed) {
  for (size_t at = 0; at < stream.size();) {
    size_t n = std::min(stream.size() - at, static_cast<size_t>(g.rnd(1, 3) == 1 ? g.rnd(1, 8) : g.rnd(20, 600)));
    std::string_view part(stream.data() + at, n);
    fast.e->feed(part);
    plain.e->feed(part);
    at += n;
    ASSERT_EQ(describe(*fast.e), describe(*plain.e))
        << "seed " << seed << " of " << fast.e->cols() << "x" << fast.e->rows() << ", after "
        << escaped(stream.substr(0, at)) << "\nfast:\n" << screenText(*fast.e) << "\nplain:\n" << screenText(*plain.e);
    ASSERT_EQ(fast.replies, plain.replies) << "seed " << seed << ", after " << escaped(stream.substr(0, at));
  }
}

// Seeds (1-300 by default) of streams of random pieces, each on a screen of a
// random size.
template <typename Size, typename Piece>
void sameOnRandomStreams(Size size, Piece piece) {
  auto [first, last] = seeds(300);
  for (uint32_t seed = first; seed <= last; seed++) {
    Gen g(seed);
    auto [cols, rows] = size(g);
    Side fast(cols, rows, true), plain(cols, rows, false);
    std::string stream;
    for (int i = g.rnd(50, 400); i > 0; i--) stream += piece(g);
    sameInRandomPieces(g, fast, plain, stream, seed);
    if (::testing::Test::HasFatalFailure()) return;
  }
}

// Coloured output, where the fast path sets the pen itself: the cells,
// and the pen libvterm reports and restores, must stay libvterm's.
TEST(FastText, ColouredSameAsLibvtermAlone) {
  sameOnRandomStreams(
      [](Gen& g) {
        int cols = g.rnd(5, 40);
        return std::pair{cols, g.rnd(1, 8)};
      },
      [](Gen& g) { return g.colourPiece(); });
}

// Mixed text, where runs of ASCII follow other characters in the same call
// of libvterm's decoder: at narrow widths too, so that runs end at the last
// column and wide characters wrap there.
TEST(FastText, MixedTextSameAsLibvtermAlone) {
  sameOnRandomStreams(
      [](Gen& g) {
        int cols = g.rnd(0, 2) == 0 ? g.rnd(2, 12) : g.rnd(13, 50);
        return std::pair{cols, g.rnd(1, 6)};
      },
      [](Gen& g) { return g.mixedPiece(); });
}

// Wide characters between words, among every kind of output the tests above
// draw (modes, margins, character sets, colours, broken characters), at
// widths down to one column.
TEST(FastText, WideTextAmongAllOutputSameAsLibvtermAlone) {
  sameOnRandomStreams(
      [](Gen& g) {
        int cols = g.rnd(0, 2) == 0 ? g.rnd(1, 12) : g.rnd(13, 50);
        return std::pair{cols, g.rnd(1, 6)};
      },
      [](Gen& g) {
        int k = g.rnd(0, 9);
        if (k < 4) return g.mixedPiece();
        if (k < 6) return g.piece();
        if (k < 7) return g.colourPiece();
        static const uint32_t kWide[] = {0x4e2d, 0x1f600, 0x3042, 0xac00, 0xff21};
        std::string s;
        for (int j = g.rnd(1, 4); j > 0; j--) {
          lumvane::appendUTF8(s, kWide[g.rnd(0, 4)]);
          if (g.rnd(0, 1)) s += g.text().substr(0, static_cast<size_t>(g.rnd(1, 12)));
        }
        return s;
      });
}

// With ASCII designated, whose decoder stops before text above 0x7f, the
// fast path cuts libvterm's text before such a character only where
// libvterm would not join it to the one before: here a run after a wide
// character ends at the last column, where a character joined in the same
// call takes the mark and one printed after a cut wraps. Each character of
// the planes most output uses goes through it.
TEST(FastText, CutBeforeAnyCharacterAsLibvtermAlone) {
  Side fast(12, 3, true), plain(12, 3, false);
  const std::string lead = "\x1b(B\x1b[H\x1b[2J\xe4\xb8\xad" "abcdefghij";
  auto row = [](const Emulator& e, int y) {
    std::vector<Cell> cells;
    for (int x = 0; x < e.cols(); x++) cells.push_back(e.cell(x, y));
    return cells;
  };
  for (uint32_t cp = 0xa0; cp < 0x20000; cp++) {
    if (cp >= 0xd800 && cp < 0xe000) continue;
    std::string in = lead;
    lumvane::appendUTF8(in, cp);
    in += "z";
    fast.e->feed(in);
    plain.e->feed(in);
    ASSERT_TRUE(row(*fast.e, 0) == row(*plain.e, 0) && row(*fast.e, 1) == row(*plain.e, 1)) << std::hex << "U+" << cp;
    ASSERT_EQ(fast.e->cursor().x, plain.e->cursor().x) << std::hex << "U+" << cp;
  }
}

// Wide characters between runs, which the fast path writes itself where
// libvterm gives them two columns and never joins them: each character of
// the blocks of kana, CJK, Hangul, fullwidth forms and emoji and their
// neighbours, at columns where it fits, reaches the last column or does not
// fit, in the same call as the ASCII around it and after an SGR sequence.
TEST(FastText, WideCharactersBetweenRunsAsLibvtermAlone) {
  Side fast(11, 4, true), plain(11, 4, false);
  auto cells = [](const Emulator& e) {
    std::vector<Cell> all;
    for (int y = 0; y < e.rows(); y++)
      for (int x = 0; x < e.cols(); x++) all.push_back(e.cell(x, y));
    return all;
  };
  std::vector<uint32_t> cps;
  for (auto [first, last] : {std::pair{0x2ff0u, 0x3110u}, {0x33f0u, 0xa010u}, {0xabf0u, 0xd7b0u}, {0xfef0u, 0xff70u},
                             {0x1f2f0u, 0x1f710u}, {0x1f8f0u, 0x1fa10u}})
    for (uint32_t cp = first; cp <= last; cp++) cps.push_back(cp);
  for (uint32_t cp : cps) {
    std::string c;
    lumvane::appendUTF8(c, cp);
    std::string in = "\x1b[H\x1b[2Jabcdefgh" + c + "ijk" + c + c + "lmnopqrs" + c + "t\x1b[1mu" + c + "vwxyz" + c + "ab";
    fast.e->feed(in);
    plain.e->feed(in);
    ASSERT_TRUE(cells(*fast.e) == cells(*plain.e)) << std::hex << "U+" << cp << "\nfast:\n" << screenText(*fast.e)
                                                   << "\nplain:\n" << screenText(*plain.e);
    ASSERT_EQ(fast.e->cursor().x, plain.e->cursor().x) << std::hex << "U+" << cp;
  }
}

// Inputs that once went apart, each fed whole, cut in two at every byte,
// and a byte at a time: the cut may fall anywhere inside a sequence or a
// character.
TEST(FastText, CasesCutAnywhere) {
  struct Case {
    const char* name;
    std::string in;
    int cols = 40, rows = 6;
  } cases[] = {
      // ESC then a byte above 0x7f leaves libvterm waiting for the
      // sequence's end: the '|' after it is that end, not text, and the
      // '|' printed first must not pass for it.
      {"escape cut by a high byte", "|\xc3\x1b\xcc|\\c8_ajf"},
      {"long line after a wide character", "\xe4\xb8\xad" + std::string(50, 'x') + "\r\n" + std::string(30, 'y')},
      // Every SGR form the fast path takes, then what reads the pen back.
      {"each plain SGR form",
       "ab\x1b[1mc\x1b[3md\x1b[4me\x1b[7mf\x1b[22mg\x1b[23mh\x1b[24mi\x1b[27mj\x1b[31mk\x1b[39ml\x1b[42mm"
       "\x1b[49mn\x1b[93mo\x1b[104mp\x1b[38;5;200mq\x1b[48;5;17mr\x1b[38;2;1;2;3ms\x1b[48;2;0;0;5mt\x1b[mu"
       "\x1b[0;1;3;4;7;35;46mvwxyz\x1bP$qm\x1b\\"},
      {"pen saved and restored", "\x1b[31;1mabcdefghij\x1b" "7\x1b[0;44mxyzxyzxyz\x1b" "8klmnopq\x1bP$qm\x1b\\"},
      // libvterm reads a colour's missing parameters from the sequence
      // before: the ones taken must be what it finds there.
      {"SGR reading past its end", "e\x1b[33;3;1m\x1b[;;38m0\x1b[38;2;9;8;7;48;5;3mab\x1b[38mcdefghijk"},
      // The SGR sequences taken before the last reset are left out when
      // libvterm is brought up to date, unless one has more parameters,
      // which a malformed SGR after it reads.
      {"SGR reading past its end after a reset",
       "abcdefghij\x1b[38;5;9;48;2;1;2;3mabcdefghij\x1b[0mcdefghijk\x1b[31mlmnopqrstu\x1b[38mvwxyzabcd\x1b[48mefghijkl"},
      {"SGR reading past its end after resets",
       "abcdefghij\x1b[1;3;38;5;9mabcdefghij\x1b[mcdefghijk\x1b[0;4;48;5;200mlmnopqrstu\x1b[38mvwxyz\x1bP$qm\x1b\\x"},
      {"colour changes around the wrap", "abcdefghi\x1b[32mjk\x1b[0mlmnop\x1b[7mqrstuvwxyz\x1b[27m", 10, 3},
      {"wide characters between coloured words",
       "\x1b[1m\xe4\xb8\xad\x1b[22mabcdefghij\x1b[7m\xf0\x9f\x98\x80\x1b[27mxyz\x1b[31m\xe4\xb8\xadq\x1b[0m"
       "\xcc\x81rstuvwxyz",
       12, 4},
      // Runs right after other characters, which libvterm's UTF-8 decoder
      // prints in the same call as those.
      {"run after a wide character, then a mark at the last column", "\xe4\xb8\xad" "abcdefghij\xcc\x81xyz", 12, 3},
      {"run after a wide character, then one of no width",
       "\xe4\xb8\xad" "abcdefghijk\xe2\x80\x8bxyz\xef\xbb\xbfqrstuvwxyz", 12, 3},
      {"runs between wide characters, wrapping",
       "\xf0\x9f\x98\x80" "abcdefghi\xe4\xb8\xad" "jklmnopqrstu\xe4\xb8\xadvwxyzabcdefgh\xe4\xb8\xad", 12, 3},
      {"wide character that does not fit after a run", "\xe4\xb8\xad" "abcdefghi\xe4\xb8\xadxyz", 12, 3},
      // A longer form than the character needs is no character to
      // libvterm's decoder, which prints U+FFFD of one column for it.
      {"overlong form of a wide character between runs", "l\xf0\x8b\x98\x80sel\xe0\x83\x80" "abcdefghij\xf0\x83\x81\x81xyz", 20, 4},
      {"wide character at the last column", "abcdefghi\xe4\xb8\xadklmnopqrstuvw\xf0\x9f\x98\x80", 10, 3},
      {"runs after half a character and a stray byte",
       "x\xe4\xb8" "abcdefghijkl\xad\x80mnopqrstuvwx\xe4\xb8\xad\xe4mnopqrstuvwx"},
      {"run after a narrow character, then marks", "\xc3\xa9" "abcdefghij\xcc\x81\xcc\x82" "klmnopqrstu\xcc\x88", 13, 3},
      // In a call of the UTF-8 decoder ASCII prints as ASCII whatever the
      // character set.
      {"run after a wide character in the line drawing set",
       "\x1b(0\xe4\xb8\xadlqqqqqqqqqqk\r\nx\x1b(B\xe4\xb8\xadlqqqqqqqqqqk"},
      {"coloured run after a wide character", "\xe4\xb8\xad" "abcdefgh\x1b[31mijklmnop\x1b[0m\xe4\xb8\xadqrstuvwxyz\x1b[1m",
       12, 3},
      {"high bytes that end an escape, then a run", "ab\x1b\xcc\xcc" "abcdefghijkl\x1b[1\xcc\xcc" "abcdefghijkl"},
      {"run after a wide character in insert mode", "0123456789\r\x1b[4h\xe4\xb8\xad" "abcdefghijkl\xcc\x81", 16, 3},
      {"run of a call that starts with a wide character", "\xe4\xb8\xad" "abcdefghijkl\r\n\xf0\x9f\x98\x80" "abcdefghij\xe4\xb8"},
      // What libvterm does that a scan could take for something else: a
      // run after a single shift, one after a character cut short (its
      // decoder then gives up one character more than it has bytes, and
      // stops before the write's last byte), text after APC, a string
      // and a CSI after intermediates, a CSI dropped at a parameter after
      // an intermediate.
      {"run after a single shift", "]\xe4\x1bN$X90|6gz"},
      {"run after a character cut short", "n\xe4\x1b~)u(c{>b2\xe4\xad"},
      {"text after APC", "\x1b_e\xf0\x1b[\xb8\xad[<t}0A}'"},
      {"string after an intermediate", "=\xcc\x1b\"]/\x1b[\x83\x9d" "7t;1c=X*"},
      {"sequence dropped at a parameter after an intermediate", "\x1bH\xc3\x1b[!2m\x81i&cmi7a-", 8, 5},
  };
  for (const Case& c : cases) {
    std::vector<std::vector<std::string>> cuts;
    cuts.push_back({c.in});
    for (size_t k = 1; k < c.in.size(); k++) cuts.push_back({c.in.substr(0, k), c.in.substr(k)});
    std::vector<std::string> bytes;
    for (char b : c.in) bytes.emplace_back(1, b);
    cuts.push_back(bytes);
    for (const auto& parts : cuts) {
      Side fast(c.cols, c.rows, true), plain(c.cols, c.rows, false);
      for (const std::string& part : parts) {
        fast.e->feed(part);
        plain.e->feed(part);
      }
      std::string at = parts.size() == 2 ? " cut at " + std::to_string(parts[0].size()) : parts.size() == 1 ? " whole" : " bytewise";
      EXPECT_EQ(describe(*fast.e), describe(*plain.e)) << c.name << at << "\nfast:\n" << screenText(*fast.e)
                                                       << "\nplain:\n" << screenText(*plain.e);
      EXPECT_EQ(fast.replies, plain.replies) << c.name << at;
    }
  }
}

// A resize between two writes, which may leave libvterm's parser and its
// decoders other than the output did.
TEST(FastText, ResizeBetweenWritesAsLibvtermAlone) {
  struct Case {
    const char* name;
    std::string before;
    int cols, rows;
    std::string after;
  } cases[] = {
      // The decoder for text above 0x7f holds a byte from the first write
      // when a run follows high text in the second.
      {"run after high text, with a byte held", "\xe7\xe7", 40, 4, std::string("\0\xe7\xe7\xe6[3;;;[33", 12)},
      // A shrink ends the escape sequence the first write left open: what
      // follows is text.
      {"escape ended by a shrink", std::string("\x1b\0", 2), 44, 2, "[\xef\xef;7;8;533"},
  };
  for (const Case& c : cases) {
    Side fast(40, 6, true), plain(40, 6, false);
    for (Side* s : {&fast, &plain}) {
      s->e->feed(c.before);
      s->e->resize(c.cols, c.rows);
      s->e->feed(c.after);
    }
    EXPECT_EQ(describe(*fast.e), describe(*plain.e)) << c.name << "\nfast:\n" << screenText(*fast.e) << "\nplain:\n"
                                                     << screenText(*plain.e);
  }
}

// Long plain lines, the case the fast path exists for, across wraps and
// scrolls at several widths.
TEST(FastText, LongLinesWrapAndScrollAlike) {
  for (int cols : {1, 2, 3, 9, 80, 133}) {
    Side fast(cols, 5, true), plain(cols, 5, false);
    std::string s;
    for (int i = 0; i < 60; i++) s += std::string(static_cast<size_t>(i * 7 % 300), static_cast<char>('a' + i % 26)) + "\r\n";
    fast.e->feed(s);
    plain.e->feed(s);
    EXPECT_EQ(describe(*fast.e), describe(*plain.e)) << cols;
  }
}

}  // namespace

namespace {

// libvterm repeats a last character of no width, or none, forever: such a
// repeat is cancelled, any other still repeats.
TEST(Repeat, NeverHangsAndStillRepeats) {
  const std::string row(20, 'E'), kAligned = row + "\n" + row + "\n" + row + "\n" + row + "\n" + row;
  struct Case {
    std::string in, text;
  } cases[] = {
      {"\x1b[b", ""},
      {"\x1b[3b", ""},
      {"\x1b[5;5H\x1b[3bx", "\n\n\n\n    x"},
      {"a\x1b" "c\x1b[3b", ""},
      {"\x1b]0;t\x07\xcc\x81\x1b[4b", "\xcc\x81"},  // a mark alone has no width
      {"a\x1b[3b", "aaaa"},
      {"ab\x1b[2bc", "abbbc"},
      // Odd forms libvterm still reads as a repeat.
      {"\x1b]0;t\x07\xcc\x81\x1b[4:1b", "\xcc\x81"},
      {"\x1b]0;t\x07\xcc\x81\x1b[2147483647b", "\xcc\x81"},
      {"ab\x1b[2:1bc", "abbbc"},
      // The screen test's fill is no character to repeat.
      {"\x1b#8\x1b[3b", kAligned},
      {"a\x1b#8\x1b[3b", "Eaaa" + kAligned.substr(4)},  // the cursor stays where it was
      {"a\x1b[999999bz", std::string(20, 'a') + "\nz"},  // to the end of the line, no further
  };
  for (const Case& c : cases) {
    for (bool fast : {false, true}) {
      auto e = newEmulator(20, 5, nullptr, fast);
      e->feed(c.in);
      std::string text = screenText(*e);
      while (!text.empty() && text.back() == '\n') text.pop_back();
      if (c.text.empty()) {
        EXPECT_EQ(text.find_first_not_of(" \n"), std::string::npos) << c.in;
      } else {
        EXPECT_EQ(text, c.text) << c.in;
      }
    }
  }
}

}  // namespace
