// The emulator on libvterm's state layer: libvterm parses and keeps the
// terminal's modes, pen and cursor; the cells live in a Screen of our own.
// (libvterm's screen layer moves the whole screen in memory for every line
// scrolled, which caps ingest far below what a pseudo-terminal delivers.)
#include <vterm.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "term/emulator.h"

namespace lumvane::term {
namespace {

// A string sequence (OSC, DCS, APC, PM, SOS) longer than this is fed as it
// comes rather than held back until its end.
constexpr size_t kMaxHeldString = 16 * 1024;

uint32_t colourValue(const VTermColor& c) {
  if (VTERM_COLOR_IS_DEFAULT_FG(&c)) return kDefaultFg;
  if (VTERM_COLOR_IS_DEFAULT_BG(&c)) return kDefaultBg;
  if (VTERM_COLOR_IS_INDEXED(&c)) return c.indexed.idx;
  return (uint32_t{c.rgb.red} << 16) | (uint32_t{c.rgb.green} << 8) | c.rgb.blue;
}

Rect toRect(const VTermRect& r) { return Rect{r.start_row, r.end_row, r.start_col, r.end_col}; }

class VtermEmulator final : public Emulator {
 public:
  VtermEmulator(int cols, int rows, ReplyFunc reply)
      : primary_(cols, rows), alt_(cols, rows), reply_(std::move(reply)) {
    vt_ = vterm_new(rows, cols);
    vterm_set_utf8(vt_, 1);
    vterm_output_set_callback(vt_, &VtermEmulator::onOutput, this);
    state_ = vterm_obtain_state(vt_);
    static const VTermStateCallbacks callbacks = {
        .putglyph = &VtermEmulator::onPutglyph,
        .movecursor = [](VTermPos, VTermPos, int, void*) { return 1; },
        .scrollrect = &VtermEmulator::onScrollrect,
        .moverect = &VtermEmulator::onMoverect,
        .erase = &VtermEmulator::onErase,
        .initpen = &VtermEmulator::onInitpen,
        .setpenattr = &VtermEmulator::onSetpenattr,
        .settermprop = &VtermEmulator::onSettermprop,
        .bell = [](void*) { return 1; },
        .resize = &VtermEmulator::onResize,
        .setlineinfo = [](int, const VTermLineInfo*, const VTermLineInfo*, void*) { return 1; },
    };
    vterm_state_set_callbacks(state_, &callbacks, this);
    vterm_state_reset(state_, 1);
  }
  ~VtermEmulator() override { vterm_free(vt_); }
  VtermEmulator(const VtermEmulator&) = delete;
  VtermEmulator& operator=(const VtermEmulator&) = delete;

  void feed(std::string_view bytes) override {
    if (pending_.empty()) {
      feedHolding(bytes);
      return;
    }
    joined_.assign(pending_);
    joined_.append(bytes);
    pending_.clear();
    feedHolding(joined_);
  }

  void resize(int cols, int rows) override {
    if (cols < 1 || rows < 1) return;
    vterm_set_size(vt_, rows, cols);
    // onResize has resized the screens already; this keeps them at libvterm's
    // size whatever path it took, since every write trusts that size.
    primary_.resize(cols, rows);
    alt_.resize(cols, rows);
  }

  int cols() const override { return screen_->cols(); }
  int rows() const override { return screen_->rows(); }

  Cell cell(int x, int y) const override {
    if (x < 0 || y < 0 || x >= screen_->cols() || y >= screen_->rows()) return Cell{};
    return screen_->row(y)[x];
  }

  CursorPos cursor() const override {
    VTermPos p;
    vterm_state_get_cursorpos(state_, &p);
    return CursorPos{std::clamp(p.col, 0, screen_->cols() - 1), std::clamp(p.row, 0, screen_->rows() - 1)};
  }

  bool cursorVisible() const override { return cursorVisible_; }
  const std::string& title() const override { return title_; }

 private:
  // libvterm drops a string sequence that is split across two writes, so
  // the unfinished tail of a string (or a lone trailing ESC that may open
  // one) waits for the next feed.
  void feedHolding(std::string_view b) {
    size_t hold = unfinishedString(b);
    vterm_input_write(vt_, b.data(), hold);
    if (hold < b.size()) pending_.assign(b.substr(hold));
  }

  enum class Scan : uint8_t { Ground, Esc, Str, StrEsc };

  // Where an unfinished string sequence (or trailing ESC) starts in b, or
  // b.size(). Tracks the state across feeds for strings too long to hold.
  size_t unfinishedString(std::string_view b) {
    const char* p = b.data();
    const size_t n = b.size(), none = n;
    size_t i = 0, escAt = none, start = none;
    Scan st = scan_;
    while (i < n) {
      switch (st) {
        case Scan::Ground: {
          const void* e = std::memchr(p + i, 0x1b, n - i);
          if (!e) {
            i = n;
            break;
          }
          escAt = static_cast<size_t>(static_cast<const char*>(e) - p);
          i = escAt + 1;
          st = Scan::Esc;
          break;
        }
        case Scan::Esc: {
          char c = p[i++];
          if (c == ']' || c == 'P' || c == '_' || c == '^' || c == 'X') {
            st = Scan::Str;
            start = escAt;
          } else if (c == 0x1b) {
            escAt = i - 1;
          } else {
            st = Scan::Ground;
          }
          break;
        }
        case Scan::Str: {
          // BEL ends the string, CAN and SUB cancel it.
          size_t j = i;
          while (j < n && p[j] != 0x07 && p[j] != 0x1b && p[j] != 0x18 && p[j] != 0x1a) j++;
          if (j == n) {
            i = n;
          } else if (p[j] != 0x1b) {
            st = Scan::Ground;
            i = j + 1;
          } else {
            st = Scan::StrEsc;
            escAt = j;
            i = j + 1;
          }
          break;
        }
        case Scan::StrEsc:
          // ESC \ ends the string; any other ESC sequence aborts it.
          if (p[i] == '\\') {
            i++;
            st = Scan::Ground;
          } else {
            st = Scan::Esc;
          }
          break;
      }
    }
    size_t hold = none;
    if (st == Scan::Esc && escAt != none) {
      hold = escAt;
    } else if ((st == Scan::Str || st == Scan::StrEsc) && start != none && n - start <= kMaxHeldString) {
      hold = start;
    }
    scan_ = hold == none ? st : Scan::Ground;
    return hold;
  }

  void updatePen() {
    uint32_t fg = penFg_;
    if (bold_ && fg < 8) fg += 8;
    pen_ = Cell{};
    pen_.fg = fg;
    pen_.bg = penBg_;
    pen_.attrs = static_cast<uint16_t>((reverse_ ? kAttrReverse : 0) | (underline_ ? kAttrUnderline : 0) |
                                       (bold_ ? kAttrBold : 0) | (italic_ ? kAttrItalic : 0));
    if (reverse_) std::swap(pen_.fg, pen_.bg);
    // Erased cells take the current background, as on a real terminal.
    blank_ = Cell{};
    blank_.fg = penFg_;
    blank_.bg = penBg_;
  }

  static VtermEmulator* self(void* user) { return static_cast<VtermEmulator*>(user); }

  static void onOutput(const char* s, size_t len, void* user) {
    auto* e = self(user);
    if (e->reply_) e->reply_(std::string_view(s, len));
  }

  static int onPutglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    auto* e = self(user);
    Cell c = e->pen_;
    c.ch = info->chars[0];
    if (c.ch != 0 && info->chars[1] != 0) {
      c.comb[0] = info->chars[1];
      c.comb[1] = info->chars[2];
    }
    c.width = info->width == 2 ? 2 : 1;
    e->screen_->put(pos.col, pos.row, c);
    return 1;
  }

  static int onScrollrect(VTermRect rect, int downward, int rightward, void* user) {
    auto* e = self(user);
    e->screen_->scroll(toRect(rect), downward, rightward, e->blank_);
    return 1;
  }

  static int onMoverect(VTermRect dest, VTermRect src, void* user) {
    self(user)->screen_->move(toRect(dest), toRect(src));
    return 1;
  }

  static int onErase(VTermRect rect, int, void* user) {
    auto* e = self(user);
    e->screen_->erase(toRect(rect), e->blank_);
    return 1;
  }

  static int onInitpen(void* user) {
    auto* e = self(user);
    e->bold_ = e->underline_ = e->italic_ = e->reverse_ = false;
    e->penFg_ = kDefaultFg;
    e->penBg_ = kDefaultBg;
    e->updatePen();
    return 1;
  }

  static int onSetpenattr(VTermAttr attr, VTermValue* val, void* user) {
    auto* e = self(user);
    switch (attr) {
      case VTERM_ATTR_BOLD:
        e->bold_ = val->boolean != 0;
        break;
      case VTERM_ATTR_UNDERLINE:
        e->underline_ = val->number != 0;
        break;
      case VTERM_ATTR_ITALIC:
        e->italic_ = val->boolean != 0;
        break;
      case VTERM_ATTR_REVERSE:
        e->reverse_ = val->boolean != 0;
        break;
      case VTERM_ATTR_FOREGROUND:
        e->penFg_ = colourValue(val->color);
        break;
      case VTERM_ATTR_BACKGROUND:
        e->penBg_ = colourValue(val->color);
        break;
      default:
        return 1;
    }
    e->updatePen();
    return 1;
  }

  static int onSettermprop(VTermProp prop, VTermValue* val, void* user) {
    auto* e = self(user);
    switch (prop) {
      case VTERM_PROP_CURSORVISIBLE:
        e->cursorVisible_ = val->boolean != 0;
        break;
      case VTERM_PROP_ALTSCREEN:
        // libvterm erases the screen it switches to.
        e->screen_ = val->boolean ? &e->alt_ : &e->primary_;
        break;
      case VTERM_PROP_TITLE:
        e->title_ = val->string ? val->string : "";
        break;
      default:
        break;
    }
    return 1;
  }

  static int onResize(int rows, int cols, VTermPos*, void* user) {
    auto* e = self(user);
    e->primary_.resize(cols, rows);
    e->alt_.resize(cols, rows);
    return 1;
  }

  VTerm* vt_ = nullptr;
  VTermState* state_ = nullptr;
  Screen primary_, alt_;
  Screen* screen_ = &primary_;
  ReplyFunc reply_;

  uint32_t penFg_ = kDefaultFg, penBg_ = kDefaultBg;
  bool bold_ = false, underline_ = false, italic_ = false, reverse_ = false;
  Cell pen_, blank_;

  bool cursorVisible_ = true;
  std::string title_;

  std::string pending_, joined_;
  Scan scan_ = Scan::Ground;
};

}  // namespace

std::unique_ptr<Emulator> newEmulator(int cols, int rows, ReplyFunc reply) {
  return std::make_unique<VtermEmulator>(std::max(cols, 1), std::max(rows, 1), std::move(reply));
}

}  // namespace lumvane::term
