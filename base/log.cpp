/*
 * Builds the stamped line whole in one string before writing it unbuffered to descriptor 2.
 */
#include "base/log.h"

#include <ctime>
#include <unistd.h>

namespace lumvane {

void logLine(const std::string& line) {
  time_t now = time(nullptr);
  struct tm tm;
  localtime_r(&now, &tm);
  char stamp[32];
  size_t n = strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S ", &tm);
  std::string out(stamp, n);
  out += line;
  if (out.empty() || out.back() != '\n') out.push_back('\n');
  const char* p = out.data();
  size_t left = out.size();
  // A short write resumes at the first unsent byte; an error drops the rest.
  while (left > 0) {
    ssize_t w = ::write(2, p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
}

}  // namespace lumvane
