// The three kinds of terminal output the terminal benchmarks feed, 100 MiB
// each: plain words, mixed text and colour-heavy output.
#pragma once

#include <string>

#include "base/utf8.h"
#include "bench/bench_gen.h"

namespace bench {

inline constexpr size_t kTarget = 100u << 20;

// Each generator is one loop, and where one piece needs several numbers
// each is drawn in a statement of its own: the order in which a compiler
// evaluates the operands of one expression is its own choice, and the
// bytes, so the figures, must be the same from build to build. (The order
// is the one this compiler took, which keeps the bytes of earlier runs.)

inline const char* const kWords[] = {"build", "terminal", "session", "scroll", "render", "daemon", "viewer", "attach",
                              "pane",  "stream",   "output",  "cursor", "colour", "wide",   "ring",   "libvterm"};

// Lines of 0-30 words, as a compiler or a log prints them.
inline std::string plainData() {
  XorShift r(0x2545f4914f6cdd1dull);
  std::string out;
  out.reserve(kTarget + 4096);
  while (out.size() < kTarget) {
    int items = static_cast<int>(r.below(30));
    for (int i = 0; i < items; i++) {
      if (i) out += ' ';
      out += kWords[r.below(16)];
    }
    out += '\n';
  }
  return out;
}

// Mostly words, with a coloured word now and then, a bold one, and a few
// CJK characters and emoji.
inline std::string mixedData() {
  XorShift r(0x6a09e667f3bcc908ull);
  std::string out;
  out.reserve(kTarget + 4096);
  while (out.size() < kTarget) {
    int items = static_cast<int>(r.below(30));
    for (int i = 0; i < items; i++) {
      if (i) out += ' ';
      switch (r.below(20)) {
        case 0: {
          const char* word = kWords[r.below(16)];
          uint32_t colour = 31 + r.below(7);
          out += "\x1b[" + std::to_string(colour) + "m" + word + "\x1b[0m";
          break;
        }
        case 1:
          out += "\x1b[1m";
          out += kWords[r.below(16)];
          out += "\x1b[22m";
          break;
        case 2:
          for (int k = static_cast<int>(r.below(4)) + 1; k > 0; k--) lumvane::appendUTF8(out, 0x4e00 + r.below(0x5000));
          break;
        case 3:
          lumvane::appendUTF8(out, 0x1f600 + r.below(0x50));
          break;
        default:
          out += kWords[r.below(16)];
          break;
      }
    }
    out += '\n';
  }
  return out;
}

// Words in every colour form, with CJK, emoji and some long lines that
// wrap; sprinkled resets, bold and reverse.
inline std::string colourData() {
  XorShift r(0x9e3779b97f4a7c15ull);
  std::string out;
  out.reserve(kTarget + 4096);
  while (out.size() < kTarget) {
    int items = static_cast<int>(r.below(30));
    for (int i = 0; i < items; i++) {
      switch (r.below(10)) {
        case 0:
          out += "\x1b[" + std::to_string(30 + r.below(8)) + "m";
          break;
        case 1: {
          uint32_t bg = 40 + r.below(8);
          uint32_t fg = 90 + r.below(8);
          out += "\x1b[1;" + std::to_string(fg) + ";" + std::to_string(bg) + "m";
          break;
        }
        case 2:
          out += "\x1b[38;5;" + std::to_string(r.below(256)) + "m";
          break;
        case 3: {
          uint32_t v[6];
          for (int k = 5; k >= 0; k--) v[k] = r.below(256);
          out += "\x1b[38;2;";
          for (int k = 0; k < 6; k++) {
            out += std::to_string(v[k]);
            out += k == 2 ? ";48;2;" : k == 5 ? "m" : ";";
          }
          break;
        }
        case 4:
          out += r.below(2) ? "\x1b[0m" : "\x1b[7m";
          break;
        case 5:
          for (int k = static_cast<int>(r.below(6)) + 1; k > 0; k--) lumvane::appendUTF8(out, 0x4e00 + r.below(0x5000));
          break;
        case 6:
          lumvane::appendUTF8(out, 0x1f600 + r.below(0x50));
          break;
        default:
          out += kWords[r.below(16)];
          break;
      }
      out += ' ';
    }
    out += "\x1b[0m\n";
  }
  return out;
}

}  // namespace bench
