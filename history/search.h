// Searching the index: chunks ranked by words (BM25 with coverage) and, when
// an embedding service is set up, by meaning; the rankings fused by
// reciprocal rank into one hit per turn. Snippets show why a chunk matched.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "history/index.h"
#include "history/store.h"

namespace lumvane::history {

struct SearchQuery {
  std::string Query{};
  std::string Agent{};  // exact agent name, empty for all
  int64_t Since = 0;  // Unix ms; sessions that began earlier are left out; 0 for no limit
  std::string Where{};  // in the session's stream, title or folder, ignoring case
  int64_t Limit = 0;  // 0 or less: 10
  bool WordsOnly = false;
  // The caller's cancellation: a search asked to stop ends with an error, and
  // gives up waiting on the embedding service at once.
  std::stop_token Stop{};
};

// The best chunk of one turn.
struct Hit : Chunk {
  history::Session Session;  // empty when the key has no session record
  double Score = 0;
  std::string By{};  // "words", "meaning" or "both"
};

inline constexpr size_t kRankCut = 200;
inline constexpr double kFusionK = 60;

// One ranking of the candidates: their positions, best first.
struct Ranking {
  std::vector<size_t> order;
  bool meaning = false;  // false: by words
};

// BM25 over candidates given one at a time, so that their texts need not be
// kept: add counts one candidate's tokens; scores gives the score of every
// candidate that held a query token, by the order of add.
class WordScorer {
 public:
  explicit WordScorer(const std::vector<std::string>& queryTokens);
  // True when the text holds a query token.
  bool add(std::string_view text);
  // The same for a text still in its JSON encoding (the body between its
  // quotes): 1 when it holds a query token, 0 when not, -1 when the body is
  // not plain (nothing is counted; the caller decodes it and calls add).
  int addEncoded(std::string_view body);
  // A candidate already counted elsewhere: its length in tokens and how often
  // each distinct query token (by queryTokens) stands in it, some of them
  // held; and n candidates of dl tokens in all holding none.
  void addCounts(uint32_t dl, const uint32_t* counts);
  void addUnmatched(size_t n, uint64_t dl);
  // Room for this many candidates held.
  void reserve(size_t candidates);
  const std::vector<std::string>& queryTokens() const { return q_; }
  std::vector<std::pair<size_t, double>> scores() const;
  // At most 200 positions of scores, best first (equal scores: greater at
  // first, then the earlier candidate).
  static std::vector<size_t> best(std::vector<std::pair<size_t, double>> scored, const std::vector<int64_t>& at);

 private:
  // Counts one candidate's tokens (dl) and query tokens (counts_).
  bool commit(uint32_t dl, bool any);

  std::vector<std::string> q_;  // distinct query tokens
  size_t longest_ = 0;          // bytes of the longest query token
  size_t n_ = 0;                // candidates added
  double total_ = 0;            // their lengths in tokens
  std::vector<size_t> matched_;
  std::vector<uint32_t> lengths_, tf_, df_, counts_;
};

// Positions of at most 200 candidates holding a query token, best first.
std::vector<size_t> rankWords(const std::vector<const Chunk*>& candidates, const std::vector<std::string>& queryTokens);

// The BM25 score (k1 1.2, b 0.75) times coverage of every candidate that
// holds a query token, by position; exposed for the tests.
std::vector<std::pair<size_t, double>> wordScores(const std::vector<const Chunk*>& candidates,
                                                  const std::vector<std::string>& queryTokens);

// Whether the store's settings make an embedding client (searches then
// keep every candidate's text digest for meaningRanking), and the ranking by
// meaning of the candidates given by their text digests: std::nullopt when
// embeddings are off or their settings make no client (the search then goes
// on by words); an error when the query cannot be embedded, which fails the
// search.
bool meaningSetUp(const Store& store);
Result<std::optional<std::vector<size_t>>> meaningRanking(const Store& store,
                                                          const std::vector<std::array<uint8_t, 32>>& candidates,
                                                          std::string_view query, std::stop_token stop = {});

struct Fused {
  size_t pos = 0;
  double score = 0;
  std::string_view by;
};
// Every ranked candidate with 1/(60+r) from each ranking it stands in at
// place r, marked by how it was found; unordered.
std::vector<Fused> fuse(const std::vector<Ranking>& rankings);

// The lines of text (up to three) holding a query token, or the whole text
// on one line, cut to most code points.
std::string Snippet(std::string_view text, std::string_view query, size_t most);

// Whether where (lowered) is found in the session's stream, title or folder.
bool whereMatches(const Session& s, const std::string& lowerWhere);

}  // namespace lumvane::history
