// Loops over bytes with a wide form: 32 bytes a step with AVX2 where the
// CPU has it, else 16 (SSE2, or a plain loop off x86). Each form gives the
// same results. This header is what the rest of the program sees: which
// form runs, and the padded views the tokenisers hand out. The loops
// themselves are written once over a width (base/vec_ops.h) in the .cpp
// files that run them.
#pragma once

#include <cstddef>
#include <string_view>

namespace lumvane::vec {

namespace detail {
extern bool wideOn;
}  // namespace detail

// Whether the wide forms run: the CPU's answer, asked once at start (false
// before that, which is the narrow forms).
inline bool wide() { return detail::wideOn; }

// Whether this CPU can run the wide forms.
bool cpuHasWide();

// For tests and fuzz targets, which hold each form to the other: chooses
// the form, and returns false (nothing changed) when asked for the wide
// one on a CPU without it. Not while another thread runs a vector loop.
bool setWide(bool on);

// A view of text whose buffer may be read kHead bytes from its start, also
// past its end (what lies there is anything), so that a table can take a
// token's first bytes in one load. Made only by what keeps that room.
class PaddedView {
 public:
  static constexpr size_t kHead = 16;

  // The empty view, with kHead zeros to read.
  PaddedView() : p_(kZeros), n_(0) {}
  // p's buffer must be readable for max(n, kHead) bytes.
  static PaddedView withRoom(const char* p, size_t n) { return PaddedView(p, n); }

  const char* data() const { return p_; }
  size_t size() const { return n_; }
  bool empty() const { return n_ == 0; }
  char operator[](size_t i) const { return p_[i]; }
  std::string_view view() const { return std::string_view(p_, n_); }
  operator std::string_view() const { return view(); }

 private:
  PaddedView(const char* p, size_t n) : p_(p), n_(n) {}
  static constexpr char kZeros[kHead] = {};
  const char* p_;
  size_t n_;
};

}  // namespace lumvane::vec
