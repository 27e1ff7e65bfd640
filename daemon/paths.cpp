/*
 * Turns environment variables into the data folder, the socket path and numeric settings, reading
 * them afresh on each call and keeping no state. A variable that is set but empty counts as unset.
 * SocketPath falls back to socketFor over Dir, so processes that share a folder, user and TMPDIR
 * reach the same path.
 */
#include "daemon/paths.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>

#include <cstdio>
#include <cstdlib>

#include "base/files.h"
#include "base/hash.h"
#include "base/strings.h"

namespace lumvane {

namespace {

std::string env(const char* name) {
  const char* v = getenv(name);
  return v ? v : "";
}

}  // namespace

std::optional<uint64_t> envNumber(const char* name) {
  const char* v = getenv(name);
  if (!v || !*v) return std::nullopt;
  return decimal<uint64_t>(v);
}

std::string Dir() {
  std::string home = env("LUMVANE_HOME");
  if (!home.empty()) return home;
  std::string h = env("HOME");
  if (h.empty()) return ".lumvane";
  return joinPath(h, ".lumvane");
}

std::string SocketPath() {
  std::string s = env("LUMVANE_SOCKET");
  if (!s.empty()) return s;
  return socketFor(Dir());
}

std::string socketFor(const std::string& dir) {
  std::string p = joinPath(dir, "control.sock");
  // Linux allows 108 bytes for a socket path. One of 99 bytes is kept; one of 100 gets the short
  // name.
  if (p.size() < 100) return p;
  std::string tmp = env("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  auto digest = sha256(dir);
  char name[64];
  snprintf(name, sizeof name, "lumvane-%u-%s.sock", static_cast<unsigned>(getuid()),
           hexLower(digest.data(), 6).c_str());
  return joinPath(tmp, name);
}

double autoSettleDays() {
  std::string v = env("LUMVANE_AUTO_SETTLE_DAYS");
  if (v.empty()) return 7;
  // Go's ParseFloat: the whole text must be a number ("NaN" and "Inf" count).
  const char* s = v.c_str();
  char* end = nullptr;
  double d = strtod(s, &end);
  // The end pointer shows where parsing stopped: "2.5" is used, while "3d" stops at the d and
  // gives 7.
  if (end == s || *end != '\0') return 7;
  // strtod accepts hex floats and leading spaces, which Go does not.
  if (v.find_first_of(" \t\n") != std::string::npos || v.find("0x") != std::string::npos ||
      v.find("0X") != std::string::npos)
    return 7;
  return d;
}

}  // namespace lumvane
