#include "term/modes.h"

#include <string.h>

namespace lumvane::term {
namespace {

constexpr unsigned char kEsc = 0x1b, kBel = 0x07, kCan = 0x18, kSub = 0x1a;

}  // namespace

void ModeTracker::scan(std::string_view chunk) {
  const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
  const size_t n = chunk.size();
  size_t i = 0;
  while (i < n) {
    if (state_ == State::Ground) {
      // Most output is text: skip to the next escape at once.
      const void* hit = memchr(p + i, kEsc, n - i);
      if (hit == nullptr) return;
      i = static_cast<size_t>(static_cast<const unsigned char*>(hit) - p) + 1;
      state_ = State::Esc;
      continue;
    }
    unsigned char c = p[i++];
    switch (state_) {
      case State::Ground:
        break;
      case State::Esc:
        escape(c);
        break;
      case State::EscInter:
        if (c == kEsc) state_ = State::Esc;
        else if (c == kCan || c == kSub || (c >= 0x30 && c < 0x7f)) state_ = State::Ground;
        break;
      case State::Csi:
        csiByte(c);
        break;
      case State::Str:
        if (c == kBel || c == kCan || c == kSub) state_ = State::Ground;
        else if (c == kEsc) state_ = State::StrEsc;
        break;
      case State::StrEsc:
        // ESC \ ends the string; any other escape ends it and begins anew.
        if (c == '\\') {
          state_ = State::Ground;
        } else {
          state_ = State::Esc;
          escape(c);
        }
        break;
    }
  }
}

void ModeTracker::escape(unsigned char c) {
  switch (c) {
    case '[':
      state_ = State::Csi;
      marker_ = inter_ = 0;
      badInter_ = inParam_ = false;
      nParams_ = 0;
      return;
    case ']':
    case 'P':
    case 'X':
    case '^':
    case '_':
      state_ = State::Str;
      return;
    case '=':
      modes_.appKeypad = true;
      break;
    case '>':
      modes_.appKeypad = false;
      break;
    case 'c':  // a full reset
      modes_ = TermModes{};
      break;
    case kEsc:
      return;  // stays an escape
    default:
      if (c >= 0x20 && c < 0x30) {
        state_ = State::EscInter;
        return;
      }
      // Controls inside an escape are carried out and the escape goes on.
      if (c < 0x20 && c != kCan && c != kSub) return;
      break;
  }
  state_ = State::Ground;
}

void ModeTracker::csiByte(unsigned char c) {
  if (c >= '0' && c <= '9') {
    if (inter_ != 0) badInter_ = true;
    if (!inParam_) {
      inParam_ = true;
      if (nParams_ < kMaxParams) params_[nParams_] = 0;
      nParams_++;
    }
    if (nParams_ <= kMaxParams) {
      uint32_t& v = params_[nParams_ - 1];
      v = v >= kMaxParam ? kMaxParam : v * 10 + (c - '0');
    }
  } else if (c == ';' || c == ':') {
    if (inter_ != 0) badInter_ = true;
    // An empty parameter counts as 0.
    if (!inParam_) {
      if (nParams_ < kMaxParams) params_[nParams_] = 0;
      nParams_++;
    }
    inParam_ = false;
  } else if (c >= 0x3c && c <= 0x3f) {  // < = > ?
    if (nParams_ == 0 && !inParam_ && marker_ == 0 && inter_ == 0) marker_ = static_cast<char>(c);
    else badInter_ = true;
  } else if (c >= 0x20 && c < 0x30) {
    if (inter_ != 0) badInter_ = true;
    inter_ = static_cast<char>(c);
  } else if (c >= 0x40 && c < 0x7f) {
    state_ = State::Ground;
    if (!badInter_) csiEnd(c);
  } else if (c == kEsc) {
    state_ = State::Esc;
  } else if (c == kCan || c == kSub) {
    state_ = State::Ground;
  }
  // Other controls are carried out inside the sequence; DEL and bytes above
  // 0x7f are passed over.
}

void ModeTracker::csiEnd(unsigned char final) {
  const int count = nParams_ < kMaxParams ? nParams_ : kMaxParams;
  if (marker_ == '?' && inter_ == 0 && (final == 'h' || final == 'l')) {
    for (int k = 0; k < count; k++) decMode(params_[k], final == 'h');
  } else if (marker_ == 0 && inter_ == ' ' && final == 'q') {
    uint32_t style = count > 0 ? params_[0] : 0;
    if (style <= 6) modes_.cursorStyle = static_cast<int>(style);
  } else if (marker_ == 0 && inter_ == '!' && final == 'p') {
    // A soft reset puts the keys back; the screen, mouse and paste stay.
    modes_.appCursor = false;
    modes_.appKeypad = false;
  }
}

void ModeTracker::decMode(uint32_t mode, bool on) {
  switch (mode) {
    case 1:
      modes_.appCursor = on;
      break;
    case 47:
    case 1047:
    case 1049:
      modes_.altScreen = on;
      break;
    case 66:
      modes_.appKeypad = on;
      break;
    case 9:
    case 1000:
    case 1002:
    case 1003:
      // One tracking mode at a time; turning any of them off ends tracking.
      modes_.mouse = on ? static_cast<int>(mode) : 0;
      break;
    case 1005:
    case 1006:
    case 1015:
      if (on) modes_.mouseEncoding = static_cast<int>(mode);
      else if (modes_.mouseEncoding == static_cast<int>(mode)) modes_.mouseEncoding = 0;
      break;
    case 1004:
      modes_.focus = on;
      break;
    case 2004:
      modes_.bracketedPaste = on;
      break;
    default:
      break;
  }
}

}  // namespace lumvane::term
