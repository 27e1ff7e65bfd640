// What reaches the host from the relay: the relay's frames, a phone's
// envelope inside a "msg" frame, the wire's JSON reader under both, a
// paired device record, and the host's side of pairing, the hello and the
// record channel fed with the envelope's fields. The first byte picks the
// reader.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "protocol/crypto.h"
#include "protocol/handshake.h"
#include "protocol/relay_frames.h"
#include "protocol/relay_host.h"
#include "protocol/wire_json.h"

using namespace lumvane;
using namespace lumvane::protocol;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "wire: %s\n", what);
  std::abort();
}

const KeyPair& hostKey() {
  static KeyPair k = [] {
    auto r = KeyPairFromPrivate(std::string(32, '\x42'));
    if (!r) fail("host key");
    return *r;
  }();
  return k;
}

void wireJSON(std::string_view text) {
  auto v = parseWireJSON(text);
  if (!v) return;
  if (fuzz::depthOf(text) > kMaxWireDepth) fail("a value nested past the limit was read");
  // What the wire writes reads back the same.
  auto again = parseWireJSON(marshal(*v));
  if (!again || *again != *v) fail("marshal does not read back");
}

void frame(std::string_view text) {
  auto f = decodeRelayFrame(text);
  if (!f) return;
  if (!f->hasData && !f->data.empty()) fail("data without hasData");
  if (f->t == "msg" && f->hasData) (void)decodePhoneEnvelope(f->data);
}

void envelope(std::string_view text) {
  auto env = decodePhoneEnvelope(text);
  if (!env) return;
  const KeyPair& k = hostKey();
  std::string code(32, 'c');
  if (env->t == "pair") (void)PairHostAccept(k, code, env->ce, env->box, "host");
  if (env->t == "hello") (void)HelloClientID(k, env->ce, env->cidBox, env->pqe);
  if (env->r) {
    Channel ch(std::string(32, 'a'), std::string(32, 'b'));
    (void)ch.Open(*env->r);
  }
}

void device(std::string_view text) {
  auto v = parseWireJSON(text);
  if (!v) return;
  auto c = PairedClient::fromJSON(*v);
  if (!c) return;
  // A stored device reads back the same.
  auto back = PairedClient::fromJSON(nlohmann::json::parse(marshal(c->toJSON())));
  if (!back || !(*back == *c)) fail("device record does not read back");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: wireJSON(in); break;
    case 1: frame(in); break;
    case 2: envelope(in); break;
    case 3: device(in); break;
  }
  return 0;
}
