/*
 * Holds the flag that wide() reads, first set from the CPU.
 */
#include "base/vec.h"

namespace lumvane::vec {

bool cpuHasWide() {
#if defined(__x86_64__) && defined(__GNUC__)
  // wideOn asks during static initialisation, so the CPU data is set up first.
  static const bool has = (__builtin_cpu_init(), __builtin_cpu_supports("avx2") != 0);
  return has;
#else
  return false;
#endif
}

namespace detail {
bool wideOn = cpuHasWide();
}  // namespace detail

bool setWide(bool on) {
  if (on && !cpuHasWide()) return false;
  detail::wideOn = on;
  return true;
}

}  // namespace lumvane::vec
