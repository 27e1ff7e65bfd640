// Ranking by meaning. The embedding client and the vector file are not part
// of this build yet: every store counts as having embeddings off, so searches
// go by words alone.
#include "history/search.h"

namespace lumvane::history {

bool meaningSetUp(const Store&) { return false; }

Result<std::optional<std::vector<size_t>>> meaningRanking(const Store&, const std::vector<const Chunk*>&,
                                                          std::string_view) {
  return std::optional<std::vector<size_t>>();
}

}  // namespace lumvane::history
