// Generated input for the benchmarks: seeded random numbers, so every run
// measures the same bytes, random text from a list of words, and a scratch
// folder to write it into; and the measures of time, memory and CPU they
// share.
#pragma once

#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <span>
#include <sstream>
#include <string>

namespace bench {

// xorshift64: fast and the same on every machine, for bulk terminal output.
class XorShift {
 public:
  explicit XorShift(uint64_t seed) : s_(seed) {}
  uint32_t next() {
    s_ ^= s_ << 13;
    s_ ^= s_ >> 7;
    s_ ^= s_ << 17;
    return static_cast<uint32_t>(s_ >> 11);
  }
  uint32_t below(uint32_t n) { return next() % n; }

 private:
  uint64_t s_;
};

// Text of words from a list, now and then a line feed between them, and
// identifiers shaped like UUIDs.
class TextGen {
 public:
  TextGen(uint64_t seed, std::span<const char* const> words) : g_(seed), words_(words) {}
  uint64_t below(uint64_t n) { return g_() % n; }
  std::string text(size_t words) {
    std::string s;
    for (size_t i = 0; i < words; i++) {
      if (i) s += below(8) == 0 ? "\n" : " ";
      s += words_[below(words_.size())];
    }
    return s;
  }
  std::string id() {
    static const char hex[] = "0123456789abcdef";
    std::string s;
    for (int i = 0; i < 32; i++) {
      if (i == 8 || i == 12 || i == 16 || i == 20) s += '-';
      s += hex[below(16)];
    }
    return s;
  }

 private:
  std::mt19937_64 g_;
  std::span<const char* const> words_;
};

// A fresh folder under /tmp; the benchmark removes it. Ends the program
// when none can be made.
inline std::string scratchFolder() {
  char dir[] = "/tmp/lvbenchXXXXXX";
  if (!mkdtemp(dir)) {
    std::perror("bench: mkdtemp");
    std::exit(1);
  }
  return dir;
}

inline void writeFile(const std::string& path, const std::string& data) {
  std::ofstream f(path, std::ios::binary);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// This process's peak resident memory in MB.
inline double peakMB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return static_cast<double>(ru.ru_maxrss) / 1024.0;  // KiB on Linux
}

// CPU time (user and system, all threads, those ended included) of one
// process so far, in milliseconds; -1 when it cannot be read.
inline double cpuMs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  size_t close = all.rfind(')');
  if (close == std::string::npos) return -1;
  std::istringstream rest(all.substr(close + 2));
  std::string field;
  // Fields 3 to 13, then utime and stime.
  for (int i = 3; i <= 13; i++) rest >> field;
  long long utime = 0, stime = 0;
  rest >> utime >> stime;
  return static_cast<double>(utime + stime) * 1000.0 / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// CPU time (user and system) of this process, all threads, or of its
// children waited for, in milliseconds.
inline double rusageMs(int who) {
  rusage u{};
  getrusage(who, &u);
  return (static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
          static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3);
}
inline double selfCpuMs() { return rusageMs(RUSAGE_SELF); }
inline double childrenCpuMs() { return rusageMs(RUSAGE_CHILDREN); }

inline double seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace bench
