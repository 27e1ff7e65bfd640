// The widths a vector loop is written over, for the .cpp files that hold
// such loops (base/vec.h says which form runs). A loop is a template over a
// width W, with these operations on its vectors W::V of W::kBytes bytes:
//
//   load(p) store(p, v) loadAligned(p)   unaligned, and 16-aligned for Narrow
//   set1(c)                              every byte c
//   eq(a, b) less(a, b)                  per byte: equal, below as signed bytes
//   minU(a, b) sub(a, b)                 per byte, unsigned minimum; difference
//   either(a, b) both(a, b)              bitwise or, and
//   bits(v)                              the top bit of each byte, byte 0 lowest
//
// Its narrow form is the instance for Narrow. Its wide form is the instance
// for Wide, called only from a function marked LUMVANE_VEC_WIDE and only
// where vec::wide() holds:
//
//   LUMVANE_VEC_WIDE size_t runWide(const char* p, size_t n) { return run<vec::Wide>(p, n); }
//   size_t run(const char* p, size_t n) { return vec::wide() ? runWide(p, n) : run<vec::Narrow>(p, n); }
//
// Wide's operations are built for AVX2 and are not forced inline, so that a
// loop's template, built for any CPU, may name them; the function marked
// LUMVANE_VEC_WIDE is built for AVX2 with everything it calls inlined into
// it (flatten), the loop and the operations alike. Nothing else is built
// for AVX2, so no code the rest of the program shares can run on a CPU
// without it.
#pragma once

#include <cstdint>
#include <cstring>

#include "base/vec.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#define LUMVANE_VEC_HAS_WIDE 1
#include <immintrin.h>
#else
#define LUMVANE_VEC_HAS_WIDE 0
#endif

// A loop's helpers over a width take and give its vectors by value; for
// Wide they are only ever inlined into functions built for AVX2, so the ABI
// GCC warns about for them outside those is never used. (Kept on for the
// file that includes this, which holds only such loops.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

namespace lumvane::vec {

#define LUMVANE_VEC_OP [[gnu::always_inline]] static inline

// 16 bytes: SSE2, which every x86-64 CPU has, or plain loops elsewhere.
struct Narrow {
  static constexpr int kBytes = 16;
#if defined(__SSE2__)
  using V = __m128i;
  LUMVANE_VEC_OP V load(const void* p) { return _mm_loadu_si128(static_cast<const __m128i*>(p)); }
  LUMVANE_VEC_OP V loadAligned(const void* p) { return _mm_load_si128(static_cast<const __m128i*>(p)); }
  LUMVANE_VEC_OP void store(void* p, V v) { _mm_storeu_si128(static_cast<__m128i*>(p), v); }
  LUMVANE_VEC_OP V set1(char c) { return _mm_set1_epi8(c); }
  LUMVANE_VEC_OP V eq(V a, V b) { return _mm_cmpeq_epi8(a, b); }
  LUMVANE_VEC_OP V less(V a, V b) { return _mm_cmplt_epi8(a, b); }
  LUMVANE_VEC_OP V minU(V a, V b) { return _mm_min_epu8(a, b); }
  LUMVANE_VEC_OP V sub(V a, V b) { return _mm_sub_epi8(a, b); }
  LUMVANE_VEC_OP V either(V a, V b) { return _mm_or_si128(a, b); }
  LUMVANE_VEC_OP V both(V a, V b) { return _mm_and_si128(a, b); }
  LUMVANE_VEC_OP uint64_t bits(V v) { return static_cast<uint16_t>(_mm_movemask_epi8(v)); }
  // The vector's bytes 0-7 and 8-15 as numbers.
  LUMVANE_VEC_OP uint64_t low64(V v) { return static_cast<uint64_t>(_mm_cvtsi128_si64(v)); }
  LUMVANE_VEC_OP uint64_t high64(V v) { return static_cast<uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(v, v))); }
#else
  struct V {
    uint8_t b[16];
  };
  template <class F>
  LUMVANE_VEC_OP V each(V a, V b, F f) {
    V r;
    for (int k = 0; k < 16; k++) r.b[k] = static_cast<uint8_t>(f(a.b[k], b.b[k]));
    return r;
  }
  LUMVANE_VEC_OP V load(const void* p) {
    V v;
    std::memcpy(v.b, p, 16);
    return v;
  }
  LUMVANE_VEC_OP V loadAligned(const void* p) { return load(p); }
  LUMVANE_VEC_OP void store(void* p, V v) { std::memcpy(p, v.b, 16); }
  LUMVANE_VEC_OP V set1(char c) {
    V v;
    std::memset(v.b, c, 16);
    return v;
  }
  LUMVANE_VEC_OP V eq(V a, V b) { return each(a, b, [](uint8_t x, uint8_t y) { return x == y ? 0xFF : 0; }); }
  LUMVANE_VEC_OP V less(V a, V b) {
    return each(a, b, [](uint8_t x, uint8_t y) { return static_cast<int8_t>(x) < static_cast<int8_t>(y) ? 0xFF : 0; });
  }
  LUMVANE_VEC_OP V minU(V a, V b) { return each(a, b, [](uint8_t x, uint8_t y) { return x < y ? x : y; }); }
  LUMVANE_VEC_OP V sub(V a, V b) { return each(a, b, [](uint8_t x, uint8_t y) { return x - y; }); }
  LUMVANE_VEC_OP V either(V a, V b) { return each(a, b, [](uint8_t x, uint8_t y) { return x | y; }); }
  LUMVANE_VEC_OP V both(V a, V b) { return each(a, b, [](uint8_t x, uint8_t y) { return x & y; }); }
  LUMVANE_VEC_OP uint64_t bits(V v) {
    uint64_t m = 0;
    for (int k = 0; k < 16; k++) m |= uint64_t{v.b[k] >> 7} << k;
    return m;
  }
  LUMVANE_VEC_OP uint64_t low64(V v) {
    uint64_t w;
    std::memcpy(&w, v.b, 8);
    return w;
  }
  LUMVANE_VEC_OP uint64_t high64(V v) {
    uint64_t w;
    std::memcpy(&w, v.b + 8, 8);
    return w;
  }
#endif
};

#undef LUMVANE_VEC_OP

#if LUMVANE_VEC_HAS_WIDE
#define LUMVANE_VEC_OP [[gnu::target("avx2")]] static inline

// 32 bytes: AVX2. Its vector is held in a struct: clang refuses a call
// that passes a bare 256-bit vector between a function built for AVX and
// one built without, as a loop's template (built for any CPU) and these
// operations are until the function marked LUMVANE_VEC_WIDE has inlined
// both. Once inlined, as they are there, nothing of it is passed at all.
struct Wide {
  static constexpr int kBytes = 32;
  struct V {
    __m256i v;
  };
  LUMVANE_VEC_OP V load(const void* p) { return {_mm256_loadu_si256(static_cast<const __m256i*>(p))}; }
  LUMVANE_VEC_OP void store(void* p, V v) { _mm256_storeu_si256(static_cast<__m256i*>(p), v.v); }
  LUMVANE_VEC_OP V set1(char c) { return {_mm256_set1_epi8(c)}; }
  LUMVANE_VEC_OP V eq(V a, V b) { return {_mm256_cmpeq_epi8(a.v, b.v)}; }
  LUMVANE_VEC_OP V less(V a, V b) { return {_mm256_cmpgt_epi8(b.v, a.v)}; }
  LUMVANE_VEC_OP V minU(V a, V b) { return {_mm256_min_epu8(a.v, b.v)}; }
  LUMVANE_VEC_OP V sub(V a, V b) { return {_mm256_sub_epi8(a.v, b.v)}; }
  LUMVANE_VEC_OP V either(V a, V b) { return {_mm256_or_si256(a.v, b.v)}; }
  LUMVANE_VEC_OP V both(V a, V b) { return {_mm256_and_si256(a.v, b.v)}; }
  LUMVANE_VEC_OP uint64_t bits(V v) { return static_cast<uint32_t>(_mm256_movemask_epi8(v.v)); }
};

#undef LUMVANE_VEC_OP
#define LUMVANE_VEC_WIDE [[gnu::noinline, gnu::target("avx2"), gnu::flatten]]
#else
// No wide form: vec::wide() never holds, and the wide instances are narrow.
using Wide = Narrow;
#define LUMVANE_VEC_WIDE [[gnu::noinline]]
#endif

// Bytes of v equal to c.
template <class W>
[[gnu::always_inline]] inline typename W::V eqByte(typename W::V v, char c) {
  return W::eq(v, W::set1(c));
}

// Bytes c of v with lo <= c <= lo + n (unsigned).
template <class W>
[[gnu::always_inline]] inline typename W::V within(typename W::V v, char lo, char n) {
  const typename W::V d = W::sub(v, W::set1(lo));
  return W::eq(W::minU(d, W::set1(n)), d);
}

}  // namespace lumvane::vec
