// Drawing a pane's screen: the engine's frame of cells, painted with Xft
// into a pixmap as large as the window and copied to it in one go.
#include "native/terminal-view/views/terminal_view.h"
#include "native/terminal-view/views/desktop.h"
#include "term/screen.h"

#include <cmath>

#include <X11/Xft/Xft.h>

namespace lumvane::views {
namespace {

// The pixel of a colour on a TrueColor visual, opaque on a 32-bit one.
unsigned long pixelOf(Visual* v, int depth, uint32_t rgb) {
  // Fits an 8-bit channel into whatever field the visual's mask gives it. With a red mask of
  // 0xf800 the shift is 11 and the width 5, so 0xff becomes 0xff >> 3 = 31, then 0xf800. An empty
  // mask has to leave first, because the loop that looks for its lowest bit would never find one.
  auto place = [](unsigned long mask, unsigned value) -> unsigned long {
    if (!mask) return 0;
    int shift = 0;
    while (!((mask >> shift) & 1)) shift++;
    int bits = 0;
    while ((mask >> (shift + bits)) & 1) bits++;
    unsigned long x = bits >= 8 ? static_cast<unsigned long>(value) << (bits - 8) : value >> (8 - bits);
    return (x << shift) & mask;
  };
  unsigned long p = place(v->red_mask, (rgb >> 16) & 0xff) | place(v->green_mask, (rgb >> 8) & 0xff) |
                    place(v->blue_mask, rgb & 0xff);
  // The bits outside the three colour masks are the alpha bits here; setting them makes the pixel
  // opaque. The last mask keeps the inverted value to 32 bits where long has 64.
  if (depth == 32) p |= ~(v->red_mask | v->green_mask | v->blue_mask) & 0xffffffffUL;
  return p;
}

// Fills both the pixel and the 16-bit colour by hand, so no colormap entry is allocated and none
// has to be freed. Multiplying by 257 spreads 8 bits over 16 exactly: 0xff becomes 0xffff and 0x80
// becomes 0x8080.
XftColor colourOf(Visual* v, int depth, uint32_t rgb) {
  XftColor c{};
  c.pixel = pixelOf(v, depth, rgb);
  c.color.red = static_cast<unsigned short>(((rgb >> 16) & 0xff) * 257);
  c.color.green = static_cast<unsigned short>(((rgb >> 8) & 0xff) * 257);
  c.color.blue = static_cast<unsigned short>((rgb & 0xff) * 257);
  c.color.alpha = 0xffff;
  return c;
}

}  // namespace

// Desktop::pump calls this for every view on each round, so a view with nothing new must return
// early. A hidden view returns before takeDirty, which leaves the surface's mark untaken until the
// view shows again. Without a surface the pane is still painted, as plain background.
void TerminalView::draw(bool force) {
  engine::Surface* s = pane_.surface;
  Desktop* desk = Desktop::existing();
  if (!desk || hidden_) return;
  bool dirty = s && s->takeDirty();
  // A new window size does not pass this test by itself: the caller has to force the draw or have
  // painted_ cleared for the pixmap to be remade.
  if (!dirty && !force && painted_) return;
  // X refuses a pixmap with a zero side, so an empty view still gets one pixel.
  unsigned w = std::max(1u, pxWidth_), h = std::max(1u, pxHeight_);
  if (!back_ || backW_ != w || backH_ != h) {
    // The XftDraw is bound to the old pixmap, so it goes first and is made anew with the next one.
    // The GC depends only on screen and depth and outlives both.
    if (xftDraw_) XftDrawDestroy(static_cast<XftDraw*>(xftDraw_));
    if (back_) XFreePixmap(dpy_, back_);
    back_ = XCreatePixmap(dpy_, win_, w, h, static_cast<unsigned>(depth_));
    backW_ = w;
    backH_ = h;
    xftDraw_ = XftDrawCreate(dpy_, back_, visual_, colormap_);
    if (!gc_) gc_ = XCreateGC(dpy_, win_, 0, nullptr);
  }
  auto* xd = static_cast<XftDraw*>(xftDraw_);
  const engine::Config* cfg = terminalConfig;
  uint32_t background = cfg ? cfg->background : 0;
  XftColor bgc = colourOf(visual_, depth_, background);
  // Covers the whole pixmap, whose contents are undefined when new. Cells in the default
  // background can then skip their own rectangle below.
  XftDrawRect(xd, &bgc, 0, 0, w, h);
  if (s) {
    engine::Frame f = s->frame();
    double pxSize = (cfg ? cfg->fontSize : 12) * scale_;
    auto* regular = static_cast<XftFont*>(desk->font(pxSize, 0));
    auto [cw, ch] = terminalApp->cellSize(scale_);
    // Without a regular font the baseline is guessed at four fifths of the cell, 16 for a height
    // of 20, so underlines still have a place.
    int ascent = regular ? regular->ascent : static_cast<int>(ch) * 4 / 5;
    // Space left over below whole cells keeps the background.
    for (int y = 0; y < f.rows; y++) {
      for (int x = 0; x < f.cols; x++) {
        const engine::DrawCell& c = f.cells[static_cast<size_t>(y) * f.cols + x];
        // A cell of width 0 paints nothing: a cell of width 2 before it already spans both
        // columns, and a second background would cover half its glyph.
        if (c.width == 0) continue;
        uint32_t fg = c.fg, bg = c.bg;  // reverse video is already in the colours
        if (c.selected && cfg) bg = cfg->selectionBackground;
        bool cursorHere = f.cursorVisible && x == f.cursorX && y == f.cursorY && pane_.focused && f.preedit.empty();
        // The block cursor swaps colours: the glyph takes the cell's background, or the
        // selection's if selected, and the cell takes the cursor colour.
        if (cursorHere) {
          fg = bg;
          bg = f.cursorColor;
        }
        int px0 = x * static_cast<int>(cw), py0 = y * static_cast<int>(ch);
        unsigned cellW = cw * std::max<unsigned>(1, c.width);
        if (bg != background || cursorHere) {
          XftColor b = colourOf(visual_, depth_, bg);
          XftDrawRect(xd, &b, px0, py0, cellW, ch);
        }
        if (c.ch && c.ch != ' ') {
          int style = ((c.attrs & term::kAttrBold) ? 1 : 0) | ((c.attrs & term::kAttrItalic) ? 2 : 0);
          // Both lookups are cached in Desktop, which owns the fonts; nothing is closed here.
          auto* font = static_cast<XftFont*>(desk->fontFor(desk->font(pxSize, style), pxSize, c.ch));
          if (font) {
            XftColor fgc = colourOf(visual_, depth_, fg);
            FcChar32 glyphs[3] = {c.ch, c.comb[0], c.comb[1]};
            // The second combining mark counts only after a first. All marks are drawn in the font
            // picked for the base character.
            int n = c.comb[0] ? (c.comb[1] ? 3 : 2) : 1;
            XftDrawString32(xd, &fgc, font, px0, py0 + ascent, glyphs, n);
          }
        }
        if (c.attrs & term::kAttrUnderline) {
          XftColor fgc = colourOf(visual_, depth_, fg);
          // One pixel thick until the cell is 28 high, then two.
          XftDrawRect(xd, &fgc, px0, py0 + ascent + 1, cellW, std::max(1u, ch / 14));
        }
      }
    }
    // The block cursor is met inside the cell loop and needs no range test; this one is drawn
    // straight from its position, so it does.
    if (f.cursorVisible && !pane_.focused && f.cursorX < f.cols && f.cursorY < f.rows) {
      // An unfocused terminal shows its cursor hollow.
      XftColor cc = colourOf(visual_, depth_, f.cursorColor);
      int px0 = f.cursorX * static_cast<int>(cw), py0 = f.cursorY * static_cast<int>(ch);
      XftDrawRect(xd, &cc, px0, py0, cw, 1);
      XftDrawRect(xd, &cc, px0, py0 + static_cast<int>(ch) - 1, cw, 1);
      XftDrawRect(xd, &cc, px0, py0, 1, ch);
      XftDrawRect(xd, &cc, px0 + static_cast<int>(cw) - 1, py0, 1, ch);
    }
    if (!f.preedit.empty() && regular) {
      // The composition in progress, underlined at the cursor.
      XGlyphInfo ext{};
      auto* text = reinterpret_cast<const FcChar8*>(f.preedit.data());
      int len = static_cast<int>(f.preedit.size());
      // The advance xOff sets how far the composition covers the cells to its right, at least one
      // cell. It is drawn last, over text already there.
      XftTextExtentsUtf8(dpy_, regular, text, len, &ext);
      int px0 = f.cursorX * static_cast<int>(cw), py0 = f.cursorY * static_cast<int>(ch);
      XftColor b = colourOf(visual_, depth_, background), fgc = colourOf(visual_, depth_, cfg ? cfg->foreground : 0xffffff);
      XftDrawRect(xd, &b, px0, py0, std::max<unsigned>(cw, ext.xOff), ch);
      XftDrawStringUtf8(xd, &fgc, regular, px0, py0 + ascent, text, len);
      XftDrawRect(xd, &fgc, px0, py0 + ascent + 1, std::max<unsigned>(cw, ext.xOff), 1);
    }
  }
  // Only queues the copy; pump flushes once all views have drawn.
  XCopyArea(dpy_, back_, win_, gc_, 0, 0, w, h, 0, 0);
  painted_ = true;
}

}  // namespace lumvane::views
