// ModeTracker's scanning loop, for the trackers built on it: included by
// the files that scan with hooks of their own.
#pragma once

#include <string.h>

#include "term/modes.h"

namespace lumvane::term {

namespace scan_bytes {
constexpr unsigned char kEsc = 0x1b, kBel = 0x07, kCan = 0x18, kSub = 0x1a;
}  // namespace scan_bytes

template <class Hooks>
void ModeTracker::scanWith(std::string_view chunk, Hooks& hooks) {
  using namespace scan_bytes;
  const auto* p = reinterpret_cast<const unsigned char*>(chunk.data());
  const size_t n = chunk.size();
  size_t i = 0;
  while (i < n) {
    if (state_ == State::Ground) {
      // Most output is text: skip to the next escape at once.
      const void* hit = memchr(p + i, kEsc, n - i);
      size_t end = hit ? static_cast<size_t>(static_cast<const unsigned char*>(hit) - p) : n;
      if (end > i) hooks.text(std::string_view(chunk.data() + i, end - i));
      if (hit == nullptr) return;
      i = end + 1;
      state_ = State::Esc;
      continue;
    }
    if constexpr (Hooks::kKeepsStrings) {
      if (state_ == State::Osc) {
        // The payload runs to BEL, ESC, CAN or SUB.
        size_t j = i;
        while (j < n && p[j] != kBel && p[j] != kEsc && p[j] != kCan && p[j] != kSub) j++;
        if (!oscOverflow_) {
          if (osc_.size() + (j - i) > kMaxString) {
            oscOverflow_ = true;
            osc_.clear();
          } else {
            osc_.append(chunk.data() + i, j - i);
          }
        }
        if (j == n) return;
        if (p[j] == kBel) {
          if (!oscOverflow_) hooks.osc(osc_);
          state_ = State::Ground;
        } else if (p[j] == kEsc) {
          state_ = State::OscEsc;
        } else {
          state_ = State::Ground;  // cancelled
        }
        i = j + 1;
        continue;
      }
    }
    unsigned char c = p[i++];
    switch (state_) {
      case State::Ground:
      case State::Osc:
        break;
      case State::Esc:
        escape(c, hooks);
        break;
      case State::EscInter:
        if (c == kEsc) state_ = State::Esc;
        else if (c == kCan || c == kSub || (c >= 0x30 && c < 0x7f)) state_ = State::Ground;
        break;
      case State::Csi:
        csiByte(c, hooks);
        break;
      case State::OscEsc:
      case State::StrEsc:
        // ESC \ ends the string; any other escape ends it and begins anew.
        if (c == '\\') {
          if constexpr (Hooks::kKeepsStrings) {
            if (state_ == State::OscEsc && !oscOverflow_) hooks.osc(osc_);
          }
          state_ = State::Ground;
        } else {
          state_ = State::Esc;
          escape(c, hooks);
        }
        break;
      case State::Str:
        if (c == kBel || c == kCan || c == kSub) state_ = State::Ground;
        else if (c == kEsc) state_ = State::StrEsc;
        break;
    }
  }
}

template <class Hooks>
void ModeTracker::escape(unsigned char c, Hooks& hooks) {
  using namespace scan_bytes;
  switch (c) {
    case '[':
      state_ = State::Csi;
      seq_.marker = seq_.inter = 0;
      seq_.count = 0;
      badSeq_ = inParam_ = false;
      return;
    case ']':
      if constexpr (Hooks::kKeepsStrings) {
        osc_.clear();
        oscOverflow_ = false;
        state_ = State::Osc;
        return;
      }
      state_ = State::Str;
      return;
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
      if (c < 0x20) {
        // Controls inside an escape are carried out and the escape goes
        // on; CAN and SUB cancel it.
        if (c != kCan && c != kSub) hooks.control(c);
        else state_ = State::Ground;
        return;
      }
      break;
  }
  state_ = State::Ground;
  hooks.escape(c);
}

template <class Hooks>
void ModeTracker::csiByte(unsigned char c, Hooks& hooks) {
  using namespace scan_bytes;
  if (c >= '0' && c <= '9') {
    if (seq_.inter != 0) badSeq_ = true;
    if (!inParam_) {
      inParam_ = true;
      if (seq_.count < ControlSeq::kMaxParams) seq_.params[seq_.count] = 0;
      seq_.count++;
    }
    if (seq_.count <= ControlSeq::kMaxParams) {
      uint32_t& v = seq_.params[seq_.count - 1];
      v = v >= ControlSeq::kMaxParam ? ControlSeq::kMaxParam : v * 10 + (c - '0');
    }
  } else if (c == ';' || c == ':') {
    if (seq_.inter != 0) badSeq_ = true;
    // An empty parameter counts as 0.
    if (!inParam_) {
      if (seq_.count < ControlSeq::kMaxParams) seq_.params[seq_.count] = 0;
      seq_.count++;
    }
    inParam_ = false;
  } else if (c >= 0x3c && c <= 0x3f) {  // < = > ?
    if (seq_.count == 0 && !inParam_ && seq_.marker == 0 && seq_.inter == 0) seq_.marker = static_cast<char>(c);
    else badSeq_ = true;
  } else if (c >= 0x20 && c < 0x30) {
    if (seq_.inter != 0) badSeq_ = true;
    seq_.inter = static_cast<char>(c);
  } else if (c >= 0x40 && c < 0x7f) {
    state_ = State::Ground;
    if (!badSeq_) {
      seq_.final = c;
      csiEnd();
      hooks.sequence(seq_);
    }
  } else if (c == kEsc) {
    state_ = State::Esc;
  } else if (c == kCan || c == kSub) {
    state_ = State::Ground;
  } else if (c < 0x20) {
    // Other controls are carried out inside the sequence.
    hooks.control(c);
  }
  // DEL and bytes above 0x7f are passed over.
}

}  // namespace lumvane::term
