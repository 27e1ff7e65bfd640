/*
 * Checks the request readers through parseRequest, so each case starts from a JSON line as a
 * client would send it. The tables pair a line with what its key "k" should give, and a failing
 * case prints its line. Where a test asserts that parsing succeeded, it does so before it touches
 * the result.
 */
#include <gtest/gtest.h>

#include "daemon/request.h"

using namespace lumvane;
using nlohmann::json;

// 1e21 has to come out in full digits, without an exponent. Null and an array read as empty text,
// just like a missing key.
TEST(Request, StrReader) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {{R"({"k":"x"})", "x"},      {R"({"k":5})", "5"},       {R"({"k":1.5})", "1.5"},
               {R"({"k":1e21})", "1000000000000000000000"}, {R"({"k":true})", "true"},
               {R"({"k":false})", "false"}, {R"({"k":null})", ""},     {R"({"k":[1]})", ""},
               {R"({})", ""},             {R"({"k":-0.25})", "-0.25"}};
  for (const auto& c : cases) {
    auto r = parseRequest(c.json);
    ASSERT_TRUE(r) << c.json;
    EXPECT_EQ(r->str("k"), c.want) << c.json;
  }
}

// The number 12.9 is cut to 12, but the text "12.5" is not found at all. Cases not found also
// expect 0, and 1e300 stops at INT64_MAX.
TEST(Request, NumReader) {
  struct Case {
    const char* json;
    int64_t want;
    bool found;
  } cases[] = {{R"({"k":12})", 12, true},       {R"({"k":"12"})", 12, true},   {R"({"k":" 12 "})", 12, true},
               {R"({"k":12.9})", 12, true},     {R"({"k":-12.9})", -12, true}, {R"({"k":"+7"})", 7, true},
               {R"({"k":"-7"})", -7, true},     {R"({"k":"12.5"})", 0, false}, {R"({"k":""})", 0, false},
               {R"({"k":true})", 0, false},     {R"({"k":"+-5"})", 0, false},  {R"({})", 0, false},
               {R"({"k":1e300})", INT64_MAX, true}};
  for (const auto& c : cases) {
    auto r = parseRequest(c.json);
    ASSERT_TRUE(r) << c.json;
    auto [n, found] = r->num("k");
    EXPECT_EQ(found, c.found) << c.json;
    EXPECT_EQ(n, c.want) << c.json;
  }
}

// The number 0 gives true here because numbers are not flags and fall back to the default; the
// text "yes" gives false in spite of it.
TEST(Request, FlagReader) {
  struct Case {
    const char* json;
    bool want;
  } cases[] = {{R"({})", true},          {R"({"k":false})", false}, {R"({"k":true})", true},
               {R"({"k":"true"})", true}, {R"({"k":"1"})", true},    {R"({"k":"yes"})", false},
               {R"({"k":0})", true},      {R"({"k":null})", true}};
  for (const auto& c : cases) EXPECT_EQ(parseRequest(c.json)->flag("k"), c.want) << c.json;
  // A caller's default of false: only true, "true" and "1" set the flag.
  for (const char* on : {R"({"k":true})", R"({"k":"true"})", R"({"k":"1"})"})
    EXPECT_TRUE(parseRequest(on)->flag("k", false)) << on;
  for (const char* off : {R"({})", R"({"k":null})", R"({"k":1})", R"({"k":"yes"})", R"({"k":false})"})
    EXPECT_FALSE(parseRequest(off)->flag("k", false)) << off;
}

// Valid JSON is not enough: arrays, strings and numbers fail too, as does text after the object.
TEST(Request, MalformedLines) {
  for (const char* bad : {"[1,2]", "{\"cmd\":\"ping\"} x", "nope", "\"str\"", "5", ""})
    EXPECT_FALSE(parseRequest(bad)) << bad;
  EXPECT_TRUE(parseRequest("null"));
  EXPECT_TRUE(parseRequest("{\"cmd\":\"ping\"}  \n"));
  // Invalid UTF-8 inside a string reads as U+FFFD.
  auto r = parseRequest("{\"k\":\"a\xff\"}");
  ASSERT_TRUE(r);
  // The single bad byte becomes the three UTF-8 bytes of U+FFFD.
  EXPECT_EQ(r->str("k"), "a\xef\xbf\xbd");
}
