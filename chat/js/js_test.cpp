/*
 * Runs the value layer on tables of inputs and compares the answers with JavaScript's results as
 * written in the tables, printing the failing input where a check names it. Many texts go through
 * both parseJSON and Scanner, because the two must accept and refuse the same input and agree on
 * where a value ends. Two fixtures change state shared by the whole process: AtEachWidth switches
 * the block width and DateParse the time zone. Both save the old setting before the test and put
 * it back after, so their tests must not overlap with others in the same process.
 */
#include "chat/js/js.h"
#include "chat/js/internal.h"
#include "chat/js/scan.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <limits>

#include "base/vec.h"

namespace lumvane::chat::js {
namespace {

// A refused text is recorded as a failure and then reads as undefined, so the caller carries on
// without touching an empty optional. EXPECT is used because gtest's ASSERT macros return without
// a value and so cannot stand in a function that returns one.
value parse(std::string_view text) {
  auto v = parseJSON(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v.value_or(value());
}

// jsStringify has no text for undefined, so a marker stands in for it. The marker cannot be
// mistaken for a value's text: a string with the same letters would come out in quotes.
std::string compact(const value& v) { return jsStringify(v).value_or("<undefined>"); }

// ---- parsing

// The parser reads strings 16 bytes a step, or 32 in the wide form (where
// the CPU has it): each test of this suite runs at both widths.
class AtEachWidth : public ::testing::TestWithParam<bool> {
 protected:
  // The old width is saved before the switch is tried, since gtest calls TearDown after a skipped
  // SetUp too, and it would otherwise restore the default false instead of the real setting.
  void SetUp() override {
    was_ = vec::wide();
    if (!vec::setWide(GetParam())) GTEST_SKIP() << "this CPU has no wide form";
  }
  void TearDown() override { vec::setWide(was_); }

 private:
  bool was_ = false;
};

// The generator gives the two runs readable names in reports; gtest would otherwise number them 0
// and 1. Names must stay unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Width, AtEachWidth, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& i) { return i.param ? "Wide" : "Narrow"; });

TEST(ParseJSON, DuplicateKeysKeepFirstPlaceAndLastValue) {
  // The keys are first set in the order b, a, 1, and the second "b" overwrites 2 places back
  // without moving. Property order then lifts the array index "1" to the front, which leaves 1, b,
  // a with b reading 4.
  value v = parse(R"({"b": 1, "a": 2, "1": 3, "b": 4})");
  EXPECT_EQ(keysOf(v), (std::vector<std::string>{"1", "b", "a"}));
  EXPECT_EQ(get(v, "b").number(), 4);
  EXPECT_EQ(compact(v), R"({"1":3,"b":4,"a":2})");
}

TEST(ParseJSON, LargeObjectsKeepOrderAndDeduplicate) {
  // Past the small-object limit the parser switches to hashed members.
  std::string text = "{";
  // The trailing comma after the last pair lets the repeated keys be appended directly.
  for (int i = 0; i < 60; i++) text += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  // The repeats hit an early key, the last one and the first one, and change the type of the value
  // as well. The object must still have 60 members.
  text += "\"k3\":\"again\",\"k59\":true,\"k0\":null}";
  value v = parse(text);
  std::vector<std::string> keys = keysOf(v);
  // A hard stop, because the loop below indexes keys without a check of its own.
  ASSERT_EQ(keys.size(), 60u);
  for (int i = 0; i < 60; i++) EXPECT_EQ(keys[static_cast<size_t>(i)], "k" + std::to_string(i));
  EXPECT_EQ(get(v, "k3").sv(), "again");
  EXPECT_TRUE(get(v, "k59").boolean());
  EXPECT_TRUE(get(v, "k0").isNull());
  EXPECT_EQ(get(v, "k42").number(), 42);
}

TEST(ParseJSON, NumbersBeyondTheDoubleRange) {
  // The table holds both ends of the double range. 2e-324 is less than half of the smallest
  // positive double, so it rounds to zero yet keeps its minus sign, while 5e-324 rounds to that
  // smallest double. One exponent is too large for a 64-bit integer, so the exponent itself must
  // not wrap around while it is read.
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"1e400", std::numeric_limits<double>::infinity()},
      {"-1e400", -std::numeric_limits<double>::infinity()},
      {"123456789e99999999999999999999", std::numeric_limits<double>::infinity()},
      {"1e-400", 0.0},
      {"0.000000001e-320", 0.0},
      {"-2e-324", -0.0},
      {"5e-324", 5e-324},
      {"1.7976931348623157e308", 1.7976931348623157e308},
      {"-0", -0.0},
      {"12345678901234567890", 12345678901234567890.0},
      {"0.1", 0.1},
      {"1E+2", 100},
  };
  for (const Case& c : cases) {
    value v = parse(c.text);
    ASSERT_TRUE(v.isNumber()) << c.text;
    EXPECT_EQ(v.number(), c.want) << c.text;
    // Zero and minus zero compare equal, so the line above cannot tell "-0" from "0"; the sign bit
    // can.
    EXPECT_EQ(std::signbit(v.number()), std::signbit(c.want)) << c.text;
  }
}

TEST_P(AtEachWidth, StringsDecodeEscapesAndRepairBadText) {
  struct Case {
    std::string text, want;
  } cases[] = {
      {R"("a\"\\\/\b\f\n\r\tz")", "a\"\\/\b\f\n\r\tz"},
      {R"("\u00e9\u4e2d")", "\u00e9\u4e2d"},
      {R"("\ud83d\ude00")", "\U0001F600"},
      {R"("\uD83D\uDE00")", "\U0001F600"},
      {R"("\ud83d")", "\uFFFD"},
      {R"("\ude00x")", "\uFFFDx"},
      {R"("\ud83d\u0041")", "\uFFFDA"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {"\"a\xff" "b\"", "a\uFFFDb"},
      {"\"\xe2\x82\"", "\uFFFD\uFFFD"},                // truncated sequence: one per byte
      {"\"\xed\xa0\x80\"", "\uFFFD\uFFFD\uFFFD"},      // UTF-8 encoded surrogate
      {"\"\xc0\xaf\"", "\uFFFD\uFFFD"},                // overlong
      {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\u00e9 \U0001F600"},
      {"\"" + std::string(40, '\xff') + "\"", [] {
         // Forty bad bytes become forty U+FFFD of three bytes each, so 40 bytes of source give 120
         // of text. Decoding can therefore grow a string, and an output buffer sized by the source
         // would be too small.
         std::string s;
         for (int i = 0; i < 40; i++) s += "\uFFFD";
         return s;
       }()},
      {"\"" + std::string(21, 'n') + "\"", std::string(21, 'n')},
  };
  for (const Case& c : cases) {
    value v = parse(c.text);
    EXPECT_EQ(v.sv(), c.want) << c.text;
    EXPECT_EQ(v.asciiString(), isASCII(c.want)) << c.text;
  }
  // Each again at every place within the reader's blocks of sixteen and of
  // sixty-four bytes, between plain text and among runs of escapes; and the
  // same texts passed over whole by a scanner.
  for (const Case& c : cases) {
    // Drops the two quotes so that the body can be placed inside a longer string.
    const std::string body = c.text.substr(1, c.text.size() - 2);
    for (size_t lead = 0; lead <= 129; lead++) {
      const std::string pad(lead, 'p');
      const std::string escapes = "\\n\\n\\t";
      // The body stands in the text twice. The second copy starts lead + 6 bytes after the first
      // one ends, so one text tests two different offsets.
      const std::string text = "\"" + pad + body + escapes + pad + body + "q\"";
      value v = parse(text);
      EXPECT_EQ(v.sv(), pad + c.want + "\n\n\t" + pad + c.want + "q") << c.text << " after " << lead;
      const std::string listed = "[" + text + "]";
      Scanner s(listed);
      // The order of the calls is the scanner's protocol: enter the array, ask for an element,
      // pass over it, then ask again. That second question must answer no and consume the closing
      // bracket, or atEnd would not hold.
      EXPECT_TRUE(s.enterArray() && s.element() && s.skip() && !s.element() && s.atEnd())
          << c.text << " after " << lead;
    }
  }
}

TEST_P(AtEachWidth, TwoSpecialsDecodeAtAnyPlacesOfABlock) {
  // The decoder takes all of a block's special bytes from one mask and
  // copies the text between them again after each: two of them at every
  // pair of places, near and far apart, and before a block's end.
  struct Piece {
    // With a gap of 0 the two pieces touch, and the wanted texts can still simply be joined. This
    // works because no piece starts with a low surrogate escape or a UTF-8 continuation byte,
    // which could complete the unfinished piece before it. A new piece must keep to that.
    std::string text, want;
  } pieces[] = {
      {"\\n", "\n"},           {"\\\"", "\""},      {"\\\\", "\\"},         {"\\/", "/"},
      {"\\u00e9", "\u00e9"},   {"\\ud83d\\ude00", "\U0001F600"},          {"\\ud83d", "\uFFFD"},
      {"\xc3\xa9", "\u00e9"},  {"\xff", "\uFFFD"}, {"\xe2\x82", "\uFFFD\uFFFD"},
  };
  for (const Piece& a : pieces) {
    for (const Piece& b : pieces) {
      // Steps of five keep the number of texts down and still put the first piece at fifteen
      // different offsets within sixteen bytes, since 0, 5, 10 up to 70 all differ modulo 16. The
      // gap takes every length, so the second piece meets every distance up to 70.
      for (size_t lead = 0; lead <= 70; lead += 5) {
        for (size_t gap = 0; gap <= 70; gap++) {
          // Ending soon after (read in short blocks) and long after.
          for (size_t after : {1, 70}) {
            const std::string pad(lead, 'p'), mid(gap, 'm'), tail(after, 'q');
            const std::string text = "\"" + pad + a.text + mid + b.text + tail + "\"";
            value v = parse(text);
            // ASSERT ends the test at the first wrong text. There are 10 x 10 x 15 x 71 x 2 =
            // 213,000 of them, and one broken offset would otherwise flood the report.
            ASSERT_EQ(v.sv(), pad + a.want + mid + b.want + tail) << text;
          }
        }
      }
    }
  }
}

TEST_P(AtEachWidth, StringFaultsAreFoundAtEveryPlaceOfABlock) {
  // A fault after plain text and escapes of any length, read and passed
  // over alike: the scanner refuses what the parser refuses.
  const std::string faults[] = {"\\x", "\\u12g4", "\\u12", "\t", "\n", "\x1f", std::string(1, '\0'), "\\"};
  for (const std::string& fault : faults) {
    for (size_t lead = 0; lead <= 129; lead++) {
      // The second form puts escapes before the fault, so that it is also met after decoding has
      // begun.
      for (const std::string& before : {std::string(lead, 'p'), std::string(lead, 'p') + "\\n\\u00e9"}) {
        // Ending right after the fault, and with a long plain tail behind it.
        for (const std::string& after : {std::string("\""), std::string(70, 'q') + "\""}) {
          const std::string text = "\"" + before + fault + after;
          EXPECT_FALSE(parseJSON(text).has_value()) << text;
          Scanner s(text);
          // Either half may report the fault: skip can fail outright, or the text can be left
          // unfinished. What must not happen is that both succeed.
          EXPECT_FALSE(s.skip() && s.atEnd()) << text;
          // A fresh scanner, because the one above has already moved or failed. It reads the
          // string's text where the other passes over it, and the two ways must refuse the same
          // inputs.
          Scanner d(text);
          std::string_view v;
          EXPECT_FALSE(d.string(v) && d.atEnd()) << text;
        }
      }
    }
  }
}

TEST_P(AtEachWidth, StringSkipCarriesEscapesAcrossBlocks) {
  // A string's text (after its opening quote) and the offset in it just
  // past its closing quote, or npos when it is refused. The skip checks
  // blocks of 64 bytes from the opening quote on, and what an escape at a
  // block's end leaves for the next (an escaped first byte, a \u's digits)
  // must be carried there.
  constexpr size_t kNo = std::string::npos;
  struct Case {
    std::string text;
    size_t end;
  };
  std::vector<Case> cases;
  auto plain = [](size_t n) { return std::string(n, 'a'); };
  const std::string good[] = {"\\n", "\\\"", "\\\\", "\\/", "\\b", "\\f", "\\r", "\\t", "\\u00e9", "\\uD83D\\udE00"};
  const std::string bad[] = {"\\x", "\\'", "\\U0041", "\\0", std::string("\\\x01", 2), "\\u12g4", "\\u123\"",
                             "\x01", "\x1f", std::string(1, '\0')};
  // Each escape at every place of three blocks, right before the closing
  // quote and with text after it; and a run of them from either parity.
  for (size_t at = 0; at < 3 * 64; at++) {
    for (const std::string& e : good) {
      cases.push_back({plain(at) + e + "\"", at + e.size() + 1});
      cases.push_back({plain(at) + e + plain(9) + "\"", at + e.size() + 10});
    }
    for (const std::string& e : bad) cases.push_back({plain(at) + e + plain(9) + "\"", kNo});
  }
  // Blocks are counted from the opening quote, so text offset 0 is block offset 1. With no lead,
  // the backslashes of a run of two-byte escapes fall on block offsets 1, 3 up to 63, and the
  // block ends between a backslash and its letter. A lead of one byte makes the pairs end exactly
  // with the block.
  for (size_t lead = 0; lead < 2; lead++) {
    for (const std::string& e : good) {
      std::string run = plain(lead);
      while (run.size() < 3 * 64) run += e;
      cases.push_back({run + "\"", run.size() + 1});
    }
  }
  // Runs of backslashes ending at a block's last byte and around it: an
  // odd run escapes what follows, an even one does not.
  for (size_t last : {62, 63, 64, 65, 126, 127, 128}) {
    // The head is last + 1 bytes long whatever n is, so the wanted ends depend on last and on the
    // parity alone.
    for (size_t n = 1; n <= 7; n++) {
      const std::string head = plain(last + 1 - n) + std::string(n, '\\');
      const bool odd = n % 2;
      // With an odd run the first quote is escaped, and the string closes after five more bytes
      // and a quote: last + 1 + 1 + 5 + 1 = last + 8. With an even run the backslashes pair up
      // among themselves and that first quote closes the string at last + 2.
      cases.push_back({head + "\"" + plain(5) + "\"", odd ? last + 8 : last + 2});
      cases.push_back({head + "n" + plain(5) + "\"", last + 8});
      cases.push_back({head + "x" + plain(5) + "\"", odd ? kNo : last + 8});
      cases.push_back({head + "u0041\"", last + 7});
      cases.push_back({head + "u00\"", odd ? kNo : last + 5});
    }
  }
  // A \u whose digits straddle a block's end, each digit in turn bad.
  for (size_t at = 56; at <= 66; at++) {
    // The digits lie at block offsets at + 3 to at + 6. So at = 58 leaves three digits in the
    // first block and one in the next, at = 60 leaves one and three, and the values around these
    // keep the digits on one side. Hexadecimal letters of both cases must be accepted.
    cases.push_back({plain(at) + "\\u0a1F" + plain(3) + "\"", at + 10});
    for (size_t d = 0; d < 4; d++) {
      // The wrong characters include a quote and a backslash, which mean something elsewhere in a
      // string but must count here as bad digits and not as a close or a new escape.
      for (char wrong : {'g', '"', '\\', ' ', '\0'}) {
        std::string digits = "0a1F";
        digits[d] = wrong;
        cases.push_back({plain(at) + "\\u" + digits + plain(3) + "\"", kNo});
      }
    }
  }
  // A control byte right before and right after the closing quote: only
  // the one inside the string is refused.
  for (size_t at = 60; at <= 68; at++) {
    cases.push_back({plain(at) + "\x01\"", kNo});
    // The control byte lies behind the closing quote, so the skip must succeed and stop before it,
    // even when both are in the same block. parseJSON still refuses the text, because that byte is
    // not white space.
    cases.push_back({plain(at) + "\"\x01", at + 1});
    cases.push_back({plain(at) + "\\n\x1f\"", kNo});
  }
  // Strings that are never closed, ending around a block's end.
  for (size_t n : {0, 1, 62, 63, 64, 65, 66, 127, 128, 129}) {
    cases.push_back({plain(n), kNo});
    if (n >= 1) cases.push_back({plain(n - 1) + "\\", kNo});
    if (n >= 2) cases.push_back({plain(n - 2) + "\\\"", kNo});
    if (n >= 4) cases.push_back({plain(n - 4) + "\\u12", kNo});
  }

  for (const Case& c : cases) {
    // The string at the end of the text (its last bytes read from a short
    // tail), and with more text after it (read in whole blocks).
    for (size_t after : {0, 130}) {
      const std::string text = "\"" + c.text + std::string(after, ' ');
      Scanner s(text);
      const bool passed = s.skip();
      // The wanted ends leave out the opening quote, which pos() counts, hence the + 1. The
      // position is compared only after a successful skip.
      EXPECT_EQ(passed ? s.pos() : kNo, c.end == kNo ? kNo : c.end + 1) << after << " after " << text;
      // A skip may succeed with other text behind the string, for instance after an even run of
      // backslashes and a quote. The parser wants exactly one value, so it must accept just those
      // texts where nothing but the added spaces is left.
      const bool whole = passed && text.find_first_not_of(' ', s.pos()) == std::string::npos;
      EXPECT_EQ(parseJSON(text).has_value(), whole) << text;
    }
  }
}

TEST_P(AtEachWidth, DecodedStringsTakenKeepTheirTextAlone) {
  // A long decoded string, then shorter ones: each taken is its own text,
  // whatever the buffer held before.
  const std::string longText(100, 'x');
  // The 101-byte string comes first, so leftovers of it would show up in the short ones after it.
  // "plain" has no escape and tests the case where nothing needed decoding.
  const std::string text = "[\"" + longText + "\\n\", \"a\\tb\", \"plain\", \"\\u00e9\"]";
  Scanner s(text);
  ASSERT_TRUE(s.enterArray());
  std::vector<std::string> got;
  while (s.element()) {
    std::string_view v;
    ASSERT_TRUE(s.string(v));
    std::string kept;
    // takeString is asked first, and when it declines the text is copied from the view. Both
    // happen before the next element is read, so the kept text does not rely on the view surviving
    // that step.
    if (!s.takeString(kept)) kept.assign(v);
    got.push_back(std::move(kept));
  }
  EXPECT_TRUE(s.atEnd());
  EXPECT_EQ(got, (std::vector<std::string>{longText + "\n", "a\tb", "plain", "\u00e9"}));
}

// The values of a text as the scanner walks it, entering every object and
// array and passing over everything else; -1 when the walk fails.
int walk(Scanner& s) {
  // The container counts as one value itself, so [[],[],[[]]] gives 1 + 1 + 1 + 2 = 5. The text
  // that starts with a space reaches its count of 6 only if peek steps over white space; otherwise
  // it would be skipped as a single value.
  int values = 1;
  const char c = s.peek();
  if (c == '{' || c == '[') {
    if (!(c == '{' ? s.enterObject() : s.enterArray())) return -1;
    std::string_view key;
    while (c == '{' ? s.member(key) : s.element()) {
      const int inner = walk(s);
      if (inner < 0) return -1;
      values += inner;
    }
    // member and element answer false both at the closing bracket and at a fault, so the loop's
    // end alone proves nothing; ok() tells the two apart.
    return s.ok() ? values : -1;
  }
  return s.skip() ? values : -1;
}

TEST(Scanner, WalksNestedValuesAsTheParserReadsThem) {
  // A comma is owed after every member or element but the last, also when
  // it closed objects and arrays of its own.
  struct Case {
    const char* text;
    int values;  // -1: refused
  } cases[] = {
      {R"({"a":{"b":1},"c":[1,[2,{}],{"x":[]}],"d":3})", 11},
      {R"([[],[],[[]]])", 5},
      {R"([{"a":1},{"b":[{}]},3])", 7},
      {" [ 1 , [ 2 ] , { \"k\" : 3 } ] ", 6},
      {"{}", 1},
      {R"({"a":{}"b":1})", -1},
      {R"([[][]])", -1},
      {R"([[],,[]])", -1},
      {R"({"a":[1,],"b":2})", -1},
      {R"({"a":{"b":1},})", -1},
      {R"({,"a":1})", -1},
      {R"([{"a":1}{"b":2}])", -1},
      {R"({"a":[{"b":[1]}]})", 5},
      {R"({"a":[{"b":[1]}})", -1},
  };
  for (const Case& c : cases) {
    Scanner s(c.text);
    const int got = walk(s);
    // The walk may finish its value with text still left over, so a count is trusted only when the
    // input is used up.
    const bool whole = got >= 0 && s.atEnd();
    EXPECT_EQ(whole ? got : -1, c.values) << c.text;
    EXPECT_EQ(parseJSON(c.text).has_value(), c.values >= 0) << c.text;
  }
}

TEST_P(AtEachWidth, KeysReadAsTheParserReadsThem) {
  // Keys of plain ASCII that end within 16 bytes are read in one step when
  // nothing stands between comma, key and colon; every other key, and any
  // white space, the general way. Each key at each place of an object.
  const std::vector<std::pair<std::string, std::string>> keys = {
      {"", ""},
      {"k", "k"},
      {std::string(15, 'k'), std::string(15, 'k')},
      {std::string(16, 'k'), std::string(16, 'k')},
      {std::string(17, 'k'), std::string(17, 'k')},
      {"a\\nb", "a\nb"},
      {"a\\\"b", "a\"b"},
      {"caf\xc3\xa9", "caf\u00e9"},
      {"a\xff", "a\uFFFD"},
  };
  for (const auto& [text, want] : keys) {
    for (const char* colon : {":", " :", ": "}) {
      for (const char* comma : {",", " , "}) {
        // Without padding the last key stands six bytes before the end of the text, too near for a
        // read of 16 bytes. Twenty spaces give it that room, so the same key is read both ways.
        for (size_t tail : {0, 20}) {
          const std::string pad(tail, ' ');
          const std::string member = "\"" + text + "\"" + colon + "1";
          const std::string doc = "{" + member + comma + member + comma + "\"z\":2}" + pad;
          Scanner s(doc);
          ASSERT_TRUE(s.enterObject()) << doc;
          std::vector<std::string> got;
          std::string_view key;
          while (s.member(key)) {
            // The key is a view, so its text is copied before the scanner moves on to the value.
            got.emplace_back(key);
            ASSERT_TRUE(s.skip()) << doc;
          }
          EXPECT_TRUE(s.atEnd()) << doc;
          // The scanner reports a repeated key each time it meets it. Merging duplicates is the
          // parser's work, so the name is expected twice here.
          EXPECT_EQ(got, (std::vector<std::string>{want, want, "z"})) << doc;
        }
      }
    }
  }
  // What is not one member is refused as the parser refuses it.
  for (const char* doc : {R"({"a"1})", R"({"a":1"b":2})", R"({"a":1,,"b":2})", R"({"a":1,"bbbbbbbbbbbbbbbbbbbb"})",
                          R"({"aaaaaaaaaaaaaaaaaaaa":1,"b" 2})", "{\"a\":1,\"b\x01\":2}"}) {
    Scanner s(doc);
    std::string_view key;
    bool whole = s.enterObject();
    while (whole && s.member(key)) whole = s.skip();
    // When member meets a fault it returns false and leaves whole true, exactly as at a proper
    // end. The refusal then has to come from atEnd, which must not hold after a fault.
    EXPECT_FALSE(whole && s.atEnd()) << doc;
    EXPECT_FALSE(parseJSON(doc).has_value()) << doc;
  }
}

TEST_P(AtEachWidth, FieldTextIsTheStringOrNothing) {
  // Each value in a list: its text when it is a string, else "" with the
  // value passed over; a fault ends the list.
  struct Case {
    const char* text;
    std::vector<std::string> want;
    bool whole;
  } cases[] = {
      {R"(["abc","a\nb\u00e9",12,null,{"x":"y"},[1,"z"],true,""])", {"abc", "a\nb\u00e9", "", "", "", "", "", ""}, true},
      {R"([ "a" , 1 ])", {"a", ""}, true},
      {R"(["ok","bad\x"])", {"ok"}, false},
      {R"([1,{"x":}])", {""}, false},
      {R"(["a",tru])", {"a"}, false},
  };
  for (const Case& c : cases) {
    Scanner s(c.text);
    ASSERT_TRUE(s.enterArray()) << c.text;
    std::vector<std::string> got;
    while (s.element()) {
      // The starting text is one that no case wants, so a call that left the view untouched for a
      // number or null would be noticed.
      std::string_view v = "unset";
      // A false answer is a fault and must also leave the view empty, so that a caller who ignores
      // the result gets no half-read text.
      if (!s.stringOrSkip(v)) {
        EXPECT_TRUE(v.empty()) << c.text;
        break;
      }
      got.emplace_back(v);
    }
    EXPECT_EQ(got, c.want) << c.text;
    EXPECT_EQ(s.atEnd(), c.whole) << c.text;
  }
}

TEST(ParseJSON, RejectsWhatIsNotExactlyOneValue) {
  // The list includes things JavaScript itself would take but JSON does not: single quotes, bare
  // keys, a leading plus, NaN and a trailing comma. Form feed and vertical tab are white space for
  // jsTrim but not for JSON, and a byte order mark is refused as well.
  const char* bad[] = {
      "", " ", "1 2", "{} x", "[1,]", "[1 2]", "{\"a\"}", "{\"a\":1,}", "{'a':1}", "{a:1}",
      "01", "1.", ".5", "+1", "-", "1e", "1e+", "-x", "tru", "nul", "falsey", "NaN",
      "Infinity", "\"abc", "\"\\x\"", "\"\\u12\"", "\"\\u12g4\"", "\"a\tb\"", "\"a\nb\"",
      "[", "]", "{", "}", "[1", "{\"a\":", "\"\\", "\xef\xbb\xbf{}", "\f1", "1\v",
  };
  for (const char* t : bad) EXPECT_FALSE(parseJSON(t).has_value()) << t;
  // The length is given because a zero byte would end an ordinary literal, and the parser would
  // then see a valid "1".
  EXPECT_FALSE(parseJSON(std::string_view("1\0", 2)).has_value());
  EXPECT_TRUE(parseJSON(" \t\r\n[ ] \n").has_value());
}

TEST(ParseJSON, NestingIsCappedInsteadOfOverflowingTheStack) {
  auto nested = [](int depth, const char* open, const char* close, const char* inner) {
    std::string s;
    for (int i = 0; i < depth; i++) s += open;
    s += inner;
    for (int i = 0; i < depth; i++) s += close;
    return s;
  };
  // The limit counts open arrays and objects, and the number inside adds none.
  EXPECT_TRUE(parseJSON(nested(kMaxDepth, "[", "]", "1")).has_value());
  EXPECT_FALSE(parseJSON(nested(kMaxDepth + 1, "[", "]", "1")).has_value());
  // The inner {} is a level too: 512 objects around it make 513 and are refused, while 511 around
  // it make exactly the 512 allowed.
  EXPECT_TRUE(parseJSON(nested(kMaxDepth, "{\"a\":", "}", "{}")).has_value() == false);
  EXPECT_TRUE(parseJSON(nested(kMaxDepth - 1, "{\"a\":", "}", "{}")).has_value());
  // A hostile line far deeper than any stack.
  EXPECT_FALSE(parseJSON(std::string(1000000, '[')).has_value());
  // Each repetition opens an array and an object, so this is 400,000 levels of mixed nesting.
  EXPECT_FALSE(parseJSON(nested(200000, "[{\"x\":", "}]", "0")).has_value());
}

// ---- property access

TEST(Access, PropertyReadsOnUndefinedAndNullThrow) {
  // Caught by hand and not with EXPECT_THROW, because the key carried by the exception is checked
  // as well.
  try {
    get(value(jsNull), "a");
    FAIL() << "no throw";
  } catch (const jsThrow& t) {
    EXPECT_EQ(t.key, "a");
  }
  try {
    get(value(), size_t{7});
    FAIL() << "no throw";
  } catch (const jsThrow& t) {
    // An index is reported as its decimal text, so the handler sees one form of key for both
    // overloads.
    EXPECT_EQ(t.key, "7");
  }
  EXPECT_TRUE(opt(value(jsNull), "a").isUndefined());
  EXPECT_TRUE(opt(value(), size_t{0}).isUndefined());
  EXPECT_TRUE(opt(parse(R"({"a":{"b":2}})"), "a").isObject());
}

TEST(Access, ReadsByKind) {
  value doc = parse(R"({"arr":[10,20,null],"s":"a\ud83d\ude00b","n":5,"t":true,"o":{"0":"zero"}})");
  value a = get(doc, "arr");
  value s = get(doc, "s");
  // Keys are texts even for arrays, so "01" and "-1" are not indexes and find nothing. The string
  // s has four UTF-16 units: a, two surrogate halves and b. Each half on its own reads as U+FFFD.
  // "length" reads as undefined on arrays and strings, so a caller has to use the size helpers.
  struct Case {
    value v;
    std::string key;
    std::string want;  // compact JSON, or <undefined>
  } cases[] = {
      {a, "1", "20"},           {a, "2", "null"},       {a, "3", "<undefined>"},
      {a, "01", "<undefined>"}, {a, "length", "<undefined>"},
      {a, "-1", "<undefined>"}, {s, "0", "\"a\""},      {s, "1", "\"\uFFFD\""},
      {s, "2", "\"\uFFFD\""},   {s, "3", "\"b\""},      {s, "4", "<undefined>"},
      {s, "length", "<undefined>"}, {get(doc, "n"), "x", "<undefined>"},
      {get(doc, "t"), "0", "<undefined>"}, {get(doc, "o"), "0", "\"zero\""},
      {doc, "missing", "<undefined>"},
  };
  for (const Case& c : cases) EXPECT_EQ(compact(get(c.v, c.key)), c.want) << c.key;
  EXPECT_EQ(get(a, size_t{0}).number(), 10);
  EXPECT_TRUE(get(a, size_t{99}).isUndefined());
  // A numeric index on an object looks up its decimal text, here the key "0".
  EXPECT_EQ(get(get(doc, "o"), size_t{0}).sv(), "zero");
  EXPECT_TRUE(has(a, "2"));
  EXPECT_FALSE(has(a, "3"));
  EXPECT_TRUE(has(doc, "n"));
  // has and get differ on strings: get finds a unit at "0", while has answers false.
  EXPECT_FALSE(has(s, "0"));
  EXPECT_EQ(arr(a)[1].number(), 20);
  EXPECT_TRUE(arr(a)[5].isUndefined());
  EXPECT_TRUE(arr(s).empty());
}

TEST(Access, KeysInPropertyOrder) {
  // A string has one key per UTF-16 unit, and the emoji takes two, so two characters give three
  // keys.
  EXPECT_EQ(keysOf(value("a\U0001F600")), (std::vector<std::string>{"0", "1", "2"}));
  EXPECT_EQ(keysOf(parse("[1,2]")), (std::vector<std::string>{"0", "1"}));
  EXPECT_TRUE(keysOf(value(3.0)).empty());
  // 4294967295 is one past the largest array index, so it stays among the ordinary keys, as do
  // "01", "-1" and "+1", which are not plain index spellings. Those follow the three real indexes
  // in the order they were inserted.
  value o = parse(R"({"z":1,"10":2,"4294967295":3,"2":4,"01":5,"4294967294":6,"-1":7,"+1":8})");
  EXPECT_EQ(keysOf(o), (std::vector<std::string>{"2", "10", "4294967294", "z", "4294967295",
                                                 "01", "-1", "+1"}));
  auto entries = entriesOf(o);
  ASSERT_EQ(entries.size(), 8u);
  EXPECT_EQ(entries[0].first, "2");
  EXPECT_EQ(entries[0].second.number(), 4);
}

TEST(Access, ObjectsAreSharedReferences) {
  value o = newObject();
  // Copying the handle shares the body, so the three writes through o below are visible through
  // alias. The second write to "b" changes its value but not its place.
  value alias = o;
  o.asObject()->set("b", 1);
  o.asObject()->set("a", 2);
  o.asObject()->set("b", 3);
  EXPECT_EQ(compact(alias), R"({"b":3,"a":2})");
  value arrv(Array{value(1), value("x")});
  arrv.asArray()->push_back(o);
  EXPECT_EQ(compact(arrv), R"([1,"x",{"b":3,"a":2}])");
}

TEST(Coercions, ByKind) {
  value vals[] = {value(), value(jsNull), value(false), value(true), value(0.0), value(-0.0),
                  value(std::nan("")), value(2.5), value(""), value("0"), parse("[]"),
                  parse("{}")};
  // The three answer arrays run parallel to vals by position, so a value added there needs an
  // entry in each. The string "0" at position 9 is truthy because it is not empty, and empty
  // arrays and objects are truthy too.
  bool truthyWant[] = {false, false, false, true, false, false, false, true, false, true, true, true};
  bool nullishWant[] = {true, true, false, false, false, false, false, false, false, false, false, false};
  bool objWant[] = {false, false, false, false, false, false, false, false, false, false, true, true};
  for (size_t i = 0; i < std::size(vals); i++) {
    EXPECT_EQ(truthy(vals[i]), truthyWant[i]) << i;
    EXPECT_EQ(nullish(vals[i]), nullishWant[i]) << i;
    EXPECT_EQ(isObj(vals[i]), objWant[i]) << i;
  }
  EXPECT_EQ(str(value("x")), "x");
  EXPECT_EQ(str(value(1)), "");
  EXPECT_EQ(num(value(2.5)), 2.5);
  EXPECT_FALSE(num(value("2")).has_value());
  EXPECT_EQ(num0(value("2")), 0);
  EXPECT_TRUE(orObj(value(jsNull)).isObject());
  // orObj replaces undefined and null alone, so false passes through it; objOr replaces whatever
  // is not an object or array, false included.
  EXPECT_TRUE(orObj(value(false)).isBool());
  EXPECT_TRUE(objOr(value(false)).isObject());
  value a = parse("[1]");
  // Comparing the addresses shows that the same array comes back and not a copy, so writes through
  // the result reach the original.
  EXPECT_EQ(objOr(a).asArray(), a.asArray());
}

// ---- text of values

TEST(Text, JsString) {
  // Nested arrays join with commas and lose their brackets, and null inside an array becomes empty
  // text. That makes "1", "", "2,3" and "x" into 1,,2,3,x.
  EXPECT_EQ(jsString(parse(R"([1,null,[2,3],"x"])")), "1,,2,3,x");
  EXPECT_EQ(jsString(parse(R"([{"a":1},[],[null],true])")), "[object Object],,,true");
  EXPECT_EQ(jsString(value()), "undefined");
  EXPECT_EQ(jsString(value(jsNull)), "null");
  EXPECT_EQ(jsString(value(false)), "false");
  EXPECT_EQ(jsString(value(1e21)), "1e+21");
  EXPECT_EQ(jsString(parse("{}")), "[object Object]");
  EXPECT_EQ(jsString(value(Array{value(), value(1)})), ",1");
}

TEST(Text, NumToString) {
  // The cases sit on both sides of the switches to exponent form: 1e21 uses it while
  // 999999999999999900000 is written out, and 1e-7 uses it while 0.000001 is not. Minus zero
  // prints without its sign.
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {0.1 + 0.2, "0.30000000000000004"}, {1e21, "1e+21"}, {-1.5e-7, "-1.5e-7"},
      {1e-7, "1e-7"}, {0.000001, "0.000001"}, {2.5e-7, "2.5e-7"}, {1.5, "1.5"}, {100, "100"},
      {999999999999999900000.0, "999999999999999900000"}, {123e-20, "1.23e-18"},
      {std::nan(""), "NaN"}, {-0.0, "0"}, {0.0, "0"},
      {std::numeric_limits<double>::infinity(), "Infinity"},
      {-std::numeric_limits<double>::infinity(), "-Infinity"}, {5e-324, "5e-324"},
      {1.7976931348623157e308, "1.7976931348623157e+308"}, {-42, "-42"}, {0.5, "0.5"},
      {123456.789, "123456.789"}, {1e100, "1e+100"}, {4.35, "4.35"},
  };
  for (const Case& c : cases) EXPECT_EQ(numToString(c.x), c.want);
}

TEST(Text, ToFixed1RoundsTheExactValueTiesUp) {
  // Rounding goes by the stored binary value and not by the decimal in the source. 1.25 is exact,
  // hence a real tie, and moves away from zero, as does -1.25. 1.35 is stored slightly above and
  // gives 1.4, while 1.45 is stored slightly below and gives 1.4 as well. 1e21 is written out in
  // digits here, unlike in numToString.
  struct Case {
    double x;
    const char* want;
  } cases[] = {
      {1.25, "1.3"}, {1.35, "1.4"}, {9.96, "10.0"}, {0.05, "0.1"}, {0.25, "0.3"},
      {12.34, "12.3"}, {0, "0.0"}, {0.95, "0.9"},  // 0.95 is stored below 0.95
      {1.45, "1.4"}, {5e-324, "0.0"}, {123456789.05, "123456789.0"},
      {9007199254740993.0, "9007199254740992.0"}, {1e21, "1000000000000000000000.0"},
      {-1.25, "-1.3"}, {std::nan(""), "NaN"},
  };
  for (const Case& c : cases) EXPECT_EQ(toFixed1(c.x), c.want) << c.x;
}

TEST(Text, JsRound) {
  // Ties go towards positive infinity, so -2.5 gives -2. The largest double below 0.5 shows why
  // adding 0.5 and taking the floor is not enough: the sum rounds up to 1, and the answer would be
  // 1 instead of 0.
  struct Case {
    double x, want;
  } cases[] = {{2.5, 3}, {-2.5, -2}, {0.49999999999999994, 0}, {1.4, 1}, {-1.6, -2},
               {4503599627370495.5, 4503599627370496}, {1e300, 1e300}};
  for (const Case& c : cases) EXPECT_EQ(jsRound(c.x), c.want) << c.x;
}

TEST(Text, StringifyWithAOneSpaceGap) {
  value v = parse(R"({"a":1,"b":[]})");
  EXPECT_EQ(jsStringify(v, " "), "{\n \"a\": 1,\n \"b\": []\n}");
  value nested = parse(R"({"x":[1,{"y":null}],"2":{}})");
  EXPECT_EQ(jsStringify(nested, " "),
            "{\n \"2\": {},\n \"x\": [\n  1,\n  {\n   \"y\": null\n  }\n ]\n}");
  EXPECT_EQ(jsStringify(nested), R"({"2":{},"x":[1,{"y":null}]})");
  std::string buf = "=";
  // The given indent applies to the lines after the first, since the caller has already begun that
  // one. The element gets the indent plus the gap, three spaces, and the closing bracket the
  // indent alone, two. The "=" shows that the text is appended.
  stringifyTo(buf, parse("[1]"), " ", "  ");
  EXPECT_EQ(buf, "=[\n   1\n  ]");
  EXPECT_FALSE(jsStringify(value()).has_value());
  // Undefined has no text at the top level but becomes null inside an array, so that later
  // elements keep their positions. NaN and Infinity become null because JSON cannot write them.
  EXPECT_EQ(jsStringify(value(Array{value(), value(std::nan("")), value(std::numeric_limits<double>::infinity())})),
            "[null,null,null]");
}

TEST(Text, StringifyRefusesCycles) {
  value o = newObject();
  // The object now holds a counted reference to itself, so its count is two, and letting go of o
  // would bring it down only to one.
  o.asObject()->set("self", o);
  EXPECT_THROW(jsStringify(o), std::runtime_error);
  o.asObject()->set("self", value());  // break the cycle so it is freed
}

TEST(Text, JsQuote) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"\x1f", "\"\\u001f\""},
      {"q\"\t\x01\xff", "\"q\\\"\\t\\u0001\uFFFD\""},
      {"\b\f\n\r\\", "\"\\b\\f\\n\\r\\\\\""},
      {"<>&\x7f\u2028\u2029/", "\"<>&\x7f\u2028\u2029/\""},
      {"\xf0\x9f\x98\x80 \xf0\x9f\x98", "\"\U0001F600 \uFFFD\uFFFD\uFFFD\""},
  };
  for (const Case& c : cases) {
    std::string out;
    EXPECT_EQ(jsQuote(out, c.in), c.want);
  }
}

// ---- strings

TEST(Strings, SlicesCountUtf16Units) {
  const std::string s = "a\U0001F600b";  // units: a, high, low, b
  EXPECT_EQ(u16len(s), 4u);
  // A cut through the emoji leaves U+FFFD for the half that remains, so {0, 2} gives "a" and
  // U+FFFD, while {1, 3} takes both halves and gives the emoji whole. Negative bounds count from
  // the end: -1 becomes 4 - 1 = 3, and 99 is clamped to 4. A start behind the end gives an empty
  // text.
  struct Case {
    int64_t start, end;
    std::string want;
  } cases[] = {
      {0, 2, "a\uFFFD"}, {0, 3, "a\U0001F600"}, {2, 4, "\uFFFDb"}, {2, 3, "\uFFFD"},
      {1, 3, "\U0001F600"}, {2, 1, ""}, {-1, 99, "b"}, {-99, 1, "a"}, {4, 9, ""},
      {1, 2, "\uFFFD"}, {0, -1, "a\U0001F600"},
  };
  for (const Case& c : cases) EXPECT_EQ(jsSlice(s, c.start, c.end), c.want) << c.start << "," << c.end;
  EXPECT_EQ(jsSliceFrom(s, -1), "b");
  EXPECT_EQ(jsSliceFrom(s, 2), "\uFFFDb");
  EXPECT_EQ(jsSlice("hello", -3, -1), "ll");
  EXPECT_EQ(jsSlice("\u00e9t\u00e9", 1, 3), "t\u00e9");
  EXPECT_EQ(jsSlice("x\xffy", 1, 3), "\uFFFDy");  // an invalid byte is one unit
  EXPECT_EQ(u16len("x\xffy\u4e2d"), 4u);
  EXPECT_EQ(sliceBounds(10, -3, 100), (std::pair<size_t, size_t>{7, 10}));
}

TEST(Strings, TrimUsesTheJavaScriptWhiteSpaceSet) {
  const std::string sp = " \t\n\v\f\r\u00a0\u1680\u2000\u200a\u2028\u2029\u202f\u205f\u3000\ufeff";
  EXPECT_EQ(jsTrim(sp + "x y" + sp), "x y");
  EXPECT_EQ(jsTrimStart(sp + "x "), "x ");
  EXPECT_EQ(jsTrimEnd(" x" + sp), " x");
  EXPECT_EQ(jsTrim(sp), "");
  // Not white space in JavaScript: U+180E, U+200B, U+0085; nor a bad byte.
  EXPECT_EQ(jsTrim("\u180ex\u200b"), "\u180ex\u200b");
  EXPECT_EQ(jsTrim("\u0085x\u0085"), "\u0085x\u0085");
  // Here 0xA0 is a bare byte and not the encoded U+00A0, so it is invalid UTF-8 and stops the
  // trim.
  EXPECT_EQ(jsTrim(" \xa0x\xa0 "), "\xa0x\xa0");
  // The three bytes before the last are a proper U+3000, but a stray continuation byte follows
  // them. Trimming backwards must not join that byte to the sequence, and so nothing is removed.
  EXPECT_EQ(jsTrimEnd("x\xe3\x80\x80\x80"), "x\xe3\x80\x80\x80");
  for (uint32_t cp : {0x09u, 0x20u, 0xa0u, 0x2028u, 0xfeffu}) EXPECT_TRUE(isJSSpace(cp)) << cp;
  for (uint32_t cp : {0x08u, 0x85u, 0x180eu, 0x200bu, 0x2060u}) EXPECT_FALSE(isJSSpace(cp)) << cp;
}

TEST(Strings, FirstLine) {
  // max includes the ellipsis, so a limit of 5 keeps four units of "hello world". A carriage
  // return stays, because the line ends at \n alone. With a limit of 4 the cut falls after a, b
  // and half of the emoji, and that half becomes U+FFFD. A limit of 0 leaves no room even for the
  // ellipsis.
  struct Case {
    std::string in;
    int64_t max;
    std::string want;
  } cases[] = {
      {"  hello world\nmore", 5, "hell\u2026"},
      {"  hello world\nmore", 11, "hello world"},
      {"a\r\nb", 10, "a\r"},
      {"\u3000title\u3000", 10, "title"},
      {"ab\U0001F600cd", 3, "ab\u2026"},
      {"ab\U0001F600cd", 4, "ab\uFFFD\u2026"},
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 1, "\u2026"},
      {"abcd", 0, ""},
  };
  for (const Case& c : cases) {
    std::string got = firstLine(c.in, c.max);
    EXPECT_EQ(got, c.want) << c.in << " " << c.max;
    // Whatever was cut or replaced, the result must not be longer than the limit, with a negative
    // limit counting as 0.
    EXPECT_LE(static_cast<int64_t>(u16len(got)), std::max<int64_t>(c.max, 0));
  }
}

TEST(Strings, BaseAndFilterJoin) {
  // Slashes at the end do not make an empty last segment, so "/a/b/" gives b. A path made of
  // slashes alone has no segment and comes back as it is.
  struct Case {
    const char *in, *want;
  } cases[] = {{"/a/b/", "b"}, {"", ""}, {"/", "/"}, {"//", "//"}, {"a", "a"},
               {"/x/y.txt", "y.txt"}, {"rel/dir//", "dir"}};
  for (const Case& c : cases) EXPECT_EQ(base(c.in), c.want) << c.in;
  // Empty parts are dropped before joining, so they leave no doubled or dangling separators.
  EXPECT_EQ(filterJoin(" · ", {"", "a", "", "b", ""}), "a · b");
  EXPECT_EQ(filterJoin(",", {"", ""}), "");
}

// ---- patterns

TEST(Patterns, Translation) {
  // The JavaScript white-space set in RE2 spelling, without brackets, so that it can stand alone
  // in a class or be merged into an existing one. RE2's own \s covers ASCII only, which is why the
  // translation has to spell the set out.
  const std::string L =
      "\\t\\n\\v\\f\\r \\x{a0}\\x{1680}\\x{2000}-\\x{200a}\\x{2028}\\x{2029}\\x{202f}\\x{205f}"
      "\\x{3000}\\x{feff}";
  // A dot must exclude four line terminators, where RE2 by default excludes just \n, but inside a
  // class it is an ordinary character. The case [\]a]. checks that an escaped bracket does not
  // close the class, so that the dot after it is still translated. "i" becomes a prefix and "g"
  // leaves no trace. A backslash at the end is passed on as it is.
  struct Case {
    const char *src, *flags;
    std::string want;
  } cases[] = {
      {"a\\sb", "", "a[" + L + "]b"},
      {"[\\s,]", "", "[" + L + ",]"},
      {"\\S+", "", "[^" + L + "]+"},
      {"[^\\S]", "", "[^\\S]"},
      {"<\\/x>", "", "</x>"},
      {"a.b[.]", "", "a[^\\n\\r\\x{2028}\\x{2029}]b[.]"},
      {"\\d\\w\\b\\.\\[", "", "\\d\\w\\b\\.\\["},
      {"[\\]a].", "", "[\\]a][^\\n\\r\\x{2028}\\x{2029}]"},
      {"x\\", "", "x\\"},
      {"\\b1M\\b", "i", "(?i)\\b1M\\b"},
      {"é.", "g", "é[^\\n\\r\\x{2028}\\x{2029}]"},
  };
  for (const Case& c : cases) EXPECT_EQ(jsReSource(c.src, c.flags), c.want) << c.src;
}

TEST(Patterns, GroupThatDidNotTakePartIsNotEmpty) {
  Pattern alt = jsRe("(a)|(b)");
  auto m = alt.exec("xb");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->index, 1u);
  // The match went through the second alternative, so the first group took no part. A group number
  // past the last one below gives the same answer and no error.
  EXPECT_FALSE(group(*m, 1).has_value());
  EXPECT_EQ(group(*m, 2), "b");
  EXPECT_FALSE(group(*m, 9).has_value());

  // Matching empty, even on an empty text without storage, takes part.
  Pattern empty = jsRe("^(x*)(y)?$");
  // A default string_view has a null data pointer, and RE2 marks a group that took no part with a
  // null pointer too. On such a text an empty match could be confused with no match, so both kinds
  // of empty text are tried.
  for (std::string_view text : {std::string_view(), std::string_view("")}) {
    auto e = empty.exec(text);
    ASSERT_TRUE(e);
    EXPECT_EQ(group(*e, 0), "");
    EXPECT_EQ(group(*e, 1), "");
    EXPECT_FALSE(group(*e, 2).has_value());
  }
  EXPECT_FALSE(jsRe("z").exec("abc").has_value());
}

TEST(Patterns, JavaScriptSemantics) {
  EXPECT_TRUE(jsRe("^a\\sb$").test("a\u3000b"));
  EXPECT_TRUE(jsRe("^a\\sb$").test("a\ufeffb"));
  EXPECT_FALSE(jsRe("^a\\sb$").test("a\u200bb"));
  EXPECT_FALSE(jsRe("^a.b$").test("a\u2028b"));
  EXPECT_TRUE(jsRe("^a.b$").test("a\u00e9b"));
  EXPECT_TRUE(jsRe("^a[^x]b$").test("a\nb"));
  EXPECT_TRUE(jsRe("^text$", "i").test("TEXT"));
  EXPECT_FALSE(jsRe("^text$").test("TEXT"));
  // The group is lazy and white space follows it, so the space after /model is left to the \s* and
  // does not end up in the group.
  auto m = jsRe("<command-name>\\s*([^<]+?)\\s*<\\/command-name>").exec(
      "<command-name> /model </command-name>");
  ASSERT_TRUE(m);
  EXPECT_EQ(group(*m, 1), "/model");
}

TEST(Patterns, TheReadersPatternsCompile) {
  // Every constant pattern of the readers; a bad one would stop the program.
  const char* js[] = {
      "Permission for this action was denied by the Claude Code auto mode classifier\\. Reason: "
      "(?:\\[([^\\]\\n]{1,80})\\]|([^.\\n]{1,120}))",
      "Permission to use .{1,200}? has been denied", "^\\s*<[a-z][a-z-]*[\\s>]",
      "^\\[Request interrupted", "^<local-command-stdout>Set model to `([^`]+)`",
      "<command-name>\\s*([^<]+?)\\s*<\\/command-name>", "<command-args>([\\s\\S]*?)<\\/command-args>",
      "<summary>([\\s\\S]*?)<\\/summary>", "^\\s*<[a-z][a-z-]*>", "^([A-Za-z]+) (\\d+)\\.(\\d+)\\b",
      "sh$", "^[ +-]", "^(\\+\\+\\+|---) ", "search",
      "<USER_REQUEST>\\n?([\\s\\S]*?)\\n?<\\/USER_REQUEST>", "exited with code [1-9]\\d*",
      "^([ +-])\\s*\\d+\\|(.*)$", "^modelRoles:\\s*$", "^\\s+([\\w-]+):\\s*(\\S+)\\s*$",
  };
  // These are compiled with the "i" flag, unlike the list above.
  const char* jsI[] = {"^\\s*[^\\sa-z0-9]{1,3}\\s+([a-z][a-z ]{2,40}?) on(?:\\s|$)", "\\b1M\\b",
                       "^text$", "image"};
  // These go to RE2 without translation, so \d, \s and the dot have RE2's meaning here, and
  // ignoring case has to be written into the pattern as (?i).
  const char* raw[] = {
      "^mcp__[^_]+__", "^file://", "^\\d+$", "^[0-9a-fA-F]{4}$",
      "^(?:(?:Created|Completed) At: [^\\n]*\\n)+",
      "^(?:Showing lines \\d+|File Path: |The file .* is empty|Read image )",
      "^(?:Made \\d+ replacement|Target not found)", "^(?:Wrote |Created file |Appended )",
      "^(?:Command exited with code |Tool is running as a background task)",
      "^(?:Task: |No running tasks|Running tasks)", "^(?:A1: |User Skipped|User declined)",
      "^[A-Za-z0-9._:\\[\\]-]{1,100}$", "(?i)^(?:gemini-|claude-(?:opus|sonnet)-(?:5|4-8)(?:\\b|-))",
      "(?i)^claude-", "^(CLAUDE|LUMVANE_|GHOSTTY_)", ":[a-z]+$", "(?i)\\[1m\\]", "(?i)1m",
      "^claude-opus-(5|4-8)(\\b|-)", "opus-(4-0|4-1|3)", "^o[134](-|$)",
  };
  for (const char* s : js) EXPECT_TRUE(jsRe(s).re().ok()) << s;
  for (const char* s : jsI) EXPECT_TRUE(jsRe(s, "i").re().ok()) << s;
  for (const char* s : raw) EXPECT_TRUE(re2Pattern(s).re().ok()) << s;
  // Relies on this pattern staying first in js. The bracketed alternative matches, so the reason
  // is in group 1 and group 2 takes no part.
  auto denied = jsRe(js[0]).exec(
      "Permission for this action was denied by the Claude Code auto mode classifier. Reason: "
      "[Risky]");
  ASSERT_TRUE(denied);
  EXPECT_EQ(group(*denied, 1), "Risky");
  EXPECT_FALSE(group(*denied, 2).has_value());
}

TEST(PatternsDeathTest, BadPatternStopsTheProgram) {
  // gtest runs the statement in a child process, so the test run survives the stop, and then looks
  // for the message in what the child wrote to stderr.
  EXPECT_DEATH(jsRe("(unclosed"), "does not compile");
}

// ---- dates

class DateParse : public ::testing::Test {
 protected:
  // A fixed zone three hours east of UTC, spelled without tz data.
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // The text is copied because the pointer from getenv may no longer hold once setenv changes
    // the variable.
    if (tz) saved_ = tz;
    // Remembers whether TZ existed at all, since unset and set to an empty text are different
    // states to go back to.
    had_ = tz != nullptr;
    // In this notation the sign counts hours west of UTC, so -3 means three hours east. tzset then
    // makes the C library take up the change.
    setenv("TZ", "XST-3", 1);
    tzset();
  }
  void TearDown() override {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string saved_;
  bool had_ = false;
};

TEST_F(DateParse, Cases) {
  const int64_t day = 86400000;
  const int64_t jan2 = 1704153600000;  // 2024-01-02T00:00:00Z
  // A date alone is read as UTC, but a date with a time and no offset is local, so 03:04 comes out
  // three hours earlier in this zone. An offset is subtracted: 03:04 at -0130 is 04:34 UTC. Hour
  // 24 is accepted only when minutes, seconds and fraction are zero, and then means the next
  // midnight. Digits beyond milliseconds are dropped, so ,123456 gives 123, and .5 gives 500. Days
  // are checked against the month and leap years.
  struct Case {
    const char* text;
    std::optional<int64_t> want;
  } cases[] = {
      {"2024-01-02", jan2},
      {"2024-01-02T03:04", jan2 + (3 * 60 + 4) * 60000 - 3 * 3600000},  // local, UTC+3
      {"2024-01-02T24:00:00Z", jan2 + day},
      {"2024-01-02T24:00", jan2 + day - 3 * 3600000},
      {"2024-01-02T24:00:01Z", std::nullopt},
      {"2024-01-02T24:00:00.001Z", std::nullopt},
      {"2024-02-30", std::nullopt},
      {"2024-02-30T10:00", std::nullopt},
      {"2024-02-29", 1709164800000},
      {"2023-02-29", std::nullopt},
      {"2024-01-02T03:04:05.5+02:00", jan2 + ((1 * 60 + 4) * 60 + 5) * 1000 + 500},
      {"2024-01-02T03:04:05,123456Z", jan2 + ((3 * 60 + 4) * 60 + 5) * 1000 + 123},
      {"2024-01-02T03:04:05.12z", jan2 + ((3 * 60 + 4) * 60 + 5) * 1000 + 120},
      {"2024-01-02t03:04-0130", jan2 + ((4 * 60 + 34) * 60) * 1000},
      {"2024", 1704067200000},
      {"2024-03", 1709251200000},
      {"+002024-01-02", jan2},
      {"-000001-01-01", -62198755200000},
      {"1970-01-01T00:00:00Z", 0},
      {"2024-13-01", std::nullopt},
      {"2024-00-10", std::nullopt},
      {"2024-01-32", std::nullopt},
      {"2024-01-02T25:00Z", std::nullopt},
      {"2024-01-02T10:60Z", std::nullopt},
      {"2024-01-02T10:00:60Z", std::nullopt},
      {"2024-1-2", std::nullopt},
      {"20240102", std::nullopt},
      {"2024-01-02 03:04", std::nullopt},
      {"2024-01-02T03:04:05.Z", std::nullopt},
      {" 2024-01-02", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(dateParse(c.text), c.want) << c.text;
}

// ---- URLs

TEST(UrlHost, Cases) {
  struct Case {
    const char* text;
    std::optional<std::string> want;
  } cases[] = {
      {"https://EXAMPLE.Com:443/x", "example.com"},
      {"http://[::1]:8080/", "[::1]:8080"},
      {"file:///etc/hosts", ""},
      {"https:///x", std::nullopt},
      {"example.com/path", std::nullopt},
      {"http://x:080/", "x"},  // the default port, however written
      {"https://h:0443/", "h"},
      {"http://x:80/", "x"},
      {"http://x:99999/", std::nullopt},
      {"http://x:65535", "x:65535"},
      {"http://x:0443", "x:443"},
      {"  HTTPS://Host.example/a?b#c  ", "host.example"},
      {"\t\nhttp://a.b\r\n", "a.b"},
      {"ws://h:80", "h"},
      {"wss://h:80", "h:80"},
      {"ftp://u:p@Files.example:21/", "files.example"},
      {"http://user@h:8080", "h:8080"},
      {"http:example.com/x", "example.com"},
      {"http:/example.com", std::nullopt},
      {"mailto:someone@example.com", ""},
      {"foo://Host:99/p", "host:99"},
      {"foo://host", "host"},
      {"http://h:", "h"},
      {"http://h:8a", std::nullopt},
      {"http://a b/", std::nullopt},
      {"http://[::1/", std::nullopt},
      {"http://[zz::1]/", std::nullopt},
      {"http://[2001:DB8::a]:443/", "[2001:db8::a]:443"},
      {"https://[::ffff:1.2.3.4]/", "[::ffff:1.2.3.4]"},
      {"http://a@b@c/", std::nullopt},
      {"http://%41b/", "%41b"},
      {"1http://x", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(urlHost(c.text), c.want) << c.text;
}

}  // namespace
}  // namespace lumvane::chat::js
