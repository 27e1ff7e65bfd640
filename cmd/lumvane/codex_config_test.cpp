// The setting install makes in Codex's config.toml: every form a user's
// file may give the features table, its line endings and comments kept,
// and files it must not touch.
#include "cmd/lumvane/codex_config.h"

#include <gtest/gtest.h>

namespace lumvane::cli {
namespace {

// Each input is edited once and compared with the wanted text byte for byte, then the result is
// edited again. The second call has to find the value already false and hand the same text back.
TEST(CodexConfig, AddsOrTurnsOffTheSettingKeepingTheRest) {
  // The cases between them reach each way an edit is built: a new table at the end, a replaced
  // value, a key put into an inline table, and a line added below a header or beside a dotted key.
  struct Case {
    const char* name;
    std::string in;
    // The whole file after the edit, which is also what the second call has to return.
    std::string want;
  } cases[] = {
      {"no file yet", "", "[features]\ndaemon_auto_start = false\n"},
      {"no features table, no final line feed", "model = \"o3\"",
       "model = \"o3\"\n\n[features]\ndaemon_auto_start = false\n"},
      {"a features table with comments and other flags",
       "# mine\n[features] # flags\nfoo = true\n\n[tui]\nx = 1\n",
       "# mine\n[features] # flags\ndaemon_auto_start = false\nfoo = true\n\n[tui]\nx = 1\n"},
      {"turned on, with a comment", "[features]\ndaemon_auto_start = true # on\n[x]\n",
       "[features]\ndaemon_auto_start = false # on\n[x]\n"},
      {"not a boolean", "features.daemon_auto_start = \"yes\"\n", "features.daemon_auto_start = false\n"},
      {"quoted names", "[\"features\"]\n\"daemon_auto_start\" = true\n", "[\"features\"]\n\"daemon_auto_start\" = false\n"},
      {"CRLF lines", "model = \"o3\"\r\n[features]\r\nfoo = 1\r\n",
       "model = \"o3\"\r\n[features]\r\ndaemon_auto_start = false\r\nfoo = 1\r\n"},
      {"CRLF lines, no features", "model = \"o3\"\r\n", "model = \"o3\"\r\n\r\n[features]\r\ndaemon_auto_start = false\r\n"},
      {"an inline table", "features = { foo = true } # f\n", "features = { foo = true, daemon_auto_start = false } # f\n"},
      {"an empty inline table", "features = {}\n", "features = { daemon_auto_start = false }\n"},
      {"wide characters before the value", "features = { \"\xC3\xA9\xE2\x82\xAC\" = 1, daemon_auto_start = true }\n",
       "features = { \"\xC3\xA9\xE2\x82\xAC\" = 1, daemon_auto_start = false }\n"},
      {"dotted keys at the top", "features.foo = true\n[x]\ny = 1\n",
       "features.foo = true\nfeatures.daemon_auto_start = false\n[x]\ny = 1\n"},
      {"a table only its sub-table made", "[features.sub]\nq = 1\n",
       "[features.sub]\nq = 1\n\n[features]\ndaemon_auto_start = false\n"},
      {"a header inside a multi-line string is no header", "note = \"\"\"\n[features]\n\"\"\"\n",
       "note = \"\"\"\n[features]\n\"\"\"\n\n[features]\ndaemon_auto_start = false\n"},
      {"a wide character after a line-ending backslash", "s = \"\"\"a \\\n  \xC3\xA9\"\"\"\n",
       "s = \"\"\"a \\\n  \xC3\xA9\"\"\"\n\n[features]\ndaemon_auto_start = false\n"},
      {"a byte order mark", "\xEF\xBB\xBF[features]\ndaemon_auto_start = true\n",
       "\xEF\xBB\xBF[features]\ndaemon_auto_start = false\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = disableDaemonAutoStart(c.in);
    // An ASSERT, since the result is dereferenced next; a failure ends the test, so the later
    // cases don't run.
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(r->changed);
    // Comparing the whole text also pins line endings: in the CRLF case the first line ends in
    // "\r\n", so the added line must too.
    EXPECT_EQ(r->text, c.want);
    // Made once, the setting needs nothing more.
    auto again = disableDaemonAutoStart(r->text);
    ASSERT_TRUE(again) << again.error();
    // Only a boolean that is already false gives changed = false, so this shows that the first
    // edit wrote a real boolean where the parser looks for it.
    EXPECT_FALSE(again->changed);
    EXPECT_EQ(again->text, c.want);
  }
}

// Refusals come from several stages: the scan for control characters, the UTF-8 decoding, the
// parser, and, for text that parses, the check that features is a table.
TEST(CodexConfig, RefusesFilesItCannotEditSafely) {
  struct Case {
    const char* name;
    // A std::string, so that a case can hold a NUL: the length 5 is given for "[\0a]\n", as a
    // plain literal would be cut to "[".
    std::string in;
    // Where the parser words the error, the case stops at the opening parenthesis, so its wording
    // isn't pinned.
    std::string err;  // how the error begins
  } cases[] = {
      {"not TOML", "model = \n", "it isn't valid TOML ("},
      {"a table twice", "[features]\n[features]\n", "it isn't valid TOML ("},
      {"a NUL in a header", std::string("[\0a]\n", 5), "it isn't valid TOML (the control character 0x00 on line 1)"},
      {"a wide character in a bare key", "k\xCB\x97y = 1\n", "it isn't valid TOML ("},
      {"not UTF-8", "# \xFF\n", "it isn't valid TOML (a byte that is not UTF-8 on line 1)"},
      {"a carriage return alone", "a = 1\n# x\ry\n", "it isn't valid TOML (the control character 0x0D on line 2)"},
      {"features is a number", "features = 3\n", "its \"features\" is not a table"},
      {"features is a list", "features = [1]\n", "its \"features\" is not a table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = disableDaemonAutoStart(c.in);
    ASSERT_FALSE(r);
    // With a start position of 0, rfind can match only at the beginning, so a result of 0 means
    // "starts with".
    EXPECT_EQ(r.error().rfind(c.err, 0), 0u) << r.error();
  }
  // The position is part of the message; the line is fixed here and the column number is left
  // open.
  EXPECT_NE(disableDaemonAutoStart("model = \n").error().find("at line 1, column"), std::string::npos);
}

}  // namespace
}  // namespace lumvane::cli
