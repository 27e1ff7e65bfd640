// The tokeniser's vector loops: 64 bytes of text classified and lowered at
// a time, in a narrow and a wide form (base/vec_ops.h).
#include <cstring>

#include "base/thread_scratch.h"
#include "base/vec_ops.h"
#include "history/text.h"

namespace lumvane::history {

namespace {

using vec::Narrow;

// The W::kBytes bytes c written lowered to out (ASCII letters; every other
// byte as it is): returns the mask of the ASCII word characters among them.
template <class W>
[[gnu::always_inline]] inline uint64_t lowerWordBlock(typename W::V c, char* out) {
  using V = typename W::V;
  const V a1 = W::set1('a' - 1), z1 = W::set1('z' + 1);
  const V d1 = W::set1('0' - 1), d2 = W::set1('9' + 1);
  const V bit = W::set1(0x20);
  // Signed compares: bytes at or above 0x80 are negative, so in no range.
  const V lower = W::either(c, bit);
  const V letter = W::both(W::less(a1, lower), W::less(lower, z1));
  const V digit = W::both(W::less(d1, c), W::less(c, d2));
  const V word = W::either(W::either(letter, digit), vec::eqByte<W>(c, '_'));
  W::store(out, W::either(c, W::both(letter, bit)));
  return W::bits(word);
}

// The 64 bytes at p written lowered to out, as lowerWordBlock writes them:
// returns the mask of the ASCII word characters among them, and sets wide
// to the mask of the bytes at or above 0x80.
template <class W>
[[gnu::always_inline]] inline uint64_t classify64(const char* p, char* out, uint64_t& wide) {
  uint64_t word = 0;
  wide = 0;
  for (int k = 0; k < 64 / W::kBytes; k++) {
    const typename W::V c = W::load(p + W::kBytes * k);
    word |= lowerWordBlock<W>(c, out + W::kBytes * k) << (W::kBytes * k);
    wide |= W::bits(c) << (W::kBytes * k);
  }
  return word;
}

}  // namespace

TokenSteps::TokenSteps(std::string_view s) : p_(s.data()), n_(s.size()), s_(s) {
  // s lowered, with room for a block of 64 bytes from any place in it.
  struct Lowered;
  std::string& low = threadScratch<std::string, Lowered>();
  if (low.size() < n_ + 64) low.resize(n_ + 64);
  low_ = low.data();
}

// The forms of next: the wide one a call built for AVX2.
struct TokenStepForms {
  LUMVANE_VEC_WIDE static bool wide(TokenSteps& t) { return t.nextWith<vec::Wide>(); }
};

bool TokenSteps::next() {
  if (held_) {
    tok_.clear();
    chars_ = 0;
    held_ = false;
  }
  return vec::wide() ? TokenStepForms::wide(*this) : nextWith<Narrow>();
}

template <class W>
[[gnu::always_inline]] inline bool TokenSteps::nextWith() {
  nRuns_ = 0;
  for (;;) {
    if (slow_) {
      if (slowToken()) return true;
      slow_ = false;
    }
    if (i_ >= n_) return false;
    while (i_ < n_ && nRuns_ < kRuns) {
      // 64 bytes at a time, the last of them padded with spaces: each run
      // of word characters in them is a token, found from the mask at once.
      uint64_t wide;
      uint64_t word;
      char* const out = low_ + i_;
      if (n_ - i_ >= 64) {
        word = classify64<W>(p_ + i_, out, wide);
      } else {
        char pad[64];
        std::memset(pad, ' ', sizeof pad);
        std::memcpy(pad, p_ + i_, n_ - i_);
        word = classify64<W>(pad, out, wide);
      }
      // The runs wholly read: those before the first wider byte, and
      // before the run that reaches it or the block's end, which may go on
      // past it.
      size_t take = wide ? static_cast<size_t>(__builtin_ctzll(wide)) : 64;
      const uint64_t before = take == 64 ? ~uint64_t{0} : (uint64_t{1} << take) - 1;
      word &= before;
      if (take != 0 && (word >> (take - 1) & 1)) {
        const uint64_t gaps = ~word & before;
        take = gaps ? 64 - static_cast<size_t>(__builtin_clzll(gaps)) : 0;
        word &= (uint64_t{1} << take) - 1;
      }
      i_ += take;
      uint64_t starts = word & ~(word << 1), ends = word & ~(word >> 1);
      const uint64_t single = starts & ends;  // one character: no token
      starts ^= single;
      ends ^= single;
      if (starts) runs_[nRuns_++] = Run{out, starts, ends};
      // A wider character comes next, or a token as long as the block:
      // read a character at a time up to the next ASCII separator.
      if ((wide != 0 || take == 0) && i_ < n_) {
        slow_ = true;
        break;
      }
    }
    if (nRuns_) return true;
  }
}

bool TokenSteps::slowToken() {
  while (i_ < n_) {
    const unsigned char c = static_cast<unsigned char>(p_[i_]);
    if (c < 0x80) {
      const unsigned char l = detail::kAsciiWord[c];
      if (!l) break;
      tok_.push_back(static_cast<char>(l));
      chars_++;
      i_++;
      continue;
    }
    bool isWord = false;
    i_ += detail::lowerTokenChar(s_, i_, tok_, &isWord);
    if (isWord) {
      chars_++;
    } else if (chars_ && flush()) {
      return true;
    }
  }
  slow_ = false;
  return flush();
}

bool TokenSteps::flush() {
  if (chars_ > 1) {
    const size_t len = tok_.size();
    tok_.append(vec::PaddedView::kHead, '\0');
    token_ = vec::PaddedView::withRoom(tok_.data(), len);
    held_ = true;
    return true;
  }
  tok_.clear();
  chars_ = 0;
  return false;
}

namespace detail {

size_t sweepAsciiWord(const char* p, size_t n, char* out) {
  size_t j = 0;
  while (j + 16 <= n) {
    const uint64_t mask = lowerWordBlock<Narrow>(Narrow::load(p + j), out + j);
    if (mask != 0xFFFF) return j + static_cast<size_t>(__builtin_ctzll(~mask));
    j += 16;
  }
  for (; j < n; j++) {
    unsigned char c = static_cast<unsigned char>(p[j]);
    if (c >= 0x80 || !kAsciiWord[c]) break;
    out[j] = static_cast<char>(kAsciiWord[c]);
  }
  return j;
}

}  // namespace detail

}  // namespace lumvane::history
