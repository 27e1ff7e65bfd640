// The phone link's crypto: ML-KEM-768 encapsulations per second against
// @noble/post-quantum on the same machine in the same run, and sealing plus
// opening of 4 KiB records through a pair of channels.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "protocol/crypto.h"
#include "protocol/mlkem.h"

namespace {

using Clock = std::chrono::steady_clock;
using lumvane::protocol::Bytes;

double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Counts whole batches of 50 until the time is up, then divides by the time really taken, so the
// last batch running past the limit does not skew the rate.
double ourEncapsPerSecond(double seconds) {
  auto keys = lumvane::protocol::MLKEMKeyGen();
  // An untimed batch first, so that first-use costs stay out of the figure.
  for (int i = 0; i < 50; i++) (void)lumvane::protocol::MLKEMEncapsulate(keys.ek);
  long n = 0;
  auto start = Clock::now();
  double el = 0;
  while (el < seconds) {
    for (int i = 0; i < 50; i++) (void)lumvane::protocol::MLKEMEncapsulate(keys.ek);
    n += 50;
    el = since(start);
  }
  return n / el;
}

// Returns 0 when there is no figure: no pipe, no line of output, or a line that does not start
// with a number.
double nobleEncapsPerSecond(double seconds) {
  std::string cmd = "cd '" LUMVANE_SOURCE_DIR "/testing/phone-link' && node bench_mlkem.mjs " +
                    std::to_string(seconds) + " 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return 0;
  char buf[64] = {0};
  bool got = fgets(buf, sizeof buf, p) != nullptr;
  pclose(p);
  return got ? std::atof(buf) : 0;
}

double recordsMBPerSecond(double seconds) {
  Bytes k1 = lumvane::protocol::RandomBytes(32), k2 = lumvane::protocol::RandomBytes(32);
  // The keys are crossed, so that what host seals with one, phone opens with the same one.
  lumvane::protocol::Channel host(k1, k2), phone(k2, k1);
  // A 4 KiB message: a JSON string of 4094 characters and its quotes.
  lumvane::protocol::RawJSON msg{"\"" + std::string(4094, 'x') + "\""};
  long n = 0;
  auto start = Clock::now();
  double el = 0;
  while (el < seconds) {
    for (int i = 0; i < 200; i++) {
      auto rec = host.Seal(msg);
      if (!rec || !phone.Open(*rec)) {
        std::fprintf(stderr, "record failed\n");
        std::exit(1);
      }
    }
    n += 200;
    el = since(start);
  }
  // Each record counts once, though it is both sealed and opened: 50,000 records in 2 s give 102.4
  // MB/s, in units of 1e6 bytes.
  return n * 4096.0 / el / 1e6;
}

}  // namespace

int main() {
  double ours = ourEncapsPerSecond(1.5);
  double noble = nobleEncapsPerSecond(1.5);
  std::printf("ML-KEM-768 encapsulate: lumvane %.0f/s", ours);
  // Also keeps the ratio from dividing by 0; either branch ends the line begun above.
  if (noble > 0) {
    std::printf(", @noble/post-quantum %.0f/s, ratio %.2fx\n", noble, ours / noble);
  } else {
    std::printf(", @noble/post-quantum not run (node or testing/phone-link/node_modules missing)\n");
  }
  std::printf("Seal+Open of 4 KiB records: %.0f MB/s\n", recordsMBPerSecond(1.5));
  return 0;
}
