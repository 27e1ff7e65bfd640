// Search by meaning: the client of an embedding service and the stored
// vectors.
//
//   config.json         the service's setting (config.h)
//   index/vectors.bin   vector records, only appended:
//                       8 bytes space tag | 32 bytes SHA-256 of the chunk text |
//                       u16 LE count n | n × f32 LE
//
// The space tag names the setting a vector was made under, so vectors of
// two settings are never compared.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/result.h"
#include "history/config.h"
#include "history/index.h"
#include "history/store.h"

namespace lumvane::history {

using Digest = std::array<uint8_t, 32>;
using SpaceTag = std::array<uint8_t, 8>;

// SHA-256 of the text's bytes.
Digest textHash(std::string_view text);
// The first 8 bytes of SHA-256 of url NUL format NUL model, as stored.
SpaceTag spaceTag(const Config& c);

// When a run of requests must end: a deadline, a stop request, or both.
struct Cancel {
  std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::time_point::max();
  std::stop_token stop{};
  bool done() const { return stop.stop_requested() || std::chrono::steady_clock::now() >= deadline; }
};

inline constexpr size_t kMaxAnswer = size_t{8} << 20;
inline constexpr size_t kMaxElements = 65535;

// A client of the embedding service.
struct Embedder {
  Config config;  // its format filled in ("tarvo" when empty)
  std::string key;  // never shown or logged
  std::chrono::milliseconds timeout{60000};  // for a whole request

  // The text's vector, scaled to unit length.
  Result<std::vector<float>> Embed(const Cancel& ctx, std::string_view text) const;
  // Embed of the query prefix followed by the query.
  Result<std::vector<float>> Query(const Cancel& ctx, std::string_view query) const;
  // The request's body.
  std::string body(std::string_view text) const;
};

// Reading an answer: the first "data" element's "embedding", else "vector".
Result<std::vector<float>> readAnswer(std::string_view answer);
// Scaled to unit length; a vector of zeros as it came.
std::vector<float> normalized(std::vector<float> v);
// Whether the key may go to url: https, or http to a loopback address.
bool keySafeFor(const std::string& url);

// The stored vectors of one setting. Loaded with their elements (for
// searching) or as places in the file only (for embedding, which needs to
// know only what is there).
struct DigestHasher {
  size_t operator()(const Digest& d) const {
    size_t h;
    std::memcpy(&h, d.data(), sizeof h);
    return h;
  }
};

class Vectors {
 public:
  Vectors() = default;
  static Vectors load(std::string path, SpaceTag tag, bool withElements);

  // The stored vector of the text under this setting.
  std::optional<std::vector<float>> Get(std::string_view text) const;
  // The same by digest: the elements when loaded with them, else none
  // (n is set either way); nullptr when there is none.
  const float* find(const Digest& d, size_t* n) const;
  bool has(const Digest& d) const { return entries_.count(d) != 0; }
  size_t size() const { return entries_.size(); }

  // Embeds the chunks whose texts have no vector yet, each text once, and
  // appends their records (after cutting off a record left torn by a
  // process killed mid-append). The number made, and the error that ended
  // the run. Run under the index lock.
  Result<int> Embed(const Cancel& ctx, const Embedder& e, const std::vector<Chunk>& chunks,
                    const std::function<void(int done, int all)>& progress, int* done = nullptr);

 private:
  using DigestHash = DigestHasher;
  struct Entry {
    uint64_t offset = 0;  // of the elements in the file
    uint32_t n = 0;
    size_t at = SIZE_MAX;  // into elements_, when loaded with them
  };
  // Reads records from the file's offset from on; returns where the last
  // whole record ends.
  uint64_t scan(int fd, uint64_t from);

  std::string path_;
  SpaceTag tag_{};
  bool withElements_ = false;
  uint64_t end_ = 0;  // the end of the last whole record read
  std::unordered_map<Digest, Entry, DigestHash> entries_;
  std::vector<float> elements_;
};

// One vector record as it is appended.
std::string vectorRecord(const SpaceTag& tag, const Digest& d, const std::vector<float>& v);

// Positions of at most 200 candidates (by their text digests), best first,
// scored by cosine and kept while within 0.15 of the best.
std::vector<size_t> rankMeaning(const std::vector<Digest>& candidates, const Vectors& v,
                                const std::vector<float>& query);
// The same straight from the vector file of path under tag, without keeping
// the vectors: what a search uses.
std::vector<size_t> rankMeaningIn(const std::string& path, const SpaceTag& tag, const std::vector<Digest>& candidates,
                                  const std::vector<float>& query);
// Scored candidates (position, cosine), best first, cut to 200 and to
// those within 0.15 of the best.
std::vector<size_t> bestByMeaning(std::vector<std::pair<size_t, float>> scored);

}  // namespace lumvane::history
