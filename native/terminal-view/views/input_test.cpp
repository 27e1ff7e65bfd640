/*
 * Checks the pure input functions, mostly with tables: a loop feeds each row to one function and
 * compares the result with a literal. X11 masks and keysyms come from the X headers and engine
 * bits from the engine's, so no X server, window or surface takes part. The tests share no state
 * and can run in any order. Functions that undo each other, the two flag conversions and the two
 * file URL ones, are also checked as round trips.
 */
#include "native/terminal-view/views/input.h"
#include "native/terminal-view/keys.h"

#include <gtest/gtest.h>

#include <X11/X.h>
#include <X11/keysym.h>

namespace lumvane::views {
namespace {

using namespace lumvane::engine;

TEST(ViewInput, ModsFromFlags) {
  struct Case {
    uint64_t flags;
    uint32_t mods;
  } cases[] = {
      {0, 0},
      {kFlagShift, kModShift},
      {kFlagControl, kModCtrl},
      {kFlagOption, kModAlt},
      {kFlagCommand, kModSuper},
      {kFlagCapsLock, kModCaps},
      {kFlagShift | kFlagRightShift, kModShift | kModShiftRight},
      {kFlagControl | kFlagRightControl, kModCtrl | kModCtrlRight},
      {kFlagOption | kFlagRightOption, kModAlt | kModAltRight},
      {kFlagCommand | kFlagRightCommand, kModSuper | kModSuperRight},
      // Bits of no modifier are ignored; 32 is never produced.
      {0x200000 | 0x800000 | 0x1 | 0x100, 0},
      {kFlagsMain | kFlagCapsLock, kModShift | kModCtrl | kModAlt | kModSuper | kModCaps},
  };
  // A right-hand device bit adds to the plain bit rather than replacing it: 0x20004 (Shift with
  // right Shift) must give both kModShift and kModShiftRight.
  for (const Case& c : cases) EXPECT_EQ(modsFromFlags(c.flags), c.mods) << std::hex << c.flags;
}

TEST(ViewInput, FlagsOfX11StateRoundTrip) {
  EXPECT_EQ(flagsFromX11(ShiftMask | Mod1Mask, kFlagRightOption), kFlagShift | kFlagOption | kFlagRightOption);
  EXPECT_EQ(flagsFromX11(ControlMask | Mod4Mask | LockMask, 0), kFlagControl | kFlagCommand | kFlagCapsLock);
  // Mod2 (num lock) and buttons are no modifiers of the terminal.
  EXPECT_EQ(flagsFromX11(Mod2Mask | Button1Mask, 0), 0u);
  // 0x8000 is none of the right-hand device bits, so it is dropped, while kFlagRightOption above
  // passes through.
  EXPECT_EQ(flagsFromX11(0, 0x8000), 0u);
  // The way back is exact for states made of the five mapped masks; Mod2Mask would be lost on the
  // way in.
  for (unsigned s : {0u, unsigned(ShiftMask), unsigned(ControlMask | Mod1Mask), unsigned(Mod4Mask | LockMask | ShiftMask)})
    EXPECT_EQ(x11FromFlags(flagsFromX11(s, 0)), s);
}

TEST(ViewInput, Combos) {
  // Named keys go by key code, so the private-range characters in the F5 and Delete rows (U+F708,
  // U+F728) do not show in the combo.
  struct Case {
    uint32_t keycode;
    uint64_t flags;
    const char* unmodified;
    const char* combo;
  } cases[] = {
      {28, kFlagCommand, "t", "cmd+t"},
      {28, kFlagControl | kFlagCommand, "t", "ctrl+cmd+t"},
      {23, kFlagControl | kFlagShift, "\t", "ctrl+shift+tab"},
      {71, kFlagOption, "\xef\x9c\x88", "alt+f5"},
      {10, kFlagShift, "1", "shift+1"},
      {38, kFlagShift, "a", "shift+a"},
      {38, kFlagShift, "A", "shift+a"},  // the name is lower case
      {36, 0, "\r", "enter"},
      {104, kFlagCommand, "\r", "cmd+enter"},  // keypad Enter
      {119, kFlagControl, "\xef\x9c\xa8", "ctrl+delete"},
      {112, 0, "", "page_up"},
      {65, kFlagsMain, " ", "ctrl+alt+shift+cmd+space"},
      {26, kFlagOption, "\xc3\xa9", "alt+\xc3\xa9"},  // é: one unit
      {26, kFlagOption, "\xc3\x89", "alt+\xc3\xa9"},  // É lowers to é
      // No name: nothing, two characters, or a character beyond one unit.
      {200, kFlagCommand, "", ""},
      {200, kFlagCommand, "ab", ""},
      {200, kFlagCommand, "\xf0\x9f\x98\x80", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(comboOf(c.keycode, c.flags, c.unmodified), c.combo) << c.keycode;
}

TEST(ViewInput, ModifierChanges) {
  auto shiftL = *modifierKeyOf(XK_Shift_L), shiftR = *modifierKeyOf(XK_Shift_R), caps = *modifierKeyOf(XK_Caps_Lock);
  // Left down, right down, right up while left still holds shift: the
  // last change is a release of the right key.
  EXPECT_EQ(modifierAction(shiftL, kFlagShift), 1);
  EXPECT_EQ(modifierAction(shiftR, kFlagShift | kFlagRightShift), 1);
  EXPECT_EQ(modifierAction(shiftR, kFlagShift), 0);
  EXPECT_EQ(modifierAction(shiftL, 0), 0);
  // Caps lock turning on is a press, turning off a release.
  EXPECT_EQ(modifierAction(caps, kFlagCapsLock), 1);
  EXPECT_EQ(modifierAction(caps, 0), 0);
  struct Row {
    unsigned long keysym;
    uint32_t bit;
    uint64_t device;
  } rows[] = {
      {XK_Control_L, kModCtrl, 0}, {XK_Control_R, kModCtrl, kFlagRightControl}, {XK_Alt_L, kModAlt, 0},
      {XK_Alt_R, kModAlt, kFlagRightOption}, {XK_Super_L, kModSuper, 0}, {XK_Super_R, kModSuper, kFlagRightCommand},
  };
  for (const Row& r : rows) {
    auto k = modifierKeyOf(r.keysym);
    // ASSERT rather than EXPECT: it leaves the test at once, so an empty optional is not
    // dereferenced below.
    ASSERT_TRUE(k) << r.keysym;
    EXPECT_EQ(k->bit, r.bit);
    EXPECT_EQ(k->rightDevice, r.device);
  }
  EXPECT_FALSE(modifierKeyOf(XK_a));
}

TEST(ViewInput, CharactersOfKeysyms) {
  // 0x10020ac is a Unicode keysym, 0x1000000 plus the code point, and so gives U+20AC. Function
  // keys run on from F1: F12 is 0xF704 + 11 = 0xF70F.
  struct Case {
    unsigned long keysym;
    uint32_t ch;
  } cases[] = {
      {XK_a, 'a'}, {XK_A, 'A'}, {XK_eacute, 0xe9}, {0x10020ac, 0x20ac}, {XK_Return, 0x0d}, {XK_KP_Enter, 0x0d},
      {XK_Tab, 0x09}, {XK_BackSpace, 0x7f}, {XK_Escape, 0x1b}, {XK_Up, 0xF700}, {XK_Left, 0xF702},
      {XK_F1, 0xF704}, {XK_F12, 0xF70F}, {XK_Delete, 0xF728}, {XK_Page_Down, 0xF72D}, {XK_KP_5, '5'},
      {XK_Shift_L, 0}, {XK_dead_acute, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(characterOfKeysym(c.keysym), c.ch) << std::hex << c.keysym;
}

TEST(ViewInput, ScrollValues) {
  // The phase comes in as a single bit and goes out as that bit's position counted from 1, shifted
  // past the precise bit: phase 8 is code 4, so 4 * 2 + 1 = 9. Two bits at once (3) or a bit
  // beyond 32 (64) count as no phase.
  struct Case {
    bool precise;
    unsigned phase;
    int value;
  } cases[] = {
      {false, 0, 0}, {true, 0, 1}, {true, 1, 3}, {true, 2, 5}, {false, 4, 6}, {true, 8, 9},
      {true, 16, 11}, {true, 32, 13}, {true, 64, 1}, {false, 3, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(scrollValue(c.precise, c.phase), c.value) << c.phase;
}

TEST(ViewInput, DroppedPathEscaping) {
  // Both columns are C++ literals, where each backslash is written twice. Tab is escaped but
  // newline is not.
  struct Case {
    const char* path;
    const char* escaped;
  } cases[] = {
      {"/tmp/a b(1).txt", "/tmp/a\\ b\\(1\\).txt"},
      {"/x/\\ ()[]{}<>\"'`!#$&;|*?\t", "/x/\\\\\\ \\(\\)\\[\\]\\{\\}\\<\\>\\\"\\'\\`\\!\\#\\$\\&\\;\\|\\*\\?\\\t"},
      {"/a\nb", "/a\nb"},  // a newline stays as it is
      {"/~%=^/grüße", "/~%=^/grüße"},
  };
  for (const Case& c : cases) EXPECT_EQ(escapeDroppedPath(c.path), c.escaped) << c.path;
}

TEST(ViewInput, FileUrls) {
  // A path's own percent sign must be encoded too: %25 has to come back as %25, not as the lone %
  // that decoding it once would leave.
  for (const char* p : {"/tmp/a b(1).txt", "/a\nb", "/grüße/%25", "/x?y#z", "/"}) {
    std::string url = fileUrlOfPath(p);
    EXPECT_EQ(url.rfind("file:///", 0), 0u) << url;
    EXPECT_EQ(pathOfFileUrl(url), std::optional<std::string>(p)) << url;
  }
  EXPECT_EQ(fileUrlOfPath("/tmp/a b(1).txt"), "file:///tmp/a%20b(1).txt");
  EXPECT_EQ(pathOfFileUrl("file://localhost/etc/hosts"), "/etc/hosts");
  EXPECT_EQ(pathOfFileUrl("FILE:///etc"), "/etc");
  // Refused in turn: another scheme, another host, a single slash, no path, a bad hex pair, an
  // encoded NUL, which would cut a C string short, and a bare path.
  for (const char* bad : {"http://x/y", "file://other/etc", "file:/etc", "file://", "file:///a%zz", "file:///a%00b", "/tmp"})
    EXPECT_FALSE(pathOfFileUrl(bad)) << bad;
}

TEST(ViewInput, DropText) {
  // A file path wins over the item's text, and an item that yields neither adds no separator, so
  // these five items give four parts.
  std::vector<DropItem> items = {
      {fileUrlOfPath("/tmp/a b"), std::nullopt},
      {fileUrlOfPath("/tmp/c"), std::string("ignored")},
      {std::nullopt, std::string("clip text")},
      {std::string("https://example.com/"), std::string("https://example.com/")},  // no file: its text
      {std::string("not a url"), std::nullopt},                                       // neither: no part
  };
  EXPECT_EQ(dropText(items), "/tmp/a\\ b /tmp/c clip text https://example.com/");
  EXPECT_EQ(dropText({}), "");
  EXPECT_EQ(dropText({{std::string("mailto:x"), std::nullopt}}), "");
}

}  // namespace
}  // namespace lumvane::views
