#include "term/paste_mode.h"

#include <string.h>

#include <algorithm>

namespace lumvane::term {
namespace {

constexpr std::string_view kOn = "\x1b[?2004h";
constexpr std::string_view kOff = "\x1b[?2004l";
constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";
static_assert(kOn.size() == kOff.size() && kOn.substr(0, kOn.size() - 1) == kOff.substr(0, kOff.size() - 1));

}  // namespace

void PasteMode::scan(std::string_view chunk) {
  // Positions are counted in tail_ + chunk; npos means "not seen".
  constexpr size_t npos = std::string_view::npos;
  size_t lastOn = npos, lastOff = npos;
  if (!tail_.empty()) {
    // Only markers that cross the boundary: tail_ is shorter than a marker.
    std::string edge = tail_;
    edge.append(chunk.substr(0, kOn.size() - 1));
    lastOn = edge.rfind(kOn);
    lastOff = edge.rfind(kOff);
  }
  // Markers are rare: memmem skips through a chunk much faster than a
  // reverse search for each of the two.
  constexpr std::string_view prefix = kOn.substr(0, kOn.size() - 1);
  const char* base = chunk.data();
  size_t from = 0;
  while (from + kOn.size() <= chunk.size()) {
    const void* hit = memmem(base + from, chunk.size() - from, prefix.data(), prefix.size());
    if (hit == nullptr) break;
    size_t at = static_cast<size_t>(static_cast<const char*>(hit) - base);
    if (at + kOn.size() > chunk.size()) break;
    char last = base[at + prefix.size()];
    if (last == kOn.back()) lastOn = tail_.size() + at;
    if (last == kOff.back()) lastOff = tail_.size() + at;
    from = at + 1;
  }
  if (lastOn != npos || lastOff != npos) {
    on_ = lastOn != npos && (lastOff == npos || lastOn > lastOff);
  }
  size_t keep = std::min(chunk.size(), kOn.size() - 1);
  if (keep < kOn.size() - 1) {
    tail_.append(chunk);
    if (tail_.size() > kOn.size() - 1) tail_.erase(0, tail_.size() - (kOn.size() - 1));
  } else {
    tail_.assign(chunk.substr(chunk.size() - keep));
  }
}

std::string bracketedPaste(std::string_view text) {
  std::string out;
  out.reserve(text.size() + kPasteStart.size() + kPasteEnd.size());
  out += kPasteStart;
  const size_t floor = out.size();
  for (char c : text) {
    out.push_back(c);
    // Dropping the marker as soon as it is complete also catches one that
    // an earlier removal has joined together.
    if (c == '~' && out.size() - floor >= kPasteEnd.size() &&
        std::string_view(out).substr(out.size() - kPasteEnd.size()) == kPasteEnd) {
      out.resize(out.size() - kPasteEnd.size());
    }
  }
  out += kPasteEnd;
  return out;
}

}  // namespace lumvane::term
