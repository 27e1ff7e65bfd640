#include "history/search.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/strings.h"
#include "history/text.h"

namespace lumvane::history {

namespace {

std::vector<std::string> distinct(const std::vector<std::string>& toks) {
  std::vector<std::string> out;
  for (const std::string& t : toks)
    if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  return out;
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }

}  // namespace

std::vector<std::pair<size_t, double>> wordScores(const std::vector<const Chunk*>& candidates,
                                                  const std::vector<std::string>& queryTokens) {
  std::vector<std::pair<size_t, double>> out;
  const std::vector<std::string> q = distinct(queryTokens);
  const size_t Q = q.size(), N = candidates.size();
  if (Q == 0 || N == 0) return out;

  // One pass over every candidate's tokens: its length, and the counts of
  // the query tokens for those that hold any.
  std::vector<size_t> matched;      // positions
  std::vector<uint32_t> lengths;    // per matched
  std::vector<uint32_t> tf;         // Q per matched
  std::vector<uint32_t> df(Q, 0);
  std::vector<uint32_t> counts(Q);
  double total = 0;
  for (size_t i = 0; i < N; i++) {
    uint32_t dl = 0;
    std::fill(counts.begin(), counts.end(), 0);
    bool any = false;
    forEachToken(candidates[i]->Text, [&](std::string_view tok) {
      dl++;
      for (size_t j = 0; j < Q; j++)
        if (tok.size() == q[j].size() && tok == q[j]) {
          counts[j]++;
          any = true;
        }
    });
    total += dl;
    if (!any) continue;
    matched.push_back(i);
    lengths.push_back(dl);
    for (size_t j = 0; j < Q; j++) {
      tf.push_back(counts[j]);
      if (counts[j]) df[j]++;
    }
  }
  const double avgdl = total / static_cast<double>(N);
  std::vector<double> idf(Q);
  for (size_t j = 0; j < Q; j++)
    idf[j] = std::log(1 + (static_cast<double>(N) - df[j] + 0.5) / (df[j] + 0.5));
  out.reserve(matched.size());
  for (size_t m = 0; m < matched.size(); m++) {
    double score = 0;
    size_t held = 0;
    const double norm = 1.2 * (0.25 + 0.75 * lengths[m] / avgdl);
    for (size_t j = 0; j < Q; j++) {
      double f = tf[m * Q + j];
      if (f == 0) continue;
      held++;
      score += idf[j] * f * 2.2 / (f + norm);
    }
    score *= static_cast<double>(held) / static_cast<double>(Q);
    out.emplace_back(matched[m], score);
  }
  return out;
}

std::vector<size_t> rankWords(const std::vector<const Chunk*>& candidates,
                              const std::vector<std::string>& queryTokens) {
  auto scored = wordScores(candidates, queryTokens);
  size_t keep = std::min(scored.size(), kRankCut);
  // Equal scores: the newer session first, then file order.
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(),
                    [&](const auto& a, const auto& b) {
                      if (a.second != b.second) return a.second > b.second;
                      int64_t atA = candidates[a.first]->At, atB = candidates[b.first]->At;
                      if (atA != atB) return atA > atB;
                      return a.first < b.first;
                    });
  std::vector<size_t> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; i++) out.push_back(scored[i].first);
  return out;
}

std::vector<Fused> fuse(const std::vector<Ranking>& rankings) {
  std::vector<Fused> out;
  std::unordered_map<size_t, size_t> at;  // candidate position -> index in out
  for (const Ranking& r : rankings) {
    for (size_t rank = 0; rank < r.order.size(); rank++) {
      auto [it, fresh] = at.try_emplace(r.order[rank], out.size());
      if (fresh) out.push_back(Fused{r.order[rank], 0, r.meaning ? "meaning" : "words"});
      Fused& f = out[it->second];
      f.score += 1.0 / (kFusionK + static_cast<double>(rank + 1));
      if (!fresh && r.meaning && f.by == "words") f.by = "both";
    }
  }
  return out;
}

bool whereMatches(const Session& s, const std::string& lowerWhere) {
  // Each field on its own: a where text never matches across the bounds
  // between stream, title and folder.
  for (const std::string* f : {&s.Stream, &s.Title, &s.Cwd})
    if (lowerText(*f).find(lowerWhere) != std::string::npos) return true;
  return false;
}

Result<std::vector<Hit>> Store::Search(const SearchQuery& q) const {
  auto sessions = Sessions();
  if (!sessions) return std::move(sessions).takeError();
  std::vector<Chunk> chunks;
  if (Status s = Chunks(chunks); !s) return Error{s.error()};
  std::unordered_map<std::string, const Session*> byKey;
  for (const Session& s : *sessions) byKey.emplace(s.Key(), &s);

  const std::string where = lowerText(q.Where);
  std::unordered_map<std::string, bool> whereByKey;  // the filter, once per session
  std::vector<const Chunk*> cand;
  cand.reserve(chunks.size());
  for (const Chunk& c : chunks) {
    if (!q.Agent.empty() && c.Agent != q.Agent) continue;
    if (q.Since > 0 && q.Since > c.At) continue;
    if (!where.empty()) {
      auto [it, fresh] = whereByKey.try_emplace(c.Key, false);
      if (fresh) {
        auto s = byKey.find(c.Key);
        it->second = s != byKey.end() && whereMatches(*s->second, where);
      }
      if (!it->second) continue;
    }
    cand.push_back(&c);
  }

  std::vector<Ranking> rankings;
  rankings.push_back(Ranking{rankWords(cand, tokens(q.Query)), false});
  if (!q.WordsOnly) {
    auto meaning = meaningRanking(*this, cand, q.Query);
    if (!meaning) return std::move(meaning).takeError();
    if (meaning->has_value()) rankings.push_back(Ranking{std::move(**meaning), true});
  }

  std::vector<Fused> fused = fuse(rankings);
  std::stable_sort(fused.begin(), fused.end(), [&](const Fused& a, const Fused& b) {
    if (a.score != b.score) return a.score > b.score;
    return cand[a.pos]->At > cand[b.pos]->At;
  });

  const size_t limit = q.Limit <= 0 ? 10 : static_cast<size_t>(q.Limit);
  std::vector<Hit> hits;
  std::unordered_set<std::string> turns;
  for (const Fused& f : fused) {
    if (hits.size() >= limit) break;
    const Chunk& c = *cand[f.pos];
    if (!turns.insert(c.Key + "#" + std::to_string(c.Turn)).second) continue;
    Hit h;
    static_cast<Chunk&>(h) = c;
    if (auto s = byKey.find(c.Key); s != byKey.end()) h.Session = *s->second;
    h.Score = f.score;
    h.By = std::string(f.by);
    hits.push_back(std::move(h));
  }
  return hits;
}

std::string Snippet(std::string_view text, std::string_view query, size_t most) {
  const std::vector<std::string> q = tokens(query);
  std::string out;
  int found = 0;
  size_t start = 0;
  while (found < 3 && start <= text.size()) {
    size_t lf = text.find('\n', start);
    if (lf == std::string_view::npos) lf = text.size();
    std::string_view line = text.substr(start, lf - start);
    start = lf + 1;
    if (q.empty()) break;
    std::string low = lowerText(line);
    bool hit = std::any_of(q.begin(), q.end(), [&](const std::string& t) { return low.find(t) != std::string::npos; });
    if (!hit) continue;
    if (found++) out += " … ";
    out += trimSpace(line);
  }
  if (found == 0) {
    bool gap = false;
    for (char c : text) {
      if (isSpace(c)) {
        gap = !out.empty();
        continue;
      }
      if (gap) out.push_back(' ');
      gap = false;
      out.push_back(c);
    }
  }
  return cutShown(out, most);
}

}  // namespace lumvane::history
