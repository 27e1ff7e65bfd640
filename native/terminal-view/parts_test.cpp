// The addon's parts on real things: the clipboard against other X clients on
// a private display, the QR images against independent decoders, and the
// addon's clipboard requests loaded into Node on that display.
#include <gtest/gtest.h>
#include <png.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "native/terminal-view/clipboard.h"
#include "native/terminal-view/qr_png.h"
#include "testing/daemon_fixture.h"
#include "testing/display.h"

namespace lumvane::view {
namespace {

using namespace std::chrono_literals;
using testing::TestDisplay;

// The tool's path on PATH, or empty.
std::string which(const std::string& tool) {
  testing::RunResult r = testing::runProgram({"/bin/sh", "-c", "command -v " + tool});
  while (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
  return r.status == 0 && !r.out.empty() && r.out[0] == '/' ? r.out : "";
}
bool have(const std::string& tool) { return !which(tool).empty(); }

// The independent clipboard client: xclip, else Tk through Python.
std::vector<std::string> readerArgv() {
  if (have("xclip")) return {which("xclip"), "-o", "-selection", "clipboard"};
  std::string py = which("python3");
  if (!py.empty() && testing::runProgram({py, "-c", "import tkinter"}).status == 0)
    return {py, std::string(LUMVANE_SOURCE_DIR) + "/testing/clipboard_tool.py", "read"};
  return {};
}
std::vector<std::string> writerArgv(const std::string& file) {
  if (have("xclip")) return {which("xclip"), "-quiet", "-i", "-selection", "clipboard", file};
  return {which("python3"), std::string(LUMVANE_SOURCE_DIR) + "/testing/clipboard_tool.py", "write", file};
}

std::optional<std::string> readExternally(const TestDisplay& x) {
  testing::RunResult r = x.run(readerArgv());
  if (r.status != 0) return std::nullopt;
  return r.out;
}

// A text with multi-byte characters and line breaks, by default of a size
// past what one property request carries.
std::string bigText(size_t size = 3u << 20) {
  std::string s;
  for (int i = 0; s.size() < size; i++) s += "line " + std::to_string(i) + " grüße 中\n";
  return s;
}
// Tk takes minutes over megabytes: with it the large texts stay small.
std::string bigForReader() { return have("xclip") ? bigText() : bigText(64u << 10); }

TEST(Clipboard, OursReachesOtherClientsAndTheirsReachesUs) {
  if (readerArgv().empty()) GTEST_SKIP() << "neither xclip nor Python's Tk is installed";
  TestDisplay x(testing::DisplayOptions{.windowManager = false, .accessibility = false});
  ASSERT_TRUE(x.ok()) << x.error();
  X11Clipboard clip(x.name());
  ASSERT_TRUE(clip.ok());

  // No one owns it yet.
  EXPECT_EQ(clip.readText(), std::nullopt);
  EXPECT_EQ(readExternally(x), std::nullopt);

  // Ours, small and large (the large one goes in pieces), read back by
  // another client and by ourselves.
  for (const std::string& text : {std::string("héllo\n\"world\"\t"), bigForReader()}) {
    ASSERT_TRUE(clip.writeText(text));
    std::optional<std::string> ext = readExternally(x);
    size_t diff = 0;
    while (ext && diff < ext->size() && diff < text.size() && (*ext)[diff] == text[diff]) diff++;
    EXPECT_TRUE(ext == text) << text.size() << " " << (ext ? ext->size() : 0) << " differ at " << diff << " "
                             << (ext ? ext->substr(diff, 40) : "");
    EXPECT_TRUE(clip.readText() == text) << text.size();
  }

  // Another client takes it: we read its text, no longer ours.
  for (const std::string& text : {std::string("from elsewhere ü"), bigForReader()}) {
    testing::TempDir dir;
    ASSERT_TRUE(writeFileAtomic(dir.path() + "/t", text));
    pid_t writer = x.start(writerArgv(dir.path() + "/t"));
    ASSERT_GT(writer, 0);
    std::optional<std::string> got;
    for (auto end = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < end;) {
      got = clip.readText(5s);
      if (got == text) break;
      std::this_thread::sleep_for(50ms);
    }
    EXPECT_TRUE(got == text) << text.size() << " " << (got ? got->size() : 0);
    ::kill(-writer, SIGTERM);
  }
}

TEST(Clipboard, TwoOfOursInOneProcessAndNoDisplay) {
  TestDisplay x(testing::DisplayOptions{.windowManager = false, .accessibility = false});
  ASSERT_TRUE(x.ok()) << x.error();
  X11Clipboard a(x.name()), b(x.name());
  // The deadlines only bound a fault: each answer ends the wait at once, and
  // a loaded machine may take seconds to hand a large text over.
  const auto patience = std::chrono::seconds(30);
  ASSERT_TRUE(a.writeText("first", patience));
  EXPECT_EQ(b.readText(patience), "first");
  std::string big = bigText();
  ASSERT_TRUE(a.writeText(big, patience));
  EXPECT_TRUE(b.readText(patience) == big);
  ASSERT_TRUE(b.writeText("", patience));
  EXPECT_EQ(a.readText(patience), "");

  X11Clipboard none(":999999");
  EXPECT_FALSE(none.ok());
  EXPECT_EQ(none.readText(), std::nullopt);
  EXPECT_FALSE(none.writeText("x"));
}

struct Gray {
  int width = 0, height = 0;
  std::vector<uint8_t> pixels;
};

// libpng reads it back, apart from the code that wrote it.
std::optional<Gray> decodePng(const std::string& png) {
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_memory(&img, png.data(), png.size())) return std::nullopt;
  img.format = PNG_FORMAT_GRAY;
  Gray g{static_cast<int>(img.width), static_cast<int>(img.height), {}};
  g.pixels.resize(PNG_IMAGE_SIZE(img));
  if (!png_image_finish_read(&img, nullptr, g.pixels.data(), 0, nullptr)) return std::nullopt;
  return g;
}

// What zbarimg (else jsQR under Node) reads from the image; none when
// neither decoder is installed.
std::optional<std::string> decodeQr(const std::string& png, const Gray& g, bool* tried) {
  testing::TempDir dir;
  *tried = true;
  if (have("zbarimg")) {
    EXPECT_TRUE(writeFileAtomic(dir.path() + "/q.png", png));
    testing::RunResult r = testing::runProgram({which("zbarimg"), "--raw", "-q", "--nodbus", dir.path() + "/q.png"});
    if (r.status != 0) return "";
    if (!r.out.empty() && r.out.back() == '\n') r.out.pop_back();
    return r.out;
  }
  std::string jsqr = std::string(LUMVANE_SOURCE_DIR) + "/testing/phone-link/node_modules/jsqr";
  if (::access(jsqr.c_str(), R_OK) != 0 || !have("node")) {
    *tried = false;
    return std::nullopt;
  }
  std::string rgba;
  for (uint8_t v : g.pixels) rgba += std::string{static_cast<char>(v), static_cast<char>(v), static_cast<char>(v),
                                                 static_cast<char>(255)};
  std::string script = "const jsQR = require(" + std::string("'") + jsqr + "'); const b = require('fs').readFileSync(0);" +
                       "const r = jsQR(new Uint8ClampedArray(b), " + std::to_string(g.width) + ", " +
                       std::to_string(g.height) + "); process.stdout.write(r ? r.data : '');";
  testing::RunResult r = testing::runProgram({which("node"), "-e", script}, {}, rgba);
  return r.out;
}

TEST(QrPng, ModulesAreWholePixelsAndTheCodeReads) {
  struct Case {
    std::string text;
    double size;
    int units, side;
  };
  const std::vector<Case> cases = {
      {"hi", 512, 25, 500},                     // the smallest code: 21 modules and the quiet zone
      {"hi", 10, 25, 25},                       // too small for a pixel a module: factor 1
      {"hi", 0, 25, 25},
      {"hi", -3, 25, 25},
      {"hi", NAN, 25, 25},
      {"https://example.org/", 512, 29, 493},   // factor 17
      {"https://example.org/", 29, 29, 29},
      {"hi", 1e12, 25, 8175},                   // bounded: no side past 8192
      {std::string("nul\0byte", 8), 300, 25, 300},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " " + std::to_string(c.size));
    EXPECT_EQ(qrUnits(c.text), c.units);
    std::optional<std::string> png = qrPng(c.text, c.size);
    ASSERT_TRUE(png);
    std::optional<Gray> g = decodePng(*png);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->width, c.side);
    EXPECT_EQ(g->height, c.side);
    // The quiet zone is light, the finder's corner dark.
    int f = c.side / c.units;
    EXPECT_EQ(g->pixels[0], 255);
    EXPECT_EQ(g->pixels[static_cast<size_t>(2 * f) * g->width + 2 * f], 0);
    // Decoders want a few pixels a module, and texts without NUL.
    if (f < 3 || c.side > 4000 || c.text.find('\0') != std::string::npos) continue;
    bool tried = false;
    std::optional<std::string> read = decodeQr(*png, *g, &tried);
    if (tried) {
      EXPECT_EQ(read, c.text);
    }
  }
  EXPECT_EQ(qrPng(std::string(3000, 'x'), 512), std::nullopt);
  EXPECT_EQ(qrPng("", 512), std::nullopt);  // no code holds nothing
  EXPECT_EQ(qrUnits(std::string(3000, 'x')), std::nullopt);
}

#ifdef LUMVANE_GHOSTTY
// The addon in Node on a private display: clipboard requests of real
// programs, answered by resolveClipboard, checked with another client. Each
// case runs the tests of clipboard.test.mjs whose names match.
void runAddonCase(const std::string& pattern) {
  if (readerArgv().empty()) GTEST_SKIP() << "neither xclip nor Python's Tk is installed";
  std::string reader;
  for (const std::string& a : readerArgv()) reader += (reader.empty() ? "" : "\x1f") + a;
  // A desktop of its own with a window that stands for the app's.
  testing::RunResult r = testing::runProgram(
      {LUMVANE_ON_DESKTOP, "--window", "800", "600", "--", which("node"), "--test",
       "--test-name-pattern=" + pattern,
       std::string(LUMVANE_SOURCE_DIR) + "/native/terminal-view/test/clipboard.test.mjs"},
      {"LUMVANE_GHOSTTY=" LUMVANE_GHOSTTY, "LUMVANE_CLIPBOARD_READER=" + reader}, "", std::chrono::seconds(55));
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("# pass 1"), std::string::npos) << r.out;
}

TEST(TerminalViewAddon, WritesUnderAskWaitForTheirAnswer) { runAddonCase("^a write under"); }
TEST(TerminalViewAddon, ReadsNeedConsentAndPastesAsk) { runAddonCase("^a program's read"); }
TEST(TerminalViewAddon, RequestsAreBoundedAndGoWithTheirPane) { runAddonCase("^requests are bounded"); }
#endif

}  // namespace
}  // namespace lumvane::view
