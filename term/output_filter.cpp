#include "term/output_filter.h"

#include <algorithm>

#include "base/terminal_text.h"
#include "base/vec_ops.h"

namespace lumvane::term {

namespace {

constexpr unsigned kEnq = 0x05, kBel = 0x07, kCan = 0x18, kSub = 0x1a, kEsc = 0x1b, kDel = 0x7f;
// A C1 control in its UTF-8 form (0xC2 then 0x80 to 0x9F) is the unit
// kC1 | its code; a single byte is the unit of its value.
constexpr unsigned kC1 = 0x100;
constexpr unsigned kDcs = kC1 | 0x90, kSos = kC1 | 0x98, kDecid = kC1 | 0x9a, kCsi = kC1 | 0x9b,
                   kSt = kC1 | 0x9c, kOsc = kC1 | 0x9d, kPm = kC1 | 0x9e, kApc = kC1 | 0x9f;
// A control sequence or DCS head this long is no program's: it is dropped.
constexpr size_t kMaxCsi = 256, kMaxDcsHead = 64;
// How far into a clipboard sequence its data must have begun, and how much
// of a colour sequence is held to see whether it asks.
constexpr size_t kMaxClipboardHead = 256, kMaxColourQuery = 1024;
constexpr size_t kMaxTitle = 2048;
constexpr size_t kMaxOscHead = 32;
constexpr uint32_t kMaxNumber = 99999;

bool isC1(unsigned u) { return (u & kC1) != 0; }
// Where in p[from, n) the next byte that may begin something other than
// text is: ESC, ENQ, or the 0xC2 of a UTF-8 C1 control.
size_t findSpecial(const unsigned char* p, size_t from, size_t n) {
  using W = vec::Narrow;
  size_t i = from;
  for (; i + W::kBytes <= n; i += W::kBytes) {
    W::V v = W::load(p + i);
    W::V hit = W::either(W::either(vec::eqByte<W>(v, static_cast<char>(kEsc)), vec::eqByte<W>(v, static_cast<char>(kEnq))),
                         vec::eqByte<W>(v, static_cast<char>(0xc2)));
    if (uint64_t m = W::bits(hit)) return i + static_cast<size_t>(__builtin_ctzll(m));
  }
  for (; i < n; i++)
    if (p[i] == kEsc || p[i] == kEnq || p[i] == 0xc2) return i;
  return n;
}

// Whether a control sequence is sent: never a title report, and a query
// only to the terminal that answers.
// `big`: the first parameter is past any terminal's range, where one that
// wraps it could read it as a report's.
bool csiKept(char final, char marker_, int nInter_, char inter_, uint32_t first_, bool big, bool answers_) {
  const bool plain = marker_ == 0 && nInter_ == 0;
  // The window title and icon label reports.
  if (plain && final == 't' && (big || first_ == 20 || first_ == 21)) return false;
  if (answers_) return true;
  const bool one = nInter_ == 1;
  switch (final) {
    case 'c':  // primary, secondary and tertiary device attributes
      return !(nInter_ == 0 && (marker_ == 0 || marker_ == '>' || marker_ == '='));
    case 'n':  // status and cursor position reports
      return !(nInter_ == 0 && (marker_ == 0 || marker_ == '?'));
    case 'p':  // DECRQM
      return !(one && inter_ == '$' && (marker_ == 0 || marker_ == '?'));
    case 'q':  // XTVERSION
      return !(nInter_ == 0 && marker_ == '>');
    case 'u':  // the keyboard protocol's flags; DECRQTSR, DECRQUPSS
      return !((nInter_ == 0 && marker_ == '?') || (marker_ == 0 && one && (inter_ == '$' || inter_ == '&')));
    case 't':  // window state, position and size reports
      return !(plain && (first_ == 11 || first_ == 13 || first_ == 14 || first_ == 15 || first_ == 16 ||
                         first_ == 18 || first_ == 19));
    case 'x':  // DECREQTPARM
      return !plain;
    case 'w':  // DECRQPSR
      return !(one && inter_ == '$');
    case 'y':  // DECRQCRA
      return !(one && inter_ == '*');
    case '|':  // XTREPORTSGR
      return !(one && inter_ == '#');
    case 'm':  // XTQMODKEYS
    case 'S':  // XTSMGRAPHICS
      return !(nInter_ == 0 && marker_ == '?');
    default:
      return true;
  }
}

// Where the parameter bytes (digits, ";" and ":") that begin at p[j] end,
// at most at last.
size_t paramsEnd(const unsigned char* p, size_t j, size_t last) {
  using W = vec::Narrow;
  constexpr uint64_t kAll = (uint64_t{1} << W::kBytes) - 1;
  for (; j + W::kBytes <= last; j += W::kBytes) {
    uint64_t in = W::bits(vec::within<W>(W::load(p + j), 0x30, 0x0b));
    if (in != kAll) return j + static_cast<size_t>(__builtin_ctzll(~in));
  }
  while (j < last && p[j] >= 0x30 && p[j] <= 0x3b) j++;
  return j;
}

// The end of a control sequence that begins at p[i] and ends within n,
// when it is one that is sent, read the quick way: the common ones (colours,
// cursor moves) cost no step of the filter's state. 0 for any other, which
// the filter then reads a byte at a time.
size_t wholeCsi(const unsigned char* p, size_t i, size_t n, bool answers) {
  if (p[i] != kEsc || i + 1 >= n || p[i + 1] != '[') return 0;
  const size_t last = std::min(n, i + kMaxCsi + 1);
  size_t j = i + 2;
  char marker = 0;
  if (j < last && p[j] >= 0x3c && p[j] <= 0x3f) marker = static_cast<char>(p[j++]);
  const size_t params = j;
  const size_t inters = j = paramsEnd(p, j, last);
  while (j < last && p[j] >= 0x20 && p[j] < 0x30) j++;
  // Past the bound, cut off, or a marker, parameter or control out of place.
  if (j >= last || p[j] < 0x40 || p[j] >= kDel) return 0;
  const char final = static_cast<char>(p[j]);
  uint32_t first = 0;
  bool big = false;
  // Only window operations look at their first parameter.
  if (final == 't')
    for (size_t k = params; k < inters && p[k] <= '9' && !big; k++) big = (first = first * 10 + (p[k] - '0')) > kMaxNumber;
  const int nInter = static_cast<int>(j - inters);
  return csiKept(final, marker, nInter, nInter ? static_cast<char>(p[inters]) : 0, first, big, answers) ? j + 1 : 0;
}

}  // namespace

std::string_view OutputFilter::feed(std::string_view in, bool answers) {
  answers_ = answers;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t n = in.size();
  out_.clear();
  // in[run, i) passes as it is; it goes to out_ only once something does not.
  size_t i = 0, run = 0;
  bool copied = open_;
  while (i < n) {
    if (state_ == State::Ground && !c2_) {
      i = findSpecial(p, i, n);
      if (i == n) break;
      if (size_t end = wholeCsi(p, i, n, answers)) {
        i = end;
        continue;
      }
    }
    emit(in.substr(run, i - run));
    copied = true;
    const unsigned b = p[i];
    if (c2_) {
      c2_ = false;
      if (b >= 0x80 && b <= 0x9f) {
        const char raw[2] = {static_cast<char>(0xc2), static_cast<char>(b)};
        unit(kC1 | b, std::string_view(raw, 2));
        run = ++i;
        continue;
      }
      leadC2(b);
    }
    if (b == 0xc2) {
      if (i + 1 == n) {
        c2_ = true;
        run = i = n;
        break;
      }
      const unsigned next = p[i + 1];
      if (next >= 0x80 && next <= 0x9f) {
        unit(kC1 | next, in.substr(i, 2));
        run = i += 2;
        continue;
      }
      leadC2(next);
      run = ++i;
      continue;
    }
    unit(b, in.substr(i, 1));
    run = ++i;
  }
  if (!copied) return in;
  emit(in.substr(run));
  return out_;
}

void OutputFilter::emit(std::string_view s) {
  if (s.empty()) return;
  if (open_) {
    open_ = false;
    const auto b = [&](size_t k) { return k < s.size() ? static_cast<unsigned char>(s[k]) : 0u; };
    const bool escape = b(0) == kEsc || (b(0) == 0xc2 && b(1) >= 0x80 && b(1) <= 0x9f);
    if (!escape) out_.append("\x1b\\");
  }
  out_.append(s);
}

void OutputFilter::leadC2(unsigned next) {
  // A 0xC2 that begins no character is sent as U+FFFD, as a terminal shows
  // it: sent as it is, a byte after a dropped sequence could complete it
  // into a control.
  unit(0xc2, next >= 0xa0 && next <= 0xbf ? std::string_view("\xc2") : std::string_view("\xef\xbf\xbd"));
}

void OutputFilter::unit(unsigned u, std::string_view raw) {
  switch (state_) {
    case State::Ground: ground(u, raw); return;
    case State::Esc: escape(u, raw); return;
    case State::EscInter: escInter(u, raw); return;
    case State::Csi: csi(u, raw); return;
    case State::CsiSkip: csiSkip(u, raw); return;
    case State::DcsHead: dcsHead(u, raw); return;
    case State::Str: string(u, raw); return;
  }
}

void OutputFilter::dropHeld() {
  held_.clear();
  title_.clear();
}

void OutputFilter::control(unsigned u, std::string_view raw) {
  // ENQ asks for the terminal's answerback.
  if (u == kEnq && !answers_) return;
  emit(raw);
}

void OutputFilter::ground(unsigned u, std::string_view raw) {
  state_ = State::Ground;
  switch (u) {
    case kEsc:
      held_.assign(raw);
      state_ = State::Esc;
      return;
    case kCsi:
      held_.assign(raw);
      marker_ = inter_ = 0;
      nInter_ = param_ = paramBytes_ = 0;
      first_ = 0;
      big_ = false;
      state_ = State::Csi;
      return;
    case kOsc:
      held_.assign(raw);
      command_ = 0;
      digits_ = 0;
      hold_ = Hold::OscCommand;
      beginString(Str::Hold);
      return;
    case kDcs:
      held_.assign(raw);
      inter_ = 0;
      nInter_ = paramBytes_ = 0;
      state_ = State::DcsHead;
      return;
    case kSos:
    case kPm:
    case kApc:
      emit(raw);
      beginString(Str::Pass);
      return;
    case kDecid:
      control(kEnq, raw);  // asks as DA does
      return;
    default:
      control(u, raw);
      return;
  }
}

void OutputFilter::escape(unsigned u, std::string_view raw) {
  switch (u) {
    case '[':
      ground(kCsi, "");
      held_.assign("\x1b[");
      return;
    case ']':
      ground(kOsc, "");
      held_.assign("\x1b]");
      return;
    case 'P':
      ground(kDcs, "");
      held_.assign("\x1bP");
      return;
    case 'X':
    case '^':
    case '_':
      emit(held_);
      emit(raw);
      held_.clear();
      beginString(Str::Pass);
      return;
    case 'Z':  // DECID, which answers as DA does
      if (answers_) {
        emit(held_);
        emit(raw);
      }
      held_.clear();
      state_ = State::Ground;
      return;
    case kEsc:
      held_.assign(raw);
      return;
    case kCan:
    case kSub:
      held_.clear();
      emit(raw);
      state_ = State::Ground;
      return;
    case kDel:
      return;
    default:
      break;
  }
  if (u < 0x20) {
    control(u, raw);
  } else if (u < 0x30) {
    emit(held_);
    emit(raw);
    held_.clear();
    state_ = State::EscInter;
  } else if (u < 0x7f) {
    emit(held_);
    emit(raw);
    held_.clear();
    state_ = State::Ground;
  } else {
    // A C1 control or a character that is no escape's end: the escape is
    // abandoned.
    held_.clear();
    ground(u, raw);
  }
}

void OutputFilter::escInter(unsigned u, std::string_view raw) {
  if (u == kEsc || isC1(u) || u > kDel) {
    if (u == kEsc || isC1(u)) open_ = true;
    ground(u, raw);
  } else if (u == kCan || u == kSub || (u >= 0x30 && u < kDel)) {
    emit(raw);
    state_ = State::Ground;
  } else if (u < 0x20) {
    control(u, raw);
  } else if (u != kDel) {
    emit(raw);
  }
}

void OutputFilter::csi(unsigned u, std::string_view raw) {
  if (u >= 0x30 && u <= 0x3f) {
    // A parameter after an intermediate, or a marker after parameters: the
    // terminal ignores the sequence.
    if (nInter_ > 0 || (u >= 0x3c && paramBytes_ > 0)) {
      held_.clear();
      state_ = State::CsiSkip;
      return;
    }
    if (u >= 0x3c) {
      marker_ = static_cast<char>(u);
    } else if (u <= '9') {
      if (param_ == 0 && !big_) big_ = (first_ = first_ * 10 + (u - '0')) > kMaxNumber;
    } else {
      param_++;
    }
    paramBytes_++;
  } else if (u >= 0x20 && u < 0x30) {
    if (nInter_++ == 0) inter_ = static_cast<char>(u);
  } else if (u >= 0x40 && u < kDel) {
    held_.append(raw);
    if (csiKept(static_cast<char>(u), marker_, nInter_, inter_, first_, big_, answers_)) emit(held_);
    held_.clear();
    state_ = State::Ground;
    return;
  } else if (u == kDel) {
    return;
  } else if (u == kCan || u == kSub || u == kEsc || isC1(u)) {
    held_.clear();
    ground(u, raw);
    return;
  } else if (u < 0x20) {
    control(u, raw);
    return;
  } else {
    held_.clear();
    state_ = State::CsiSkip;
    return;
  }
  held_.append(raw);
  if (held_.size() > kMaxCsi) {
    held_.clear();
    state_ = State::CsiSkip;
  }
}

void OutputFilter::csiSkip(unsigned u, std::string_view raw) {
  if (u >= 0x40 && u < kDel) {
    state_ = State::Ground;
  } else if (u == kCan || u == kSub || u == kEsc || isC1(u)) {
    ground(u, raw);
  } else if (u < 0x20) {
    control(u, raw);
  }
}

void OutputFilter::dcsHead(unsigned u, std::string_view raw) {
  if (u >= 0x30 && u <= 0x3f) {
    if (nInter_ > 0) {
      held_.clear();
      beginString(Str::Drop);
      return;
    }
    paramBytes_++;
  } else if (u >= 0x20 && u < 0x30) {
    if (nInter_++ == 0) inter_ = static_cast<char>(u);
  } else if (u >= 0x40 && u < kDel) {
    held_.append(raw);
    if (u == 't' && paramBytes_ == 0 && nInter_ == 0) {
      // A passage through to a multiplexer outside ("tmux;"), whose
      // sequences this filter would not see.
      held_.clear();
      beginString(Str::Drop);
    } else if (u == 'q' && nInter_ == 1 && (inter_ == '$' || inter_ == '+')) {
      // DECRQSS and XTGETTCAP
      hold_ = Hold::DcsQuery;
      beginString(Str::Hold);
    } else {
      emit(held_);
      held_.clear();
      beginString(Str::Pass);
    }
    return;
  } else if (u == kCan || u == kSub || u == kEsc || isC1(u)) {
    held_.clear();
    ground(u, raw);
    return;
  } else if (u < 0x20 || u == kDel) {
    return;
  } else {
    held_.clear();
    beginString(Str::Drop);
    return;
  }
  held_.append(raw);
  if (held_.size() > kMaxDcsHead) {
    held_.clear();
    beginString(Str::Drop);
  }
}

void OutputFilter::beginString(Str how) {
  state_ = State::Str;
  str_ = how;
  strEsc_ = false;
}

void OutputFilter::string(unsigned u, std::string_view raw) {
  if (strEsc_) {
    strEsc_ = false;
    if (u == '\\') {
      endString("\x1b\\");
      return;
    }
    // Any other escape ends the string and begins anew.
    if (str_ == Str::Pass) open_ = true;
    dropHeld();
    held_.assign("\x1b");
    state_ = State::Esc;
    escape(u, raw);
    return;
  }
  switch (u) {
    case kBel:
    case kSt:
      endString(raw);
      return;
    case kEsc:
      strEsc_ = true;
      return;
    case kCan:
    case kSub:
      dropHeld();
      emit(raw);
      state_ = State::Ground;
      return;
    default:
      break;
  }
  // Inside a string ENQ is no question, but a terminal that does not answer
  // is sent none at all.
  if (u == kEnq && !answers_) return;
  // A title's controls are cleaned away; elsewhere a C1 control ends the
  // string, as it does in terminals that carry them out.
  if (isC1(u) && str_ != Str::Title) {
    if (str_ == Str::Pass) open_ = true;
    dropHeld();
    ground(u, raw);
    return;
  }
  stringData(u, raw);
}

void OutputFilter::stringData(unsigned u, std::string_view raw) {
  switch (str_) {
    case Str::Pass:
      control(u, raw);
      return;
    case Str::Drop:
      return;
    case Str::Title:
      if (title_.size() + raw.size() <= kMaxTitle) title_.append(raw);
      return;
    case Str::Hold:
      break;
  }
  held_.append(raw);
  switch (hold_) {
    case Hold::OscCommand:
      oscCommand(u, raw);
      return;
    case Hold::Clipboard:
      // "?" as the selection or as the data asks for the clipboard's text;
      // data that has begun otherwise is a write, passed on as it comes.
      if (u == '?') {
        dropHeld();
        str_ = Str::Drop;
      } else if (fieldStart_ && fields_ >= 2) {
        emit(held_);
        dropHeld();
        str_ = Str::Pass;
      } else if (held_.size() > kMaxClipboardHead) {
        dropHeld();
        str_ = Str::Drop;
      } else {
        fieldStart_ = u == ';';
        if (fieldStart_) fields_++;
      }
      return;
    case Hold::ColourQuery:
      if (held_.size() > kMaxColourQuery) {
        // A long list of colours to set (a theme), not a question.
        emit(held_);
        dropHeld();
        str_ = Str::Pass;
      }
      return;
    case Hold::DcsQuery:
      if (held_.size() > kMaxHeld) {
        dropHeld();
        str_ = Str::Drop;
      }
      return;
  }
}

void OutputFilter::oscCommand(unsigned u, std::string_view raw) {
  (void)raw;
  if (u >= '0' && u <= '9') {
    command_ = command_ * 10 + (u - '0');
    digits_++;
    // Zeros without end, or a number a terminal could wrap into a known one.
    if (command_ > kMaxNumber || held_.size() > kMaxOscHead) {
      dropHeld();
      str_ = Str::Drop;
    }
    return;
  }
  const bool titleLetter = (u == 'l' || u == 'L') && digits_ == 0;
  if (titleLetter || (u == ';' && command_ <= 2)) {
    // The window title or icon label: its text waits for the end.
    str_ = Str::Title;
    return;
  }
  if (u == ';' && digits_ > 0 && command_ == 52) {
    hold_ = Hold::Clipboard;
    fields_ = 1;
    fieldStart_ = true;
    return;
  }
  if (u == ';' && digits_ > 0 && (command_ == 4 || command_ == 5 || (command_ >= 10 && command_ <= 19) || command_ == 50)) {
    hold_ = Hold::ColourQuery;
    return;
  }
  emit(held_);
  dropHeld();
  str_ = Str::Pass;
}

void OutputFilter::endString(std::string_view terminator) {
  bool keep = true;
  switch (str_) {
    case Str::Pass:
      break;
    case Str::Drop:
      keep = false;
      break;
    case Str::Title: {
      // Cleaned, within the bound again (a byte that is no UTF-8 becomes
      // three), cut on a whole character.
      std::string title = stripControls(title_);
      if (title.size() > kMaxTitle) {
        size_t cut = kMaxTitle;
        while (cut > 0 && (static_cast<unsigned char>(title[cut]) & 0xc0) == 0x80) cut--;
        title.resize(cut);
      }
      emit(held_);
      emit(title);
      break;
    }
    case Str::Hold:
      if (hold_ == Hold::ColourQuery) keep = answers_ || held_.find('?') == std::string::npos;
      if (hold_ == Hold::DcsQuery) keep = answers_;
      if (keep) emit(held_);
      break;
  }
  if (keep) emit(terminator);
  dropHeld();
  state_ = State::Ground;
}

}  // namespace lumvane::term
