// Layout operations and attach frames against the real daemon.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "daemon/frames.h"
#include "testing/daemon_fixture.h"

using namespace lumvane;
using lumvane::testing::DaemonUnderTest;
using lumvane::testing::eventually;
using nlohmann::json;

namespace {

// Sends one layout operation: callers give "op" and its arguments, and the command is filled in
// here.
json layoutReq(DaemonUnderTest& d, json req) {
  req["cmd"] = "layout";
  return d.request(req);
}

// An attached client: the answer line, then frames.
struct AttachClient {
  int fd = -1;
  json answer;
  std::string rest;
  std::unique_ptr<FrameReader> reader;

  // The extra bytes go out in the same send as the request line, so the daemon may receive a frame
  // together with the request and must not lose it.
  AttachClient(DaemonUnderTest& d, json req, std::string extra = "") {
    req["cmd"] = "attach";
    fd = lumvane::testing::connectUnix(d.socket());
    std::string line = req.dump() + "\n" + extra;
    // With MSG_NOSIGNAL a closed connection shows up as a failed expectation instead of a SIGPIPE
    // that ends the test program.
    EXPECT_EQ(::send(fd, line.data(), line.size(), MSG_NOSIGNAL), static_cast<ssize_t>(line.size()));
    std::string buf;
    char c[4096];
    while (buf.find('\n') == std::string::npos) {
      ssize_t n = read(fd, c, sizeof c);
      if (n <= 0) break;
      buf.append(c, static_cast<size_t>(n));
    }
    size_t nl = buf.find('\n');
    // Parsing without exceptions: a missing or broken answer becomes a discarded value, and the
    // test's own comparison then fails.
    answer = json::parse(buf.substr(0, nl), nullptr, false);
    // A read may take in more than the answer line. What follows the newline is frame data and is
    // handed to the FrameReader later.
    rest = nl == std::string::npos ? "" : buf.substr(nl + 1);
  }
  ~AttachClient() {
    if (fd >= 0) close(fd);
  }
  void sendFrame(char type, std::string_view payload) { ASSERT_TRUE(WriteFrame(fd, type, payload)); }
  // Reads output until it contains `want` or the connection ends; returns
  // everything seen, and the exit frame's payload when one came.
  std::string readUntil(const std::string& want, std::string* exitCode = nullptr,
                        std::chrono::seconds timeout = std::chrono::seconds(10), size_t enough = SIZE_MAX) {
    // One reader for the whole connection: it may have read ahead.
    if (!reader) reader = std::make_unique<FrameReader>(fd, rest);
    FrameReader& r = *reader;
    std::string out;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      // Poll sees only the socket, so it is skipped while the reader still holds bytes; otherwise
      // a frame already read could wait for nothing. The 200 ms limit lets the loop notice its
      // deadline.
      if (r.buffered() == 0 && poll(&p, 1, 200) == 0) continue;
      auto f = r.ReadFrame();
      if (!f) break;
      // The exit code is noted but does not end the loop, which goes on until the connection
      // closes or another limit is met.
      if (f->type == 'x') {
        if (exitCode) *exitCode = f->payload;
        continue;
      }
      out += f->payload;
      // An empty want matches nothing on purpose: the call then reads to the end of the
      // connection, to the deadline or to `enough` bytes.
      if (!want.empty() && out.find(want) != std::string::npos) break;
      if (out.size() >= enough) break;
    }
    return out;
  }
};

}  // namespace

TEST(Layout, TreeWhoamiAndStreams) {
  DaemonUnderTest d;
  EXPECT_EQ(layoutReq(d, {{"op", "tree"}}), json::parse(R"({"activeStream":"","streams":[]})"));
  json made = layoutReq(d, {{"op", "new-tab"}, {"stream", "Work"}, {"cwd", d.home()}});
  ASSERT_TRUE(made.contains("pane")) << made;
  int64_t pane = made["pane"], tab = made["tab"];
  // Pane and tab ids differ, which lets other tests pass a tab id where a pane is needed and
  // expect a refusal.
  EXPECT_EQ(tab, pane + 1);
  json who = layoutReq(d, {{"op", "whoami"}, {"here", pane}});
  EXPECT_EQ(who["tab"]["number"], 1);
  EXPECT_EQ(who["tab"]["of"], 1);
  // whoami gives the stored title, still empty here, while the tree below must show some title for
  // the same pane.
  EXPECT_EQ(who["title"], "");
  EXPECT_EQ(who["stream"]["name"], "Work");
  // A tab id given as "pane" is accepted by whoami and leads to the tab's pane.
  EXPECT_EQ(layoutReq(d, {{"op", "whoami"}, {"pane", tab}})["pane"], pane);
  json tree = layoutReq(d, {{"op", "tree"}});
  json shown = tree["streams"][0]["tabs"][0]["panes"][0];
  EXPECT_EQ(shown["kind"], "terminal");
  EXPECT_NE(shown["title"], "");
  EXPECT_EQ(layoutReq(d, {{"op", "whoami"}}), json({{"error", "whoami runs in a Lumvane terminal (or give a pane)"}}));
  EXPECT_EQ(layoutReq(d, {{"op", "whoami"}, {"pane", 999}}), json({{"error", "no pane 999"}}));

  // Both names are "ops" once trimmed, yet two separate streams must result.
  json s1 = layoutReq(d, {{"op", "new-stream"}, {"name", " ops "}});
  json s2 = layoutReq(d, {{"op", "new-stream"}, {"name", "ops"}});
  EXPECT_NE(s1["stream"], s2["stream"]);
  EXPECT_EQ(layoutReq(d, {{"op", "new-stream"}, {"name", "  "}}), json({{"error", "new-stream needs a name"}}));
  // "OPS" finds the stream despite its case, and of the two called "ops" the first one made is
  // renamed.
  EXPECT_EQ(layoutReq(d, {{"op", "rename-stream"}, {"stream", "OPS"}, {"name", "dev"}})["stream"], s1["stream"]);
  EXPECT_EQ(layoutReq(d, {{"op", "rename-stream"}, {"stream", "zzz"}, {"name", "x"}}),
            json({{"error", "no stream zzz"}}));
  // Closing an empty stream answers ok and leaves it.
  EXPECT_EQ(layoutReq(d, {{"op", "close"}, {"stream", "dev"}}), json({{"ok", true}}));
  // The three are "Work", "dev" and the second "ops".
  EXPECT_EQ(layoutReq(d, {{"op", "tree"}})["streams"].size(), 3u);
  EXPECT_EQ(layoutReq(d, {{"op", "close"}, {"stream", "Work"}}), json({{"ok", true}}));
  // "Work" had a single tab, so closing that tab removed the stream with it.
  EXPECT_EQ(layoutReq(d, {{"op", "tree"}})["streams"].size(), 2u);
  EXPECT_EQ(layoutReq(d, {{"op", "nope"}}), json({{"error", "unknown layout op nope"}}));
  EXPECT_EQ(layoutReq(d, {{"op", "equalize"}}), json({{"ok", true}}));
  EXPECT_EQ(layoutReq(d, {{"op", "new-tab"}, {"kind", "web"}}),
            json({{"error", "web tabs need the Mac app: a server has no browser"}}));
}

TEST(Layout, UsageAndTargetErrors) {
  DaemonUnderTest d;
  json made = layoutReq(d, {{"op", "new-tab"}});
  // The rows below need a real pane and a real tab, to show which requests take which kind of id.
  // All of them run in order on one daemon, so no row may close this tab.
  int64_t pane = made["pane"], tab = made["tab"];
  struct Case {
    json req;
    json want;
  } cases[] = {
      {{{"op", "close"}, {"here", pane}}, {{"error", "close --stream S | --tab T | --pane P"}}},
      {{{"op", "focus"}, {"here", pane}}, {{"error", "focus --tab T | --pane P"}}},
      {{{"op", "close"}, {"tab", 999}}, {{"error", "no tab or pane 999"}}},
      {{{"op", "close"}, {"stream", "nope"}}, {{"error", "no stream nope"}}},
      {{{"op", "send"}, {"pane", tab}, {"text", "x"}}, {{"error", "no terminal " + std::to_string(tab)}}},
      {{{"op", "send"}}, {{"error", "no terminal "}}},
      {{{"op", "key"}, {"pane", pane}, {"keys", ""}}, {{"error", "key PANE KEY… (down, enter, ctrl-c, …)"}}},
      {{{"op", "key"}, {"pane", pane}, {"keys", "enter hyper-a"}},
       {{"error", "unknown modifier \"hyper\" in \"hyper-a\" (ctrl, alt, shift)"}}},
      {{{"op", "key"}, {"pane", pane}, {"keys", json::array({"ctrl-a", "enter"})}}, {{"keys", 2}, {"ok", true}, {"pane", pane}}},
      {{{"op", "key"}, {"here", pane}, {"keys", "ctrl-a enter"}}, {{"keys", 2}, {"ok", true}, {"pane", pane}}},
      {{{"op", "snooze"}, {"tab", tab}, {"minutes", 0}}, {{"error", "snooze needs a time to come (until, or minutes)"}}},
      {{{"op", "snooze"}, {"tab", tab}, {"until", 5}}, {{"error", "snooze needs a time to come (until, or minutes)"}}},
      {{{"op", "settle"}}, {{"error", "no tab or pane "}}},
      {{{"op", "settle"}, {"pane", 999}}, {{"error", "no tab or pane 999"}}},
      {{{"op", "focus"}, {"tab", 999}}, {{"ok", true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(layoutReq(d, c.req), c.want) << c.req;
}

TEST(Layout, TabFlags) {
  DaemonUnderTest d;
  json made = layoutReq(d, {{"op", "new-tab"}});
  int64_t pane = made["pane"], tab = made["tab"];
  // Fetches the tree anew on each call, so the checks see the daemon's state and not an earlier
  // answer.
  auto tabJSON = [&] { return layoutReq(d, {{"op", "tree"}})["streams"][0]["tabs"][0]; };
  // Shows how "on" is read: the number 0 and the text "1" count as on, the text "yes" does not.
  // The expected values alternate, so each row has to change the mark and cannot pass on what the
  // row before it left.
  struct Case {
    json req;
    bool settled;
  } settles[] = {{{{"on", true}}, true}, {{{"on", false}}, false}, {{{"on", 0}}, true}, {{{"on", "yes"}}, false},
                 {{{"on", "1"}}, true}};
  for (const auto& c : settles) {
    json req = c.req;
    req["op"] = "settle";
    req["pane"] = pane;
    EXPECT_EQ(layoutReq(d, req), json({{"tab", tab}}));
    EXPECT_EQ(tabJSON()["settled"], c.settled) << c.req;
  }
  int64_t future = 4102444800000;  // 2100
  // With both given, "until" decides and "minutes" is ignored.
  json snoozed = layoutReq(d, {{"op", "snooze"}, {"tab", tab}, {"until", future}, {"minutes", 5}});
  EXPECT_EQ(snoozed, json({{"tab", tab}, {"until", future}}));
  EXPECT_EQ(tabJSON()["snoozedUntil"], future);
  layoutReq(d, {{"op", "unsnooze"}, {"here", pane}});
  EXPECT_EQ(tabJSON()["snoozedUntil"], 0);
  // A tab made without a stream name lands in "main".
  layoutReq(d, {{"op", "background"}, {"stream", "main"}});
  EXPECT_EQ(tabJSON()["background"], true);
  EXPECT_EQ(layoutReq(d, {{"op", "foreground"}, {"stream", "main"}}), json({{"tab", tab}}));
  EXPECT_EQ(tabJSON()["background"], false);
}

TEST(Attach, FramesViewersAndExit) {
  DaemonUnderTest d;
  // Echo is off so that typed text does not appear in the output by itself. The short sleep keeps
  // the pane alive while both viewers read the line, and 7 is an exit code unlikely to come from
  // anything else.
  json made = layoutReq(d, {{"op", "new-tab"}, {"command", "stty -echo; read x; echo got-$x; sleep 0.3; exit 7"}});
  int64_t pane = made["pane"], tab = made["tab"];

  // Attach wants a pane id; the tab's id is refused, as with send.
  AttachClient byTab(d, {{"pane", tab}});
  EXPECT_EQ(byTab.answer, json({{"error", "no terminal " + std::to_string(tab)}}));

  // A resize frame right behind the request line is applied.
  AttachClient a(d, {{"pane", pane}, {"cols", 80}, {"rows", 24}}, encodeFrame('r', std::string("\x00\x5a\x00\x1e", 4)));
  EXPECT_EQ(a.answer["ok"], true);
  EXPECT_EQ(a.answer["stream"], "main");
  AttachClient b(d, {{"pane", pane}});
  // Waits for both viewers to be counted, so that neither is still attaching when the input is
  // sent.
  ASSERT_TRUE(eventually([&] {
    json p = layoutReq(d, {{"op", "tree"}})["streams"][0]["tabs"][0]["panes"][0];
    return p.value("attached", 0) == 2;
  }));
  // The first frame repaints a fresh terminal.
  std::string first = b.readUntil("\x1b[2J");
  // The repaint starts by resetting the text style, moving the cursor home and clearing the
  // screen.
  EXPECT_NE(first.find("\x1b[0m\x1b[H\x1b[2J"), std::string::npos);
  // Enter is sent as a carriage return, which the terminal turns into the newline that read waits
  // for.
  a.sendFrame('i', "hello\r");
  std::string codeA, codeB;
  EXPECT_NE(a.readUntil("got-hello").find("got-hello"), std::string::npos);
  EXPECT_NE(b.readUntil("got-hello").find("got-hello"), std::string::npos);
  // Reads on to the end of the connection, collecting the exit frame on the way. Both viewers must
  // get it.
  a.readUntil("", &codeA);
  b.readUntil("", &codeB);
  EXPECT_EQ(codeA, "7");
  EXPECT_EQ(codeB, "7");
  // The pane's program ended: its tab is gone.
  EXPECT_TRUE(eventually([&] { return layoutReq(d, {{"op", "tree"}})["streams"].empty(); }));
}

TEST(Attach, ResizeDetachAndOversizedFrames) {
  DaemonUnderTest d;
  json made = layoutReq(d, {{"op", "new-tab"}});
  int64_t pane = made["pane"];
  {
    // The resize payload is two 16-bit numbers, high byte first: 0x005a is 90 columns and 0x001e
    // is 30 rows. The length 4 is given because the text holds NUL bytes. stty prints rows first,
    // hence "30 90" below.
    AttachClient a(d, {{"pane", pane}}, encodeFrame('r', std::string("\x00\x5a\x00\x1e", 4)));
    // Type only once the shell shows its prompt: a starting shell may drop
    // what was typed ahead.
    ASSERT_TRUE(eventually([&] {
      json r = d.request({{"cmd", "read"}, {"pane", pane}, {"screen", true}});
      return r.value("out", "") != "";
    }));
    // The attach nudges the program with a one-row-smaller window for a
    // moment; ask again until the real size shows.
    std::string sized;
    // Output of all tries is gathered in one string, so a late answer to an earlier try counts
    // too.
    for (int i = 0; i < 10 && sized.find("30 90") == std::string::npos; i++) {
      a.sendFrame('i', "stty size\r");
      sized += a.readUntil("30 90", nullptr, std::chrono::seconds(1));
    }
    EXPECT_NE(sized.find("30 90"), std::string::npos) << ::testing::PrintToString(sized);
    a.sendFrame('d', "ignored payload");
    // The daemon detaches and closes.
    char c;
    pollfd p{a.fd, POLLIN, 0};
    // Fails after five seconds if the daemon neither sends nor closes, before the blocking reads
    // below.
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    while (read(a.fd, &c, 1) > 0) {
    }
  }
  // The key disappears when the last viewer is gone, so its absence is what to wait for.
  EXPECT_TRUE(eventually([&] {
    return !layoutReq(d, {{"op", "tree"}})["streams"][0]["tabs"][0]["panes"][0].contains("attached");
  }));
  {
    AttachClient a(d, {{"pane", pane}});
    // A header announcing more than 16 MiB ends the attach.
    std::string header = {'i', '\x01', '\x00', '\x00', '\x01'};
    // Five bytes: the type, then the length 01 00 00 01, high byte first, which is 16777217 or one
    // more than 16 MiB. No payload follows, so the header alone must end the attach.
    ASSERT_EQ(::send(a.fd, header.data(), header.size(), MSG_NOSIGNAL), 5);
    EXPECT_TRUE(eventually([&] {
      return !layoutReq(d, {{"op", "tree"}})["streams"][0]["tabs"][0]["panes"][0].contains("attached");
    }));
  }
  // The shell goes on running after every detach.
  EXPECT_EQ(layoutReq(d, {{"op", "tree"}})["streams"][0]["tabs"].size(), 1u);
}

// Two viewers of different sizes: when one leaves, the pane takes the size of
// the remaining one that attached or resized last.
TEST(Attach, RemainingViewerSizeAppliedOnDetach) {
  DaemonUnderTest d;
  json made = layoutReq(d, {{"op", "new-tab"}});
  int64_t pane = made["pane"];
  // Some text on the screen means the shell is up and can take commands.
  ASSERT_TRUE(eventually([&] {
    return d.request({{"cmd", "read"}, {"pane", pane}, {"screen", true}}).value("out", "") != "";
  }));
  // Asks the shell itself for its window size and repeats until the wanted one shows or eventually
  // gives up. Each try looks at the screen for about a second before the command is sent again.
  auto sizeShows = [&](const std::string& want) {
    return eventually([&] {
      // Clearing first removes an earlier size from the screen, which could otherwise be taken for
      // the new one.
      layoutReq(d, {{"op", "send"}, {"pane", pane}, {"text", "clear; stty size"}});
      for (int i = 0; i < 10; i++) {
        std::string out = d.request({{"cmd", "read"}, {"pane", pane}, {"screen", true}}).value("out", "");
        // The size must start a line, so that "20 70" is not found inside "120 70".
        if (out.find("\n" + want) != std::string::npos || out.rfind(want, 0) == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      return false;
    });
  };
  AttachClient wide(d, {{"pane", pane}, {"cols", 100}, {"rows", 40}});
  ASSERT_TRUE(sizeShows("40 100"));
  {
    AttachClient small(d, {{"pane", pane}, {"cols", 70}, {"rows", 20}});
    // The viewer that attached last sets the size, although a larger one is still there.
    ASSERT_TRUE(sizeShows("20 70"));
    small.sendFrame('d', "");
    char c;
    pollfd p{small.fd, POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1);
    // Read to the end of the connection, so the detach has been handled before the size is checked
    // again.
    while (read(small.fd, &c, 1) > 0) {
    }
  }
  EXPECT_TRUE(sizeShows("40 100"));
  // A later resize by the remaining viewer must also take effect: 90 columns by 30 rows.
  wide.sendFrame('r', std::string("\x00\x5a\x00\x1e", 4));
  EXPECT_TRUE(sizeShows("30 90"));
}

TEST(Attach, StuckViewerIsDroppedWithoutStallingOthers) {
  DaemonUnderTest d;
  // Waits for a line so that both viewers are attached first, then prints 6,000,000 bytes. The
  // last read keeps the program running, so the pane is still in the tree for the final check.
  json made = layoutReq(d, {{"op", "new-tab"}, {"command", "stty -echo; read x; yes lumvane-line | head -c 6000000; read y"}});
  int64_t pane = made["pane"];
  AttachClient stuck(d, {{"pane", pane}});
  int small = 4096;
  // A small receive buffer makes the unread output back up in the daemon sooner.
  setsockopt(stuck.fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  AttachClient live(d, {{"pane", pane}});
  live.sendFrame('i', "go\r");
  // The live viewer keeps receiving while the stuck one never reads: far
  // more than the stuck one's socket holds.
  std::string seen = live.readUntil("", nullptr, std::chrono::seconds(40), 4000001);
  EXPECT_GT(seen.size(), 4000000u);
  EXPECT_TRUE(eventually([&] {
    json p = layoutReq(d, {{"op", "tree"}})["streams"][0]["tabs"][0]["panes"][0];
    // At most one viewer may be left; a missing "attached" counts as 0.
    return p.value("attached", 0) <= 1;
  }, std::chrono::seconds(20)));
}
