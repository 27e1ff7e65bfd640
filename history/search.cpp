#include "history/search.h"

#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include "base/fd_io.h"
#include "base/strings.h"
#include "history/embed.h"
#include "history/text.h"
#include "history/word_index.h"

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

WordScorer::WordScorer(const std::vector<std::string>& queryTokens)
    : q_(distinct(queryTokens)), df_(q_.size(), 0), counts_(q_.size(), 0) {
  for (const std::string& t : q_) longest_ = std::max(longest_, t.size());
}

bool WordScorer::add(std::string_view text) {
  n_++;
  const size_t Q = q_.size();
  if (Q == 0) return false;
  uint32_t dl = 0;
  std::fill(counts_.begin(), counts_.end(), 0);
  bool any = false;
  forEachToken(text, [&](std::string_view tok) {
    dl++;
    for (size_t j = 0; j < Q; j++)
      if (tok.size() == q_[j].size() && tok == q_[j]) {
        counts_[j]++;
        any = true;
      }
  });
  return commit(dl, any);
}

int WordScorer::addEncoded(std::string_view body) {
  const size_t Q = q_.size();
  if (Q == 0) {
    n_++;
    return 0;
  }
  uint32_t dl = 0;
  std::fill(counts_.begin(), counts_.end(), 0);
  bool any = false;
  bool plain = forEachEncodedToken(body, longest_, [&](std::string_view tok, bool whole) {
    dl++;
    if (!whole) return;
    for (size_t j = 0; j < Q; j++)
      if (tok.size() == q_[j].size() && tok[0] == q_[j][0] && tok == q_[j]) {
        counts_[j]++;
        any = true;
      }
  });
  if (!plain) return -1;
  n_++;
  return commit(dl, any) ? 1 : 0;
}

void WordScorer::addCounts(uint32_t dl, const uint32_t* counts) {
  n_++;
  std::copy(counts, counts + q_.size(), counts_.begin());
  commit(dl, true);
}

void WordScorer::reserve(size_t candidates) {
  matched_.reserve(candidates);
  lengths_.reserve(candidates);
  tf_.reserve(candidates * q_.size());
}

void WordScorer::addUnmatched(size_t n, uint64_t dl) {
  n_ += n;
  total_ += static_cast<double>(dl);
}

bool WordScorer::commit(uint32_t dl, bool any) {
  const size_t Q = q_.size();
  total_ += dl;
  if (!any) return false;
  matched_.push_back(n_ - 1);
  lengths_.push_back(dl);
  for (size_t j = 0; j < Q; j++) {
    tf_.push_back(counts_[j]);
    if (counts_[j]) df_[j]++;
  }
  return true;
}

std::vector<std::pair<size_t, double>> WordScorer::scores() const {
  std::vector<std::pair<size_t, double>> out;
  const size_t Q = q_.size();
  if (Q == 0 || n_ == 0) return out;
  const double N = static_cast<double>(n_);
  const double avgdl = total_ / N;
  std::vector<double> idf(Q);
  for (size_t j = 0; j < Q; j++) idf[j] = std::log(1 + (N - df_[j] + 0.5) / (df_[j] + 0.5));
  out.reserve(matched_.size());
  for (size_t m = 0; m < matched_.size(); m++) {
    double score = 0;
    size_t held = 0;
    const double norm = 1.2 * (0.25 + 0.75 * lengths_[m] / avgdl);
    for (size_t j = 0; j < Q; j++) {
      double f = tf_[m * Q + j];
      if (f == 0) continue;
      held++;
      score += idf[j] * f * 2.2 / (f + norm);
    }
    // Coverage: a chunk holding half the query words keeps half its score.
    score *= static_cast<double>(held) / static_cast<double>(Q);
    out.emplace_back(matched_[m], score);
  }
  return out;
}

std::vector<size_t> WordScorer::best(std::vector<std::pair<size_t, double>> scored, const std::vector<int64_t>& at) {
  size_t keep = std::min(scored.size(), kRankCut);
  std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(keep), scored.end(),
                    [&](const auto& a, const auto& b) {
                      if (a.second != b.second) return a.second > b.second;
                      if (at[a.first] != at[b.first]) return at[a.first] > at[b.first];
                      return a.first < b.first;
                    });
  std::vector<size_t> out;
  out.reserve(keep);
  for (size_t i = 0; i < keep; i++) out.push_back(scored[i].first);
  return out;
}

std::vector<std::pair<size_t, double>> wordScores(const std::vector<const Chunk*>& candidates,
                                                  const std::vector<std::string>& queryTokens) {
  WordScorer w(queryTokens);
  for (const Chunk* c : candidates) w.add(c->Text);
  return w.scores();
}

std::vector<size_t> rankWords(const std::vector<const Chunk*>& candidates,
                              const std::vector<std::string>& queryTokens) {
  std::vector<int64_t> at;
  for (const Chunk* c : candidates) at.push_back(c->At);
  return WordScorer::best(wordScores(candidates, queryTokens), at);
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

namespace {

// The text of a checked body of ASCII whose escapes are all one-letter
// ones; false for anything else (a \u escape, a non-ASCII byte), which the
// decoder then reads.
bool simpleText(std::string_view body, std::string& out) {
  out.clear();
  for (size_t i = 0; i < body.size(); i++) {
    char ch = body[i];
    if (static_cast<unsigned char>(ch) >= 0x80) return false;
    if (ch != '\\') {
      out.push_back(ch);
      continue;
    }
    if (++i >= body.size()) return false;
    switch (body[i]) {
      case 'n': out.push_back('\n'); break;
      case 't': out.push_back('\t'); break;
      case 'r': out.push_back('\r'); break;
      case 'b': out.push_back('\b'); break;
      case 'f': out.push_back('\f'); break;
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case '/': out.push_back('/'); break;
      default: return false;
    }
  }
  return true;
}

// Reads one line of the chunk file back by its place.
bool chunkAt(int fd, uint64_t off, uint32_t len, Chunk& c) {
  std::string line(len, '\0');
  if (readAllAt(fd, line.data(), len, off) != static_cast<ssize_t>(len)) return false;
  return decodeChunk(line, c);
}

}  // namespace

Result<std::vector<Hit>> Store::Search(const SearchQuery& q) const {
  auto sessions = Sessions();
  if (!sessions) return std::move(sessions).takeError();
  std::unordered_map<std::string, const Session*> byKey;
  for (const Session& s : *sessions) byKey.emplace(s.Key(), &s);

  const std::string path = indexDir() + "/chunks.jsonl";
  auto opened = openChunks(path);
  if (!opened) return Error{opened.error()};
  const int fd = *opened;
  struct Closer {
    int fd;
    ~Closer() {
      if (fd >= 0) ::close(fd);
    }
  } closer{fd};

  // By words, the word index when it stands for this chunk file; else one
  // pass over the chunk file: the filters, then the words of each
  // candidate, read from the line as it stands (a line is decoded only when
  // its text is not plain, or when meaning needs the digest of a text that
  // holds a \u escape or a non-ASCII byte). Each
  // candidate that can still be shown is kept as its place in the file, and
  // read again only when it is among the hits.
  const bool meaning = !q.WordsOnly && meaningSetUp(*this);
  const std::string where = lowerText(q.Where);
  std::unordered_map<std::string, bool> whereByKey;  // the filter, once per session
  WordScorer words(tokens(q.Query));
  struct Place {
    uint64_t off;
    uint32_t len;
  };
  std::vector<Place> places;
  std::vector<int64_t> at;
  std::vector<Digest> digests;  // with meaning: each candidate's text digest
  Chunk c;
  std::string keyText;
  auto whereHolds = [&](std::string_view key) {
    keyText.assign(key);
    auto [it, fresh] = whereByKey.try_emplace(keyText, false);
    if (fresh) {
      auto s = byKey.find(keyText);
      it->second = s != byKey.end() && whereMatches(*s->second, where);
    }
    return it->second;
  };
  // By words alone, the word index made from this very chunk file gives the
  // same counts without reading the chunks.
  bool indexed = false;
  if (fd >= 0 && !meaning) {
    const std::vector<std::string> qt = words.queryTokens();
    const size_t Q = qt.size();
    std::vector<PostingList> lists(Q);
    std::vector<std::string> bufs(Q);
    std::vector<size_t> cursor(Q);
    std::vector<uint32_t> counts(Q);
    bool sound = true, first = true;
    auto visit = [&](const WordIndex::Block& b, const BlockView& v) {
      if (!sound) return;
      if (first) {
        // Room for the chunks that can match, taken once.
        first = false;
        words.reserve(v.allChunks());
        places.reserve(v.allChunks());
        at.reserve(v.allChunks());
      }
      if (!q.Agent.empty() && b.agent != q.Agent) return;
      if (q.Since > 0 && q.Since > b.at) return;
      if (!where.empty() && !whereHolds(b.key)) return;
      for (size_t j = 0; j < Q; j++) {
        // Postings that do not hold put the index away: the scan answers.
        auto list = v.postings(qt[j], bufs[j]);
        if (!list) {
          sound = false;
          return;
        }
        lists[j] = *list;
        cursor[j] = 0;
      }
      size_t matched = 0;
      uint64_t matchedDl = 0;
      for (;;) {
        uint32_t next = UINT32_MAX;
        for (size_t j = 0; j < Q; j++)
          if (cursor[j] < lists[j].size) next = std::min(next, lists[j][cursor[j]].local);
        if (next == UINT32_MAX) break;
        for (size_t j = 0; j < Q; j++) {
          counts[j] = 0;
          if (cursor[j] < lists[j].size && lists[j][cursor[j]].local == next) counts[j] = lists[j][cursor[j]++].tf;
        }
        BlockView::ChunkPlace cp = v.chunk(next);
        words.addCounts(cp.dl, counts.data());
        matched++;
        matchedDl += cp.dl;
        places.push_back(Place{b.spanFrom + cp.relOff, cp.len});
        at.push_back(b.at);
      }
      words.addUnmatched(b.chunks - matched, b.sumDl - matchedDl);
    };
    struct stat st;
    if (::fstat(fd, &st) == 0)
      indexed = WordIndex::read(indexDir() + "/words.bin", stampOf(st), visit, WordIndex::Check::Frames).has_value() &&
                sound;
    if (!indexed) {  // what an index found amiss part way heard is forgotten
      words = WordScorer(tokens(q.Query));
      places.clear();
      at.clear();
    }
  }
  Status read;
  if (!indexed && fd >= 0) {
    read = eachChunkLine(fd, path, [&](std::string_view line, uint64_t off) {
      ChunkHead h;
      bool decoded = false;
      if (!scanChunkHead(line, h)) {
        if (!decodeChunk(line, c)) return;
        decoded = true;
        h.agent = c.Agent;
        h.key = c.Key;
        h.at = c.At;
      }
      if (!q.Agent.empty() && h.agent != q.Agent) return;
      if (q.Since > 0 && q.Since > h.at) return;
      if (!where.empty() && !whereHolds(h.key)) return;
      const int64_t chunkAt = h.at;
      int held = decoded ? -1 : words.addEncoded(h.textBody);
      if (held < 0) {
        if (!decoded && !decodeChunk(line, c)) return;
        decoded = true;
        held = words.add(c.Text) ? 1 : 0;
      }
      // By words alone a candidate without a query word can never be a hit:
      // it counts for the lengths and document frequencies and is let go.
      if (!held && !meaning) return;
      if (meaning) {
        if (!decoded && !simpleText(h.textBody, c.Text)) {
          if (!decodeChunk(line, c)) return;
        }
        digests.push_back(textHash(c.Text));
      }
      places.push_back(Place{off, static_cast<uint32_t>(line.size())});
      at.push_back(chunkAt);
    });
  }
  if (!read) return Error{read.error()};
  if (q.Stop.stop_requested()) return errorf("the search was cancelled");

  auto scored = words.scores();
  // Places holds only the scored candidates, in the same order, unless
  // meaning ranks too: positions become indexes of places.
  if (!meaning)
    for (size_t m = 0; m < scored.size(); m++) scored[m].first = m;
  std::vector<Ranking> rankings;
  rankings.push_back(Ranking{WordScorer::best(std::move(scored), at), false});
  if (meaning) {
    auto ranked = meaningRanking(*this, digests, q.Query, q.Stop);
    if (!ranked) return std::move(ranked).takeError();
    if (ranked->has_value()) rankings.push_back(Ranking{std::move(**ranked), true});
  }

  std::vector<Fused> fused = fuse(rankings);
  std::stable_sort(fused.begin(), fused.end(), [&](const Fused& a, const Fused& b) {
    if (a.score != b.score) return a.score > b.score;
    return at[a.pos] > at[b.pos];
  });

  const size_t limit = q.Limit <= 0 ? 10 : static_cast<size_t>(q.Limit);
  std::vector<Hit> hits;
  std::unordered_set<std::string> turns;
  for (const Fused& f : fused) {
    if (hits.size() >= limit) break;
    Hit h;
    if (!chunkAt(fd, places[f.pos].off, places[f.pos].len, h)) continue;
    if (!turns.insert(h.Key + "#" + std::to_string(h.Turn)).second) continue;
    if (auto s = byKey.find(h.Key); s != byKey.end()) h.Session = *s->second;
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
