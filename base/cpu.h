// What the CPU running the program has, for code with a faster form for
// some CPUs.
#pragma once

namespace lumvane {

// Whether the CPU has AVX2, asked once; false where the compiler cannot ask.
inline bool cpuHasAvx2() {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
  return has;
#else
  return false;
#endif
}

}  // namespace lumvane
