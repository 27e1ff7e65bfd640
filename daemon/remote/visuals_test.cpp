// Visuals for `lumvane show`: the file checks with their sentences, the
// types, the title cut, and the store with its replay on subscription.
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "daemon/daemon.h"
#include "daemon/remote/visuals.h"
#include "testing/daemon_fixture.h"
#include "testing/in_process_daemon.h"

using namespace lumvane;
using lumvane::testing::TempDir;
using nlohmann::json;

namespace {

// The temporary stream closes at the end of the statement, so the bytes are in the file before a
// test reads it.
void writeBytes(const std::string& path, size_t n, char c = 'x') { std::ofstream(path) << std::string(n, c); }

}  // namespace

TEST(ReadVisual, RefusalsAreTheSentencesUsersSee) {
  TempDir dir;
  std::string big = dir.path() + "/big.png";
  // One byte over the limit. Its size in the sentence is 409601 / 1024, rounded down to 400, so
  // the refusal reads "400 KB: at most 400 KB".
  writeBytes(big, 409601);
  std::string fifo = dir.path() + "/pipe.png";
  // Nothing ever opens the write end, so a blocking open for reading would hang the test here.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  std::string folder = dir.path() + "/folder.svg";
  ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  // The extension is checked before the file is opened, so the /tmp paths need not exist. It is
  // shown in lower case, ".PDF" as ".pdf", and the dot in "/tmp.d/archive" belongs to a folder, so
  // that name has no extension.
  struct Case {
    std::string path, error;
  } cases[] = {
      {"", "lumvane show needs a file"},
      {"chart.png", "lumvane show needs a file"},
      {"/tmp/report.PDF", "lumvane show takes .html, .svg, .png, .jpg, .gif or .webp (not .pdf)"},
      {"/tmp/Makefile", "lumvane show takes .html, .svg, .png, .jpg, .gif or .webp (not )"},
      {"/tmp.d/archive", "lumvane show takes .html, .svg, .png, .jpg, .gif or .webp (not )"},
      {dir.path() + "/a.png", "no file " + dir.path() + "/a.png"},
      {big, "big.png is 400 KB: at most 400 KB (inline what it needs, shrink the picture)"},
      // Opened without waiting for a writer, and refused unread.
      {fifo, fifo + " is not a regular file"},
      {folder, folder + " is not a regular file"},
  };
  for (const auto& c : cases) {
    auto v = readVisual(c.path, "");
    ASSERT_FALSE(v) << c.path;
    EXPECT_EQ(v.error(), c.error) << c.path;
  }
}

TEST(ReadVisual, TypesDataTitleAndID) {
  TempDir dir;
  std::string limit = dir.path() + "/x.JPG";
  // Exactly the limit, which is still accepted. The bytes are not valid UTF-8, so they only
  // survive as base64.
  writeBytes(limit, 409600, '\xff');
  auto jpg = readVisual(limit, "");
  ASSERT_TRUE(jpg) << jpg.error();
  EXPECT_EQ(jpg->Type, "jpeg");
  EXPECT_EQ(jpg->Data, base64Std(std::string(409600, '\xff')));
  EXPECT_EQ(jpg->Title, "x.JPG");
  // 8 random bytes, written as two hex digits each.
  EXPECT_EQ(jpg->ID.size(), 16u);
  EXPECT_EQ(jpg->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  // A lower bound in milliseconds; a time given in seconds would be about a thousand times too
  // small to pass.
  EXPECT_GT(jpg->At, 1700000000000);

  std::string page = dir.path() + "/page.htm";
  std::ofstream(page) << "<p>caf\xc3\xa9</p>\xff";
  auto html = readVisual(page, "Report");
  ASSERT_TRUE(html);
  EXPECT_EQ(html->Type, "html");
  // The stray 0xff becomes the three bytes of U+FFFD, while the valid two-byte character before it
  // is kept.
  EXPECT_EQ(html->Data, "<p>caf\xc3\xa9</p>\xef\xbf\xbd");  // text, made valid
  EXPECT_EQ(html->Title, "Report");
  EXPECT_NE(html->ID, jpg->ID);

  // Cut at 120 bytes, never inside a character: 119 bytes then a two-byte
  // one keeps 119.
  std::string title = std::string(119, 'a') + "\xc3\xa9" + std::string(80, 'b');
  auto cut = readVisual(page, title);
  ASSERT_TRUE(cut);
  // The two-byte character would fill bytes 120 and 121, so it is dropped whole and the title ends
  // one byte short of the limit.
  EXPECT_EQ(cut->Title, std::string(119, 'a'));
  auto plain = readVisual(page, std::string(200, 't'));
  EXPECT_EQ(plain->Title, std::string(120, 't'));

  struct Case {
    const char* ext;
    const char* type;
  } types[] = {{".html", "html"}, {".HTM", "html"},   {".svg", "svg"}, {".png", "png"},
               {".jpeg", "jpeg"}, {".gif", "gif"},    {".webp", "webp"}, {".bmp", ""}};
  for (const auto& t : types) EXPECT_EQ(visualType(t.ext), t.type) << t.ext;
}

TEST(VisualStore, KeepsTheLastTenPerPane) {
  VisualStore s;
  EXPECT_TRUE(s.of(3).empty());
  // Twelve go in and ten are kept, so "1" and "2" are dropped and the list runs from "3" to "12".
  for (int i = 1; i <= 12; i++) s.add(3, Visual{std::to_string(i), "", "svg", "", i});
  s.add(4, Visual{"other", "", "svg", "", 0});
  auto list = s.of(3);
  ASSERT_EQ(list.size(), 10u);
  EXPECT_EQ(list.front().ID, "3");
  EXPECT_EQ(list.back().ID, "12");
  // The other pane has a list of its own, which the twelve visuals did not push out.
  EXPECT_EQ(s.of(4).size(), 1u);
}

// show through the phone link: the answer, the message to the pane's
// followers, and the replay a subscribing phone gets.
TEST(Show, SendsKeepsAndReplays) {
  TempDir home;
  Daemon& d = lumvane::testing::newTestDaemon(home.path());
  d.remote = std::move(newRemote(d).value());
  d.approvals = std::make_unique<Approvals>(d);
  auto log = lumvane::testing::tapSent(*d.remote);
  // Collects the "visuals" messages captured for one connection. They are copied out, so the
  // checks run without holding log->mu. Messages from earlier steps are included unless the log
  // was cleared.
  auto visuals = [&](int64_t conn) {
    d.remote->flushFeeds();
    std::lock_guard lk(log->mu);
    std::vector<json> out;
    for (auto& [c, m] : log->msgs)
      if (c == conn && m["t"] == "visuals") out.push_back(m);
    return out;
  };

  setenv("SHELL", "/bin/sh", 1);
  auto tab = d.newTab("", "", home.path(), "", "");
  auto other = d.newTab("", "", home.path(), "", "");
  ASSERT_TRUE(tab && other);
  const int64_t pane = tab->pane;
  std::string svg = home.path() + "/plot.svg";
  std::ofstream(svg) << "<svg/>";
  // Nobody follows the pane yet: kept, sent to nobody.
  EXPECT_EQ(d.remote->show(pane, svg, ""), json({{"ok", true}, {"out", "Shown: plot.svg (in this chat on the phone)"}}));
  EXPECT_EQ(d.remote->show(pane, home.path() + "/no.svg", ""),
            json({{"ok", false}, {"out", "no file " + home.path() + "/no.svg"}}));
  // The answer carries the title after the cut to 120 bytes, not the 200 that were passed in.
  EXPECT_EQ(d.remote->show(pane, svg, std::string(200, 'T'))["out"],
            "Shown: " + std::string(120, 'T') + " (in this chat on the phone)");

  // A pane without visuals sends none on subscribe.
  d.remote->subscribe(1, other->pane);
  EXPECT_TRUE(visuals(1).empty());

  d.remote->subscribe(1, pane);
  auto first = visuals(1);
  // The reset and the two visuals shown so far; the failed show of no.svg was not kept.
  ASSERT_EQ(first.size(), 3u);
  EXPECT_EQ(first[0], json({{"t", "visuals"}, {"pane", pane}, {"items", json::array()}, {"reset", true}}));
  EXPECT_EQ(first[1]["items"][0]["title"], "plot.svg");
  EXPECT_EQ(first[1]["items"][0]["data"], "<svg/>");
  EXPECT_EQ(first[1]["items"][0]["type"], "svg");
  EXPECT_FALSE(first[1].contains("reset"));

  // Shown while followed: one message with the one visual.
  {
    std::lock_guard lk(log->mu);
    // Drops the replay so that the count below covers live messages only. The block releases the
    // lock before show is called again.
    log->msgs.clear();
  }
  for (int i = 0; i < 10; i++) d.remote->show(pane, svg, "n" + std::to_string(i));
  auto live = visuals(1);
  ASSERT_EQ(live.size(), 10u);
  EXPECT_EQ(live[0]["items"].size(), 1u);
  EXPECT_EQ(live[0]["items"][0]["title"], "n0");

  // Twelve shown: a new follower gets the reset and the last ten, oldest
  // first.
  d.remote->subscribe(2, pane);
  auto replay = visuals(2);
  // The reset and ten visuals. The two shown first, "plot.svg" and the one titled with T's, were
  // pushed out by n0 to n9.
  ASSERT_EQ(replay.size(), 11u);
  EXPECT_EQ(replay[0]["reset"], true);
  EXPECT_EQ(replay[1]["items"][0]["title"], "n0");
  EXPECT_EQ(replay[10]["items"][0]["title"], "n9");
  d.remote->subscribe(1, std::nullopt);
  d.remote->subscribe(2, std::nullopt);
  // Checked only after both connections have unsubscribed, since either one would still be
  // following the pane.
  EXPECT_FALSE(d.remote->polling());
  lumvane::testing::stopTestDaemon(d);
}
