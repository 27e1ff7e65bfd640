// The terminal engine with real programs on real pseudo-terminals: pastes,
// the VT state, the clipboard policies, the scrollback and the selection.
#include "native/terminal-view/engine.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "term/emulator.h"
#include "term/modes.h"
#include "testing/daemon_fixture.h"

namespace lumvane::engine {
namespace {

using namespace std::chrono_literals;

// What the host was asked, recorded by the runtime callbacks.
struct Host {
  // Tags in the order of delivery, whether or not a list below keeps their details too, so a test
  // can compare the whole sequence.
  std::vector<ActionTag> actions;
  std::vector<std::string> titles;
  std::vector<std::string> urls;
  std::vector<int64_t> shapes, searchTotals, searchSelected;
  struct Write {
    std::string text;
    bool confirm;
    int location;
  };
  std::vector<Write> writes;
  // Counts the calls of the read callback, those it turns away included; the clipboard policy
  // tests take 0 as proof that the host was not asked.
  int reads = 0;
  std::string clipboard = "clip";
  bool answerReads = true;
  struct Confirm {
    // The engine's handle for the open request, kept so that a test can complete or deny it after
    // the callback has returned.
    ClipboardRequestState* state;
    int kind;
    std::string text;
    bool canRemember;
  };
  std::vector<Confirm> confirms;
  // Set by start() once newSurface() has returned. The read callback completes requests through
  // it, which works because requests are delivered on the main thread from inside tick(), and
  // start() does not tick.
  Surface* surface = nullptr;
  int closes = 0;
};

// The runtime callbacks are plain function pointers, so their lambdas can capture nothing and
// reach the running test's record through this global. It is null outside SetUp() and TearDown().
Host* host = nullptr;

Runtime runtime() {
  Runtime rt;
  // App::create() gives null without a wakeup, so there has to be one. It may be called on a
  // reader thread and must not touch the host's record, which has no lock; until() polls with
  // tick() instead.
  rt.wakeup = [](void*) {};
  rt.action = [](App*, ActionTarget, const Action& a) {
    host->actions.push_back(a.tag);
    if (a.tag == ActionTag::SetTitle) host->titles.push_back(a.text);
    // The URL is built from its length, not read up to a NUL, as the Action record describes it.
    if (a.tag == ActionTag::OpenUrl) host->urls.emplace_back(a.text, a.textLen);
    if (a.tag == ActionTag::MouseShape) host->shapes.push_back(a.number);
    if (a.tag == ActionTag::SearchTotal) host->searchTotals.push_back(a.number);
    if (a.tag == ActionTag::SearchSelected) host->searchSelected.push_back(a.number);
    return a.tag != ActionTag::ShowChildExited;
  };
  rt.readClipboard = [](void*, int, ClipboardRequestState* st, const char*, uint32_t, bool) {
    host->reads++;
    // 1 means that there is nothing to give, and the state is left uncompleted.
    if (!host->answerReads) return 1;
    // The content only borrows the host's string, which stays in place during the call. The
    // request is completed from inside the callback with confirmed false, so under the "ask"
    // policy the engine still turns to the confirm callback with this text before it answers the
    // program.
    ClipboardContent c{"text/plain", host->clipboard.data(), host->clipboard.size()};
    host->surface->completeClipboardRequest(ClipboardCompletion{&c, 1, nullptr, 0, false, false}, st);
    return 0;
  };
  rt.confirmReadClipboard = [](void*, const ClipboardRequest* r, ClipboardRequestState* st, int kind) {
    // The text is copied for later checks, while the state is kept as it is: the callback gives no
    // answer, and the request stays open until the test completes or denies it.
    host->confirms.push_back({st, kind, std::string(r->contents[0].data, r->contents[0].len), r->canRemember});
  };
  rt.writeClipboard = [](void*, int location, const ClipboardContent* c, size_t n, bool confirm) {
    // A failed ASSERT returns from the function it stands in, here the callback, so the write is
    // not recorded but the test body goes on. It compiles because this lambda returns void.
    ASSERT_EQ(n, 1u);
    host->writes.push_back({std::string(c->data, c->len), confirm, location});
  };
  rt.closeSurface = [](void*, bool) { host->closes++; };
  return rt;
}

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override { host = &h; }
  void TearDown() override {
    // The surface is freed while the app that owns it and the host's record both still exist; the
    // app itself goes later, with the fixture's members.
    if (app && s) app->freeSurface(s);
    host = nullptr;
  }

  void start(const std::string& command, Config cfg = Config()) {
    app = App::create(runtime(), cfg);
    ASSERT_TRUE(app);
    SurfaceConfig sc;
    sc.command = command;
    // The commands write to a relative "out", which lands in this directory, where file() looks
    // for it.
    sc.workingDirectory = dir.path();
    s = app->newSurface(sc);
    ASSERT_NE(s, nullptr);
    h.surface = s;
  }

  // Ticks the app until pred holds; false after 20 s.
  bool until(const std::function<bool()>& pred) {
    // Each round ticks before it asks, because actions and clipboard requests reach the host only
    // from inside tick(). After the deadline there is one last tick and check, so that a result
    // arriving during the final sleep still counts.
    auto end = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < end) {
      app->tick();
      if (pred()) return true;
      std::this_thread::sleep_for(10ms);
    }
    app->tick();
    return pred();
  }

  std::string read(PointTag tag) {
    // The corners name the whole area of the tag, so x and y stay 0. One tag serves both ends:
    // Active, Viewport, Screen or History.
    Selection sel{{tag, PointCoord::TopLeft}, {tag, PointCoord::BottomRight}, false};
    Text t;
    // A failed read gives a text that none of the awaited strings occurs in, so until() goes on
    // polling instead of stopping the test.
    if (!s->readText(sel, &t)) return "<failed>";
    // Copied by length before freeText() releases the engine's buffer.
    std::string out(t.text, t.textLen);
    s->freeText(&t);
    return out;
  }

  std::string file(const std::string& name) {
    auto r = readFile(dir.path() + "/" + name);
    // A file that cannot be read counts as empty, so a comparison with the expected bytes fails
    // plainly.
    return r ? *r : "";
  }

  testing::TempDir dir;
  Host h;
  std::unique_ptr<App> app;
  Surface* s = nullptr;
};

TEST_F(EngineTest, PasteTextTakesExactlyTheGivenBytes) {
  // A NUL inside, and bytes past the length that must not be sent.
  start("stty raw -echo; head -c 7 > out; echo done");
  // This tells only that the program has started: cursorKeys is off from the outset, and the
  // command prints nothing that would show when stty is done. Hence the pause that follows.
  ASSERT_TRUE(until([&] { return !s->modes().cursorKeys && s->pid() > 0; }));
  std::this_thread::sleep_for(200ms);  // stty has run
  const char buf[] = {'a', 'b', '\0', 'c', 'd', 'X', 'Y', 'Z', 'Z'};
  s->pasteText(buf, 5);
  s->pasteText(buf + 5, 2);
  s->pasteText(buf, 0);  // nothing
  // head ends only after seven bytes, 5 from the first paste and 2 from the second. Were the first
  // one cut at its NUL, only 4 would arrive and "done" would never show.
  ASSERT_TRUE(until([&] { return read(PointTag::Active).find("done") != std::string::npos; }));
  EXPECT_EQ(file("out"), std::string("ab\0cdXY", 7));
  EXPECT_TRUE(h.confirms.empty());
}

// The 23 bytes are 8 for "echo hi" with its Return, 6 for the opening paste mark, 1 for "p", 6 for
// the closing mark and 2 for the accented letter. Only the paste is framed, although the mode is
// on for all of them.
TEST_F(EngineTest, TextIsTypedWhileAPasteIsBracketed) {
  // The program asks for bracketed pastes only once its terminal is raw.
  start("stty raw -echo; printf '\\033[?2004h'; head -c 23 > out; echo done");
  ASSERT_TRUE(until([&] { return s->modes().bracketedPaste; }));
  s->text("echo hi\r", 8);
  s->text("", 0);  // nothing
  s->pasteText("p", 1);
  s->text("\xc3\xa9", 2);
  ASSERT_TRUE(until([&] { return read(PointTag::Active).find("done") != std::string::npos; }));
  EXPECT_EQ(file("out"), "echo hi\r\x1b[200~p\x1b[201~\xc3\xa9");
}

TEST_F(EngineTest, PasteWithLineBreaksWaitsForConsent) {
  start("stty raw -echo; head -c 4 > out; echo done");
  // Nothing on the screen tells when stty has run, so the test waits a fixed time; before that the
  // terminal could still translate or echo the bytes.
  std::this_thread::sleep_for(300ms);
  s->pasteText("a\nb\n", 4);
  // No tick comes between the paste and this check: the confirm callback runs from inside
  // pasteText().
  ASSERT_EQ(h.confirms.size(), 1u);
  EXPECT_EQ(h.confirms[0].kind, kClipboardPaste);
  EXPECT_EQ(h.confirms[0].text, "a\nb\n");
  EXPECT_FALSE(h.confirms[0].canRemember);
  std::string text = "a\nb\n";
  ClipboardContent c{"text/plain", text.data(), text.size()};
  // The contents are handed back together with confirmed set to true, and it is this completion
  // that sends the paste.
  s->completeClipboardRequest(ClipboardCompletion{&c, 1, nullptr, 0, true, false}, h.confirms[0].state);
  ASSERT_TRUE(until([&] { return read(PointTag::Active).find("done") != std::string::npos; }));
  EXPECT_EQ(file("out"), "a\rb\r");  // line feeds sent as Return
  // A state already answered is not answered again.
  s->completeClipboardRequest(ClipboardCompletion{&c, 1, nullptr, 0, true, false}, h.confirms[0].state);
  s->denyClipboardRequest(h.confirms[0].state);
}

TEST_F(EngineTest, VtStateReproducesTheActiveAreaWithoutScrollback) {
  start(
      "for i in $(seq 1 60); do echo line$i; done; printf '\\033[31mred\\033[0m \\033[1;44mbold\\033[0m wide:\\344\\270\\255'"
      "; printf '\\033[?2004h\\033[?1h\\033]2;T\\007'; sleep 30");
  // The title is the last sequence printed, and it reaches the host only through tick(), so once
  // it is here the rows, colours and modes before it have been processed too.
  ASSERT_TRUE(until([&] { return s->modes().cursorKeys && !h.titles.empty(); }));
  Text t;
  ASSERT_TRUE(s->vtState(&t));
  std::string vt(t.text, t.textLen);
  // Equal lengths show that the text ends in a NUL and has none inside.
  EXPECT_EQ(std::strlen(t.text), t.textLen);
  EXPECT_EQ(t.topLeftX, -1.0);
  s->freeText(&t);
  EXPECT_EQ(vt.find("line30\x1b"), std::string::npos) << "scrollback left out";
  EXPECT_EQ(vt.find("line1\x1b"), std::string::npos);
  EXPECT_NE(vt.find("line60"), std::string::npos);
  EXPECT_NE(vt.find("\x1b[?2004h"), std::string::npos);
  EXPECT_NE(vt.find("\x1b[?1h"), std::string::npos);

  // The fresh terminal needs the surface's own size, 80 by 24 as checked below; with another one,
  // rows and cursor would land elsewhere.
  auto fresh = term::newEmulator(80, 24, nullptr);
  fresh->feed(vt);
  Frame f = s->frame();
  ASSERT_EQ(f.cols, 80);
  ASSERT_EQ(f.rows, 24);
  std::string original = read(PointTag::Active);
  // Compared only as far as the surface's text reaches; what screenText() may add after it does
  // not count.
  EXPECT_EQ(term::screenText(*fresh).substr(0, original.size()), original);
  EXPECT_EQ(fresh->cursor().x, f.cursorX);
  EXPECT_EQ(fresh->cursor().y, f.cursorY);
  // Colours and attributes, cell by cell (a never written cell and a space
  // look the same).
  auto replayed = [&](int x, int y) { return fresh->cell(x, y); };
  // The cursor stands on the row with the coloured text: "red" in columns 0 to 2, "bold" in 4 to
  // 7, "wide:" in 9 to 13 and the double-width character from 14. Twenty columns cover it all,
  // with a few blank cells after it.
  int row = f.cursorY;
  for (int x = 0; x < 20; x++) {
    term::Cell c = replayed(x, row);
    const DrawCell& d = f.cells[static_cast<size_t>(row) * 80 + x];
    EXPECT_EQ(c.ch == 0 ? U' ' : c.ch, d.ch == 0 ? U' ' : d.ch) << x;
    EXPECT_EQ(c.attrs, d.attrs) << x;
    EXPECT_EQ(c.width, d.width) << x;
  }
  // The emulator's cells keep palette numbers (SGR 31 is colour 1, SGR 44 is colour 4), while a
  // DrawCell holds resolved RGB values, so the colours are checked on the replayed side alone.
  EXPECT_EQ(replayed(0, row).fg, 1u);        // red
  EXPECT_EQ(replayed(4, row).bg, 4u);        // blue background
  EXPECT_EQ(replayed(4, row).attrs, term::kAttrBold);
  EXPECT_EQ(fresh->title(), "T");
}

struct ClipboardCase {
  // Becomes the last part of the test's name, so it must be unique and made of letters, digits or
  // underscores.
  const char* name;
  ClipboardPolicy policy;
  // For a write this is the confirm flag passed along with the text; for a read it is a call of
  // the confirm callback.
  bool asked;   // the host's consent was asked for
  bool acted;   // the access happened (in the end, for "ask": once allowed)
};

class EngineClipboardTest : public EngineTest, public ::testing::WithParamInterface<ClipboardCase> {};

// The base64 texts are "hello" for target c and "bye" with a line feed for target p. The second
// write arrives as the selection although runtime() leaves supportsSelectionClipboard false.
TEST_P(EngineClipboardTest, Osc52WriteFollowsThePolicy) {
  Config cfg;
  cfg.clipboardWrite = GetParam().policy;
  // The clipboard, then the primary selection.
  start("printf '\\033]52;c;aGVsbG8=\\007\\033]52;p;YnllCg==\\007'; echo written; sleep 30", cfg);
  ASSERT_TRUE(until([&] { return read(PointTag::Active).find("written") != std::string::npos; }));
  // until() ticks before it looks at the screen, so "written" may have appeared after its last
  // tick. One more delivers what was queued by then.
  app->tick();
  if (!GetParam().acted) {
    EXPECT_TRUE(h.writes.empty());
    return;
  }
  ASSERT_EQ(h.writes.size(), 2u);
  EXPECT_EQ(h.writes[0].text, "hello");
  EXPECT_EQ(h.writes[0].confirm, GetParam().asked);
  EXPECT_EQ(h.writes[0].location, kClipboardStandard);
  EXPECT_EQ(h.writes[1].text, "bye\n");
  EXPECT_EQ(h.writes[1].location, kClipboardSelection);
}

TEST_P(EngineClipboardTest, Osc52ReadFollowsThePolicy) {
  Config cfg;
  cfg.clipboardRead = GetParam().policy;
  // The answer is OSC 52 with "clip" in base64: 17 bytes.
  start("stty raw -echo; printf '\\033]52;c;?\\007'; head -c 17 > out; echo done; sleep 30", cfg);
  if (!GetParam().acted) {
    // A refused read leaves nothing to wait for, so the test gives the program half a second,
    // ticks once and checks that no callback came.
    std::this_thread::sleep_for(500ms);
    app->tick();
    EXPECT_EQ(h.reads, 0);
    EXPECT_TRUE(h.confirms.empty());
    return;
  }
  // The clipboard is read first under "allow" and "ask" alike; consent is asked afterwards, with
  // the contents in hand.
  ASSERT_TRUE(until([&] { return h.reads > 0; }));
  if (GetParam().asked) {
    ASSERT_TRUE(until([&] { return !h.confirms.empty(); }));
    EXPECT_EQ(h.confirms[0].kind, kClipboardOsc52Read);
    EXPECT_EQ(h.confirms[0].text, "clip");
    EXPECT_TRUE(h.confirms[0].canRemember);
    ClipboardContent c{"text/plain", "clip", 4};
    s->completeClipboardRequest(ClipboardCompletion{&c, 1, nullptr, 0, true, false}, h.confirms[0].state);
  }
  ASSERT_TRUE(until([&] { return read(PointTag::Active).find("done") != std::string::npos; }));
  // The count of 17 is 7 bytes for the opening up to the second semicolon, 8 of base64 and 2 for
  // the closing escape and backslash.
  EXPECT_EQ(file("out"), "\x1b]52;c;Y2xpcA==\x1b\\");
}

// Both tests above run once for each policy, six runs in all.
INSTANTIATE_TEST_SUITE_P(Policies, EngineClipboardTest,
                         ::testing::Values(ClipboardCase{"allow", ClipboardPolicy::Allow, false, true},
                                           ClipboardCase{"ask", ClipboardPolicy::Ask, true, true},
                                           ClipboardCase{"deny", ClipboardPolicy::Deny, false, false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(EngineTest, DeniedReadAnswersNothing) {
  start("stty raw -echo; printf '\\033]52;c;?\\007'; head -c 1 > out; echo done; sleep 30");
  // start() got a default Config here, so this also shows that reads are confirmed unless the
  // configuration says otherwise.
  ASSERT_TRUE(until([&] { return !h.confirms.empty(); }));
  s->denyClipboardRequest(h.confirms[0].state);
  // The program gets nothing; a key it then reads comes first.
  KeyEvent k;
  k.keycode = 38;  // a
  k.text = "a";
  k.unshiftedCodepoint = 'a';
  EXPECT_TRUE(s->key(k));
  ASSERT_TRUE(until([&] { return read(PointTag::Active).find("done") != std::string::npos; }));
  // An answer to the request would have begun with an escape, and head keeps only the first byte.
  EXPECT_EQ(file("out"), "a");
}

TEST_F(EngineTest, ScrollbackKeepsTenThousandLinesAndSelectsAcrossThem) {
  start("seq 1 10030; sleep 30");
  // The scrollback is full as soon as row 10,024 is written, a little before seq ends, so the last
  // number has to be awaited as well.
  ASSERT_TRUE(until([&] { return s->historySize() == 10000 && read(PointTag::Active).find("10030") != std::string::npos; }));
  // 10,031 rows were written (the last one empty), 24 are on the screen:
  // rows 1 to 7 fell off the far end of the scrollback.
  std::string all = read(PointTag::Screen);
  EXPECT_EQ(all.substr(0, 6), "8\n9\n10");
  // The empty last row adds nothing: the text ends with the digits, without a line break.
  EXPECT_EQ(all.substr(all.size() - 5), "10030");
  std::string visible = read(PointTag::Viewport);
  EXPECT_EQ(visible.substr(0, 6), "10008\n");
  EXPECT_EQ(read(PointTag::History).substr(read(PointTag::History).size() - 6), "\n10007");

  // Scrolled back to the top, the viewport shows the oldest rows.
  ASSERT_TRUE(s->bindingAction("scroll_to_top"));
  EXPECT_EQ(read(PointTag::Viewport).substr(0, 4), "8\n9\n");

  // A drag from the top of the scrollback to the last row on the screen.
  s->setContentScale(1, 1);
  // With a scale of 1, view points and pixels are the same, so positions can be worked out from
  // the cell size.
  SurfaceSize sz = s->size();
  s->mousePos(1, 1, 0);
  ASSERT_TRUE(s->mouseButton(MouseState::Press, MouseButton::Left, 0));
  // Scrolling with the button held must leave the start of the selection on the row "8", where it
  // was pressed, not on whatever row has moved under that position.
  ASSERT_TRUE(s->bindingAction("scroll_to_bottom"));
  // Half a cell into row 22 counting from 0; the top row shows 10008, so this one is 10030. Column
  // 5 lies just past its five digits.
  s->mousePos(sz.cellWidthPx * 5.5, sz.cellHeightPx * 22.5, 0);
  s->mouseButton(MouseState::Release, MouseButton::Left, 0);
  ASSERT_TRUE(s->hasSelection());
  ASSERT_TRUE(s->bindingAction("copy_to_clipboard"));
  ASSERT_EQ(h.writes.size(), 1u);
  const std::string& sel = h.writes[0].text;
  EXPECT_EQ(sel.substr(0, 4), "8\n9\n");
  EXPECT_EQ(sel.substr(sel.size() - 6), "\n10030");
  // From 8 to 10030 there are 10,023 lines, so 10,022 breaks between them.
  EXPECT_EQ(std::count(sel.begin(), sel.end(), '\n'), 10022);

  // Select all, and the scrollback written to a file with its colours.
  ASSERT_TRUE(s->bindingAction("select_all"));
  ASSERT_TRUE(s->bindingAction("copy_to_clipboard"));
  EXPECT_EQ(h.writes.back().text, all);
  EXPECT_FALSE(s->bindingAction("no_such_action"));
  // A known action with a parameter that is not a number is refused just like an unknown one.
  EXPECT_FALSE(s->bindingAction("goto_tab:x"));
}

TEST_F(EngineTest, ProgramRequestsBecomeActions) {
  start(
      "printf '\\033]2;hi\\007\\007\\033]7;file://host/tmp/a%%20b\\007\\033]9;4;1;42\\007'; "
      "printf '\\033]133;C\\007\\033]133;D;3\\007'; exit 0");
  // The close is the last thing the host hears, so the list is complete by then. The order
  // matters: the exit is reported only after everything the program printed.
  ASSERT_TRUE(until([&] { return h.closes == 1; }));
  std::vector<ActionTag> want = {ActionTag::SetTitle, ActionTag::RingBell, ActionTag::Pwd, ActionTag::ProgressReport,
                                ActionTag::CommandFinished, ActionTag::ShowChildExited};
  // The first BEL ends the title sequence and only the second one rings. The 133;C mark causes no
  // action of its own; 133;D;3 gives CommandFinished.
  EXPECT_EQ(h.actions, want);
}

TEST_F(EngineTest, CtrlClickOpensTheLinkUnderThePointer) {
  start("printf 'see (https://example.org/a?b=1). end\\n'; exec cat");
  ASSERT_TRUE(until([&] { return read(PointTag::Viewport).find("end") != std::string::npos; }));
  // Column 12 gives x = 85, one pixel inside its cell. The URL takes columns 5 to 29, so 12 and 13
  // lie on it and 30 is the closing parenthesis.
  auto at = [&](int col, uint32_t mods) { s->mousePos(col * 7 + 1, 3, mods); };  // cells of 7 by 15 pixels
  auto click = [&](uint32_t mods) {
    bool used = s->mouseButton(MouseState::Press, MouseButton::Left, mods);
    s->mouseButton(MouseState::Release, MouseButton::Left, mods);
    return used;
  };
  at(12, kModCtrl);  // on the link, ctrl held: the hand
  EXPECT_TRUE(click(kModCtrl));
  at(1, kModCtrl);   // on "see": the text beam
  click(kModCtrl);
  at(13, 0);         // on the link without ctrl: still the beam, and a click selects
  click(0);
  at(30, kModCtrl);  // past the link's closing punctuation
  click(kModCtrl);
  EXPECT_EQ(h.urls, std::vector<std::string>{"https://example.org/a?b=1"});
  // Four moves but two reports: the shape is sent only when it changes, 3 for the hand and 8 for
  // the beam it returns to. The last two moves keep the beam.
  EXPECT_EQ(h.shapes, (std::vector<int64_t>{3, 8}));
}

// Two single matches and a line with two make 4. About 200 rows separate the first from the
// others, so selecting it has to scroll the viewport back.
TEST_F(EngineTest, SearchCountsTheMatchesAndScrollsToTheSelectedOne) {
  start("echo needle-first; seq 1 200; echo needle-last; echo two needle needle; exec cat");
  ASSERT_TRUE(until([&] { return read(PointTag::Viewport).find("two needle") != std::string::npos; }));
  ASSERT_TRUE(s->bindingAction("search:needle"));
  ASSERT_TRUE(s->bindingAction("navigate_search:next"));     // the bottom one
  ASSERT_TRUE(s->bindingAction("navigate_search:previous"));  // wraps to the top one
  EXPECT_NE(read(PointTag::Viewport).find("needle-first"), std::string::npos);
  ASSERT_TRUE(s->bindingAction("navigate_search:next"));
  EXPECT_EQ(read(PointTag::Viewport).find("needle-first"), std::string::npos);
  EXPECT_FALSE(s->bindingAction("navigate_search:sideways"));
  ASSERT_TRUE(s->bindingAction("search:"));
  EXPECT_EQ(h.searchTotals, (std::vector<int64_t>{4, 0}));
  // Matches are numbered from the bottom: 0 is the last one and 3 the first. The entries come from
  // the new search, next, previous (wrapping), next and the cleared search; "sideways" reports
  // nothing.
  EXPECT_EQ(h.searchSelected, (std::vector<int64_t>{-1, 0, 3, 0, -1}));
}

TEST(EngineConfig, FilesLayerAndIncludeAndReportFaults) {
  testing::TempDir dir;
  ASSERT_TRUE(writeFileAtomic(dir.path() + "/main.conf",
                              "# comment\nscrollback-limit = 500\nclipboard-read = deny\nconfig-file = more.conf\n"
                              "config-file = ?missing.conf\nbogus = 1\nfont-size = huge\nkeybind = ctrl+shift+c=unbind\n"
                              "keybind = super+k=clear_screen\n"));
  ASSERT_TRUE(writeFileAtomic(dir.path() + "/more.conf", "clipboard-write = ask\nconfig-file = main.conf\n"));
  Config c;
  c.loadFile(dir.path() + "/main.conf");
  c.loadFile(dir.path() + "/absent.conf");
  // The two files include each other, and this still ends. Reading main.conf twice would report
  // its two faults again and break the count of three below.
  c.loadRecursiveFiles();
  c.finalize();
  EXPECT_EQ(c.scrollbackLimit, 500u);
  EXPECT_EQ(c.clipboardRead, ClipboardPolicy::Deny);
  EXPECT_EQ(c.clipboardWrite, ClipboardPolicy::Ask);
  // The missing file marked with "?" is not among them: that mark makes an include optional.
  EXPECT_EQ(c.diagnostics.size(), 3u);  // bogus, font-size, the absent file
  EXPECT_EQ(c.findKeybind(54, 'c', kModCtrl | kModShift), nullptr);
  ASSERT_NE(c.findKeybind(45, 'k', kModSuper), nullptr);
  EXPECT_EQ(c.findKeybind(45, 'k', kModSuper)->action, "clear_screen");
  // No file here binds this key, so it comes from the defaults, and it is found although Caps Lock
  // is on.
  ASSERT_NE(c.findKeybind(55, 'v', kModCtrl | kModShift | kModCaps), nullptr);
}

// Cursor mode turns the plain Up key from ESC [ A into ESC O A, but a modified arrow keeps the
// bracket form in either mode. The number after the semicolon is 1 plus the modifiers: 2 for
// shift, 5 for ctrl.
TEST(EngineKeys, Encodings) {
  struct Case {
    uint32_t keycode;
    uint32_t mods;
    // Null in the ctrl rows: the control byte must then come from the unshifted character, so that
    // 'a' gives 1 and 'c' gives 3.
    const char* text;
    uint32_t unshifted;
    bool cursorKeys;
    const char* want;
  } cases[] = {
      {38, 0, "a", 'a', false, "a"},
      {38, kModCtrl, nullptr, 'a', false, "\x01"},
      {54, kModCtrl, nullptr, 'c', false, "\x03"},
      {38, kModAlt, "a", 'a', false, "\x1b" "a"},
      {36, 0, nullptr, 0, false, "\r"},
      {22, 0, nullptr, 0, false, "\x7f"},
      {23, kModShift, nullptr, 0, false, "\x1b[Z"},
      {111, 0, nullptr, 0, false, "\x1b[A"},
      {111, 0, nullptr, 0, true, "\x1bOA"},
      {113, kModCtrl, nullptr, 0, true, "\x1b[1;5D"},
      {67, 0, nullptr, 0, false, "\x1bOP"},
      {71, kModShift, nullptr, 0, false, "\x1b[15;2~"},
      {119, 0, nullptr, 0, false, "\x1b[3~"},
      {50, kModShift, nullptr, 0, false, ""},
      {9, 0, nullptr, 0, false, "\x1b"},
      {65, kModCtrl, nullptr, ' ', false, std::string_view("\0", 1).data()},
  };
  for (const Case& c : cases) {
    KeyEvent e;
    e.keycode = c.keycode;
    e.mods = c.mods;
    e.text = c.text;
    e.unshiftedCodepoint = c.unshifted;
    Modes m;
    m.cursorKeys = c.cursorKeys;
    // Ctrl with space sends a single NUL, which a C string cannot hold: it would read as empty.
    // The expected value for that key is therefore built by hand.
    std::string want = c.keycode == 65 ? std::string(1, '\0') : std::string(c.want);
    EXPECT_EQ(encodeKey(e, m), want) << c.keycode << " mods " << c.mods;
  }
  KeyEvent release;
  release.action = KeyAction::Release;
  release.keycode = 38;
  release.text = "a";
  // A release sends nothing here, even when the event carries text.
  EXPECT_EQ(encodeKey(release, Modes{}), "");
}

TEST(EngineScanner, ModesAndRequestsAcrossChunks) {
  VtScanner sc;
  std::vector<ScanEvent> ev;
  std::string in = "x\x07y\x1b[?1000;1006h\x1b]52;c;aGk=\x1b\\\x1b]52;p;?\x07\x1b[?2004h\x1b]777;notify;T;B\x07";
  // Every sequence is split at each possible place, so the scanner has to carry its state from one
  // call to the next.
  for (char c : in) sc.scan(std::string_view(&c, 1), ev);  // one byte at a time
  EXPECT_EQ(sc.modes().mouse, MouseTracking::Normal);
  EXPECT_EQ(sc.modes().mouseFormat, MouseFormat::Sgr);
  EXPECT_TRUE(sc.modes().bracketedPaste);
  // The BELs that end the later sequences are not counted as bells; only the one in plain text is.
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0].kind, ScanEvent::Kind::Bell);
  EXPECT_EQ(ev[1].kind, ScanEvent::Kind::ClipboardWrite);
  EXPECT_EQ(ev[1].text, "hi");
  EXPECT_EQ(ev[2].kind, ScanEvent::Kind::ClipboardRead);
  // 1 is the selection clipboard, from target p.
  EXPECT_EQ(ev[2].number, 1);
  EXPECT_EQ(ev[3].text, "T");
  EXPECT_EQ(ev[3].text2, "B");
  sc.scan("\x1b" "c", ev);
  EXPECT_FALSE(sc.modes().bracketedPaste);
}

// The view follows the modes the terminal itself follows, read the same way
// (a sequence inside a string, cancelled or cut, sets nothing in either),
// and the ones only a view needs beside them.
TEST(EngineScanner, ReadsTheTerminalsModesAsTheTerminalDoes) {
  const char* pieces[] = {"\x1b[?1h", "\x1b[?1l", "\x1b[?1049h", "\x1b[?47l", "\x1b[?1000;1006h", "\x1b[?1006l",
                          "\x1b[?1005h", "\x1b[?9l", "\x1b[?2004h", "\x1b[?1004;2004l", "\x1b=", "\x1b>",
                          "\x1b[!p", "\x1b" "c", "\x1b]0;\x1b[?1h\x07", "\x1bP\x1b[?2004h\x1b\\", "\x1b[?10\x18" "04h",
                          "\x1b[?1:2004h", "\x1b[?6;7l", "\x1b[4h", "\x1b[3;20r", "text", "\x1b[", "\x1b]52;c;?"};
  // The fixed seed makes every run test the same 300 strings, so a failure can be repeated. Some
  // pieces are cut short on purpose and run into whatever follows them.
  std::mt19937 rng(7);
  for (int round = 0; round < 300; round++) {
    std::string out;
    for (int k = 0; k < 12; k++) out += pieces[rng() % std::size(pieces)];
    VtScanner view;
    term::ModeTracker terminal;
    std::vector<ScanEvent> ev;
    view.scan(out, ev);
    terminal.scan(out);
    const Modes m = view.modes();
    const term::TermModes& t = terminal.modes();
    ASSERT_EQ(m.cursorKeys, t.appCursor) << out;
    ASSERT_EQ(m.keypad, t.appKeypad) << out;
    ASSERT_EQ(m.altScreen, t.altScreen) << out;
    ASSERT_EQ(m.bracketedPaste, t.bracketedPaste) << out;
    ASSERT_EQ(m.focusEvents, t.focus) << out;
    // Only on or off is compared, since the two sides record the kind of mouse tracking
    // differently.
    ASSERT_EQ(m.mouse != MouseTracking::None, t.mouse != 0) << out;
    ASSERT_EQ(m.mouseFormat == MouseFormat::Sgr, t.mouseEncoding == 1006) << out;
  }
  VtScanner sc;
  std::vector<ScanEvent> ev;
  sc.scan("\x1b[?6;7l\x1b[4h\x1b[3;20r\x1b[?1007l", ev);
  EXPECT_TRUE(sc.modes().originMode == false && sc.modes().autowrap == false && sc.modes().insertMode);
  EXPECT_EQ(sc.modes().scrollTop, 3);
  EXPECT_EQ(sc.modes().scrollBottom, 20);
  EXPECT_FALSE(sc.modes().alternateScroll);
  sc.scan("\x1b[!p", ev);
  // After the soft reset scrollTop is 0, which stands for no region set, and not 1 for the first
  // row.
  EXPECT_TRUE(sc.modes().autowrap && !sc.modes().insertMode && sc.modes().scrollTop == 0);
}

}  // namespace
}  // namespace lumvane::engine
