/*
 * Checks how mergedEnv settles repeated names: the last entry given for a name decides whether it
 * is set, replaced or cleared.
 */
#include <stdlib.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "testing/daemon_fixture.h"

using lumvane::testing::mergedEnv;

namespace {

int countOf(const std::vector<std::string>& env, const std::string& entry) {
  return static_cast<int>(std::count(env.begin(), env.end(), entry));
}

// The "=" keeps a longer name from matching: LV_FIXTURE_NEW does not match LV_FIXTURE_NEWER=a.
bool named(const std::vector<std::string>& env, const std::string& name) {
  return std::any_of(env.begin(), env.end(), [&](const std::string& e) { return e.rfind(name + "=", 0) == 0; });
}

}  // namespace

TEST(MergedEnv, LastEntryOfANameWins) {
  setenv("LV_FIXTURE_BASE", "base", 1);
  unsetenv("LV_FIXTURE_NEW");
  auto env = mergedEnv({"LV_FIXTURE_BASE=one", "LV_FIXTURE_NEW=a", "LV_FIXTURE_BASE=two", "LV_FIXTURE_NEW="});
  EXPECT_EQ(countOf(env, "LV_FIXTURE_BASE=two"), 1);
  EXPECT_FALSE(named(env, "LV_FIXTURE_NEW"));  // cleared by its last entry
  // A clearing entry is not final: a later value for the same name brings it back.
  env = mergedEnv({"LV_FIXTURE_BASE=", "LV_FIXTURE_BASE=back"});
  EXPECT_EQ(countOf(env, "LV_FIXTURE_BASE=back"), 1);
  env = mergedEnv({"LV_FIXTURE_BASE="});
  EXPECT_FALSE(named(env, "LV_FIXTURE_BASE"));
  unsetenv("LV_FIXTURE_BASE");
}
