// The emulated screen fed directly: repaint bytes, screen text, scrolling,
// wide characters, the alternate screen, titles and replies.
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "term/emulator.h"
#include "term/modes.h"
#include "term/paste.h"
#include "term/screen.h"

using namespace lumvane::term;

namespace {

// Gathers the replies of its emulator. The reply function holds this, so an Emu must stay where it
// was built; replies is declared first so that it outlives e.
struct Emu {
  std::string replies;
  std::unique_ptr<Emulator> e;
  Emu(int cols, int rows) : e(newEmulator(cols, rows, [this](std::string_view b) { replies += b; })) {}
  Emu& feed(std::string_view b) {
    e->feed(b);
    return *this;
  }
  std::string text() const { return screenText(*e); }
  std::string render() const { return renderScreen(*e); }
};

const std::string kStart = "\x1b[0m\x1b[H\x1b[2J";
std::string at(int row) { return "\x1b[" + std::to_string(row) + ";1H"; }
// What a repaint ends with: attributes reset, then the cursor's 1-based row and column, then its
// visibility.
std::string tail(int y, int x, bool visible = true) {
  return "\x1b[0m\x1b[" + std::to_string(y) + ";" + std::to_string(x) + "H" +
         (visible ? "\x1b[?25h" : "\x1b[?25l");
}

struct RenderCase {
  const char* name;
  int cols, rows;
  std::string input;
  std::string want;
};

// Compares every byte, so the order of the parameters is pinned as well. Each row is addressed
// even when blank; a colour sequence begins with 0 and is written where the attributes change,
// with the state carried across rows. Trailing blanks in the default background are dropped,
// coloured ones kept.
TEST(EmulatorRender, Golden) {
  // In the fourth case six cells are filled, so the cursor rests on column 6 with its wrap
  // pending: 7 - 1. For reverse video the sequence names the colours as the program set them,
  // although the cell holds them exchanged; bold red, 31, comes back as 91.
  const RenderCase cases[] = {
      {"blank", 2, 2, "", kStart + at(1) + at(2) + tail(1, 1)},
      {"one letter", 2, 2, "A", kStart + at(1) + "\x1b[0;39;49mA" + at(2) + tail(1, 2)},
      {"red background row", 4, 2, "\x1b[41m\x1b[2K\x1b[0m",
       kStart + at(1) + "\x1b[0;39;41m    " + at(2) + tail(1, 1)},
      {"coloured blanks stay, default ones go", 6, 1, "ab\x1b[41m  \x1b[0m  ",
       kStart + at(1) + "\x1b[0;39;49mab\x1b[0;39;41m  " + tail(1, 7 - 1)},
      {"space before a coloured blank", 4, 1, "a \x1b[41m \x1b[0m",
       kStart + at(1) + "\x1b[0;39;49ma \x1b[0;39;41m " + tail(1, 4)},
      {"reverse with default colours", 2, 1, "\x1b[7mX", kStart + at(1) + "\x1b[0;7;39;49mX" + tail(1, 2)},
      {"reverse with red", 2, 1, "\x1b[7;31mR", kStart + at(1) + "\x1b[0;7;31;49mR" + tail(1, 2)},
      {"bold red is bright", 2, 1, "\x1b[1;31mB", kStart + at(1) + "\x1b[0;1;91;49mB" + tail(1, 2)},
      {"bold reverse red", 2, 1, "\x1b[1;7;31mB", kStart + at(1) + "\x1b[0;1;7;91;49mB" + tail(1, 2)},
      {"bold default stays default", 2, 1, "\x1b[1mB", kStart + at(1) + "\x1b[0;1;39;49mB" + tail(1, 2)},
      {"bright colours", 2, 1, "\x1b[94;103mF", kStart + at(1) + "\x1b[0;94;103mF" + tail(1, 2)},
      {"256 colours", 2, 1, "\x1b[38;5;200;48;5;17mC",
       kStart + at(1) + "\x1b[0;38;5;200;48;5;17mC" + tail(1, 2)},
      {"24-bit colours", 2, 1, "\x1b[38;2;1;2;3;48;2;250;128;0mD",
       kStart + at(1) + "\x1b[0;38;2;1;2;3;48;2;250;128;0mD" + tail(1, 2)},
      {"attribute order", 2, 1, "\x1b[7;4;3;1mG", kStart + at(1) + "\x1b[0;1;3;4;7;39;49mG" + tail(1, 2)},
      {"state runs on across rows", 3, 2, "ab\r\ncd",
       kStart + at(1) + "\x1b[0;39;49mab" + at(2) + "cd" + tail(2, 3)},
      {"one sequence per change", 4, 1, "a\x1b[31mb\x1b[0mc",
       kStart + at(1) + "\x1b[0;39;49ma\x1b[0;31;49mb\x1b[0;39;49mc" + tail(1, 4)},
      {"hidden cursor", 2, 1, "\x1b[?25l", kStart + at(1) + tail(1, 1, false)},
      {"cursor placed", 5, 3, "\x1b[3;4H", kStart + at(1) + at(2) + at(3) + tail(3, 4)},
      {"wide character", 4, 1, "\xe4\xb8\xadx", kStart + at(1) + "\x1b[0;39;49m\xe4\xb8\xadx" + tail(1, 4)},
      {"combining mark", 3, 1, "e\xcc\x81", kStart + at(1) + "\x1b[0;39;49me\xcc\x81" + tail(1, 2)},
      {"erase takes the background", 3, 2, "\x1b[44m\x1b[2J\x1b[0m",
       kStart + at(1) + "\x1b[0;39;44m   " + at(2) + "   " + tail(1, 1)},
  };
  for (const auto& c : cases) {
    Emu emu(c.cols, c.rows);
    emu.feed(c.input);
    EXPECT_EQ(emu.render(), c.want) << c.name;
  }
}

// Reads the cells behind the repaint: bold moves palette 3 to 11 but leaves 9 alone, as it is
// bright already; reverse swaps the default colours; 1, 2, 3 in 24 bits packs to 0x010203.
TEST(EmulatorRender, CellEncoding) {
  struct Want {
    const char* input;
    uint32_t fg, bg;
    uint16_t attrs;
  };
  const Want cases[] = {
      {"x", kDefaultFg, kDefaultBg, 0},
      {"\x1b[7mx", kDefaultBg, kDefaultFg, kAttrReverse},
      {"\x1b[1;31mx", 9, kDefaultBg, kAttrBold},
      {"\x1b[1;38;5;3mx", 11, kDefaultBg, kAttrBold},
      {"\x1b[1;38;5;9mx", 9, kDefaultBg, kAttrBold},
      {"\x1b[38;2;1;2;3;48;5;200mx", 0x010203, 200, 0},
      {"\x1b[4;3mx", kDefaultFg, kDefaultBg, kAttrUnderline | kAttrItalic},
  };
  for (const auto& c : cases) {
    Emu emu(4, 1);
    emu.feed(c.input);
    Cell cell = emu.e->cell(0, 0);
    EXPECT_EQ(cell.ch, U'x') << c.input;
    EXPECT_EQ(cell.fg, c.fg) << c.input;
    EXPECT_EQ(cell.bg, c.bg) << c.input;
    EXPECT_EQ(cell.attrs, c.attrs) << c.input;
  }
}

// A wide character holds two cells, and writing or inserting over either half blanks the other: x
// over the right half leaves a space before it, y over the left one leaves a blank that is cut. On
// 40 rows a blank screen gives 39 newlines, the separators alone.
TEST(EmulatorText, Rows) {
  struct TextCase {
    const char* name;
    int cols, rows;
    std::string input;
    std::string want;
  };
  const TextCase cases[] = {
      {"blank screen keeps its rows", 10, 40, "", std::string(39, '\n')},
      {"trailing spaces cut", 5, 3, "ab  \r\n  c", "ab\n  c\n"},
      {"unwritten cells are spaces", 6, 1, "\x1b[3Cx", "   x"},
      {"wide characters", 6, 1, "\xe4\xb8\xad\xe6\x96\x87x", "\xe4\xb8\xad\xe6\x96\x87x"},
      {"emoji", 4, 1, "\xf0\x9f\x98\x80!", "\xf0\x9f\x98\x80!"},
      {"combining marks kept", 4, 1, "e\xcc\x81x", "e\xcc\x81x"},
      {"right half overwritten", 4, 1, "\xe4\xb8\xad\x1b[1;2Hx", " x"},
      {"left half overwritten", 4, 1, "\xe4\xb8\xad\x1b[1;1Hy", "y"},
      {"wide character split by an insert", 4, 1, "\xe4\xb8\xad\x1b[1;2H\x1b[@", ""},
      {"wrap at the right edge", 3, 2, "abcde", "abc\nde"},
      {"tab", 12, 1, "a\tb", "a       b"},
  };
  for (const auto& c : cases) {
    Emu emu(c.cols, c.rows);
    emu.feed(c.input);
    EXPECT_EQ(emu.text(), c.want) << c.name;
  }
}

// Bytes that are not UTF-8 never leave a value that is no character in a cell.
TEST(EmulatorText, CellsHoldOnlyCharacters) {
  // f5 cannot begin a character, f4 90 80 80 would be U+110000, one past the last code point, and
  // ed a0 80 would be the surrogate U+D800. The literal is split before b because a hex escape
  // takes in every hex digit that follows.
  for (std::string input : {std::string("\xf5\x93\x96\x91"), std::string("a\xf4\x90\x80\x80" "b"),
                            std::string("\xed\xa0\x80x")}) {
    Emu emu(8, 1);
    emu.feed(input);
    for (int x = 0; x < 8; x++) {
      char32_t ch = emu.e->cell(x, 0).ch;
      EXPECT_FALSE(ch > 0x10FFFF || (ch >= 0xD800 && ch <= 0xDFFF)) << x;
    }
  }
}

// A C1 control written as UTF-8 prints nothing and moves nothing (libvterm
// took it for a character of width -1: the cursor went back, or off the
// left edge, where the next character was lost), in one feed or cut in two.
TEST(EmulatorText, C1ControlsAsUTF8PrintNothing) {
  struct C1Case {
    const char* name;
    std::vector<std::string> chunks;
    std::string want;
    int cursorX;
  };
  // The cursor column shows that a control takes no width: after a wide character's two columns,
  // c2 80 adds none and the ! ends at 3. The Latin-1 case is the counterpart: c2 a3, cut in the
  // same place, is the printable U+00A3 and must survive.
  const C1Case cases[] = {
      {"between letters", {"ab\xc2\x8c" "c"}, "abc", 3},
      {"at the left edge", {"\xc2\x9b" "x"}, "x", 1},
      {"after a wide character", {"\xe4\xb8\xad\xc2\x80!"}, "\xe4\xb8\xad!", 3},
      {"cut after its lead byte", {"a\xc2", "\x85" "b"}, "ab", 2},
      {"after another lead byte", {"a\xc2\xc2\x9b" "b"}, "ab", 2},
      // libvterm kept the lead byte waiting over the sequence: the byte
      // after it is a stray one.
      {"its lead byte before a sequence", {"a\xc2\x1b[m\x8c" "b"}, "a\xef\xbf\xbd" "b", 3},
      {"a Latin-1 letter cut the same way", {"a\xc2", "\xa3" "b"}, "a\xc2\xa3" "b", 3},
      {"inside a title", {"\x1b]2;t\xc2\x9bt\x07x"}, "x", 1},
  };
  for (const auto& c : cases) {
    // The rule must hold with the fast path for ASCII runs and without it; newEmulator is called
    // directly because Emu takes the default.
    for (bool fast : {true, false}) {
      auto e = newEmulator(10, 1, [](std::string_view) {}, fast);
      for (const auto& ch : c.chunks) e->feed(ch);
      EXPECT_EQ(screenText(*e), c.want) << c.name << (fast ? "" : ", libvterm alone");
      EXPECT_EQ(e->cursor().x, c.cursorX) << c.name << (fast ? "" : ", libvterm alone");
    }
  }
}

// libvterm writes past its parameter array for a sequence of more than 16
// parameters or sub-parameters: such a sequence is cancelled, and the
// screen goes on working (a resize after it used to crash).
TEST(EmulatorText, SequencesWithTooManyParametersAreCancelled) {
  // Sixty separators make 61 parameters. The sequence comes between two letters; the larger size
  // and the new line after it show that the screen still works.
  for (char sep : {':', ';'}) {
    Emu emu(80, 3);
    emu.feed("a\x1b[" + std::string(60, sep) + "mb");
    emu.e->resize(90, 4);
    emu.feed("\r\nok");
    std::string text = emu.text();
    EXPECT_EQ(text.substr(0, 1), "a") << sep;
    EXPECT_NE(text.find("ok"), std::string::npos) << sep;
  }
  Emu emu(20, 1);
  emu.feed("\x1b[1;2;3;4;5;6;7;8;9;10;11;12;13;14;15;31mx");
  EXPECT_EQ(emu.text(), "x");
}

TEST(EmulatorScroll, ManyLinesThroughTheRing) {
  Emu emu(5, 4);
  std::string in;
  for (int i = 1; i <= 1000; i++) in += (i > 1 ? "\r\n" : "") + std::to_string(i);
  emu.feed(in);
  EXPECT_EQ(emu.text(), "997\n998\n999\n1000");
  // A region scroll after the ring has turned still moves the right rows.
  emu.feed("\x1b[2;3r\x1b[3;1H\nX\x1b[r");
  // The line feed comes on the bottom row of region 2-3: 998 goes, 999 moves up to row 2, and X
  // lands on the emptied row 3. Rows 1 and 4 lie outside and must not move.
  EXPECT_EQ(emu.text(), "997\n999\nX\n1000");
}

TEST(EmulatorScroll, RegionsAndLineOperations) {
  struct ScrollCase {
    const char* name;
    std::string input;
    std::string want;
  };
  // A and E stand just outside the region and show at once if an operation reaches too far.
  // Setting a region homes the cursor, so each case that uses it moves to row 2 first.
  const std::string frame = "\x1b[1;1HA\x1b[5;1HE\x1b[2;4r";  // region: rows 2-4 of 5
  // In the first case 1, 2 and 3 fill the region; the line feed before 4 pushes out 1 and the one
  // before 5 pushes out 2, leaving 3, 4, 5. A count past the region's height, 9 against 3, just
  // clears it. Inserting 2 cells into abcdef fills the 8 columns exactly.
  const ScrollCase cases[] = {
      {"line feed at the region's bottom", frame + "\x1b[2;1H1\r\n2\r\n3\r\n4\r\n5", "A\n3\n4\n5\nE"},
      {"reverse index at the region's top", frame + "\x1b[2;1H1\r\n2\r\n3\x1b[2;1H\x1bM", "A\n\n1\n2\nE"},
      {"insert line", frame + "\x1b[2;1H1\r\n2\r\n3\x1b[3;1H\x1b[L", "A\n1\n\n2\nE"},
      {"delete line", frame + "\x1b[2;1H1\r\n2\r\n3\x1b[2;1H\x1b[M", "A\n2\n3\n\nE"},
      {"scroll up and down", frame + "\x1b[2;1H1\r\n2\r\n3\x1b[2S", "A\n3\n\n\nE"},
      {"scroll more than the region", frame + "\x1b[2;1H1\r\n2\r\n3\x1b[9T", "A\n\n\n\nE"},
      {"insert characters", "abcdef\x1b[1;3H\x1b[2@", "ab  cdef\n\n\n\n"},
      {"delete characters", "abcdef\x1b[1;3H\x1b[3P", "abf\n\n\n\n"},
      {"full screen reverse index", "1\r\n2\r\n3\r\n4\r\n5\x1b[1;1H\x1bM", "\n1\n2\n3\n4"},
  };
  for (const auto& c : cases) {
    Emu emu(8, 5);
    emu.feed(c.input);
    EXPECT_EQ(emu.text(), c.want) << c.name;
  }
}

// The line feed on the bottom row scrolls while blue, colour 4, is set: the new row is blue, and
// the row moved up keeps its default.
TEST(EmulatorScroll, NewLinesTakeTheBackground) {
  Emu emu(3, 2);
  emu.feed("a\r\nb\x1b[44m\r\n\x1b[0m");
  EXPECT_EQ(emu.e->cell(0, 1).bg, 4u);
  EXPECT_EQ(emu.e->cell(0, 0).bg, kDefaultBg);
  EXPECT_EQ(emu.text(), "b\n");
}

// Mode 1049 saves the cursor with the switch and restores it on leaving: it is back at column 4,
// after main, though alt moved it on the other screen.
TEST(EmulatorScreen, AlternateScreenKeepsTheMainOne) {
  Emu emu(6, 2);
  emu.feed("main");
  emu.feed("\x1b[?1049h");
  EXPECT_EQ(emu.text(), "\n");
  emu.feed("\x1b[Halt");
  EXPECT_EQ(emu.text(), "alt\n");
  emu.feed("\x1b[?1049l");
  EXPECT_EQ(emu.text(), "main\n");
  EXPECT_EQ(emu.e->cursor().x, 4);
  // The alternate screen starts blank every time.
  emu.feed("\x1b[?1049h");
  EXPECT_EQ(emu.text(), "\n");
}

// Cells cut off by a shrink are gone: widening from 2 to 6 columns leaves ab and does not bring
// back cd.
TEST(EmulatorScreen, ResizeKeepsTopLeft) {
  Emu emu(4, 2);
  emu.feed("abcd\r\nefgh");
  emu.e->resize(2, 3);
  EXPECT_EQ(emu.text(), "ab\nef\n");
  EXPECT_EQ(emu.e->cols(), 2);
  EXPECT_EQ(emu.e->rows(), 3);
  CursorPos c = emu.e->cursor();
  EXPECT_LT(c.x, 2);
  EXPECT_LT(c.y, 3);
  emu.e->resize(6, 1);
  EXPECT_EQ(emu.text(), "ab");
  emu.feed("\r\nxyz");  // the screen is usable at the new size
  EXPECT_EQ(emu.text(), "xyz");
  // A size with one bad dimension is ignored as a whole: the good 5 is not applied either.
  emu.e->resize(0, 5);
  EXPECT_EQ(emu.e->rows(), 1);

  // The wide character spans columns 2 and 3; cutting at 2 would keep half of it, so it goes
  // altogether.
  Emu wide(3, 1);
  wide.feed("a\xe4\xb8\xad");
  wide.e->resize(2, 1);
  EXPECT_EQ(wide.text(), "a");
  EXPECT_EQ(wide.render(), kStart + at(1) + "\x1b[0;39;49ma" + tail(1, 2));
}

// What libvterm keeps from before a shrink (a saved cursor below the new
// last row, margins past the new edges) is brought onto the smaller
// screen: libvterm would read and move memory by it. The sanitizer build
// catches a stray access; both runs check where the text lands.
TEST(EmulatorScreen, ShrinkBringsCursorAndMarginsOnScreen) {
  // Each case saves or sets a position on the large screen, shrinks, then prints by it. In the
  // second, saved column 25 becomes 10, the new last one: a lands there and b wraps. In the third,
  // the main screen's cursor, saved at row 6, returns on row 2, still at column 4.
  struct Case {
    const char* name;
    int cols, rows;
    std::string before;
    int toCols, toRows;
    std::string after, text;
  } cases[] = {
      {"saved cursor below the screen", 7, 6, "\x1b[6;4H\x1b" "7", 21, 1, "\x1b" "8abc", "   abc"},
      {"saved cursor past the edge", 30, 2, "\x1b[1;25H\x1b" "7", 10, 2, "\x1b" "8ab", "         a\nb"},
      {"alternate screen left after a shrink", 20, 6, "\x1b[6;4H\x1b[?1049h", 20, 2, "\x1b[?1049lxy", "\n   xy"},
      {"margins past the new size", 40, 8, "\x1b[?69h\x1b[5;30s\x1b[3;7r\x1b[1;9H", 10, 3,
       "xyz\r\n\n\n\x1b[S\x1b[Tq", "\n\nq"},
  };
  for (const Case& c : cases) {
    Emu emu(c.cols, c.rows);
    emu.feed(c.before);
    emu.e->resize(c.toCols, c.toRows);
    emu.feed(c.after);
    std::string text = emu.text();
    while (!text.empty() && text.back() == '\n') text.pop_back();
    EXPECT_EQ(text, c.text) << c.name;
    CursorPos p = emu.e->cursor();
    EXPECT_LT(p.y, c.toRows) << c.name;
  }
}

TEST(EmulatorTitle, WholeAndSplitAcrossFeeds) {
  struct TitleCase {
    const char* name;
    std::vector<std::string> chunks;
    std::string title, text;
  };
  // Chunk ends are feed ends, so a string may stop between ESC and its backslash and go on in the
  // next feed. The 3000-character title shows no shorter limit. NUL needs a std::string built with
  // a length, as a C string would end there.
  const TitleCase cases[] = {
      {"bel", {"\x1b]2;hello\a"}, "hello", ""},
      {"st", {"\x1b]0;both\x1b\\"}, "both", ""},
      {"split in the text", {"ab\x1b]2;ti", "tle\acd"}, "title", "abcd"},
      {"split after the escape", {"x\x1b", "]2;y\a"}, "y", "x"},
      {"split inside the terminator", {"\x1b]2;st\x1b", "\\z"}, "st", "z"},
      {"split byte by byte", {"\x1b", "]", "2", ";", "q", "\a", "w"}, "q", "w"},
      {"aborted by another sequence", {"\x1b]2;no\x1b[31mZ"}, "", "Z"},
      {"cancelled, text after it shows at once", {"\x1b]2;no\x18Z"}, "", "Z"},
      {"long title", {"\x1b]2;" + std::string(3000, 't'), "\a"}, std::string(3000, 't'), ""},
      {"empty title", {"\x1b]2;a\a", "\x1b]2;\a"}, "", ""},
      // A control between the terminator's ESC and its backslash cancels
      // the string; the control acts, and what follows is text.
      {"control inside the terminator", {"\x1b]2;ab\x1b\r\\z"}, "", "\\z"},
      {"NUL inside the terminator", {"\x1b]2;ab\x1b", std::string("\0\\z", 3)}, "", "\\z"},
  };
  for (const auto& c : cases) {
    Emu emu(8, 1);
    for (const auto& ch : c.chunks) emu.feed(ch);
    EXPECT_EQ(emu.e->title(), c.title) << c.name;
    EXPECT_EQ(emu.text(), c.text) << c.name;
  }
}

TEST(EmulatorReplies, StatusQueriesAreAnswered) {
  Emu emu(10, 5);
  emu.feed("\x1b[2;3H\x1b[6n");
  EXPECT_EQ(emu.replies, "\x1b[2;3R");
  emu.replies.clear();
  emu.feed("\x1b[5n");
  EXPECT_EQ(emu.replies, "\x1b[0n");
}

TEST(TermModes, FollowedFromOutput) {
  auto modes = [](auto&& edit) {
    TermModes m;
    edit(m);
    return m;
  };
  struct ModeCase {
    const char* name;
    std::vector<std::string> chunks;
    TermModes want;
  };
  // mouse holds one mode: a later set replaces it and any tracking reset clears it, whereas an
  // encoding reset leaves a different encoding alone. Text inside a title is no mode change,
  // however it is cut. The 2004 that follows sixteen parameters is not seen, and the overlong
  // number must not wrap round into a real mode.
  const ModeCase cases[] = {
      {"plain text and colours", {"hello \x1b[1;31mred\x1b[0m\r\n"}, {}},
      {"what vim sets", {"\x1b[?1049h\x1b[?1h\x1b=\x1b[?2004h\x1b[?1002h\x1b[?1006h\x1b[?1004h\x1b[6 q"},
       modes([](TermModes& m) {
         m.altScreen = m.appCursor = m.appKeypad = m.bracketedPaste = m.focus = true;
         m.mouse = 1002;
         m.mouseEncoding = 1006;
         m.cursorStyle = 6;
       })},
      {"and what it resets on the way out",
       {"\x1b[?1049h\x1b[?1h\x1b=\x1b[?2004h\x1b[?1002h\x1b[?1006h\x1b[6 q",
        "\x1b[?1006l\x1b[?1002l\x1b[?2004l\x1b[?1l\x1b>\x1b[0 q\x1b[?1049l"},
       {}},
      {"several modes in one sequence", {"\x1b[?1049;2004;1h"},
       modes([](TermModes& m) { m.altScreen = m.bracketedPaste = m.appCursor = true; })},
      {"older alternate screens", {"\x1b[?47h"}, modes([](TermModes& m) { m.altScreen = true; })},
      {"keypad by mode 66", {"\x1b[?66h"}, modes([](TermModes& m) { m.appKeypad = true; })},
      {"one mouse tracking mode at a time", {"\x1b[?1000h\x1b[?1003h"}, modes([](TermModes& m) { m.mouse = 1003; })},
      {"turning any tracking off ends it", {"\x1b[?1003h\x1b[?1000l"}, {}},
      {"another encoding's reset keeps this one", {"\x1b[?1006h\x1b[?1005l"},
       modes([](TermModes& m) { m.mouseEncoding = 1006; })},
      {"split anywhere", {"\x1b", "[", "?", "20", "04", "h", "\x1b[?10", "00h"},
       modes([](TermModes& m) {
         m.bracketedPaste = true;
         m.mouse = 1000;
       })},
      {"keypad split after the escape", {"x\x1b", "="}, modes([](TermModes& m) { m.appKeypad = true; })},
      {"a title is no sequence", {"\x1b]2;=[?2004h\x07", "\x1b]0;a=", "b[?1h\x1b\\"}, {}},
      {"a string ended by another escape", {"\x1bP\x1b[?2004h"},
       modes([](TermModes& m) { m.bracketedPaste = true; })},
      {"a full reset", {"\x1b[?1049;2004;1h\x1b=\x1b[?1000h\x1b" "c"}, {}},
      {"a soft reset puts the keys back only", {"\x1b[?2004;1h\x1b=\x1b[!p"},
       modes([](TermModes& m) { m.bracketedPaste = true; })},
      {"a mode query is not a set", {"\x1b[?2004$p"}, {}},
      {"cancelled", {"\x1b[?2004\x18h"}, {}},
      {"a control inside the sequence is carried out", {"\x1b[?20\r04h"},
       modes([](TermModes& m) { m.bracketedPaste = true; })},
      {"not private", {"\x1b[2004h\x1b[1h"}, {}},
      {"a cursor style past 6 is ignored", {"\x1b[4 q\x1b[9 q"}, modes([](TermModes& m) { m.cursorStyle = 4; })},
      {"parameters past sixteen are dropped", {"\x1b[?0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;0;2004h"}, {}},
      {"a huge parameter saturates", {"\x1b[?99999999999999999999h"}, {}},
  };
  for (const auto& c : cases) {
    ModeTracker t;
    for (const auto& ch : c.chunks) t.scan(ch);
    EXPECT_EQ(t.modes(), c.want) << c.name;
  }
}

TEST(TermModes, RepaintSetsWhatIsOnAndNothingElse) {
  Emu emu(2, 2);
  const std::string fresh = kStart + at(1) + at(2) + tail(1, 1);
  EXPECT_EQ(renderScreen(*emu.e, TermModes{}), fresh);

  TermModes all;
  all.altScreen = all.appCursor = all.appKeypad = all.focus = all.bracketedPaste = true;
  all.mouse = 1002;
  all.mouseEncoding = 1006;
  all.cursorStyle = 5;
  // The switch to the alternate screen comes before the painting, so that the cells land on that
  // screen; kStart before it clears the main one. The other modes follow the cells.
  EXPECT_EQ(renderScreen(*emu.e, all), kStart + "\x1b[?1049h" + fresh +
                                           "\x1b[?1h\x1b=\x1b[?1002h\x1b[?1006h\x1b[?1004h\x1b[?2004h\x1b[5 q");

  // What a repaint sets, a terminal that reads it is left in.
  std::vector<TermModes> sets = {all};
  for (int mouse : {9, 1000, 1003}) {
    TermModes m;
    m.mouse = mouse;
    m.mouseEncoding = mouse == 1000 ? 1015 : 1005;
    sets.push_back(m);
  }
  TermModes paste;
  paste.bracketedPaste = true;
  sets.push_back(paste);
  for (const TermModes& m : sets) {
    ModeTracker t;
    t.scan(renderScreen(*emu.e, m));
    EXPECT_EQ(t.modes(), m);
  }
}

// An end marker inside the text would close the paste early and let the rest pass as typed input.
// In the fifth case cutting the inner marker joins ESC [20 with 1~ into a new one, which must go
// too, leaving ab. Start markers stay.
TEST(TermPaste, FramingStripsEndMarkers) {
  const std::pair<std::string, std::string> cases[] = {
      {"abc", "abc"},
      {"", ""},
      {"a\x1b[201~b", "ab"},
      {"\x1b[201~\x1b[201~", ""},
      {"a\x1b[20\x1b[201~1~b", "ab"},  // removal must not join a new marker
      {"\x1b[200~x", "\x1b[200~x"},
  };
  for (const auto& [in, inner] : cases) {
    EXPECT_EQ(bracketedPaste(in), "\x1b[200~" + inner + "\x1b[201~") << in;
  }
}

// The ring screen against a plain grid that moves every cell.
TEST(EmulatorScreen, MatchesAPlainGrid) {
  const int cols = 7, rows = 6;
  std::vector<std::vector<char32_t>> ref(rows, std::vector<char32_t>(cols, 0));
  Screen s(cols, rows);
  // A fixed seed repeats the same steps with one standard library, so the step in a failure
  // message can be reached again.
  std::mt19937 rng(12345);
  auto rnd = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  Cell blank;
  for (int step = 0; step < 20000; step++) {
    // 0 puts a cell, 1 scrolls whole rows, 2 scrolls any rectangle both ways, 3 erases one.
    int op = rnd(0, 3);
    if (op == 0) {
      int x = rnd(0, cols - 1), y = rnd(0, rows - 1);
      Cell c;
      c.ch = static_cast<char32_t>('a' + rnd(0, 25));
      s.put(x, y, c);
      ref[y][x] = c.ch;
    } else {
      Rect r;
      r.top = rnd(0, rows - 1);
      // bottom and right are exclusive, so drawing from top + 1 keeps a rectangle from being
      // empty.
      r.bottom = rnd(r.top + 1, rows);
      r.left = rnd(0, cols - 1);
      r.right = rnd(r.left + 1, cols);
      if (op == 1) {  // whole rows, the common case
        r.left = 0;
        r.right = cols;
        if (rnd(0, 1)) r.top = 0, r.bottom = rows;
      }
      if (op == 3) {
        s.erase(r, blank);
        for (int y = r.top; y < r.bottom; y++)
          for (int x = r.left; x < r.right; x++) ref[y][x] = 0;
        continue;
      }
      // Reaches the full height and width, so some scrolls move everything out of the rectangle
      // and some move nothing.
      int down = rnd(-rows, rows), right = op == 1 ? 0 : rnd(-cols, cols);
      s.scroll(r, down, right, blank);
      auto old = ref;
      for (int y = r.top; y < r.bottom; y++) {
        for (int x = r.left; x < r.right; x++) {
          // Positive amounts take from below and from the right: with down 1, row 2 gets row 3,
          // and content moves up. A source outside the rectangle gives a blank, even if the screen
          // has a cell there.
          int sy = y + down, sx = x + right;
          bool inside = sy >= r.top && sy < r.bottom && sx >= r.left && sx < r.right;
          ref[y][x] = inside ? old[sy][sx] : 0;
        }
      }
    }
    // Compares the whole screen, so a change outside the rectangle is caught too; the first
    // difference ends the test.
    for (int y = 0; y < rows; y++) {
      for (int x = 0; x < cols; x++) {
        ASSERT_EQ(s.row(y)[x].ch, ref[y][x]) << "step " << step << " at " << x << "," << y;
      }
    }
  }
}

}  // namespace
