// For tests of code with a wide form beside its narrow one (base/vec.h).
#pragma once

#include <gtest/gtest.h>

#include "base/vec.h"

namespace lumvane::testing {

// Runs f(name) once with each form this CPU runs: the narrow form, then the
// wide one where the CPU has it. The form is left as it was.
template <class F>
void withEachForm(F&& f) {
  const bool was = vec::wide();
  for (bool on : {false, true}) {
    if (!vec::setWide(on)) continue;
    const char* name = on ? "wide" : "narrow";
    SCOPED_TRACE(name);
    f(name);
  }
  vec::setWide(was);
}

}  // namespace lumvane::testing
