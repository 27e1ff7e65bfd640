// For tests of code with an AVX2 form beside its SSE2 one.
#pragma once

#include <gtest/gtest.h>

#include "base/cpu.h"

namespace lumvane::testing {

// Runs f(name) once with each form this CPU runs, by setting avx2 (the
// code's switch between the two): the SSE2 form, then the AVX2 one where
// the CPU has it. The switch is left as it was.
template <class F>
void withEachForm(bool& avx2, F&& f) {
  const bool was = avx2;
  for (bool on : {false, true}) {
    if (on && !cpuHasAvx2()) continue;
    avx2 = on;
    const char* name = on ? "AVX2" : "SSE2";
    SCOPED_TRACE(name);
    f(name);
  }
  avx2 = was;
}

}  // namespace lumvane::testing
