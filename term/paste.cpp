#include "term/paste.h"

namespace lumvane::term {
namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kPasteEnd = "\x1b[201~";

}  // namespace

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
