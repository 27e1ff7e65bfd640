// The snapshot tool: its pure rules as unit tables, then the real program,
// first without any desktop (its command-line errors), then on a private
// Xvfb desktop with openbox and the accessibility bus (list, capture, tree).
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <tuple>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "native/snapshot/ax.h"
#include "native/snapshot/state.h"
#include "native/snapshot/windows.h"
#include "testing/daemon_fixture.h"
#include "testing/display.h"

using namespace lumvane;
using namespace lumvane::snapshot;
using namespace lumvane::testing;
using nlohmann::json;

namespace {

const std::string kUsage = "lumvane-snapshot check|list|capture (see the top of native/snapshot/main)";
// As the result line writes it: every "/" escaped.
const std::string kUsageLine = R"(lumvane-snapshot check|list|capture (see the top of native\/snapshot\/main))";

// ---- Pure rules ----

TEST(SnapshotRules, WholeNumbersAndTheTreeLimits) {
  // Rows that leave out depth and nodes expect the defaults, 40 and 4000. The rows with two
  // mistakes fix which one is reported: an unknown argument comes before a limit out of range, and
  // --max-depth comes before --max-nodes.
  struct Case {
    std::vector<std::string> argv;
    std::string error;  // empty: accepted
    int64_t depth = 40, nodes = 4000;
  } cases[] = {
      {{"check"}, ""},
      {{"check", "--max-depth", "+7"}, "", 7},
      {{"check", "--max-depth", "200", "--max-nodes", "50000"}, "", 200, 50000},
      {{"check", "--max-depth", "201"}, "--max-depth must be a number from 1 to 200"},
      {{"check", "--max-depth", "0"}, "--max-depth must be a number from 1 to 200"},
      {{"check", "--max-depth", "7.5"}, "--max-depth must be a number from 1 to 200"},
      {{"check", "--max-depth", ""}, "--max-depth must be a number from 1 to 200"},
      {{"check", "--max-depth", " 7"}, "--max-depth must be a number from 1 to 200"},
      {{"check", "--max-depth", "99999999999999999999"}, "--max-depth must be a number from 1 to 200"},
      {{"check", "--max-nodes", "-1"}, "--max-nodes must be a number from 1 to 50000"},
      {{"check", "--max-depth", "0", "--max-nodes", "0"}, "--max-depth must be a number from 1 to 200"},
      {{"check", "--max-depth", "0", "--zzz"}, "unknown argument --zzz"},
      {{"list", "--out"}, "--out needs a value"},
      {{"check", "--out=x"}, "unknown argument --out=x"},
      {{"check", "--help"}, "unknown argument --help"},
  };
  for (const auto& c : cases) {
    // Each row gets a fresh State, so a limit accepted in one row can't pass for the default in
    // the next.
    State st;
    auto f = parseCommandLine(c.argv, st);
    if (c.error.empty()) {
      EXPECT_FALSE(f) << c.argv.back();
      EXPECT_EQ(st.maxDepth, c.depth);
      EXPECT_EQ(st.maxNodes, c.nodes);
    } else {
      ASSERT_TRUE(f) << c.argv.back();
      EXPECT_EQ(f->code, "usage");
      EXPECT_EQ(f->error, c.error);
    }
  }
  State st;
  // An option takes the next argument whatever it looks like, so "--request" becomes the folder
  // name here and sets no flag. Of two --pid values the later one stays.
  EXPECT_FALSE(parseCommandLine({"capture", "--out", "--request", "--pid", "1", "--pid", "2"}, st));
  EXPECT_EQ(st.opts["out"], "--request");
  EXPECT_EQ(st.opts["pid"], "2");
  EXPECT_TRUE(st.flags.empty());
  EXPECT_FALSE(parseCommandLine({"--out"}, st));  // taken as the command
  EXPECT_EQ(st.command, "--out");

  // Both ends of the range are accepted: 4294967295 is UINT32_MAX itself, and one more is refused.
  EXPECT_EQ(parseWhole("+4294967295", false, 0, UINT32_MAX), 4294967295);
  EXPECT_EQ(parseWhole("4294967296", false, 0, UINT32_MAX), std::nullopt);
  EXPECT_EQ(parseWhole("-1", false, 0, UINT32_MAX), std::nullopt);
  EXPECT_EQ(parseWhole("-2147483648", true, INT32_MIN, INT32_MAX), INT32_MIN);
  // The digits without the sign, 9223372036854775808, are one more than INT64_MAX, so parsing a
  // positive number first and negating it would overflow on this input.
  EXPECT_EQ(parseWhole("-9223372036854775808", true, INT64_MIN, INT64_MAX), INT64_MIN);
}

// Fixes the exact bytes of the result line: keys sorted, no spaces, "/" escaped, other characters
// written as they are. The frames check that whole numbers carry no ".0" and that a window left of
// the first screen keeps its negative x.
TEST(SnapshotRules, ResultLineAndFrames) {
  json r = {{"ok", true}, {"tree", "/tmp/a/tree.json"}, {"b", {{"z", 1}, {"a", 2.5}}}};
  EXPECT_EQ(encodeResult(r), R"({"b":{"a":2.5,"z":1},"ok":true,"tree":"\/tmp\/a\/tree.json"})");
  EXPECT_EQ(encodeResult(rectJSON({-1440, 25, 800, 600})), R"({"height":600,"width":800,"x":-1440,"y":25})");
  EXPECT_EQ(encodeResult(json{{"t", "<a & \u00e9>"}}), "{\"t\":\"<a & \u00e9>\"}");

  // Only the size and the layer vary, so each refusal below has one cause. 40 by 40 is the
  // smallest size listed; 39.5 fails although the height is ample, and 800 by 600 fails for its
  // layer, 3.
  auto win = [](double w, double h, int64_t layer) { return Win(1, 1, "", "", {0, 0, w, h}, layer, true); };
  EXPECT_TRUE(listedOnScreen(win(40, 40, 0)));
  EXPECT_FALSE(listedOnScreen(win(39.5, 300, 0)));
  EXPECT_FALSE(listedOnScreen(win(800, 600, 3)));
  EXPECT_FALSE(listedOnScreen(win(0, 0, 0)));
}

TEST(SnapshotRules, TextsAreCutOnWholeCharacters) {
  // An attribute without a value and an empty string both come out as no text rather than as "".
  EXPECT_EQ(text(AttrValue{}), std::nullopt);
  EXPECT_EQ(text(AttrValue{std::string()}), std::nullopt);
  EXPECT_EQ(text(AttrValue{true}), "true");
  EXPECT_EQ(text(AttrValue{3.0}), "3");
  EXPECT_EQ(text(AttrValue{0.25}), "0.25");
  std::string id121(121, 'i');
  // The limit includes the ellipsis: 121 letters at limit 120 become 119 letters and the ellipsis,
  // 120 characters in all.
  EXPECT_EQ(text(AttrValue{id121}, 120), std::string(119, 'i') + "\u2026");
  std::string t500(500, 't');
  EXPECT_EQ(text(AttrValue{t500}), t500);
  // A family emoji (joined by ZWJ) and an e with a combining accent each
  // count as one character and are never split.
  std::string family = "\U0001F468\u200D\U0001F469\u200D\U0001F467";
  // Each of these is several code points, the family five and the letter two. Counting bytes or
  // code points would cut inside them.
  std::string accented = "e\u0301";
  EXPECT_EQ(cutText(family + family + family, 3), family + family + family);
  // Four characters against a limit of three: one place goes to the ellipsis, so two families stay
  // whole.
  EXPECT_EQ(cutText(family + family + family + family, 3), family + family + "\u2026");
  // "a", "b" and two accented letters make four characters, so both accented ones give way to the
  // ellipsis, and no bare "e" is left behind.
  EXPECT_EQ(cutText("ab" + accented + accented, 3), "ab\u2026");
  EXPECT_EQ(cutText(accented + accented + accented + "x", 3), accented + accented + "\u2026");
}

// The table sets apart the ways to match. "widget" finds 10 by part of its name, while
// "WidgetFactory3" finds nothing, being part of an id only. Of the two XTerm entries 12 wins
// through its last flag, and 13 isn't found even by its full name or id because its first flag is
// false.
TEST(SnapshotRules, ApplicationMatching) {
  std::vector<App> apps = {
      {10, "Gtk3-widget-factory", "org.gtk.WidgetFactory3", true, false},
      {11, "XTerm", "xterm", true, false},
      {12, "XTerm", "xterm", true, true},
      {13, "Background", "helper", false, false},
  };
  struct Case {
    std::string wanted;
    int32_t pid;  // 0: none
  } cases[] = {
      {"GTK3-WIDGET-FACTORY", 10}, {"org.gtk.widgetfactory3", 10}, {"widget", 10}, {"WidgetFactory3", 0},
      {"xterm", 12},  // the active one of two matches
      {"background", 0}, {"helper", 0}, {"nothing", 0},
  };
  for (const auto& c : cases) {
    auto a = matchApp(apps, c.wanted);
    // 0 stands for no match, so no application in the table may have pid 0.
    EXPECT_EQ(a ? a->pid : 0, c.pid) << c.wanted;
  }
}

// The files hold a single byte, so the answer can only come from their names: other.pak isn't
// enough, chrome_100_percent.pak is. A missing folder and a missing application both answer no
// instead of failing.
TEST(SnapshotRules, ChromiumIsKnownByItsResourcePacks) {
  TempDir d;
  EXPECT_FALSE(isChromiumFolder(d.path()));
  EXPECT_FALSE(isChromiumFolder(d.path() + "/none"));
  std::ofstream(d.path() + "/other.pak").put('x');
  EXPECT_FALSE(isChromiumFolder(d.path()));
  std::ofstream(d.path() + "/chrome_100_percent.pak").put('x');
  EXPECT_TRUE(isChromiumFolder(d.path()));
  EXPECT_FALSE(isChromium(std::nullopt));
}

// ---- The program ----

struct Answer {
  // One run of the program. The status stays -1 until a run has filled it in, and result stays
  // null when the output isn't JSON.
  int status = -1;
  json result;
  std::string out, err;
};

// Runs the real program and checks what holds for every run: nothing on standard error, exactly
// one line of output, and an exit status that agrees with "ok". Callers therefore check only their
// own fields. It uses EXPECT, since a gtest ASSERT can't leave a function that returns a value.
Answer snapshot(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<std::string> argv = {SNAPSHOT_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  // Far above the 10 seconds main sets as its deadline, so this limit is reached only by a run
  // that hangs.
  RunResult r = runProgram(argv, env, "", std::chrono::seconds(40));
  Answer a{r.status, json(), r.out, r.err};
  EXPECT_EQ(r.err, "");
  // Exactly one line.
  EXPECT_TRUE(!r.out.empty() && r.out.back() == '\n' && r.out.find('\n') == r.out.size() - 1) << r.out;
  // Output that isn't JSON leaves result null, so the caller's comparisons fail with the output at
  // hand instead of an exception ending the test.
  try {
    a.result = json::parse(r.out);
  } catch (...) {
  }
  if (a.result.is_object() && a.result.contains("ok")) {
    EXPECT_EQ(a.status, a.result["ok"] == false ? 1 : 0) << r.out;
  }
  return a;
}

// An empty value counts as unset when the session bus is looked up. The session bus variable has a
// value all the same, so the lookup stops there and doesn't go on to the runtime folder; libdbus
// knows no transport of that name and the connection fails.
const std::vector<std::string> kNoDesktop = {"DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=disabled:", "XDG_RUNTIME_DIR=",
                                             "AT_SPI_BUS_ADDRESS="};

TEST(SnapshotProgram, AnswersWithoutADesktop) {
  TempDir d;
  // Each line is compared byte for byte. The first argument is taken as the command whatever it
  // is, so "--out" alone ends in the usage sentence, while in "--out x" the x is already the
  // unknown argument.
  struct Case {
    std::vector<std::string> args;
    std::string line;
  } cases[] = {
      {{}, R"({"code":"usage","error":")" + kUsageLine + R"(","ok":false})"},
      {{"--out"}, R"({"code":"usage","error":")" + kUsageLine + R"(","ok":false})"},
      {{"--out", "x"}, R"({"code":"usage","error":"unknown argument x","ok":false})"},
      {{"Check"}, R"({"code":"usage","error":")" + kUsageLine + R"(","ok":false})"},
      {{"check", "--max-depth", "0"}, R"({"code":"usage","error":"--max-depth must be a number from 1 to 200","ok":false})"},
      {{"list", "--out"}, R"({"code":"usage","error":"--out needs a value","ok":false})"},
      {{"list", "--frobnicate"}, R"({"code":"usage","error":"unknown argument --frobnicate","ok":false})"},
      {{"capture"}, R"({"code":"usage","error":"capture needs --out DIR","ok":false})"},
      {{"capture", "--out", d.path() + "/o"},
       R"({"accessibility":false,"code":"permissions","error":"Screen Recording and Accessibility are both off","ok":false,"screen":false})"},
      {{"check", "--request"}, R"({"accessibility":false,"ok":true,"screen":false})"},
      {{"list"}, R"({"ok":true,"screen":false,"windows":[]})"},
  };
  for (const auto& c : cases) {
    Answer a = snapshot(c.args, kNoDesktop);
    EXPECT_EQ(a.out, c.line + "\n") << (c.args.empty() ? "" : c.args[0]);
  }
  // The permissions row named this folder; the check for permissions comes before the folder is
  // made.
  EXPECT_EQ(access((d.path() + "/o").c_str(), F_OK), -1);  // nothing was made
}

// ---- On a desktop ----

std::string firstLine(const std::string& file) {
  std::string line;
  // The file is opened anew on each try, since the program may not have created it yet. If no line
  // comes in time, the empty string is returned and paint() gives 0.
  eventually([&] {
    std::ifstream f(file);
    return std::getline(f, line) && !line.empty();
  });
  return line;
}

// A painted window on the desktop; its X window id.
uint32_t paint(TestDisplay& x, const std::string& title, int w, int h, int px, int py, const std::string& pattern,
               pid_t* pid = nullptr) {
  // Shared by all calls in this process. The counter gives every painted window an output file of
  // its own; with one name for all, firstLine could return the id of an earlier window.
  static TempDir outs;
  static int n = 0;
  std::string out = outs.path() + "/paint" + std::to_string(n++);
  pid_t p = x.start({PAINT_WINDOW_BIN, title, std::to_string(w), std::to_string(h), std::to_string(px),
                     std::to_string(py), pattern},
                    out);
  if (pid) *pid = p;
  std::string line = firstLine(out);
  // 0 stands for failure, and the tests assert on the id before they use it.
  if (line.empty()) return 0;
  uint32_t id = static_cast<uint32_t>(std::stoul(line));
  // Mapped by the window manager, and painted: a loaded machine's window
  // manager can take a while.
  bool shown = eventually(
      [&] {
        return x.run({"/usr/bin/xwininfo", "-id", std::to_string(id)}).out.find("IsViewable") != std::string::npos;
      },
      std::chrono::seconds(30));
  if (!shown) {
    // Says what the X server and the window manager know of the window, so a failure on a slow
    // machine can be told from a wrong window.
    ADD_FAILURE() << "window " << title << " is not shown: "
                  << x.run({"/usr/bin/xwininfo", "-id", std::to_string(id)}).out
                  << x.run({"/usr/bin/xprop", "-id", std::to_string(id)}).out;
    return 0;
  }
  // Viewable means mapped, not drawn: the pause gives the program time to paint before a test
  // reads pixels.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  return id;
}

// A window's content area, with its corner in coordinates of the root window, as the tool's frames
// have it. A field is -1 when xwininfo printed no such line, for instance because the window is
// gone.
struct Geometry {
  int x = 0, y = 0, w = 0, h = 0;
};

// What xwininfo says of a window.
Geometry xwininfo(TestDisplay& x, uint32_t id) {
  std::string out = x.run({"/usr/bin/xwininfo", "-id", std::to_string(id)}).out;
  // stoi skips the blanks after the label and stops at the end of the number, so the rest of the
  // output may stay in the substring.
  auto field = [&](const std::string& name) {
    size_t p = out.find(name);
    return p == std::string::npos ? -1 : std::stoi(out.substr(p + name.size()));
  };
  return {field("Absolute upper-left X:"), field("Absolute upper-left Y:"), field("Width:"), field("Height:")};
}

// A decoded image, four bytes to a pixel and rows without padding. at() packs red, green and blue
// as 0xRRGGBB and leaves out alpha, so a red pixel reads 0xff0000 whether or not the file had
// alpha. It doesn't check its coordinates.
struct Image {
  int width = 0, height = 0;
  std::vector<uint8_t> rgba;
  uint32_t at(int x, int y) const {
    const uint8_t* p = &rgba[(static_cast<size_t>(y) * width + x) * 4];
    return (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
  }
};

Image readPNG(const std::string& file) {
  Image img;
  png_image pi{};
  pi.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&pi, file.c_str())) return img;
  // The file may hold RGB or RGBA; asking for RGBA makes libpng add the fourth byte where it is
  // missing, which at() counts on.
  pi.format = PNG_FORMAT_RGBA;
  img.rgba.resize(PNG_IMAGE_SIZE(pi));
  if (!png_image_finish_read(&pi, nullptr, img.rgba.data(), 0, nullptr)) return img;
  // The size is set last, so a failed read shows as an image 0 wide and the comparisons of the
  // width fail.
  img.width = static_cast<int>(pi.width);
  img.height = static_cast<int>(pi.height);
  return img;
}

TEST(SnapshotOnDesktop, ListAgreesWithTheWindowManager) {
  TestDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  uint32_t a = paint(x, "first window", 300, 200, 50, 60, "ff0000");
  uint32_t b = paint(x, "second \u00e9/window", 200, 120, 500, 300, "00ff00");
  ASSERT_TRUE(a && b);
  // One pixel under the 40 that listedOnScreen asks for, though tall enough. Waiting for exactly
  // two windows below shows that it is left out.
  uint32_t tiny = paint(x, "tiny", 39, 300, 700, 100, "0000ff");  // too narrow to be listed
  ASSERT_TRUE(tiny);
  Answer ans;
  // The window manager's records may lag behind the mapping, so the list is asked for again until
  // it settles. The last answer stays in ans for the checks that follow.
  ASSERT_TRUE(eventually([&] {
    ans = snapshot({"list"}, x.env());
    return ans.result.is_object() && ans.result["windows"].size() == 2;
  })) << ans.out;
  EXPECT_EQ(ans.result["screen"], true);
  const json& ws = ans.result["windows"];
  // Front to back: the later window is on top.
  EXPECT_EQ(ws[0]["id"], b);
  EXPECT_EQ(ws[1]["id"], a);
  EXPECT_NE(ans.out.find("second \u00e9\\/window"), std::string::npos);  // "/" written escaped
  // The stacking order and every window's place as the window manager's
  // own records and xwininfo give them.
  std::string stacking = x.run({"/usr/bin/xprop", "-root", "_NET_CLIENT_LIST_STACKING"}).out;
  // xprop writes ids in hexadecimal without leading zeros, so this form can be searched for in its
  // output.
  auto hexId = [](uint32_t id) {
    char h[16];
    snprintf(h, sizeof h, "0x%x", id);
    return std::string(h);
  };
  ASSERT_NE(stacking.find(hexId(a)), std::string::npos) << stacking;
  EXPECT_LT(stacking.find(hexId(a)), stacking.find(hexId(b))) << stacking;  // bottom to top
  for (const json& w : ws) {
    // The ids come from the tool's own answer, so a frame paired with the wrong window would show
    // up as a mismatch here.
    Geometry g = xwininfo(x, w["id"]);
    EXPECT_EQ(w["frame"], json({{"x", g.x}, {"y", g.y}, {"width", g.w}, {"height", g.h}})) << w;
    EXPECT_EQ(w["app"], "PaintWindow");
    EXPECT_EQ(w["bundleId"], "paint_window");
    EXPECT_GT(w["pid"].get<int>(), 0);
  }
  EXPECT_EQ(ws[1]["title"], "first window");
  // wmctrl, where installed, sees the same windows.
  if (access("/usr/bin/wmctrl", X_OK) == 0) {
    std::string wm = x.run({"/usr/bin/wmctrl", "-lpG"}).out;
    for (const json& w : ws) {
      char hex[16];
      // wmctrl pads ids to eight digits, unlike xprop, hence another format than hexId.
      snprintf(hex, sizeof hex, "0x%08x", w["id"].get<uint32_t>());
      size_t at = wm.find(hex);
      ASSERT_NE(at, std::string::npos) << wm;
      // Only this window's line is searched. The blanks around the pid in the next check keep 123
      // from matching inside 41234.
      std::string line = wm.substr(at, wm.find('\n', at) - at);
      EXPECT_NE(line.find(" " + std::to_string(w["pid"].get<int>()) + " "), std::string::npos) << line;
      EXPECT_NE(line.find(w["title"].get<std::string>()), std::string::npos) << line;
    }
  }
}

TEST(SnapshotOnDesktop, CaptureHasTheWindowsOwnPixelsWhereAnotherCoversIt) {
  TestDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  uint32_t id = paint(x, "painted", 200, 160, 100, 100, "quadrants");
  ASSERT_TRUE(id);
  // A window manager may put the window elsewhere than asked, so the cover is placed by where the
  // window really is.
  Geometry g = xwininfo(x, id);
  // A black window over the middle of it, on top.
  uint32_t cover = paint(x, "cover", 100, 100, g.x + 50, g.y + 30, "000000");
  ASSERT_TRUE(cover);
  TempDir d;
  // Neither "new" nor "shots" exists, so makeFolder has to make the parent first. Both are checked
  // for mode 0700 below.
  std::string out = d.path() + "/new/shots";
  Answer a = snapshot({"capture", "--window-id", std::to_string(id), "--out", out}, x.env());
  ASSERT_EQ(a.status, 0) << a.out;
  const json& r = a.result;
  EXPECT_EQ(r["png"], out + "/window.png");
  EXPECT_EQ(r["scale"], 1);
  EXPECT_EQ(r["screen"], true);
  EXPECT_EQ(r["accessibility"], true);
  // The paint program offers no accessibility tree, so this warning is expected. The image alone
  // is enough for "ok", which is why the status above is 0.
  EXPECT_EQ(r["warnings"], json({"no-ax-window: the app didn't show this window to Accessibility"}));
  EXPECT_EQ(r["window"], json({{"id", id},
                               {"title", "painted"},
                               {"frame", {{"x", g.x}, {"y", g.y}, {"width", g.w}, {"height", g.h}}}}));
  EXPECT_EQ(r["app"]["name"], "PaintWindow");
  EXPECT_FALSE(r.contains("tree"));
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((d.path() + "/new").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  Image img = readPNG(out + "/window.png");
  ASSERT_EQ(img.width, g.w);
  ASSERT_EQ(img.height, g.h);
  // The picture is 200 by 160 with a colour in each quarter, so the quarters meet at x 100 and y
  // 80. (99,79) is the last red pixel and (100,80) the first white one, which would reveal a shift
  // by a single pixel. The cover lies 50 right and 30 down and is 100 by 100, so (60,40) and
  // (140,120) can be right only if the window's own pixels were read.
  struct Probe {
    int x, y;
    uint32_t rgb;
  } probes[] = {
      {5, 5, 0xff0000},     {195, 5, 0x00ff00},   {5, 155, 0x0000ff}, {195, 155, 0xffffff},
      {60, 40, 0xff0000},   {140, 40, 0x00ff00},  // under the cover
      {60, 120, 0x0000ff},  {140, 120, 0xffffff}, {99, 79, 0xff0000}, {100, 80, 0xffffff},
  };
  for (const auto& p : probes) EXPECT_EQ(img.at(p.x, p.y), p.rgb) << p.x << "," << p.y;

  // The covering window, captured on its own, is black all over.
  Answer c = snapshot({"capture", "--window-id", std::to_string(cover), "--out", out}, x.env());
  // The second capture went to the same folder and replaced window.png, so the file is read again.
  // The cover's width, 100 instead of 200, shows that it isn't the first image.
  Image ci = readPNG(out + "/window.png");
  ASSERT_EQ(ci.width, 100);
  EXPECT_EQ(ci.at(50, 50), 0u);
}

TEST(SnapshotOnDesktop, TargetErrors) {
  TestDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  uint32_t id = paint(x, "target", 120, 100, 10, 10, "336699");
  ASSERT_TRUE(id);
  TempDir d;
  std::string out = d.path() + "/o";
  std::string file = d.path() + "/file";
  std::ofstream(file).put('x');
  // A process that surely exists but has no window, so the row with its pid reaches the "no window
  // on screen" failure.
  pid_t sleeper = x.start({"/bin/sleep", "60"});
  // The usage rows are numbers that don't parse or don't fit: 4294967296 is one more than a 32-bit
  // id can be. "+77" does parse, as 77, and fails only at the search; the sentence repeats the
  // argument as it was typed.
  struct Case {
    std::vector<std::string> args;
    std::string code, error;
  } cases[] = {
      {{"--window-id", "abc"}, "usage", "--window-id must be a number"},
      {{"--window-id", "-1"}, "usage", "--window-id must be a number"},
      {{"--window-id", "4294967296"}, "usage", "--window-id must be a number"},
      {{"--window-id", "+77"}, "no-window", "there is no window +77 (lumvane snapshot --list shows them)"},
      {{"--pid", "1x"}, "usage", "--pid must be a number"},
      {{"--pid", std::to_string(sleeper)}, "no-window", "pid " + std::to_string(sleeper) + " has no window on screen"},
      {{"--app", "No Such App"}, "no-app", "no app named No Such App is running"},
      {{"--app", "paint_win"}, "no-app", "no app named paint_win is running"},  // part of an id only
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"capture", "--out", out};
    args.insert(args.end(), c.args.begin(), c.args.end());
    Answer a = snapshot(args, x.env());
    EXPECT_EQ(a.result["code"], c.code) << a.out;
    EXPECT_EQ(a.result["error"], c.error) << a.out;
  }
  EXPECT_EQ(access(out.c_str(), F_OK), -1);  // no failure before the folder makes it

  // The two failures of makeFolder. Under a plain file mkdir answers ENOTDIR, which is returned at
  // once without trying the parent; on the file itself it answers EEXIST, which counts as success
  // only for a folder.
  Answer io = snapshot({"capture", "--out", file + "/sub", "--window-id", std::to_string(id)}, x.env());
  EXPECT_EQ(io.result["code"], "io");
  EXPECT_EQ(io.result["error"], "can't make " + file + "/sub: Not a directory");
  io = snapshot({"capture", "--out", file, "--window-id", std::to_string(id)}, x.env());
  EXPECT_EQ(io.result["error"], "can't make " + file + ": File exists");

}

TEST(SnapshotOnDesktop, TargetsByNumberPidAndApp) {
  TestDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  pid_t paintPid = 0;
  uint32_t id = paint(x, "target", 120, 100, 10, 10, "336699", &paintPid);
  ASSERT_TRUE(id);
  TempDir d;
  std::string out = d.path() + "/o";
  // A minimised window is still a target by its number, but nothing of it
  // can be had: neither a tree (the paint window shows none) nor an image.
  uint32_t hidden = paint(x, "hidden", 90, 90, 400, 400, "ff00ff");
  ASSERT_TRUE(hidden);
  // --sync waits until the window is really minimised, so the capture below can't still find it
  // viewable.
  x.run({"/usr/bin/xdotool", "windowminimize", "--sync", std::to_string(hidden)});
  Answer none = snapshot({"capture", "--out", out, "--window-id", std::to_string(hidden)}, x.env());
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.result["code"], "nothing") << none.out;
  EXPECT_EQ(none.result["error"], "nothing could be captured");
  // A failed capture still names its window and application: both are in the answer before
  // capture() finds that neither file was written.
  EXPECT_EQ(none.result["window"]["id"], hidden);
  EXPECT_EQ(none.result["warnings"],
            json({"no-ax-window: the app didn't show this window to Accessibility",
                  "capture-failed: window " + std::to_string(hidden) + " can't be captured (it may have closed)"}));
  EXPECT_TRUE(none.result.contains("app"));
  // It is no longer among the windows on screen.
  Answer listed = snapshot({"list"}, x.env());
  // The quotes make this match a whole JSON string, so the word inside a longer title wouldn't
  // count.
  EXPECT_EQ(listed.out.find("\"hidden\""), std::string::npos) << listed.out;

  // --app in other letter case and by part of its name; --pid; the window
  // decides over the others.
  for (auto target : std::vector<std::vector<std::string>>{{"--app", "PAINTWINDOW"},
                                                           {"--app", "intwin"},
                                                           {"--pid", std::to_string(paintPid)},
                                                           {"--window-id", std::to_string(id), "--pid", "1"}}) {
    // "intwin" lies inside "paintwindow" once letter case is ignored. In the last row pid 1 has no
    // window here, but capture() looks at --window-id first and never reads --pid.
    std::vector<std::string> args = {"capture", "--out", out};
    args.insert(args.end(), target.begin(), target.end());
    Answer a = snapshot(args, x.env());
    EXPECT_EQ(a.result["window"]["id"], id) << a.out;
    EXPECT_EQ(a.result["ok"], true) << a.out;
  }
}

TEST(SnapshotOnDesktop, ClientsWithoutAPidPropertyAndTheActiveWindow) {
  TestDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  TempDir d;
  std::string out = d.path() + "/o";
  auto hexId = [](uint32_t id) {
    char h[16];
    snprintf(h, sizeof h, "0x%x", id);
    return std::string(h);
  };
  // xeyes, a plain Xt client, never writes _NET_WM_PID: only the X server
  // knows its process.
  pid_t eyes = x.start({"/usr/bin/xeyes", "-geometry", "160x120+600+400"});
  // The server knows the client's process from its first request, before
  // xeyes has named its window and its class: wait for those as well.
  json entry;
  // entry stays null until a listed window has the right pid, a title and a class, so is_object()
  // tells whether one was found.
  ASSERT_TRUE(eventually([&] {
    Answer a = snapshot({"list"}, x.env());
    for (const json& w : a.result["windows"])
      if (w["pid"] == eyes && w.value("title", "") != "" && w.value("bundleId", "") != "") entry = w;
    return entry.is_object();
  })) << "xeyes is not listed with its pid " << eyes;
  EXPECT_EQ(entry["app"], "XEyes");
  EXPECT_EQ(entry["bundleId"], "xeyes");
  EXPECT_EQ(entry["title"], "xeyes");
  uint32_t eyesId = entry["id"];
  // Shows that the premise holds: without the property, the pid in the list must have come from
  // somewhere else.
  EXPECT_NE(x.run({"/usr/bin/xprop", "-id", std::to_string(eyesId), "_NET_WM_PID"}).out.find("not found"),
            std::string::npos);
  for (auto target : std::vector<std::vector<std::string>>{{"--window-id", std::to_string(eyesId)},
                                                           {"--pid", std::to_string(eyes)}}) {
    std::vector<std::string> args = {"capture", "--out", out};
    args.insert(args.end(), target.begin(), target.end());
    Answer a = snapshot(args, x.env());
    EXPECT_EQ(a.status, 0) << a.out;
    EXPECT_EQ(a.result["app"], json({{"name", "XEyes"}, {"bundleId", "xeyes"}, {"pid", eyes}})) << a.out;
    EXPECT_EQ(a.result["window"]["id"], eyesId) << a.out;
    // The width asked for in -geometry, so the image is that of the window's content without any
    // frame around it.
    EXPECT_EQ(readPNG(out + "/window.png").width, 160);
  }

  // One application with two windows, "two" mapped last and so in front.
  std::string ids = d.path() + "/ids";
  pid_t painter = x.start({PAINT_WINDOW_BIN, "one", "120", "100", "10", "10", "ff0000", "two", "200", "10", "00ff00"},
                          ids);
  std::vector<uint32_t> windows;
  ASSERT_TRUE(eventually([&] {
    std::ifstream f(ids);
    // Every try reads the file from its start, so ids from the try before have to go.
    windows.clear();
    for (std::string line; std::getline(f, line);) windows.push_back(static_cast<uint32_t>(std::stoul(line)));
    return windows.size() == 2;
  }));
  uint32_t one = windows[0], two = windows[1];
  // Three windows are xeyes and the painter's two. The steps below need "two" in front from the
  // start, as they check that it stays there.
  ASSERT_TRUE(eventually([&] {
    Answer a = snapshot({"list"}, x.env());
    return a.result["windows"].size() == 3 && a.result["windows"][0]["id"] == two;
  }));
  // The window manager's active window decides, not the order in front:
  // focused without being raised, then the other, then a window of
  // another application (the front window again).
  struct Step {
    // In the first step "one" is active but not in front, so it can be chosen only through the
    // active window. In the third the active window belongs to xeyes; its pid isn't the painter's,
    // so capture() falls back to the painter's frontmost window, "two".
    uint32_t focus, chosen;
  } steps[] = {{one, one}, {two, two}, {eyesId, two}};
  for (const Step& s : steps) {
    x.run({"/usr/bin/xdotool", "windowfocus", "--sync", std::to_string(s.focus)});
    // The window manager writes this property some time after the focus has moved, and a capture
    // taken before that would still see the step before.
    ASSERT_TRUE(eventually([&] {
      return x.run({"/usr/bin/xprop", "-root", "_NET_ACTIVE_WINDOW"}).out.find(hexId(s.focus)) != std::string::npos;
    })) << s.focus;
    Answer a = snapshot({"capture", "--out", out, "--pid", std::to_string(painter)}, x.env());
    EXPECT_EQ(a.result["window"]["id"], s.chosen) << s.focus << " " << a.out;
    Answer listed = snapshot({"list"}, x.env());
    EXPECT_EQ(listed.result["windows"][0]["id"], two) << "focusing raised nothing";
  }
}

TEST(SnapshotOnDesktop, WithoutAccessibilityTheImageAloneAndNoWindowManager) {
  // Takes away both things that choose a window by itself, the active window and the accessibility
  // tree. Listing and capturing by number need only the X display and must go on working.
  TestDisplay x(DisplayOptions{.windowManager = false, .accessibility = false});
  ASSERT_TRUE(x.ok()) << x.error();
  uint32_t id = paint(x, "bare", 80, 60, 30, 40, "00ffff");
  ASSERT_TRUE(id);
  Answer l = snapshot({"list"}, x.env());
  ASSERT_EQ(l.result["windows"].size(), 1u) << l.out;
  EXPECT_EQ(l.result["windows"][0]["id"], id);
  // With no window manager nothing moves or frames the window, so the frame is exactly what
  // paint() asked for.
  EXPECT_EQ(l.result["windows"][0]["frame"], json({{"x", 30}, {"y", 40}, {"width", 80}, {"height", 60}}));
  EXPECT_EQ(snapshot({"check"}, x.env()).out, "{\"accessibility\":false,\"ok\":true,\"screen\":true}\n");

  TempDir d;
  // No window manager: no active window, so no application is in front.
  Answer front = snapshot({"capture", "--out", d.path()}, x.env());
  // Without a target option capture() asks for the application in front and fails when there is
  // none, before it makes or writes anything.
  EXPECT_EQ(front.result["error"], "no app is in front") << front.out;
  Answer a = snapshot({"capture", "--out", d.path(), "--window-id", std::to_string(id)}, x.env());
  EXPECT_EQ(a.result["ok"], true) << a.out;
  // The image was written, so the missing accessibility is a warning and not a failure.
  EXPECT_EQ(a.result["warnings"], json({"accessibility-off"}));
  EXPECT_EQ(readPNG(d.path() + "/window.png").at(10, 10), 0x00ffffu);
}

// The tree of a real toolkit's window against an independent walk.
void compareWithWalk(TestDisplay& x, pid_t pid, const json& root, int64_t count, int limit = 4000) {
  // The walker gets the pid, the same limit on nodes and the window's title, so that both walks
  // cover the same window and stop at the same place. Its nodes are depth, role and name.
  RunResult w = x.run({"/usr/bin/python3", LUMVANE_SOURCE_DIR "/testing/atspi_walk.py", std::to_string(pid),
                       std::to_string(limit), root.value("title", "")});
  ASSERT_EQ(w.status, 0) << w.out << w.err;
  json walk = json::parse(w.out);
  std::vector<std::tuple<int, std::string, std::string>> ours;
  // Lists each node before its children, in order, with its depth. Comparing two such lists
  // compares the shape of the trees as well as the nodes.
  std::function<void(const json&, int)> flat = [&](const json& n, int depth) {
    ours.emplace_back(depth, n["role"].get<std::string>(), n.value("title", ""));
    for (const json& c : n.value("children", json::array())) flat(c, depth + 1);
  };
  flat(root, 0);
  EXPECT_EQ(count, walk["count"].get<int64_t>());
  // Has to end the function on a mismatch, since the loop uses one index for both lists.
  ASSERT_EQ(ours.size(), walk["nodes"].size());
  for (size_t i = 0; i < ours.size(); i++) {
    const json& n = walk["nodes"][i];
    std::string name = n[2];
    // The size is in bytes and cutText counts characters. A name over 500 bytes but within 500
    // characters comes back unchanged, so the test here only spares short names the call.
    if (name.size() > 500) name = cutText(name, 500);
    EXPECT_EQ(ours[i], std::make_tuple(n[0].get<int>(), n[1].get<std::string>(), name)) << i;
  }
}

json readJSON(const std::string& file) {
  auto f = readFile(file);
  // With exceptions off, broken JSON gives a discarded value and an unreadable file gives null.
  // Neither is an object, so one is_object() check covers both.
  return f.ok() ? json::parse(f.value(), nullptr, false) : json();
}

TEST(SnapshotOnDesktop, TreeOfAToolkitWindowAndItsLimits) {
  TestDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  TempDir d;
  pid_t pid = x.start({ACCESSIBLE_APP_BIN, "Tree app"}, d.path() + "/app.out");
  Answer a;
  // Until the application has shown its window to accessibility.
  bool up = eventually(
      [&] {
        // Each try is a full capture, because an application shows its window to accessibility
        // some time after mapping it. The last answer and its files are the ones checked below.
        a = snapshot({"capture", "--out", d.path() + "/full", "--pid", std::to_string(pid)}, x.env());
        return a.result.contains("tree");
      },
      std::chrono::seconds(20));
  if (!up && a.result["warnings"].dump().find("no-window") == std::string::npos) {
    int st = 0;
    // Exit status 77 is how the test application says that it can't run here, which skips the test
    // instead of failing it. WNOHANG keeps waitpid from blocking when the application is alive and
    // merely slow.
    if (waitpid(pid, &st, WNOHANG) == pid && WIFEXITED(st) && WEXITSTATUS(st) == 77)
      GTEST_SKIP() << "GTK 2 or the AT-SPI bridge is not installed";
  }
  ASSERT_TRUE(up) << a.out;
  EXPECT_EQ(a.result["ok"], true);
  EXPECT_EQ(a.result["warnings"], json::array());
  EXPECT_EQ(a.result["truncated"], false);
  EXPECT_EQ(a.result["window"]["title"], "Tree app");
  json doc = readJSON(d.path() + "/full/tree.json");
  ASSERT_TRUE(doc.is_object());
  // The count is given twice, in the answer and in the file, and both come from the same walk.
  EXPECT_EQ(doc["nodes"], a.result["nodes"]);
  EXPECT_EQ(doc["maxDepth"], 40);
  EXPECT_EQ(doc["maxNodes"], 4000);
  EXPECT_EQ(doc["root"]["title"], "Tree app");
  EXPECT_TRUE(doc["root"].contains("frame"));
  compareWithWalk(x, pid, doc["root"], doc["nodes"]);
  // What the widgets say of themselves.
  std::string all = doc.dump();
  // These searches rely on dump() writing keys in sorted order without spaces: "enabled" can be
  // followed directly by "frame", and "role" by "title".
  EXPECT_NE(all.find(R"({"enabled":false,"frame":)"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("role":"push button","title":"Not now")"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("focused":true)"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("role":"text","value":"typed text")"), std::string::npos) << all;
  // Only the unusual state is written. An enabled or unfocused element has no such key, so a
  // reader must take a missing "enabled" as true and a missing "focused" as false.
  EXPECT_EQ(all.find(R"("enabled":true)"), std::string::npos);
  EXPECT_EQ(all.find(R"("focused":false)"), std::string::npos);

  // The quick estimate sees the whole of so small a tree (asked from this
  // process, on this desktop's accessibility bus).
  for (const std::string& e : x.env()) {
    std::string name = e.substr(0, e.find('='));
    std::string value = e.substr(e.find('=') + 1);
    // The tree is read from this process next, so its own environment has to point at the test
    // desktop. The change outlasts the loop.
    if (value.empty()) unsetenv(name.c_str()); else setenv(name.c_str(), value.c_str(), 1);
  }
  const json& f = a.result["window"]["frame"];
  // axWindow takes a Win, so one is put together from the answer's id, title and frame, with layer
  // 0 and on screen.
  Win win(a.result["window"]["id"], pid, "", "Tree app",
          {f["x"].get<double>(), f["y"].get<double>(), f["width"].get<double>(), f["height"].get<double>()}, 0, true);
  Element we = axWindow(win);
  ASSERT_TRUE(we);
  EXPECT_EQ(quickCount(we, 0), doc["nodes"].get<int64_t>());
  EXPECT_FALSE(isChromium(appForPid(pid)));

  // One node: the window alone, its children counted as left out.
  Answer one = snapshot({"capture", "--out", d.path() + "/one", "--pid", std::to_string(pid), "--max-nodes", "1"},
                        x.env());
  json t1 = readJSON(d.path() + "/one/tree.json");
  // The window itself uses up the one node allowed. "omitted" then counts its direct children, not
  // everything beneath them.
  EXPECT_EQ(one.result["nodes"], 1);
  EXPECT_EQ(one.result["truncated"], true);
  EXPECT_FALSE(t1["root"].contains("children"));
  EXPECT_EQ(t1["root"]["omitted"], doc["root"]["children"].size());
  EXPECT_EQ(t1["maxNodes"], 1);

  // Depth 1: the window's children, each with its own children left out.
  Answer shallow = snapshot(
      {"capture", "--out", d.path() + "/shallow", "--pid", std::to_string(pid), "--max-depth", "1"}, x.env());
  json t2 = readJSON(d.path() + "/shallow/tree.json");
  EXPECT_EQ(shallow.result["truncated"], true);
  // The window has depth 0, so a limit of 1 still lets all its children in and stops at theirs.
  ASSERT_EQ(t2["root"]["children"].size(), doc["root"]["children"].size());
  for (size_t i = 0; i < t2["root"]["children"].size(); i++) {
    const json& c = t2["root"]["children"][i];
    EXPECT_FALSE(c.contains("children"));
    const json& full = doc["root"]["children"][i];
    // An element without children in the full tree has nothing left out, so only the others can be
    // checked for a count.
    if (full.contains("children")) {
      EXPECT_EQ(c["omitted"], full["children"].size());
    }
  }
}

// Debian's GTK 3 demonstration application, where it is installed.
TEST(SnapshotOnDesktop, TreeOfGtk3WidgetFactory) {
  if (access("/usr/bin/gtk3-widget-factory", X_OK) != 0) GTEST_SKIP() << "gtk3-widget-factory is not installed";
  TestDisplay x;
  ASSERT_TRUE(x.ok()) << x.error();
  TempDir d;
  // Fixes the theme, so that the user's own can't change the widgets, and has GTK use X11, the
  // only desktop this test offers.
  pid_t pid = x.start({"/usr/bin/gtk3-widget-factory"}, "", {"GTK_THEME=Adwaita", "GDK_BACKEND=x11"});
  Answer a;
  ASSERT_TRUE(eventually(
      [&] {
        a = snapshot({"capture", "--out", d.path(), "--pid", std::to_string(pid), "--max-nodes", "300"}, x.env());
        // A tree may appear while the window is still being filled; 50 nodes show that the widgets
        // are there. "nodes" is in the answer only together with "tree", so that is asked first.
        return a.result.contains("tree") && a.result["nodes"].get<int>() >= 50;
      },
      std::chrono::seconds(30)))
      << a.out;
  EXPECT_TRUE(a.result.contains("png"));
  EXPECT_EQ(a.result["app"]["pid"], pid);
  json doc = readJSON(d.path() + "/tree.json");
  // The first 300 elements in document order, as both walks visit them.
  compareWithWalk(x, pid, doc["root"], doc["nodes"], 300);
}

}  // namespace
