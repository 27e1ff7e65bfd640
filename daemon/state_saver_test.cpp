// Saving state.json and identity.json against the real daemon: nothing is
// written through what stands at a temporary name, and a save lost to a
// full disk lands once there is room again.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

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

using lumvane::testing::countOf;
using lumvane::testing::slurp;

json layoutReq(DaemonUnderTest& d, json req) {
  req["cmd"] = "layout";
  return d.request(req);
}

std::vector<std::string> streamNames(DaemonUnderTest& d) {
  std::vector<std::string> names;
  const json tree = layoutReq(d, {{"op", "tree"}});
  for (const auto& s : tree["streams"]) names.push_back(s.value("name", ""));
  return names;
}

std::string savedKey(const std::string& home) {
  json id = json::parse(slurp(home + "/identity.json"), nullptr, false);
  return id.is_object() ? id.value("key", "") : "";
}

// A small file system of its own for a data folder, which the test fills
// up and empties again. Its log lives outside, where there is room.
class SmallDisk {
 public:
  SmallDisk() : mount_(outside_.path() + "/disk"), home_(mount_ + "/home") {
    if (::mkdir(mount_.c_str(), 0700) != 0) return;
    mounted_ = ::mount("tmpfs", mount_.c_str(), "tmpfs", 0, "size=1m,mode=0700") == 0;
    if (!mounted_) return;
    ::mkdir(home_.c_str(), 0700);
    // The fixture opens the log through this link: its lines are never
    // lost to the full disk.
    (void)!::symlink((outside_.path() + "/daemon.log").c_str(), (home_ + "/daemon.log").c_str());
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(mount_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  const std::string& home() const { return home_; }

  // Writes a file until no byte more fits.
  void fill() {
    int fd = ::open((mount_ + "/filler").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    EXPECT_EQ(errno, ENOSPC);
    // The last part of a page, should one be left.
    while (::write(fd, "x", 1) > 0) {
    }
    ::close(fd);
  }
  void empty() { ASSERT_EQ(::unlink((mount_ + "/filler").c_str()), 0); }

 private:
  TempDir outside_;
  std::string mount_, home_;
  bool mounted_ = false;
};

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
  EXPECT_EQ(countOf(d.log(), "save: "), 0u) << d.log();
  EXPECT_EQ(countOf(d.log(), "identity: "), 0u) << d.log();
}

// Tabs, renames and schedules made while the disk is full are answered and
// kept in memory; once there is room the daemon writes them without being
// asked, so a kill -9 then loses none of them. The log tells of the failure
// once and of the recovery once.
TEST(Saving, ChangesMadeOnAFullDiskLandOnceThereIsRoom) {
  SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  const std::string state = disk.home() + "/state.json";
  ASSERT_TRUE(writeFileAtomic(
      state, R"({"streams":[{"id":"s1","name":"before","tabs":[{"id":3,"pane":{"id":2,"cwd":"/"}}]}],"nextId":3})"));
  auto d = std::make_unique<DaemonUnderTest>(std::vector<std::string>{}, disk.home());
  // The first tick starts the clock of the tab never stirred, and saves:
  // from then on the test's changes are the only ones.
  ASSERT_TRUE(eventually([&] { return slurp(state).find("\"activeAt\"") != std::string::npos; })) << d->log();
  // Programs that are no shells: no prompt of theirs saves anything later.
  auto newTab = [&](const char* stream) {
    return layoutReq(*d, {{"op", "new-tab"}, {"stream", stream}, {"cwd", "/"}, {"command", "sleep 600"}});
  };

  disk.fill();
  for (const char* stream : {"one", "two", "three"})
    ASSERT_TRUE(newTab(stream).contains("pane")) << stream;
  ASSERT_EQ(layoutReq(*d, {{"op", "rename-stream"}, {"stream", "before"}, {"name", "renamed"}}).value("error", ""),
            "");
  ASSERT_TRUE(d->request({{"cmd", "schedule"}, {"op", "add"}, {"every", "1h"}, {"run", "true"}, {"name", "nightly"}})
                  .contains("schedule"));
  EXPECT_EQ(slurp(state).find("\"one\""), std::string::npos) << "the full disk took a save";
  EXPECT_EQ(countOf(d->log(), "save: "), 1u) << d->log();

  disk.empty();
  ASSERT_TRUE(eventually([&] {
    std::string s = slurp(state);
    return s.find("\"three\"") != std::string::npos && s.find("\"nightly\"") != std::string::npos;
  })) << d->log();
  EXPECT_EQ(countOf(d->log(), "save: "), 2u) << d->log();
  EXPECT_EQ(countOf(d->log(), "save: " + state + " saved again"), 1u) << d->log();
  EXPECT_NE(::access((state + ".tmp").c_str(), F_OK), 0);

  ASSERT_EQ(d->stop(SIGKILL), 128 + SIGKILL);
  d = std::make_unique<DaemonUnderTest>(std::vector<std::string>{}, disk.home());
  EXPECT_EQ(streamNames(*d), (std::vector<std::string>{"renamed", "one", "two", "three"}));
  json listed = d->request({{"cmd", "schedule"}, {"op", "ls"}})["schedules"];
  ASSERT_EQ(listed.size(), 1u) << listed;
  EXPECT_EQ(listed[0]["name"], "nightly");
}

// A first start on a full disk makes a host key it cannot save; it is
// written once there is room, and a restart after a kill -9 keeps it.
TEST(Saving, ANewHostKeyLandsOnceThereIsRoom) {
  SmallDisk disk;
  if (!disk.mounted()) GTEST_SKIP() << "cannot mount a tmpfs here";
  disk.fill();
  auto d = std::make_unique<DaemonUnderTest>(std::vector<std::string>{}, disk.home());
  EXPECT_EQ(savedKey(disk.home()), "");
  EXPECT_EQ(countOf(d->log(), "identity: "), 1u) << d->log();

  disk.empty();
  std::string key;
  ASSERT_TRUE(eventually([&] { return !(key = savedKey(disk.home())).empty(); })) << d->log();
  EXPECT_EQ(countOf(d->log(), "identity: "), 2u) << d->log();
  EXPECT_EQ(countOf(d->log(), "identity: " + disk.home() + "/identity.json saved again"), 1u) << d->log();

  ASSERT_EQ(d->stop(SIGKILL), 128 + SIGKILL);
  d = std::make_unique<DaemonUnderTest>(std::vector<std::string>{}, disk.home());
  EXPECT_EQ(savedKey(disk.home()), key);
}
