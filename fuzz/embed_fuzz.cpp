// The embedding service's answer (`readAnswer`): whatever the service sends,
// a vector comes back only when it is one the index can hold.
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "history/embed.h"

using namespace lumvane::history;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto v = readAnswer(std::string_view(reinterpret_cast<const char*>(data), size));
  if (!v) return 0;
  auto fail = [](const char* what) {
    std::fprintf(stderr, "embed: %s\n", what);
    std::abort();
  };
  if (v->empty()) fail("an empty vector read as an answer");
  if (v->size() > kMaxElements) fail("a vector longer than the index holds");
  for (float x : *v)
    if (!std::isfinite(x)) fail("an element that is not a finite number");
  if (normalized(*v).size() != v->size()) fail("normalizing changed the length");
  return 0;
}
