// Ranking by meaning within a search: the query embedded by the store's
// service and compared with the candidates' stored vectors.
#include "history/embed.h"
#include "history/search.h"

namespace lumvane::history {

bool meaningSetUp(const Store& store) {
  auto e = store.Embedder();
  return e && e->has_value();
}

Result<std::optional<std::vector<size_t>>> meaningRanking(const Store& store, const std::vector<Digest>& candidates,
                                                          std::string_view query, std::stop_token stop) {
  auto e = store.Embedder();
  // Settings that make no client leave the search to words, silently.
  if (!e || !e->has_value()) return std::optional<std::vector<size_t>>();
  auto q = (*e)->Query(Cancel{.stop = stop}, query);
  if (!q) return std::move(q).takeError();
  // The vector file is read once and scored as it is read: only the
  // candidates' scores are kept.
  return std::optional<std::vector<size_t>>(
      rankMeaningIn(store.indexDir() + "/vectors.bin", spaceTag(store.Config()), candidates, *q));
}

}  // namespace lumvane::history
