// Saving state.json and identity.json against the real daemon: nothing is
// written through what stands at a temporary name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "testing/daemon_fixture.h"

using namespace lumvane;
using lumvane::testing::DaemonUnderTest;
using lumvane::testing::eventually;
using lumvane::testing::TempDir;
using nlohmann::json;

namespace {

std::string slurp(const std::string& path) {
  auto r = readFile(path);
  return r ? r.value() : "";
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

json layoutReq(DaemonUnderTest& d, json req) {
  req["cmd"] = "layout";
  return d.request(req);
}

std::string savedKey(const std::string& home) {
  json id = json::parse(slurp(home + "/identity.json"), nullptr, false);
  return id.is_object() ? id.value("key", "") : "";
}

}  // namespace

// A link (or anything else) at the temporary names: the layout and a new
// host key are still written, and never through the link.
TEST(Saving, LinksAtTheTemporaryNamesAreNeverWrittenThrough) {
  TempDir home, elsewhere;
  const std::string decoy = elsewhere.path() + "/decoy";
  ASSERT_TRUE(writeFileAtomic(decoy, "mine"));
  ASSERT_EQ(::symlink(decoy.c_str(), (home.path() + "/state.json.tmp").c_str()), 0);
  ASSERT_EQ(::symlink((elsewhere.path() + "/nowhere").c_str(), (home.path() + "/identity.json.tmp").c_str()), 0);

  DaemonUnderTest d({}, home.path());
  EXPECT_FALSE(savedKey(home.path()).empty()) << d.log();
  json made = layoutReq(d, {{"op", "new-tab"}, {"stream", "kept"}, {"cwd", home.path()}});
  ASSERT_TRUE(made.contains("pane")) << made;
  EXPECT_NE(slurp(home.path() + "/state.json").find("\"kept\""), std::string::npos) << d.log();

  EXPECT_EQ(slurp(decoy), "mine");
  EXPECT_NE(::access((elsewhere.path() + "/nowhere").c_str(), F_OK), 0);
  struct stat st;
  for (const char* tmp : {"/state.json.tmp", "/identity.json.tmp"})
    EXPECT_NE(::lstat((home.path() + tmp).c_str(), &st), 0) << tmp;
  EXPECT_EQ(count(d.log(), "save: "), 0u) << d.log();
  EXPECT_EQ(count(d.log(), "identity: "), 0u) << d.log();
}
