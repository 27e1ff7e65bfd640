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
                                                          std::string_view query) {
  auto e = store.Embedder();
  // Settings that make no client leave the search to words, silently.
  if (!e || !e->has_value()) return std::optional<std::vector<size_t>>();
  history::Vectors v = store.Vectors();
  auto q = (*e)->Query(Cancel{}, query);
  if (!q) return std::move(q).takeError();
  return std::optional<std::vector<size_t>>(rankMeaning(candidates, v, *q));
}

}  // namespace lumvane::history
