// The filter between a pane's output and a viewer's terminal: each case as
// the terminal that answers queries and as one that does not, fed whole,
// cut at every point, and a byte at a time.
#include "term/output_filter.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace lumvane::term {
namespace {

std::string through(OutputFilter& f, const std::vector<std::string>& pieces, bool answers) {
  std::string out;
  for (const auto& p : pieces) out.append(f.feed(p, answers));
  return out;
}

// What the case gives fed whole; the cut and byte-at-a-time runs must agree.
std::string filtered(const std::string& in, bool answers) {
  OutputFilter whole;
  const std::string want = through(whole, {in}, answers);
  for (size_t cut = 0; cut <= in.size(); cut++) {
    OutputFilter f;
    EXPECT_EQ(through(f, {in.substr(0, cut), in.substr(cut)}, answers), want) << "cut at " << cut;
  }
  OutputFilter bytes;
  std::vector<std::string> one;
  for (char c : in) one.emplace_back(1, c);
  EXPECT_EQ(through(bytes, one, answers), want) << "a byte at a time";
  return want;
}

TEST(OutputFilter, ReportsNeverPassQueriesOnlyToTheAnsweringTerminal) {
  struct Case {
    std::string in;
    std::string answering;  // what the terminal that answers gets
    std::string other;      // what any other viewer's terminal gets
  };
  const std::string same = "\x01same";  // marks "as the input"
  const std::vector<Case> cases = {
      // Plain text, UTF-8 among it, and the escapes that only draw.
      {"hello, w\xc3\xb6rld \xc2\xa3 \xe2\x82\xac\r\n", same, same},
      {"\x1b[1;31mred\x1b[0m\x1b[2J\x1b[?1049h\x1b[5;5H\x1b" "7\x1b(0q\x1b(B", same, same},
      {"\x1b]8;;http://x/\x1b\\link\x1b]8;;\x07", same, same},
      {"\x1b]4;1;rgb:ff/00/00\x07\x1b]11;#102030\x1b\\", same, same},
      {"\x1bPq#0;2;0;0;0#0~~\x1b\\", same, same},
      // Clipboard: writes pass, reads never do, in any of their forms.
      {"\x1b]52;c;aGVsbG8=\x07", same, same},
      {"a\x1b]52;c;?\x07z", "az", "az"},
      {"a\x1b]52;;?\x1b\\z", "az", "az"},
      {"a\x1b]52;?\x07z", "az", "az"},
      {"a\xc2\x9d" "52;p;?\xc2\x9cz", "az", "az"},
      {"a\x1b]52;" + std::string(300, 'c') + ";?\x07z", "az", "az"},
      // The title and icon label reports, whatever their parameters say.
      {"a\x1b[21tb\x1b[20tc\x1b[021;0td", "abcd", "abcd"},
      {"a\xc2\x9b" "21tb", "ab", "ab"},
      {"a\x1b[2\n1tb", "a\nb", "a\nb"},
      // A stray 0xC2 cannot join a byte past a dropped sequence into a
      // control.
      {"\xc2\x1b[21t\x9b" "21t", "\xef\xbf\xbd\x9b" "21t", "\xef\xbf\xbd\x9b" "21t"},
      // Other window operations are no reports.
      {"\x1b[22;0t\x1b[23;0t\x1b[8;24;80t", same, same},
      // Titles arrive without their controls.
      // An escape inside a title ends it unsent, and begins anew.
      {"\x1b]2;ti\x1btle\x07", "\x1btle\x07", "\x1btle\x07"},
      {"\x1b]0;a\rb\nc\xc2\x85" "d\x07", "\x1b]0;abcd\x07", "\x1b]0;abcd\x07"},
      {"\x1b]2;plain \xe2\x9c\x93\x1b\\", same, same},
      {"\x1b]l\x08x\x1b\\", "\x1b]lx\x1b\\", "\x1b]lx\x1b\\"},
      // A passage to a multiplexer outside is dropped whole.
      {"a\x1bPtmux;\x1b\x1b]52;c;?\x07\x1b\\z", "a\x1b\\z", "a\x1b\\z"},
      // Queries, which only the answering terminal is asked.
      {"a\x1b[6nb", same, "ab"},
      {"a\x1b[c\x1b[>c\x1b[=0c\x1b[?6n\x1b[5nb", same, "ab"},
      {"a\x1b[?2004$p\x1b[4$p\x1b[>q\x1b[?ub", same, "ab"},
      {"a\x1b]11;?\x07\x1b]4;1;?\x1b\\\x1b]10;?\x07" "b", same, "ab"},
      {"a\x1bP$qm\x1b\\\x1bP+q544e\x1b\\b", same, "ab"},
      {"a\x1b[18t\x1b[14t\x05\x1bZb", same, "ab"},
      // Not queries: a cursor style, a restored cursor, key modifiers.
      {"\x1b[?1;2c\x1b[u\x1b[>4;1m\x1b[>4n\x1b[2 q", same, same},
      // A sequence left out where it ended a string or an escape ends them
      // still, so the text after it stays text.
      {"\x1b]8;;u\x1b[6nz", same, "\x1b]8;;u\x1b\\z"},
      {"\x1b(\x1b[21tB", "\x1b(\x1b\\B", "\x1b(\x1b\\B"},
      {"\x1b$\x1b]2;t\x1bZ&", "\x1b$\x1bZ&", "\x1b$\x1b\\&"},
      // Sequences that the terminal abandons are not completed here.
      {"a\x1b[2\x18" "1tb", "a\x18" "1tb", "a\x18" "1tb"},
      {"a\x1b[?6\x1b[6nb", "a\x1b[6nb", "ab"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(filtered(c.in, true), c.answering == same ? c.in : c.answering);
    EXPECT_EQ(filtered(c.in, false), c.other == same ? c.in : c.other);
  }
}

TEST(OutputFilter, PlainOutputIsPassedWithoutACopy) {
  OutputFilter f;
  std::string text(40000, 'x');
  text += "\xc3\xa9 \xe2\x82\xac\r\n";
  std::string_view out = f.feed(text, false);
  EXPECT_EQ(out.data(), text.data());
  EXPECT_EQ(out.size(), text.size());
}

TEST(OutputFilter, WhatItHoldsIsBounded) {
  // An endless title, clipboard read head or query: the filter holds a
  // bounded amount, and what follows the end passes again.
  for (std::string head : {"\x1b]2;", "\x1b]52;", "\x1bP$q", "\x1b]11;", "\x1b[1"}) {
    SCOPED_TRACE(::testing::PrintToString(head));
    OutputFilter f;
    (void)f.feed(head, false);
    for (int i = 0; i < 2000; i++) {
      (void)f.feed(std::string(1000, '1'), false);
      ASSERT_LE(f.holding(), OutputFilter::kMaxHeld);
    }
    std::string seen(f.feed("\x07\x1b\\\x18" "after", false));
    EXPECT_NE(seen.find("after"), std::string::npos) << seen.size();
  }
}

}  // namespace
}  // namespace lumvane::term
