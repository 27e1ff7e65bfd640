/*
 * Checks keyBytes through two tables, one of names with their exact bytes and one of bad names
 * with their exact error text. Each row is independent, and the row's name is printed on failure.
 * The error texts are compared in full, so rewording a message in keyBytes means changing these
 * rows too.
 */
#include <gtest/gtest.h>

#include "daemon/keys.h"

using namespace lumvane;

TEST(Keys, NamesToBytes) {
  struct Case {
    const char* name;
    // A std::string rather than a char pointer, so that an expected NUL byte keeps its length of
    // 1.
    std::string bytes;
  } cases[] = {
      {"enter", "\r"},          {"ENTER", "\r"},          {"return", "\r"},       {"A", "A"},
      {"shift-a", "A"},         {"ctrl-a", "\x01"},       {"ctrl-shift-a", "\x01"}, {"ctrl-[", "\x1b"},
      {"ctrl-@", std::string(1, '\0')}, {"ctrl-2", std::string(1, '\0')}, {"ctrl-space", " "},
      {"alt-f", "\x1b" "f"},     {"alt-up", "\x1b\x1b[A"}, {"shift-tab", "\x1b[Z"}, {"alt-shift-tab", "\x1b\x1b[Z"},
      {"ctrl--", "\x1f"},       {"-", "-"},               {"shift-up", "\x1b[A"}, {"f12", "\x1b[24~"},
      {"Control-C", "\x03"},    {"meta-x", "\x1bx"},      {"é", "é"},             {"shift-é", "É"},
      {"shift-ÿ", "Ÿ"},         {"shift-ā", "Ā"},         {"shift-ǆ", "Ǆ"},       {"shift-ա", "Ա"},
      {"shift-ⓐ", "Ⓐ"},         {"shift-ß", "ß"},         {"shift-ς", "Σ"},
      {"ctrl-\\", "\x1c"},      {"ctrl-]", "\x1d"},       {"ctrl-/", "\x1f"},     {"PageDown", "\x1b[6~"},
  };
  for (const auto& c : cases) {
    auto got = keyBytes(c.name);
    // Stops the test here, because value() is read on the next line and needs a successful result.
    ASSERT_TRUE(got) << c.name << ": " << got.error();
    EXPECT_EQ(got.value(), c.bytes) << c.name;
  }
}

TEST(Keys, BadNamesPressNothing) {
  struct Case {
    const char* name;
    const char* error;
  } cases[] = {
      {"--", "unknown modifier \"\" in \"--\" (ctrl, alt, shift)"},
      {"hyper-a", "unknown modifier \"hyper\" in \"hyper-a\" (ctrl, alt, shift)"},
      {"ctrl-é", "no ctrl- for \"é\""},
      {"ctrl-!", "no ctrl- for \"!\""},
      {"f13",
       "unknown key \"f13\" (names: enter, escape, tab, backspace, delete, space, up, down, left, right, home, "
       "end, pageup, pagedown, f1\u2013f12, or a character; with ctrl-, alt-, shift-)"},
  };
  for (const auto& c : cases) {
    auto got = keyBytes(c.name);
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.error) << c.name;
  }
  // The key after the dash is empty, so it has no characters to match. Just the start of the
  // message is compared, leaving out the list of names.
  auto empty = keyBytes("ctrl-");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().rfind("unknown key \"ctrl-\"", 0), 0u) << empty.error();
}
