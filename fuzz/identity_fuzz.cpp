// identity.json as the phone link loads it at start: a file that decodes is
// saved in a form that decodes to the same record and saves the same again.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "daemon/remote/remote.h"

using namespace lumvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto id = Identity::decode(text);
  if (!id) return 0;
  std::string saved = id->encode();
  auto back = Identity::decode(saved);
  if (!back || back->encode() != saved) {
    fprintf(stderr, "identity.json saved from this input does not read back the same:\n%s\n", saved.c_str());
    abort();
  }
  return 0;
}
