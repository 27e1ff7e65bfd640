// The emulator on libvterm's state layer: libvterm parses and keeps the
// terminal's modes, pen and cursor; the cells live in a Screen of our own.
// (libvterm's screen layer moves the whole screen in memory for every line
// scrolled, which caps ingest far below what a pseudo-terminal delivers.)
#include <vterm.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

#include "term/emulator.h"

namespace lumvane::term {
namespace {

// A string sequence (OSC, DCS, APC, PM, SOS) longer than this is fed as it
// comes rather than held back until its end.
constexpr size_t kMaxHeldString = 16 * 1024;
constexpr size_t kMaxHeldLeads = 64;

uint32_t colourValue(const VTermColor& c) {
  if (VTERM_COLOR_IS_DEFAULT_FG(&c)) return kDefaultFg;
  if (VTERM_COLOR_IS_DEFAULT_BG(&c)) return kDefaultBg;
  if (VTERM_COLOR_IS_INDEXED(&c)) return c.indexed.idx;
  return (uint32_t{c.rgb.red} << 16) | (uint32_t{c.rgb.green} << 8) | c.rgb.blue;
}

Rect toRect(const VTermRect& r) { return Rect{r.start_row, r.end_row, r.start_col, r.end_col}; }

bool printable(unsigned char c) { return c >= 0x20 && c < 0x7f; }

// The end of the run of printable ASCII in p[i, n). Eight bytes at a time:
// a byte below 0x20 or above 0x7e sets its top bit in one of the two words.
size_t printableEnd(const char* p, size_t i, size_t n) {
  constexpr uint64_t kOnes = 0x0101010101010101ull, kTops = kOnes * 0x80;
  for (; i + 8 <= n; i += 8) {
    uint64_t w;
    std::memcpy(&w, p + i, 8);
    uint64_t below = (w - kOnes * 0x20) & ~w;
    uint64_t above = (w + kOnes * (0x7f - 0x7e)) | w;
    if ((below | above) & kTops) break;
  }
  while (i < n && printable(static_cast<unsigned char>(p[i]))) i++;
  return i;
}

// Characters libvterm never joins to the one before as a combining
// character (fast_text_test checks each against libvterm): Latin, Greek
// and Cyrillic letters, symbols, box drawing, CJK, kana, Hangul syllables,
// fullwidth forms and emoji.
bool neverJoined(uint32_t cp) {
  static constexpr struct {
    uint32_t first, last;
  } kRanges[] = {
      {0x00a0, 0x00ac}, {0x00ae, 0x02ff}, {0x0370, 0x0482}, {0x2010, 0x2027}, {0x2030, 0x205f},
      {0x2070, 0x20cf}, {0x2100, 0x27bf}, {0x3000, 0x3029}, {0x3030, 0x3098}, {0x309b, 0x30ff},
      {0x3400, 0x4dbf}, {0x4e00, 0x9fff}, {0xac00, 0xd7a3}, {0xff01, 0xff60}, {0x1f300, 0x1f6ff},
      {0x1f900, 0x1f9ff},
  };
  for (const auto& r : kRanges)
    if (cp >= r.first && cp <= r.last) return true;
  return false;
}

// Whether libvterm prints the same when its decoder's call is cut right
// before p[at], a byte above 0x7f, as when it goes on through it: the
// character there is one it never joins to the one before, or one the end
// of the input cuts short (which waits for the next write either way).
bool cutKeepsText(const char* p, size_t at, size_t n) {
  unsigned char c = static_cast<unsigned char>(p[at]);
  int more = c >= 0xc2 && c < 0xe0 ? 1 : c >= 0xe0 && c < 0xf0 ? 2 : c >= 0xf0 && c < 0xf5 ? 3 : 0;
  if (more == 0) return false;
  uint32_t cp = c & (0x3fu >> more);
  for (int k = 1; k <= more; k++) {
    if (at + k >= n) return true;
    unsigned char d = static_cast<unsigned char>(p[at + k]);
    if ((d & 0xc0) != 0x80) return false;
    cp = cp << 6 | (d & 0x3fu);
  }
  return neverJoined(cp);
}

// The wide characters the fast path writes itself: ones libvterm gives two
// columns and never joins to the one before (fast_text_test checks each):
// kana, CJK, Hangul syllables, fullwidth forms and the emoji of faces.
bool wideNeverJoined(uint32_t cp) {
  static constexpr struct {
    uint32_t first, last;
  } kRanges[] = {
      {0x3041, 0x3096}, {0x30a1, 0x30fa}, {0x3400, 0x4dbf}, {0x4e00, 0x9fff},
      {0xac00, 0xd7a3}, {0xff01, 0xff60}, {0x1f600, 0x1f64f},
  };
  for (const auto& r : kRanges)
    if (cp >= r.first && cp <= r.last) return true;
  return false;
}

// The length of the wide character of wideNeverJoined that starts at p[i]
// and ends before n, or 0; its value in cp. A longer form than a character
// needs is none: libvterm's decoder prints U+FFFD for it.
size_t wideAt(const char* p, size_t i, size_t n, uint32_t& cp) {
  unsigned char c = static_cast<unsigned char>(p[i]);
  size_t len = c >= 0xe0 && c < 0xf0 ? 3 : c >= 0xf0 && c < 0xf5 ? 4 : 0;
  if (len == 0 || i + len > n) return 0;
  cp = c & (len == 3 ? 0x0fu : 0x07u);
  for (size_t k = 1; k < len; k++) {
    unsigned char d = static_cast<unsigned char>(p[i + k]);
    if ((d & 0xc0) != 0x80) return 0;
    cp = cp << 6 | (d & 0x3fu);
  }
  if (cp < (len == 3 ? 0x800u : 0x10000u)) return 0;
  return wideNeverJoined(cp) ? len : 0;
}

// libvterm's UTF-8 decoders make a C1 control (U+0080 to U+009F) of the
// lead byte C2 and a byte 80 to 9F after it, also when a control came
// between the two and the lead byte waited in the decoder. Where in
// p[i, n) text starts that could do so: a run of C2 bytes followed by a
// byte 80 to 9F, or by a control. Returns its start, or n, and in len how
// much of it to drop: the run, and the byte after it unless that is a
// control.
size_t c1ControlIn(const char* p, size_t i, size_t n, size_t& len) {
  while (i < n) {
    const void* lead = std::memchr(p + i, 0xc2, n - i);
    if (!lead) break;
    const size_t j = static_cast<size_t>(static_cast<const char*>(lead) - p);
    size_t k = j;
    while (k < n && static_cast<unsigned char>(p[k]) == 0xc2) k++;
    if (k == n) break;
    const unsigned char d = static_cast<unsigned char>(p[k]);
    if (d >= 0x80 && d < 0xa0) {
      len = k + 1 - j;
      return j;
    }
    if (d < 0x20 || d == 0x7f) {
      len = k - j;
      return j;
    }
    i = k;
  }
  return n;
}

// Where the next ESC or text that could make a C1 control (as above) in
// p[i, n) starts, or n.
size_t nextEscOrC1(const char* p, size_t i, size_t n) {
  const void* esc = std::memchr(p + i, 0x1b, n - i);
  const size_t e = esc ? static_cast<size_t>(static_cast<const char*>(esc) - p) : n;
  size_t len;
  return std::min(e, c1ControlIn(p, i, e < n ? e + 1 : n, len));
}

class VtermEmulator final : public Emulator {
 public:
  VtermEmulator(int cols, int rows, ReplyFunc reply, bool fastText)
      : primary_(cols, rows), reply_(std::move(reply)), fastText_(fastText) {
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
    bool shrinks = cols < screen_->cols() || rows < screen_->rows();
    vterm_set_size(vt_, rows, cols);
    if (shrinks) resetMargins();
    // onResize has resized the screens already; this keeps them at libvterm's
    // size whatever path it took, since every write trusts that size.
    primary_.resize(cols, rows);
    if (alt_) alt_->resize(cols, rows);
  }

  int cols() const override { return screen_->cols(); }
  int rows() const override { return screen_->rows(); }

  Cell cell(int x, int y) const override {
    if (x < 0 || y < 0 || x >= screen_->cols() || y >= screen_->rows()) return Cell{};
    return screen_->at(x, y);
  }

  CursorPos cursor() const override {
    VTermPos p;
    vterm_state_get_cursorpos(state_, &p);
    return CursorPos{std::clamp(p.col, 0, screen_->cols() - 1), std::clamp(p.row, 0, screen_->rows() - 1)};
  }

  bool cursorVisible() const override { return cursorVisible_; }
  const std::string& title() const override { return title_; }
  void setScrollOff(ScrollOffFunc fn) override { scrollOff_ = std::move(fn); }

 private:
  // libvterm drops a string sequence that is split across two writes, so
  // the unfinished tail of a string (or a lone trailing ESC that may open
  // one) waits for the next feed.
  void feedHolding(std::string_view b) {
    size_t hold = unfinishedString(b);
    // Lead bytes that may start a C1 control wait for the byte after them
    // (a bounded number: past that a program only prints U+FFFD).
    for (size_t k = 0; k < kMaxHeldLeads && hold > 0 && static_cast<unsigned char>(b[hold - 1]) == 0xc2; k++) hold--;
    feedText(b.data(), hold);
    if (hold < b.size()) pending_.assign(b.substr(hold));
  }

  // The fast path for printable ASCII. libvterm spends some two hundred
  // instructions on each character it prints; a run of printable ASCII
  // that stays on one row changes nothing but those cells and the cursor
  // column, so the middle of such a run is written into the screen here
  // and libvterm is only moved past it with a cursor-forward sequence. Its
  // first character, the character at the last column and the one that
  // wraps, and its last character go through libvterm as usual, so the
  // cursor, the pending wrap, wrapping and scrolling, and what a combining
  // character that follows joins, stay libvterm's own; each of those
  // characters is checked to have been printed where and as expected
  // before anything is skipped. The parser's state, the character sets and
  // origin mode are followed by a scan that mirrors libvterm's parser.
  enum class Parse : uint8_t { Ground, Esc, Csi, Str, StrEsc };
  struct Csi {
    bool first = true, leader = false, isPrivate = false, six = false, odd = false;
    bool inter = false;  // an intermediate byte: no repeat to libvterm
    bool leading = true;  // leader bytes only so far
    int value = 0, digits = 0;
    int args = 1;  // parameters and sub-parameters so far
  };

  // libvterm keeps at most this many parameters of a sequence and writes
  // past its array for more: such a sequence is cancelled before that.
  static constexpr int kMaxCsiArgs = 16;

  // Characters are only skipped in runs at least this long: a shorter run
  // costs more to skip than to print.
  static constexpr size_t kMinRun = 8;
  // What a wide character counts for there.
  static constexpr size_t kWideWeight = 4;
  // Whether segments go on through wide characters, so that a line of
  // words with CJK or emoji among them is one segment.
  static constexpr bool kWideText = true;

  // SGR sequences taken are held back up to this many bytes.
  static constexpr size_t kMaxTaken = 4096;

  void feedText(const char* p, size_t n) {
    size_t flushed = 0, i = 0;
    // libvterm's parser hands text to its decoders in calls that end at a
    // control or at the end of a write (see Text). The call the byte
    // before belongs to when that byte is text, as libvterm alone has it:
    bool inText = false;
    Text call;
    size_t highAt = 0;  // where the text above 0x7f before a run starts
    if (!fastText_ && parse_ == Parse::Ground && !singleShift_) {
      // Without the fast path only sequences and C1 controls need the
      // scan: text before them goes straight through.
      i = nextEscOrC1(p, 0, n);
      if (i == n) {
        vterm_input_write(vt_, p, n);
        return;
      }
    }
    for (; i < n;) {
      if (!fastText_ && parse_ == Parse::Ground && !singleShift_) {
        i = nextEscOrC1(p, i, n);
        if (i == n) break;
      }
      unsigned char c = static_cast<unsigned char>(p[i]);
      if (parse_ == Parse::Ground && c >= 0x20 && c < 0x7f) {
        size_t e = printableEnd(p, i + 1, n);
        if (!inText) call = Text{i, false, singleShift_, -1, held_[gl_]};
        singleShift_ = false;  // a character has taken it
        if (fastText_ && printsAscii()) {
          // The segment goes on through SGR sequences with text after them,
          // and through wide characters after ASCII, where both decoders
          // are UTF-8 ones with nothing pending (the writes of such
          // characters through libvterm go to the one for text above 0x7f).
          // It ends with ASCII, at last, and the SGR sequences right after
          // it, at end; the call ends at the first SGR sequence, or goes on
          // past text (where the scan stops, at stop).
          const bool wide = kWideText && sets_[gl_] == Set::Utf8 && !held_[gl_] && !heldHigh_ && !call.shifted;
          size_t end = e, last = e - 1, chars = e - i, len, lastText = i, stop = e, firstSgr = 0;
          bool sgrs = false, afterSgr = false, tail = false, wides = false;  // tail: wide characters after last
          uint32_t cp;
          while (stop < n) {
            if (p[stop] == 0x1b && !tail && (len = sgr(p, stop, n, false)) > 0) {
              if (!sgrs) firstSgr = stop;
              sgrs = afterSgr = true;
              stop = end = stop + len;
            } else if (printable(static_cast<unsigned char>(p[stop]))) {
              size_t r = printableEnd(p, stop + 1, n);
              chars += r - stop, last = r - 1;
              if (afterSgr) lastText = stop;
              afterSgr = tail = false;
              stop = end = r;
            } else if (wide && !afterSgr && (len = wideAt(p, stop, n, cp)) > 0) {
              chars += kWideWeight;
              tail = wides = true;
              stop += len;
            } else {
              break;
            }
          }
          size_t callEnd = sgrs ? firstSgr : stop;
          size_t from = std::max(flushed, call.start);
          // What of the segment is left to libvterm may start with a wide
          // character, and go to the decoder for text above 0x7f with the
          // rest of the call: that must end with nothing pending.
          bool wideOk = !wides || !endsPending(p, last, textEnd(p, last, n));
          if ((chars >= kMinRun || sgrs) && wideOk && takes(p, call, from, i, highAt, callEnd, n)) {
            flushed = fastRun(p, flushed, from, i, last, end);
            // Where the scan goes on: after the call's text, or after what
            // of the segment has been fed or taken.
            size_t resume = std::max(flushed, callEnd);
            inText = true;
            // A write that starts there cuts the call before a wide character.
            if (flushed < resume && static_cast<unsigned char>(p[flushed]) >= 0x80) highAt = flushed;
            if (resume > callEnd) {
              // The call has ended at the SGR sequence after its text; the
              // text between those that follow, which starts with ASCII, is
              // in calls of its own.
              endCall(p, call, callEnd);
              if (lastText > callEnd && sets_[gl_] == Set::Utf8) held_[gl_] = false;
              inText = resume >= lastText && (resume < end || last + 1 == end);
              call = Text{lastText, false, false};
            }
            i = resume;
            continue;
          }
        }
        inText = true;
        i = e;
        continue;
      }
      if (parse_ == Parse::Ground && c >= 0x80) {
        // The bytes of other characters. A call of the UTF-8 decoder goes
        // on through them; any other stops before them, and a call of the
        // UTF-8 decoder for text that starts above 0x7f starts there.
        if (!inText || (!call.high && sets_[gl_] != Set::Utf8)) {
          if (inText) endCall(p, call, i);
          call = Text{i, true, singleShift_};
        }
        highAt = i;
        const size_t run = i;
        while (++i < n && static_cast<unsigned char>(p[i]) >= 0x80) {
        }
        // A shifted set other than UTF-8 takes the run's first byte alone.
        // The byte after the run, if any, tells whether a lead byte at its
        // end waits over a control.
        size_t len, c1 = c1ControlIn(p, run + (singleShift_ && sets_[shiftSet_] != Set::Utf8 ? 1 : 0),
                                     i < n ? i + 1 : n, len);
        if (c1 < i) {
          // libvterm prints a C1 control that comes as UTF-8 (U+0080 to
          // U+009F) as a character of width -1: the cursor goes back a
          // column, to -1 at the left edge, where what is printed next is
          // lost. Such text is dropped instead, as if it were NULs (which
          // end a call that has text, and leave the decoders as they were).
          if (c1 > call.start) endCall(p, call, c1);
          input(p + flushed, c1 - flushed);
          flushed = i = c1 + len;
          inText = false;
          continue;
        }
        inText = true;
        continue;
      }
      if (inText) endCall(p, call, i);
      inText = false;
      switch (scanByte(c)) {
        case Act::None:
          break;
        case Act::Repeat:
          // libvterm repeats forever a last character of no width (or
          // none at all, after a reset): what comes before goes first,
          // and then a CAN in place of the final byte cancels such a
          // repeat.
          input(p + flushed, i - flushed);
          flushed = i;
          if (lastWidth_ <= 0) {
            vterm_input_write(vt_, "\x18", 1);
            flushed = i + 1;
          }
          break;
        case Act::Align: {
          // DECALN fills the screen through the glyph callback, but what a
          // repeat prints stays the character before it (or none).
          input(p + flushed, i - flushed);
          int keep = lastWidth_;
          input(p + i, 1);
          lastWidth_ = keep;
          flushed = i + 1;
          break;
        }
        case Act::Reset:
          input(p + flushed, i + 1 - flushed);
          flushed = i + 1;
          lastWidth_ = 0;
          break;
        case Act::Restore:
          input(p + flushed, i + 1 - flushed);
          flushed = i + 1;
          clampCursor();
          break;
        case Act::Cancel:
          // A CAN in place of the separator that would be one too many;
          // the rest of the sequence is then text, as after any CAN.
          input(p + flushed, i - flushed);
          vterm_input_write(vt_, "\x18", 1);
          flushed = i + 1;
          break;
        case Act::CancelString:
          // A CAN before the byte, which then goes through as usual.
          input(p + flushed, i - flushed);
          vterm_input_write(vt_, "\x18", 1);
          flushed = i;
          break;
      }
      i++;
    }
    if (inText) endCall(p, call, n);
    if (flushed < n) input(p + flushed, n - flushed);
  }

  // libvterm keeps the scrolling margins through a resize and then moves
  // memory by them past the smaller screen. Shrinking resets them, as a
  // terminal does on every resize; the cursor stays where it was.
  void resetMargins() {
    VTermPos cur;
    vterm_state_get_cursorpos(state_, &cur);
    char seq[48];
    int len = std::snprintf(seq, sizeof seq, "\x1b[r\x1b[s\x1b[%d;%dH", cur.row + 1, cur.col + 1);
    input(seq, static_cast<size_t>(len));
    // Those end any sequence the output left unfinished.
    parse_ = Parse::Ground;
  }

  // libvterm restores a saved cursor as it was saved, also after the
  // screen has shrunk below it, and then reads and writes its row tables
  // at that row. A status request of no kind (which answers nothing)
  // brings the cursor back onto the screen, as every sequence does.
  void clampCursor() {
    VTermPos cur;
    vterm_state_get_cursorpos(state_, &cur);
    if (cur.row >= 0 && cur.row < screen_->rows() && cur.col >= 0 && cur.col < screen_->cols()) return;
    vterm_input_write(vt_, "\x1b[0n", 4);
  }

  // Whether the set in use prints ASCII as ASCII.
  bool printsAscii() const { return !charsetUnknown_ && sets_[gl_] != Set::Other; }

  // One byte outside a printable run in the ground state, as libvterm's
  // parser takes it; what the caller must do about it.
  enum class Act : uint8_t { None, Repeat, Reset, Cancel, CancelString, Restore, Align };
  Act scanByte(unsigned char c) {
    // After the ESC of a string's terminator, libvterm takes a NUL, a DEL
    // or a C0 control as the end of a fragment of the string and then
    // reads the terminator's backslash as ending a fragment one byte
    // before its start: it copies from past the end of its input. Such a
    // string is cancelled there instead, and the byte acts as after any
    // CAN.
    if (parse_ == Parse::StrEsc && (c == 0x00 || c == 0x7f || (c < 0x20 && c != 0x18 && c != 0x1a && c != 0x1b))) {
      parse_ = Parse::Ground;
      (void)scanByte(c);
      return Act::CancelString;
    }
    if (c == 0x00 || c == 0x7f) return Act::None;  // ignored everywhere, but ends a text run
    if (c == 0x18 || c == 0x1a) {  // CAN, SUB
      parse_ = Parse::Ground;
      return Act::None;
    }
    if (c == 0x1b) {
      parse_ = parse_ == Parse::Str ? Parse::StrEsc : Parse::Esc;
      escInter_ = 0;
      escInterCount_ = 0;
      return Act::None;
    }
    if (c < 0x20) {  // C0 controls act in every state, strings included
      if (c == 0x0e) gl_ = 1;  // SO
      if (c == 0x0f) gl_ = 0;  // SI
      if (c == 0x07 && parse_ == Parse::Str) parse_ = Parse::Ground;
      return Act::None;
    }
    switch (parse_) {
      case Parse::Ground:
        return Act::None;
      case Parse::Csi:
        if (c >= 0x20 && c < 0x40) {
          // libvterm drops the sequence at a leader byte after the first
          // parameter byte, or a parameter byte after an intermediate one,
          // and takes what follows as text.
          if (c >= 0x3c ? !csi_.leading : c >= 0x30 && csi_.inter) {
            parse_ = Parse::Ground;
            return Act::None;
          }
          if ((c == ';' || c == ':') && ++csi_.args > kMaxCsiArgs) {
            parse_ = Parse::Ground;
            return Act::Cancel;
          }
          csiByte(c);
          return Act::None;
        }
        parse_ = Parse::Ground;
        return csiFinal(c);
      case Parse::Str:
        return Act::None;
      case Parse::StrEsc:
        if (c == '\\') {
          parse_ = Parse::Ground;
          return Act::None;
        }
        parse_ = Parse::Esc;
        [[fallthrough]];
      case Parse::Esc:
        return escByte(c);
    }
    return Act::None;
  }

  Act escByte(unsigned char c) {
    if (c >= 0x20 && c < 0x30) {
      if (escInterCount_++ == 0) escInter_ = c;
      return Act::None;
    }
    if (c >= 0x80) return Act::None;  // libvterm passes over it and waits on
    // CSI, and of the strings only OSC and DCS, whatever intermediates
    // came before (which they drop). SOS, PM and APC are controls libvterm
    // passes over, and what follows them is text.
    if (c == '[') {
      parse_ = Parse::Csi;
      csi_ = Csi{};
      return Act::None;
    }
    if (c == ']' || c == 'P') {
      parse_ = Parse::Str;
      return Act::None;
    }
    parse_ = Parse::Ground;
    if (escInterCount_ == 0) {
      switch (c) {
        case 'c':  // RIS
          sets_[0] = sets_[1] = sets_[2] = sets_[3] = Set::Utf8;
          held_[0] = held_[1] = held_[2] = held_[3] = false;
          gl_ = 0;
          singleShift_ = false;
          charsetUnknown_ = false;
          originOn_ = false;
          return Act::Reset;
        case '8':  // DECRC
          return Act::Restore;
        case 'n':  // LS2
          gl_ = 2;
          return Act::None;
        case 'N':  // SS2
        case 'O':  // SS3
          singleShift_ = true;
          shiftSet_ = c == 'N' ? 2 : 3;
          return Act::None;
        case 'o':  // LS3
          gl_ = 3;
          return Act::None;
        default:
          return Act::None;
      }
    }
    // A designation: G0-G3 for ( ) * +, G1-G3 for the 96-character - . /.
    // Only a single ( ) * + with B gives ASCII; any other form may give
    // something else.
    static constexpr std::string_view kSets = "()*+-./";
    size_t at = kSets.find(static_cast<char>(escInter_));
    if (escInter_ == '#' && escInterCount_ == 1 && c == '8') return Act::Align;
    if (at == std::string_view::npos) {
      // Other intermediates (a coding system, say) are not followed.
      if (escInter_ == '%') charsetUnknown_ = true;
      return Act::None;
    }
    int set = at < 4 ? static_cast<int>(at) : static_cast<int>(at) - 3;
    sets_[set] = at < 4 && escInterCount_ == 1 && c == 'B' ? Set::Ascii : Set::Other;
    return Act::None;
  }

  // Origin mode, which bounds every cursor movement to the margins (the
  // cursor-forward too), is followed from DEC private mode sets and resets
  // of 6; a form this scan does not read exactly counts as setting it.
  void csiByte(unsigned char c) {
    Csi& q = csi_;
    if (c < 0x3c) q.leading = false;
    if (c >= '0' && c <= '9') {
      // A longer number is odd anyway; the value stops growing there.
      if (++q.digits > 5) q.odd = true;
      else q.value = q.value * 10 + (c - '0');
    } else if (c == ';') {
      q.six = q.six || q.value == 6;
      q.value = q.digits = 0;
    } else if (c >= 0x3c && c <= 0x3f && q.first) {
      q.isPrivate = c == '?';
      q.leader = true;
    } else {
      q.odd = true;  // a sub-parameter, a late leader or an intermediate
      q.inter = q.inter || (c >= 0x20 && c <= 0x2f);
    }
    q.first = false;
  }

  Act csiFinal(unsigned char c) {
    Csi& q = csi_;
    // Every form libvterm takes for a repeat, the odd ones too (a long
    // count, sub-parameters): it never ends for a character of no width.
    if (c == 'b' && !q.leader && !q.inter) return Act::Repeat;
    if ((c != 'h' && c != 'l') || !q.isPrivate) return Act::None;
    bool six = q.six || q.value == 6;
    if (q.odd) {
      originOn_ = true;
    } else if (six) {
      originOn_ = c == 'h';
    }
    // A private mode reset may leave the alternate screen (1049), which
    // restores the saved cursor.
    return c == 'l' ? Act::Restore : Act::None;
  }

  // A call of libvterm's text decoders. libvterm's parser hands the text
  // after a control, a sequence or the start of a write to the decoder of
  // the character set in use if it starts with ASCII, and to a UTF-8
  // decoder kept for text that starts above 0x7f otherwise. A UTF-8
  // decoder (which the sets are after a reset) takes all text to the next
  // control or the end of the write; the others stop before a byte above
  // 0x7f, where a call of that UTF-8 decoder starts. What differs with the
  // calls is what a decoder has pending of a character that a control or
  // the end of a write has cut short (it stays with that decoder), and
  // that a combining character joins the one before it in the same call,
  // but in the next only while the cursor has not moved since, which it
  // has at the pending wrap of the last column. A call starts at start,
  // above 0x7f or not (high); a single shift may make its first character
  // a call of its own.
  struct Text {
    size_t start = 0;
    bool high = false, shifted = false;
    int8_t endsHeld = -1;  // whether it ends with part of a character, once known
    bool heldBefore = false;  // its decoder held part of a character at its start
  };

  // Whether the fast path can take the run at p[a, e) of the call, the
  // write that ends with its first character starting at from (at the
  // start of the call, or where what was fed of it ends). Every write the
  // fast path then makes starts with ASCII, so goes to the set's decoder.
  // In a call of that decoder, which has taken ASCII right before, nothing
  // is pending and each write goes on where the one before ended. In a
  // call of the UTF-8 decoder for text above 0x7f, the set must be ASCII:
  // its decoder keeps nothing, and stops at the next byte above 0x7f,
  // where the UTF-8 decoder takes over in a call of its own, with nothing
  // pending after the ASCII before. That cut must not fall before a
  // combining character: after the run, and before the text above 0x7f
  // in front of it if the write starts after the call does.
  bool takes(const char* p, Text& call, size_t from, size_t a, size_t highAt, size_t e, size_t n) const {
    // The shifted character goes to the decoder of another set, and the
    // next one starts the call of the set in use, which may have a
    // character pending that it then gives up first.
    if (call.shifted) return false;
    if (!call.high) {
      // A set's UTF-8 decoder that starts a call with part of a character
      // pending gives that up as a character of its own before the first
      // one: one character more than bytes, so the call stops before the
      // last byte of the write, which starts a call of its own.
      if (sets_[gl_] == Set::Utf8 && held_[gl_]) return false;
      return from == call.start || static_cast<unsigned char>(p[from]) < 0x80;
    }
    // That decoder too gives up first what an earlier call left it of a
    // character, and then stops one byte short of the write.
    if (heldHigh_) return false;
    if (sets_[gl_] == Set::Ascii) {
      if (from > call.start && !cutKeepsText(p, highAt, n)) return false;
      return e == n || static_cast<unsigned char>(p[e]) < 0x80 || cutKeepsText(p, e, n);
    }
    // Or the set is UTF-8 too, which goes on through the text after the
    // run as the call does, if it has nothing pending that the fast path's
    // writes would make it give up, and the call ends with nothing pending
    // for the other decoder to keep. A write that starts above 0x7f goes to
    // the other decoder, cut from what comes before.
    if (sets_[gl_] != Set::Utf8 || held_[gl_]) return false;
    if (from > call.start && static_cast<unsigned char>(p[from]) >= 0x80 && !cutKeepsText(p, highAt, n)) return false;
    if (call.endsHeld < 0) call.endsHeld = endsPending(p, call.start, textEnd(p, e, n));
    return call.endsHeld == 0;
  }

  // The end of a call of libvterm's decoders that ends at p[end] (a
  // control) or at the end of the write: what its decoder keeps.
  void endCall(const char* p, const Text& call, size_t end) {
    // A set designated other than ASCII may have kept the decoder it had
    // (libvterm ignores a designation it does not know), and so have taken
    // the text above 0x7f too.
    if (call.shifted || sets_[gl_] == Set::Other) {
      held_[0] = held_[1] = held_[2] = held_[3] = heldHigh_ = true;  // as may be
    } else if (call.high) {
      heldHigh_ = endsPending(p, call.start, end);
    } else if (sets_[gl_] == Set::Utf8) {
      held_[gl_] = endsPending(p, call.start, end);
      // A call cut one byte short (see takes) leaves that byte to a call of
      // its own, of the other decoder if above 0x7f.
      if (call.heldBefore && held_[gl_]) heldHigh_ = true;
    }
  }

  // The end of the text at p[i, n): the next control (a C1 control written
  // as UTF-8 too, which is dropped), or n.
  static size_t textEnd(const char* p, size_t i, size_t n) {
    const size_t start = i;
    while (i < n && static_cast<unsigned char>(p[i]) >= 0x20 && p[i] != 0x7f) i++;
    size_t len;
    return std::min(i, c1ControlIn(p, start, i < n ? i + 1 : n, len));
  }

  // Whether a UTF-8 decoder that took p[start, end) in one call has a
  // character pending after it: the last lead byte has fewer continuation
  // bytes after it than it needs. Where that is not plain (the call starts
  // with continuation bytes, or a byte no character starts with, which
  // libvterm's decoder takes as a character of its own without giving up
  // what it has pending), it counts as pending.
  static bool endsPending(const char* p, size_t start, size_t end) {
    int more = 0;
    for (size_t k = end; k > start; more++) {
      unsigned char c = static_cast<unsigned char>(p[--k]);
      if (c < 0x80) return false;
      if (c < 0xc0) continue;
      int needs = c < 0xe0 ? 1 : c < 0xf0 ? 2 : c < 0xf8 ? 3 : c < 0xfc ? 4 : c < 0xfe ? 5 : 99;
      return more < needs;
    }
    return true;
  }

  // Feeds p[flushed, a] (the segment's first character included), then
  // writes what it can of the segment p[a, end) itself: printable ASCII,
  // wide characters and SGR sequences that sgr() takes, its last character
  // (ASCII) at last. The write
  // that ends with the first character starts at from: at a, or before it
  // in the same call of libvterm's decoders (see Text). Returns how far p
  // has been fed or taken.
  size_t fastRun(const char* p, size_t flushed, size_t from, size_t a, size_t last, size_t end) {
    // The first character in a write of its own, or with only text of the
    // same call before it: a character printed by what comes before cannot
    // pass for it when libvterm takes it as part of a sequence.
    if (from > flushed) input(p + flushed, from - flushed);
    glyph_.seen = false;
    vterm_input_write(vt_, p + from, a + 1 - from);
    size_t q = a + 1;  // the next byte of the segment not fed or taken yet
    uint32_t expect = static_cast<unsigned char>(p[a]);
    int width = 1;
    const int cols = screen_->cols();
    for (;;) {
      // The character expect, of width, has just gone through libvterm.
      if (!glyph_.seen || glyph_.ch != expect || glyph_.inserted) break;
      VTermPos cur;
      vterm_state_get_cursorpos(state_, &cur);
      // The cursor has moved on past it: no wrap is pending.
      if (cur.row != glyph_.row || cur.col != glyph_.col + width) break;
      // libvterm restores a saved cursor unclamped after the screen has
      // shrunk: a cursor off the screen prints nothing we could skip.
      if (cur.row < 0 || cur.row >= screen_->rows() || cur.col < 0 || cur.col >= cols) break;
      const VTermLineInfo* info = vterm_state_get_lineinfo(state_, cur.row);
      if (info && (info->doublewidth || info->doubleheight)) break;
      if (originOn_) break;
      // libvterm is printing, so in its ground state: the pen changes
      // that follow are its own no less than ours.
      if (q > last) return takeSgrs(p, q, end);
      // Up to the last column but one; the last character is libvterm's.
      int col = cur.col;
      while (q < last) {
        unsigned char c = static_cast<unsigned char>(p[q]);
        if (c == 0x1b) {
          q += sgr(p, q, end, true);
          continue;
        }
        if (c >= 0x80) {
          if (col + 2 > cols - 1) break;
          uint32_t cp = 0;
          q += wideAt(p, q, last, cp);
          Cell wide = pen();
          wide.ch = cp;
          wide.width = 2;
          screen_->put(col, cur.row, wide);
          col += 2;
          continue;
        }
        if (col >= cols - 1) break;
        size_t r = printableEnd(p, q, last);
        int k = static_cast<int>(std::min(r - q, static_cast<size_t>(cols - 1 - col)));
        screen_->putRun(col, cur.row, pen(), p + q, k);
        col += k;
        q += static_cast<size_t>(k);
      }
      if (col > cur.col) cursorForward(col - cur.col);
      if (q == last) return lastCharacter(p, q, end);
      // The character at the last column (or the wide one that reaches
      // it or does not fit), then the one after it, through libvterm, with
      // the pen changes between them.
      q = oneCharacter(p, q, width);
      while (p[q] == 0x1b) q += sgr(p, q, end, true);
      if (q == last) return lastCharacter(p, q, end);
      glyph_.seen = false;
      expect = static_cast<unsigned char>(p[q]);
      if (expect >= 0x80) wideAt(p, q, last, expect);
      q = oneCharacter(p, q, width);
    }
    return q;
  }

  // Writes the character of the segment at p[q] through libvterm: ASCII,
  // or a whole wide character. Returns where the next one starts.
  size_t oneCharacter(const char* p, size_t q, int& width) {
    uint32_t cp;
    size_t len = static_cast<unsigned char>(p[q]) >= 0x80 ? wideAt(p, q, q + 4, cp) : 1;
    vterm_input_write(vt_, p + q, len);
    width = len > 1 ? 2 : 1;
    return q + len;
  }

  // The segment's last character, at p[q], is libvterm's to print. Fed
  // apart from what follows it, a byte above 0x7f there would start a call
  // of libvterm's decoder of its own, which differs: without SGR sequences
  // after it, it is left to go with what follows.
  size_t lastCharacter(const char* p, size_t q, size_t end) {
    if (q + 1 == end) return q;
    vterm_input_write(vt_, p + q, 1);
    return takeSgrs(p, q + 1, end);
  }

  size_t takeSgrs(const char* p, size_t q, size_t end) {
    while (q < end) q += sgr(p, q, end, true);
    return q;
  }

  // SGR sequences the fast path takes itself: ESC [ with plain decimal
  // parameters from the set below, at most kMaxCsiArgs of them, and m. Each
  // of them changes in libvterm's pen only what this emulator keeps of it
  // (bold, italic, a single underline, reverse, the two colours), or
  // resets it. Returns the length of the one at p[i, n), or 0 if there is
  // none there; with apply, sets the pen as libvterm would have.
  size_t sgr(const char* p, size_t i, size_t n, bool apply) {
    if (i + 2 >= n || p[i] != 0x1b || p[i + 1] != '[') return 0;
    int args[kMaxCsiArgs];
    int count = 0;
    size_t j = i + 2;
    if (p[j] == 'm') {
      args[count++] = 0;
    } else {
      for (;;) {
        int v = 0, digits = 0;
        while (j < n && p[j] >= '0' && p[j] <= '9' && digits < 4) v = v * 10 + (p[j++] - '0'), digits++;
        if (digits == 0 || digits == 4 || j >= n || count == kMaxCsiArgs) return 0;
        args[count++] = v;
        if (p[j] == 'm') break;
        if (p[j++] != ';') return 0;
      }
    }
    size_t len = j + 1 - i;
    if (apply) {
      penDirty_ = true;
      penBehind_ = true;
      if (args[0] == 0) {
        takenReset_ = taken_.size();
        takenArgsBefore_ = std::max(takenArgsBefore_, takenArgsAfter_);
        takenArgsAfter_ = count;
      } else {
        takenArgsAfter_ = std::max(takenArgsAfter_, count);
      }
      taken_.append(p + i, len);
    }
    for (int k = 0; k < count; k++) {
      int v = args[k];
      if (v == 38 || v == 48) {
        if (k + 2 < count && args[k + 1] == 5 && args[k + 2] < 256) {
          if (apply) setColour(v == 48, Colour{Colour::Indexed, static_cast<uint32_t>(args[k + 2])});
          k += 2;
        } else if (k + 4 < count && args[k + 1] == 2 && args[k + 2] < 256 && args[k + 3] < 256 && args[k + 4] < 256) {
          uint32_t rgb = (static_cast<uint32_t>(args[k + 2]) << 16) | (static_cast<uint32_t>(args[k + 3]) << 8) |
                         static_cast<uint32_t>(args[k + 4]);
          if (apply) setColour(v == 48, Colour{Colour::Rgb, rgb});
          k += 4;
        } else {
          return 0;  // only whole sequences of the forms taken are applied
        }
        continue;
      }
      if (!plainSgr(v)) return 0;
      if (apply) applyPlainSgr(v);
    }
    // Held back within bounds: a long stretch of them is given at once.
    if (apply && taken_.size() > kMaxTaken) syncPen();
    return len;
  }

  static bool plainSgr(int v) {
    return v == 0 || v == 1 || v == 3 || v == 4 || v == 7 || v == 22 || v == 23 || v == 24 || v == 27 ||
           (v >= 30 && v <= 37) || v == 39 || (v >= 40 && v <= 47) || v == 49 || (v >= 90 && v <= 97) ||
           (v >= 100 && v <= 107);
  }

  // A colour as libvterm holds it: the two forms of palette entries 0-255
  // and 24-bit colours can hold the same value of a cell.
  struct Colour {
    enum Kind : uint8_t { Default, Indexed, Rgb } kind = Default;
    uint32_t value = 0;
  };

  void applyPlainSgr(int v) {
    if (v == 0) {
      bold_ = underline_ = italic_ = reverse_ = false;
      penFg_ = kDefaultFg;
      penBg_ = kDefaultBg;
    } else if (v == 1 || v == 22) {
      bold_ = v == 1;
    } else if (v == 3 || v == 23) {
      italic_ = v == 3;
    } else if (v == 4 || v == 24) {
      underline_ = v == 4;
    } else if (v == 7 || v == 27) {
      reverse_ = v == 7;
    } else if (v >= 30 && v <= 37) {
      setColour(false, Colour{Colour::Indexed, static_cast<uint32_t>(v - 30)});
    } else if (v == 39) {
      setColour(false, Colour{});
    } else if (v >= 40 && v <= 47) {
      setColour(true, Colour{Colour::Indexed, static_cast<uint32_t>(v - 40)});
    } else if (v == 49) {
      setColour(true, Colour{});
    } else if (v >= 90 && v <= 97) {
      setColour(false, Colour{Colour::Indexed, static_cast<uint32_t>(v - 90 + 8)});
    } else if (v >= 100 && v <= 107) {
      setColour(true, Colour{Colour::Indexed, static_cast<uint32_t>(v - 100 + 8)});
    }
  }

  void setColour(bool background, Colour c) {
    uint32_t value = c.kind == Colour::Default ? (background ? kDefaultBg : kDefaultFg) : c.value;
    (background ? penBg_ : penFg_) = value;
  }

  // Gives libvterm the SGR sequences taken since the last time, as they
  // came: its pen ends as ours, and so does what it keeps of the last
  // sequences' parameters, which a malformed SGR later reads past its end.
  // Those before the last that starts with a reset change neither once it
  // has come, if they have no more parameters than it and those after it
  // (each sequence overwrites as many as it has): they are left out.
  void syncPen() {
    penBehind_ = false;
    size_t from = takenArgsAfter_ >= takenArgsBefore_ ? takenReset_ : 0;
    vterm_input_write(vt_, taken_.data() + from, taken_.size() - from);
    taken_.clear();
    takenReset_ = 0;
    takenArgsBefore_ = takenArgsAfter_ = 0;
  }

  // Input for libvterm. After SGR sequences the fast path took itself,
  // libvterm's pen is behind ours; it reads its pen only for a sequence
  // (saving the cursor, a status request), so the pen is brought up to
  // date before the first escape that reaches it.
  void input(const char* p, size_t n) {
    if (penBehind_ && std::memchr(p, 0x1b, n)) syncPen();
    vterm_input_write(vt_, p, n);
  }

  // Moves libvterm's cursor m columns on (m > 0), as the run it skips would.
  void cursorForward(int m) {
    char seq[16] = "\x1b[";
    char* end = std::to_chars(seq + 2, seq + sizeof seq - 1, m).ptr;
    *end++ = 'C';
    vterm_input_write(vt_, seq, static_cast<size_t>(end - seq));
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

  // libvterm sets every attribute one by one (a reset sets all of them):
  // the cells they make are worked out once, when next used.
  const Cell& pen() {
    if (penDirty_) updatePen();
    return pen_;
  }
  const Cell& blank() {
    if (penDirty_) updatePen();
    return blank_;
  }

  void updatePen() {
    penDirty_ = false;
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

  static uint32_t character(uint32_t cp) {
    return cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF) ? 0xFFFD : cp;
  }

  static VtermEmulator* self(void* user) { return static_cast<VtermEmulator*>(user); }

  static void onOutput(const char* s, size_t len, void* user) {
    auto* e = self(user);
    if (e->reply_) e->reply_(std::string_view(s, len));
  }

  static int onPutglyph(VTermGlyphInfo* info, VTermPos pos, void* user) {
    auto* e = self(user);
    Cell c = e->pen();
    // libvterm's decoder lets through values that are no character (F5 93
    // 96 91 gives U+153591): a cell only ever holds characters.
    c.ch = character(info->chars[0]);
    if (c.ch != 0 && info->chars[1] != 0) {
      c.comb[0] = character(info->chars[1]);
      c.comb[1] = character(info->chars[2]);
    }
    c.width = info->width == 2 ? 2 : 1;
    e->screen_->put(pos.col, pos.row, c);
    e->glyph_ = Glyph{true, e->afterInsert_, c.ch, pos.row, pos.col};
    e->lastWidth_ = info->width;
    e->afterInsert_ = false;
    return 1;
  }

  static int onScrollrect(VTermRect rect, int downward, int rightward, void* user) {
    auto* e = self(user);
    if (e->scrollOff_ && downward > 0 && rightward == 0 && e->screen_ == &e->primary_ && rect.start_row == 0 &&
        rect.start_col == 0 && rect.end_row == e->primary_.rows() && rect.end_col == e->primary_.cols()) {
      for (int y = 0; y < std::min(downward, rect.end_row); y++) e->scrollOff_(e->primary_, y);
    }
    e->screen_->scroll(toRect(rect), downward, rightward, e->blank());
    // In insert mode each character printed is preceded by this.
    e->afterInsert_ = downward == 0 && rightward < 0;
    return 1;
  }

  static int onMoverect(VTermRect dest, VTermRect src, void* user) {
    auto* e = self(user);
    e->screen_->move(toRect(dest), toRect(src));
    e->afterInsert_ = false;
    return 1;
  }

  static int onErase(VTermRect rect, int, void* user) {
    auto* e = self(user);
    e->screen_->erase(toRect(rect), e->blank());
    e->afterInsert_ = false;
    return 1;
  }

  static int onInitpen(void* user) {
    auto* e = self(user);
    e->bold_ = e->underline_ = e->italic_ = e->reverse_ = false;
    e->penFg_ = kDefaultFg;
    e->penBg_ = kDefaultBg;
    e->penDirty_ = true;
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
    e->penDirty_ = true;
    return 1;
  }

  static int onSettermprop(VTermProp prop, VTermValue* val, void* user) {
    auto* e = self(user);
    switch (prop) {
      case VTERM_PROP_CURSORVISIBLE:
        e->cursorVisible_ = val->boolean != 0;
        break;
      case VTERM_PROP_ALTSCREEN:
        // libvterm erases the alternate screen each time it switches to
        // it, so it is made on first use and dropped when left.
        if (val->boolean) {
          if (!e->alt_) e->alt_ = std::make_unique<Screen>(e->primary_.cols(), e->primary_.rows());
          e->screen_ = e->alt_.get();
        } else {
          e->screen_ = &e->primary_;
          e->alt_.reset();
        }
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
    if (e->alt_) e->alt_->resize(cols, rows);
    return 1;
  }

  VTerm* vt_ = nullptr;
  VTermState* state_ = nullptr;
  Screen primary_;
  std::unique_ptr<Screen> alt_;
  Screen* screen_ = &primary_;
  ReplyFunc reply_;
  ScrollOffFunc scrollOff_;
  const bool fastText_;

  uint32_t penFg_ = kDefaultFg, penBg_ = kDefaultBg;
  bool bold_ = false, underline_ = false, italic_ = false, reverse_ = false;
  Cell pen_, blank_;
  bool penDirty_ = false;
  // SGR sequences taken by the fast path that libvterm has not seen yet
  // (see syncPen).
  bool penBehind_ = false;
  std::string taken_;
  // Where in taken_ the last sequence that starts with a reset starts, and
  // the most parameters of a sequence before it and from it on.
  size_t takenReset_ = 0;
  int takenArgsBefore_ = 0, takenArgsAfter_ = 0;

  bool cursorVisible_ = true;
  std::string title_;

  std::string pending_, joined_;
  Scan scan_ = Scan::Ground;

  // The fast path's view of libvterm (see feedText).
  struct Glyph {
    bool seen = false;
    bool inserted = false;  // printed in insert mode
    char32_t ch = 0;
    int row = 0, col = 0;
  };
  Glyph glyph_;
  bool afterInsert_ = false;
  Parse parse_ = Parse::Ground;
  unsigned char escInter_ = 0;
  int escInterCount_ = 0;
  // G0-G3: after a reset, UTF-8 decoders of their own (which take ASCII
  // too); after a designation of ASCII, one that takes ASCII only.
  enum class Set : uint8_t { Utf8, Ascii, Other };
  Set sets_[4] = {Set::Utf8, Set::Utf8, Set::Utf8, Set::Utf8};
  int gl_ = 0;
  bool singleShift_ = false;  // SS2 or SS3 may still apply to the next character
  int shiftSet_ = 2;  // which of them
  // Whether the UTF-8 decoder of a set may hold part of a character that a
  // control or the end of a write cut short.
  bool held_[4] = {false, false, false, false};
  bool heldHigh_ = false;  // the same of the UTF-8 decoder for text that starts above 0x7f
  bool charsetUnknown_ = false;
  Csi csi_;
  bool originOn_ = false;
  int lastWidth_ = 0;  // of the last character printed since the last reset
};

}  // namespace

std::unique_ptr<Emulator> newEmulator(int cols, int rows, ReplyFunc reply, bool fastText) {
  return std::make_unique<VtermEmulator>(std::max(cols, 1), std::max(rows, 1), std::move(reply), fastText);
}

}  // namespace lumvane::term
