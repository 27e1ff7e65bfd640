#include "history/word_index.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <span>
#include <utility>

#include "base/fd_io.h"
#include "base/files.h"
#include "base/vec_ops.h"
#include "history/chunk_line.h"
#include "history/text.h"

namespace lumvane::history {

namespace {

constexpr char kMagic[8] = {'L', 'V', 'W', 'O', 'R', 'D', 'S', '3'};

template <class T>
T load(const char* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}
template <class T>
void store(std::string& out, T v) {
  out.append(reinterpret_cast<const char*>(&v), sizeof v);
}

}  // namespace

SourceStamp stampOf(const struct stat& st) {
  return SourceStamp{static_cast<uint64_t>(st.st_size),
                     static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
                     static_cast<uint64_t>(st.st_ino)};
}

uint64_t wordHash(std::string_view b) {
  // Four lanes of multiply-xor, so that hashing keeps up with reading.
  uint64_t h[4] = {0x243F6A8885A308D3ull ^ b.size(), 0x13198A2E03707344ull, 0xA4093822299F31D0ull,
                   0x082EFA98EC4E6C89ull};
  constexpr uint64_t k = 0x9E3779B97F4A7C15ull;
  const char* p = b.data();
  size_t n = b.size(), i = 0;
  for (; i + 32 <= n; i += 32)
    for (int l = 0; l < 4; l++) {
      h[l] = (h[l] ^ load<uint64_t>(p + i + 8 * l)) * k;
      h[l] ^= h[l] >> 31;
    }
  for (; i < n; i += 8) {
    uint64_t w = 0;
    std::memcpy(&w, p + i, std::min<size_t>(8, n - i));
    h[0] = (h[0] ^ w) * k;
    h[0] ^= h[0] >> 31;
  }
  uint64_t out = h[0];
  for (int l = 1; l < 4; l++) {
    out = (out ^ h[l]) * k;
    out ^= out >> 29;
  }
  return out;
}

uint64_t spanStep(uint64_t h, std::string_view line) {
  h = (h ^ wordHash(line)) * 0x9E3779B97F4A7C15ull;
  return h ^ (h >> 31);
}

// ---- reading

// Where the bytes come from: a file read piece by piece, or memory.
struct WordSource {
  int fd = -1;
  std::string_view mem;
  uint64_t size = 0;
  // The bytes [off, off + len): in memory as they stand, else read into buf.
  bool get(uint64_t off, uint64_t len, std::string& buf, std::string_view& out) const {
    if (off > size || len > size - off) return false;
    if (fd < 0) {
      out = mem.substr(off, len);
      return true;
    }
    buf.resize(len);
    out = buf;
    return readAllAt(fd, buf.data(), len, off) == static_cast<ssize_t>(len);
  }
};

WordIndex::WordIndex(WordIndex&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), live_(o.live_), blocks_(std::move(o.blocks_)) {}

WordIndex& WordIndex::operator=(WordIndex&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
    live_ = o.live_;
    blocks_ = std::move(o.blocks_);
  }
  return *this;
}

WordIndex::~WordIndex() {
  if (fd_ >= 0) ::close(fd_);
}

std::optional<WordIndex> WordIndex::read(const std::string& path, const SourceStamp& want, const Visit& visit,
                                         Check check) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::nullopt;
  }
  WordSource src{fd, {}, static_cast<uint64_t>(st.st_size)};
  auto idx = readAll(src, &want, true, check, visit);
  if (!idx) {
    ::close(fd);
    return std::nullopt;
  }
  idx->fd_ = fd;
  return idx;
}

std::optional<WordIndex> WordIndex::parse(std::string_view bytes, const SourceStamp* want, bool hashes,
                                          const Visit& visit, Check check) {
  WordSource src{-1, bytes, bytes.size()};
  return readAll(src, want, hashes, check, visit);
}

namespace {

constexpr size_t kDictEntry = 24;

// A block's frame: its head, its lines and its tokens, each within bounds,
// the lines in order within the span, the last one ending it, their token
// counts adding up, the tokens sorted and their postings within the block.
// The postings themselves are checked as they are read.
bool parseFrame(std::string_view r, WordIndex::Block& b, uint32_t& tokens, uint32_t& strBytes,
                uint32_t& postings, size_t& chunkAt, size_t& dictAt, size_t& strAt) {
  if (r.size() < kWordBlockHead) return false;
  const char* p = r.data();
  uint32_t keyLen = load<uint32_t>(p), agentLen = load<uint32_t>(p + 4);
  const uint32_t chunks = load<uint32_t>(p + 8);
  tokens = load<uint32_t>(p + 12);
  strBytes = load<uint32_t>(p + 16);
  postings = load<uint32_t>(p + 20);
  uint32_t flags = load<uint32_t>(p + 24), pad = load<uint32_t>(p + 28);
  b.at = load<int64_t>(p + 32);
  b.sumDl = load<uint64_t>(p + 40);
  // Bit 0: canonical; bit 1: every line decodes (which a canonical one does).
  if (flags > 3 || flags == 1 || pad != 0 || chunks == 0 || chunks != b.chunks) return false;
  b.canonical = flags & 1;
  b.decodes = flags & 2;
  uint64_t want = uint64_t{kWordBlockHead} + keyLen + agentLen + uint64_t{16} * chunks + uint64_t{kDictEntry} * tokens +
                  strBytes;
  if (want != r.size() || b.len - b.frameLen != uint64_t{8} * postings) return false;
  size_t at = kWordBlockHead;
  b.key.assign(r.substr(at, keyLen));
  at += keyLen;
  b.agent.assign(r.substr(at, agentLen));
  at += agentLen;
  chunkAt = at;
  dictAt = chunkAt + size_t{16} * chunks;
  strAt = dictAt + kDictEntry * tokens;

  uint64_t next = 0, dl = 0, last = 0;
  for (uint32_t c = 0; c < chunks; c++) {
    const char* e = p + chunkAt + size_t{16} * c;
    uint64_t rel = load<uint64_t>(e);
    uint32_t len = load<uint32_t>(e + 8);
    if ((c == 0 && rel != 0) || rel < next || rel > b.spanLen || len > b.spanLen - rel) return false;
    next = rel + len + 1;
    last = rel + len;
    dl += load<uint32_t>(e + 12);
  }
  if (last != b.spanLen || dl != b.sumDl) return false;

  std::string_view prev;
  for (uint32_t t = 0; t < tokens; t++) {
    const char* e = p + dictAt + kDictEntry * t;
    uint32_t so = load<uint32_t>(e), sl = load<uint32_t>(e + 4), po = load<uint32_t>(e + 8), pc = load<uint32_t>(e + 12);
    if (sl == 0 || so > strBytes || sl > strBytes - so) return false;
    if (pc == 0 || po > postings || pc > postings - po) return false;
    std::string_view tok = r.substr(strAt + so, sl);
    if (t > 0 && !(prev < tok)) return false;
    prev = tok;
  }
  return true;
}

// A token's list: its chunks in order, each in the block, each counted.
bool listHolds(const char* q, uint32_t n, uint32_t chunks) {
  int64_t before = -1;
  for (uint32_t k = 0; k < n; k++, q += 8) {
    uint32_t local = load<uint32_t>(q), tf = load<uint32_t>(q + 4);
    if (static_cast<int64_t>(local) <= before || local >= chunks || tf == 0) return false;
    before = local;
  }
  return true;
}

}  // namespace

std::optional<WordIndex> WordIndex::readAll(WordSource& src, const SourceStamp* want, bool hashes, Check check,
                                            const Visit& visit) {
  std::string headBuf, tableBuf, rawBuf, postsBuf, buf;
  std::string_view head, table, raw, posts;
  if (!src.get(0, kWordHeaderBytes, headBuf, head) || std::memcmp(head.data(), kMagic, 8) != 0) return std::nullopt;
  const char* p = head.data();
  if (hashes && wordHash(head.substr(0, 56)) != load<uint64_t>(p + 56)) return std::nullopt;
  SourceStamp stamp{load<uint64_t>(p + 8), load<int64_t>(p + 16), load<uint64_t>(p + 24)};
  if (want && !(stamp == *want)) return std::nullopt;
  // What the header covers ends with the table. Bytes past it are those of
  // a sync at work, which a reader of the file as it was leaves alone; the
  // file checked whole has none.
  const uint64_t size = src.size;
  uint64_t tableOff = load<uint64_t>(p + 32), n = load<uint64_t>(p + 40);
  if (tableOff < kWordHeaderBytes || tableOff > size || n > (size - tableOff) / kWordTableEntry) return std::nullopt;
  if (check == Check::All && tableOff + n * kWordTableEntry != size) return std::nullopt;
  if (!src.get(tableOff, n * kWordTableEntry, tableBuf, table)) return std::nullopt;
  if (hashes && wordHash(table) != load<uint64_t>(p + 48)) return std::nullopt;

  WordIndex idx;
  idx.blocks_.resize(n);
  uint64_t spanNext = 0, allChunks = 0;
  idx.live_ = kWordHeaderBytes + table.size();
  for (uint64_t i = 0; i < n; i++) {
    const char* e = table.data() + i * kWordTableEntry;
    Block& b = idx.blocks_[i];
    b.off = load<uint64_t>(e);
    b.len = load<uint64_t>(e + 8);
    b.spanFrom = load<uint64_t>(e + 16);
    b.spanLen = load<uint64_t>(e + 24);
    b.frameHash = load<uint64_t>(e + 32);
    b.frameLen = load<uint32_t>(e + 40);
    b.chunks = load<uint32_t>(e + 44);
    b.spanHash = load<uint64_t>(e + 48);
    // Blocks lie before the table, in any order (a sync appends those it
    // makes); spans follow each other through the chunk file.
    if (b.off < kWordHeaderBytes || b.off > tableOff || b.len > tableOff - b.off || b.frameLen > b.len)
      return std::nullopt;
    if (b.spanFrom < spanNext || b.spanLen > stamp.size || b.spanFrom > stamp.size - b.spanLen) return std::nullopt;
    spanNext = b.spanFrom + b.spanLen + 1;
    allChunks += b.chunks;
    idx.live_ += b.len;
  }
  for (Block& b : idx.blocks_) {
    if (!src.get(b.off, b.frameLen, rawBuf, raw)) return std::nullopt;
    if (hashes && wordHash(raw) != b.frameHash) return std::nullopt;
    BlockView v;
    uint32_t tokens = 0, strBytes = 0, postings = 0;
    if (!parseFrame(raw, b, tokens, strBytes, postings, v.chunkAt_, v.dictAt_, v.strAt_)) return std::nullopt;
    v.raw_ = raw;
    v.src_ = &src;
    v.postOff_ = b.off + b.frameLen;
    v.hashes_ = hashes;
    v.chunks_ = b.chunks;
    v.tokens_ = tokens;
    v.postings_ = postings;
    v.allChunks_ = allChunks;
    if (check == Check::All) {
      if (!src.get(v.postOff_, b.len - b.frameLen, postsBuf, posts)) return std::nullopt;
      v.posts_ = posts;
      for (uint32_t t = 0; t < tokens; t++)
        if (!v.list(t, buf)) return std::nullopt;
    }
    if (visit) visit(b, v);
  }
  return idx;
}

bool WordIndex::holds(int chunkFd) const {
  struct stat st;
  if (::fstat(chunkFd, &st) != 0) return false;
  uint64_t next = 0;
  std::string span;
  for (const Block& b : blocks_) {
    // The span and the line feed after it.
    if (b.spanFrom != next) return false;
    span.resize(b.spanLen + 1);
    if (readAllAt(chunkFd, span.data(), span.size(), b.spanFrom) != static_cast<ssize_t>(span.size()) ||
        span.back() != '\n')
      return false;
    span.pop_back();
    uint64_t h = kSpanSeed;
    for (size_t start = 0;;) {
      size_t lf = span.find('\n', start);
      if (lf == std::string::npos) lf = span.size();
      h = spanStep(h, std::string_view(span).substr(start, lf - start));
      if (lf == span.size()) break;
      start = lf + 1;
    }
    if (h != b.spanHash) return false;
    next = b.spanFrom + b.spanLen + 1;
  }
  return next == static_cast<uint64_t>(st.st_size);
}

BlockView::ChunkPlace BlockView::chunk(uint32_t local) const {
  const char* e = raw_.data() + chunkAt_ + size_t{16} * local;
  return ChunkPlace{load<uint64_t>(e), load<uint32_t>(e + 8), load<uint32_t>(e + 12)};
}

std::optional<PostingList> BlockView::list(size_t t, std::string& buf) const {
  const char* e = raw_.data() + dictAt_ + kDictEntry * t;
  const uint32_t po = load<uint32_t>(e + 8), pc = load<uint32_t>(e + 12);
  const uint64_t hash = load<uint64_t>(e + 16);
  std::string_view bytes;
  if (!posts_.empty()) bytes = posts_.substr(size_t{8} * po, size_t{8} * pc);
  else if (!src_ || !src_->get(postOff_ + uint64_t{8} * po, uint64_t{8} * pc, buf, bytes)) return std::nullopt;
  if (hashes_ && wordHash(bytes) != hash) return std::nullopt;
  if (!listHolds(bytes.data(), pc, chunks_)) return std::nullopt;
  return PostingList{bytes.data(), pc};
}

std::optional<PostingList> BlockView::postings(std::string_view token, std::string& buf) const {
  const char* p = raw_.data();
  size_t lo = 0, hi = tokens_;
  while (lo < hi) {
    size_t mid = (lo + hi) / 2;
    const char* e = p + dictAt_ + kDictEntry * mid;
    std::string_view t(p + strAt_ + load<uint32_t>(e), load<uint32_t>(e + 4));
    int c = t.compare(token);
    if (c == 0) return list(mid, buf);
    if (c < 0) lo = mid + 1;
    else hi = mid;
  }
  return PostingList{};
}

std::vector<std::string_view> BlockView::tokens() const {
  std::vector<std::string_view> out;
  const char* p = raw_.data();
  for (uint32_t t = 0; t < tokens_; t++) {
    const char* e = p + dictAt_ + kDictEntry * t;
    out.emplace_back(p + strAt_ + load<uint32_t>(e), load<uint32_t>(e + 4));
  }
  return out;
}

// ---- writing

namespace {

// Token -> id, open addressing over the tokens' bytes kept in one arena: a
// block's tokens are looked up once for every token of its text. A slot
// holds a token's first 16 bytes and what has been counted of it, so that
// the common short token is found and counted in the one cache line its
// slot fills half of.
class TokenTable {
 public:
  TokenTable() : slots_(1024), mask_(1023) {}
  // Counts once more in the line being read a token, whose first 16 bytes
  // are taken in one load.
  __attribute__((always_inline)) void countPadded(vec::PaddedView tok) {
    uint64_t w0, w1;
    head(tok, w0, w1);
    const size_t i = find(tok, w0, w1);
    // Written each time, kept only when the token is new to the line: no
    // branch on that.
    touched_[nTouched_] = static_cast<uint32_t>(i);
    nTouched_ += slots_[i].count++ == 0;
  }
  // Counts each token of text, as countPadded would. What it changes is
  // held in locals, so that no token waits on a store of the one before
  // it; they are put back, and read again, only round a new token.
  __attribute__((noinline)) void countText(std::string_view text) {
    Slot* slots = slots_.data();
    size_t mask = mask_;
    uint32_t* touched = touched_.data();
    size_t n = nTouched_;
    auto one = [&](vec::PaddedView tok) __attribute__((always_inline)) {
      uint64_t w0, w1;
      const Narrow::V v = headVector(tok);
      halves(v, w0, w1);
      // A slot's first 16 bytes against the token's in one compare.
      auto same = [&](const Slot& s) __attribute__((always_inline)) {
        return Narrow::bits(Narrow::eq(Narrow::loadAligned(&s), v)) == 0xFFFF;
      };
      // lookUp's probe written out here, so that a token found goes
      // straight on to its count without a test of what lookUp returned.
      const size_t len = tok.size();
      size_t i = hashOf(w0, w1, len, tok.data()) & mask;
      for (;; i = (i + 1) & mask) {
        const Slot& s = slots[i];
        if (same(s) && (len < 16 || sameTail(s, tok))) [[likely]]
          break;
        if (s.id == 0) [[unlikely]] {
          nTouched_ = n;
          i = insertNew(tok, w0, w1);
          slots = slots_.data();
          mask = mask_;
          touched = touched_.data();
          break;
        }
      }
      touched[n] = static_cast<uint32_t>(i);
      n += slots[i].count++ == 0;
    };
    TokenSteps steps(text);
    while (steps.next()) steps.each(one);
    nTouched_ = n;
  }
  // Calls fn(id, count) for each token of the line read, and makes ready
  // for the next line.
  template <class Fn>
  __attribute__((always_inline)) void eachCounted(Fn&& fn) {
    for (size_t t = 0; t < nTouched_; t++) {
      Slot& s = slots_[touched_[t]];
      fn(s.id - 1, s.count);
      s.lines++;
      s.count = 0;
    }
    nTouched_ = 0;
  }
  // Tokens counted in the line being read.
  size_t counted() const { return nTouched_; }
  // Drops what was counted of the line being read.
  void forget() {
    for (size_t t = 0; t < nTouched_; t++) slots_[touched_[t]].count = 0;
    nTouched_ = 0;
  }
  // A token some line holds: its first 16 bytes as numbers that order as
  // the bytes do.
  struct Held {
    uint64_t k0, k1;
    uint32_t id, lines;
  };
  // The tokens some line holds, in the order of their bytes.
  std::vector<Held> sorted() const {
    std::vector<Held> out;
    out.reserve(used_);
    for (const Slot& s : slots_)
      if (s.lines != 0) out.push_back(Held{bigEndian(s.w0), bigEndian(s.w1), s.id - 1, s.lines});
    // The first 16 bytes padded with zeros order as the tokens do, save
    // where they are alike: the tokens then decide.
    std::sort(out.begin(), out.end(), [&](const Held& x, const Held& y) {
      if (x.k0 != y.k0) return x.k0 < y.k0;
      if (x.k1 != y.k1) return x.k1 < y.k1;
      return name(x.id) < name(y.id);
    });
    return out;
  }
  std::string_view name(uint32_t id) const { return std::string_view(arena_).substr(names_[id].first, names_[id].second); }
  size_t size() const { return names_.size(); }

 private:
  // 16 bytes of ones and then 16 of zeros: the mask of a token's first n
  // bytes starts 16 - n into it.
  static constexpr unsigned char kHeadMask[32] = {255, 255, 255, 255, 255, 255, 255, 255,
                                                  255, 255, 255, 255, 255, 255, 255, 255};
  struct alignas(32) Slot {
    uint64_t w0 = 0, w1 = 0;  // the first 16 bytes, zero after the token's end
    uint32_t len = 0;
    uint32_t id = 0;     // id + 1; 0: empty
    uint32_t count = 0;  // in the line being read
    uint32_t lines = 0;  // lines read that hold it
  };
  static uint64_t bigEndian(uint64_t w) {
    if constexpr (std::endian::native == std::endian::little) return __builtin_bswap64(w);
    return w;
  }
  // The first 16 bytes of a token, zero past its end, in one load: as a
  // vector, and as its two words.
  using Narrow = vec::Narrow;
  __attribute__((always_inline)) static Narrow::V headVector(vec::PaddedView tok) {
    return Narrow::both(Narrow::load(tok.data()), Narrow::load(kHeadMask + 16 - std::min<size_t>(tok.size(), 16)));
  }
  __attribute__((always_inline)) static void halves(Narrow::V v, uint64_t& w0, uint64_t& w1) {
    w0 = Narrow::low64(v);
    w1 = Narrow::high64(v);
  }
  __attribute__((always_inline)) static void head(vec::PaddedView tok, uint64_t& w0, uint64_t& w1) {
    halves(headVector(tok), w0, w1);
  }
  // Whether the token in s, whose first 16 bytes are tok's, is tok: a
  // token of 16 bytes or more.
  bool sameTail(const Slot& s, std::string_view tok) const {
    return s.len == tok.size() &&
           std::memcmp(arena_.data() + names_[s.id - 1].first + 16, tok.data() + 16, tok.size() - 16) == 0;
  }
  static constexpr size_t kNew = SIZE_MAX;
  // The slot of tok in slots (of mask + 1), or kNew when it has none.
  __attribute__((always_inline)) size_t lookUp(const Slot* slots, size_t mask, std::string_view tok, uint64_t w0,
                                               uint64_t w1) const {
    const size_t n = tok.size();
    // A token holds no zero byte (and is never empty): its first 16 bytes,
    // zero past its end, tell its length unless they are all its own. An
    // empty slot's zeros are no token's, so that it is looked at only when
    // nothing matched.
    for (size_t i = hashOf(w0, w1, n, tok.data()) & mask;; i = (i + 1) & mask) {
      const Slot& s = slots[i];
      if (((s.w0 ^ w0) | (s.w1 ^ w1)) == 0 && (n < 16 || sameTail(s, tok))) [[likely]]
        return i;
      if (s.id == 0) [[unlikely]]
        return kNew;
    }
  }
  __attribute__((always_inline)) size_t find(std::string_view tok, uint64_t w0, uint64_t w1) {
    const size_t i = lookUp(slots_.data(), mask_, tok, w0, w1);
    return i != kNew ? i : insertNew(tok, w0, w1);
  }
  // A token not in the table: the empty slot it goes to found again.
  __attribute__((noinline)) size_t insertNew(std::string_view tok, uint64_t w0, uint64_t w1) {
    size_t i = hashOf(w0, w1, tok.size(), tok.data()) & mask_;
    while (slots_[i].id != 0) i = (i + 1) & mask_;
    return insert(tok, w0, w1, i);
  }
  // A new token, its slot i unless the table must grow first.
  size_t insert(std::string_view tok, uint64_t w0, uint64_t w1, size_t i) {
    const size_t n = tok.size();
    if ((used_ + 1) * 2 > slots_.size()) {
      grow();
      i = hashOf(w0, w1, n, tok.data()) & mask_;
      while (slots_[i].id != 0) i = (i + 1) & mask_;
    }
    Slot& s = slots_[i];
    s.w0 = w0;
    s.w1 = w1;
    s.len = static_cast<uint32_t>(n);
    s.id = static_cast<uint32_t>(names_.size() + 1);
    names_.emplace_back(arena_.size(), s.len);
    arena_.append(tok);
    touched_.push_back(0);
    used_++;
    return i;
  }
  // One wide multiply mixes both words whole (its high half hears every
  // bit of each), so that the slot is known soon after the words are.
  static uint64_t mix(uint64_t a, uint64_t b) {
    const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
    return static_cast<uint64_t>(r) ^ static_cast<uint64_t>(r >> 64);
  }
  // Of the n bytes at p, those past the first 16 are read.
  static uint64_t hashOf(uint64_t w0, uint64_t w1, size_t n, const char* p) {
    uint64_t h = mix(w0 ^ 0xA0761D6478BD642Full, w1 ^ 0xE7037ED1A0B428DBull ^ n);
    for (size_t i = 16; i < n; i += 8) {
      uint64_t w = 0;
      std::memcpy(&w, p + i, std::min<size_t>(8, n - i));
      h = mix(h ^ w, 0x8EBC6AF09C88C6E3ull);
    }
    return h;
  }
  // Twice the slots; the line's counted slots are followed to where they go.
  __attribute__((noinline)) void grow() {
    std::vector<Slot> old(slots_.size() * 2);
    old.swap(slots_);
    mask_ = slots_.size() - 1;
    std::vector<uint32_t> moved(old.size());
    for (size_t j = 0; j < old.size(); j++) {
      const Slot& s = old[j];
      if (s.id == 0) continue;
      size_t i = hashOf(s.w0, s.w1, s.len, arena_.data() + names_[s.id - 1].first) & mask_;
      while (slots_[i].id != 0) i = (i + 1) & mask_;
      slots_[i] = s;
      moved[j] = static_cast<uint32_t>(i);
    }
    for (size_t t = 0; t < nTouched_; t++) touched_[t] = moved[touched_[t]];
  }
  std::vector<Slot> slots_;
  size_t mask_;
  size_t used_ = 0;
  std::string arena_;
  std::vector<std::pair<size_t, uint32_t>> names_;
  // The slots the line being read holds, the first nTouched_ of them: room
  // for one more than there are tokens.
  std::vector<uint32_t> touched_ = std::vector<uint32_t>(1);
  size_t nTouched_ = 0;
};

}  // namespace

struct WordBlocks::Building {
  std::string key, agent;
  int64_t at = 0;
  bool canonical = false, decodes = false;
  uint64_t spanFrom = 0, end = 0;  // end: where the last line ends
  uint64_t spanHash = kSpanSeed;    // of the lines so far
  std::vector<BlockView::ChunkPlace> chunks;
  uint64_t sumDl = 0;
  TokenTable ids;
  // Every chunk's tokens, in chunk order: one array rather than a list per
  // token, so that a token seen again costs no allocation. The lists are
  // dealt out of it when the block closes.
  struct Hit {
    uint32_t id, local, tf;
  };
  // Grown a page at a time, never copied, and without being filled first:
  // each line writes its own, in one page.
  struct Hits {
    struct Page {
      std::unique_ptr<Hit[]> at;
      size_t size = 0, room = 0;
    };
    // Under the size malloc would map afresh each time.
    static constexpr size_t kPageHits = 8000;
    std::vector<Page> pages;
    // Room for n more, which the caller writes.
    Hit* extend(size_t n) {
      if (pages.empty() || pages.back().size + n > pages.back().room) {
        const size_t room = std::max(kPageHits, n);
        pages.push_back(Page{std::unique_ptr<Hit[]>(new Hit[room]), 0, room});
      }
      Page& p = pages.back();
      Hit* out = p.at.get() + p.size;
      p.size += n;
      return out;
    }
  } hits;

  // A token as the tokenisers pass it.
  __attribute__((always_inline)) void takePadded(vec::PaddedView tok) { ids.countPadded(tok); }
  void forget() { ids.forget(); }
};
WordBlocks::WordBlocks() = default;
WordBlocks::WordBlocks(WordBlocks&&) noexcept = default;
WordBlocks& WordBlocks::operator=(WordBlocks&&) noexcept = default;
WordBlocks::~WordBlocks() = default;

size_t WordBlocks::bytes() const {
  size_t n = 0;
  for (const Made& m : made_) n += m.bytes.size();
  return n;
}

void WordBlocks::line(std::string_view line, uint64_t off) {
  // The check of the written form reads the head too: the line is scanned
  // again only when it is in another form.
  ChunkHead h;
  if (canonicalChunkLine(line, h)) return add(line, off, &h, true);
  if (!scanChunkHead(line, h)) return add(line, off, nullptr, false);
  add(line, off, &h, false);
}

void WordBlocks::written(const WrittenLine& w) {
  if (!w.known) return line(w.line, w.offset);
  add(w.line, w.offset, &w.head, w.canonical, w.text ? &*w.text : nullptr);
}

void WordBlocks::add(std::string_view line, uint64_t off, const ChunkHead* h, bool canonical,
                     const std::string_view* text) {
  // A line counts as a chunk exactly when a search by scanning would count
  // it: its head read as it stands or else decoded, its text's tokens read
  // from the encoded body or else from the decoded text.
  Chunk c;
  const bool decoded = h == nullptr;
  std::string_view key, agent;
  int64_t at = 0;
  if (h) {
    key = h->key;
    agent = h->agent;
    at = h->at;
  } else {
    if (!decodeChunk(line, c)) return close();
    key = c.Key;
    agent = c.Agent;
    at = c.At;
  }
  // Whether a sync can take the line: read again only for the rare line in
  // another form.
  const bool decodes = canonical || decoded || decodeChunk(line, c);
  if (!cur_ || cur_->key != key || cur_->agent != agent || cur_->at != at || cur_->canonical != canonical ||
      cur_->decodes != decodes || off != cur_->end + 1 || line.size() > UINT32_MAX) {
    close();
    cur_ = std::make_unique<Building>();
    cur_->key.assign(key);
    cur_->agent.assign(agent);
    cur_->at = at;
    cur_->canonical = canonical;
    cur_->decodes = decodes;
    cur_->spanFrom = off;
  }
  Building& b = *cur_;
  // Tokens of the encoded body as forEachEncodedToken passes them: with 16
  // bytes readable from their start. They are not counted here: the line's
  // length in tokens is the sum of their counts, and a count kept in
  // memory the loop reads it from would cost each token a store's round
  // trip.
  auto take = [&](vec::PaddedView tok) __attribute__((always_inline)) { b.takePadded(tok); };
  auto forget = [&] { b.forget(); };
  bool read = false;
  if (text) {
    b.ids.countText(*text);
    read = true;
  } else if (!decoded) {
    read = forEachEncodedToken(h->textBody, SIZE_MAX, [&](vec::PaddedView tok, bool) { take(tok); });
  }
  if (!read) {
    forget();
    if (!decoded && !decodeChunk(line, c)) return close();
    b.ids.countText(c.Text);
  }
  const uint32_t local = static_cast<uint32_t>(b.chunks.size());
  // The hits written in place: a push each would store the vector's end
  // after every one.
  Building::Hit* hit = b.hits.extend(b.ids.counted());
  uint32_t dl = 0;
  b.ids.eachCounted([&](uint32_t id, uint32_t tf) {
    *hit++ = Building::Hit{id, local, tf};
    dl += tf;
  });
  b.chunks.push_back(BlockView::ChunkPlace{off - b.spanFrom, static_cast<uint32_t>(line.size()), dl});
  b.sumDl += dl;
  b.end = off + line.size();
  b.spanHash = spanStep(b.spanHash, line);
}

void WordBlocks::close() {
  std::unique_ptr<Building> b = std::move(cur_);
  if (!b || b->chunks.empty()) return;
  const std::vector<TokenTable::Held> order = b->ids.sorted();
  // Each token's list starts where the lists of the tokens before it end;
  // the hits, in chunk order, fill each list in chunk order.
  std::vector<uint32_t> next(b->ids.size());
  size_t strBytes = 0;
  uint32_t total = 0;
  for (const TokenTable::Held& t : order) {
    next[t.id] = total;
    total += t.lines;
    strBytes += b->ids.name(t.id).size();
  }

  Made m;
  std::string& out = m.bytes;
  const size_t dictAt = kWordBlockHead + b->key.size() + b->agent.size() + 16 * b->chunks.size();
  const size_t frameLen = dictAt + kDictEntry * order.size() + strBytes;
  out.reserve(frameLen + sizeof(WordPosting) * total);
  store<uint32_t>(out, static_cast<uint32_t>(b->key.size()));
  store<uint32_t>(out, static_cast<uint32_t>(b->agent.size()));
  store<uint32_t>(out, static_cast<uint32_t>(b->chunks.size()));
  store<uint32_t>(out, static_cast<uint32_t>(order.size()));
  store<uint32_t>(out, static_cast<uint32_t>(strBytes));
  store<uint32_t>(out, total);
  store<uint32_t>(out, (b->canonical ? 1u : 0u) | (b->decodes ? 2u : 0u));
  store<uint32_t>(out, 0);
  store<int64_t>(out, b->at);
  store<uint64_t>(out, b->sumDl);
  out += b->key;
  out += b->agent;
  for (const auto& c : b->chunks) {
    store<uint64_t>(out, c.relOff);
    store<uint32_t>(out, c.len);
    store<uint32_t>(out, c.dl);
  }
  // The postings dealt straight into their place after the frame.
  out.resize(frameLen + sizeof(WordPosting) * total);
  char* const posts = out.data() + frameLen;
  for (const Building::Hits::Page& page : b->hits.pages) {
    for (const Building::Hit& h : std::span<const Building::Hit>(page.at.get(), page.size)) {
      const WordPosting p{h.local, h.tf};
      std::memcpy(posts + sizeof(WordPosting) * next[h.id]++, &p, sizeof p);
    }
  }
  b->hits = {};
  // Each token's list hashed on its own: a search checks only the lists it
  // reads.
  char* dict = out.data() + dictAt;
  char* str = dict + kDictEntry * order.size();
  uint32_t strAt = 0, listAt = 0;
  for (const TokenTable::Held& t : order) {
    const std::string_view name = b->ids.name(t.id);
    const uint32_t len = static_cast<uint32_t>(name.size()), n = t.lines;
    const uint64_t hash =
        wordHash(std::string_view(posts + size_t{listAt} * sizeof(WordPosting), size_t{n} * sizeof(WordPosting)));
    std::memcpy(dict, &strAt, 4);
    std::memcpy(dict + 4, &len, 4);
    std::memcpy(dict + 8, &listAt, 4);
    std::memcpy(dict + 12, &n, 4);
    std::memcpy(dict + 16, &hash, 8);
    dict += kDictEntry;
    std::memcpy(str + strAt, name.data(), len);
    strAt += len;
    listAt += n;
  }
  m.tooLarge = frameLen > UINT32_MAX;
  m.spanFrom = b->spanFrom;
  m.spanLen = b->end - b->spanFrom;
  m.frameHash = wordHash(std::string_view(out).substr(0, frameLen));
  m.frameLen = static_cast<uint32_t>(frameLen);
  m.chunks = static_cast<uint32_t>(b->chunks.size());
  m.spanHash = b->spanHash;
  made_.push_back(std::move(m));
}

WordIndexWriter::WordIndexWriter(std::string path) : path_(std::move(path)), tmp_(path_ + ".tmp") {}

WordIndexWriter::~WordIndexWriter() { abandon(); }

Status WordIndexWriter::open(const WordIndex* old) {
  // In place while the bytes no header points at stay within what it does:
  // a session that changes adds its block and a table each time, and the
  // file is written anew about as often as it is written whole.
  struct stat ost, st;
  if (old && old->fd() >= 0 && ::fstat(old->fd(), &ost) == 0 &&
      static_cast<uint64_t>(ost.st_size) - std::min<uint64_t>(ost.st_size, old->liveBytes()) <= old->liveBytes()) {
    int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_dev == ost.st_dev && st.st_ino == ost.st_ino) {
      fd_ = fd;
      inPlace_ = true;
      tmp_ = path_;  // what errors name
      kept_ = at_ = static_cast<uint64_t>(st.st_size);
      return {};
    }
    if (fd >= 0) ::close(fd);
  }
  auto fd = createFresh(tmp_);
  if (!fd) return std::move(fd).takeError();
  fd_ = fd.value();
  return {};
}

void WordIndexWriter::write(std::string_view bytes) {
  if (!err_.empty() || fd_ < 0) return;
  WriteLimits plain;
  plain.notSocket = true;
  if (WriteOutcome w = writeAll(fd_, bytes, plain); w.err) err_ = "write " + tmp_ + ": " + errnoText(w.err);
}

void WordIndexWriter::entry(uint64_t off, uint64_t len, uint64_t spanFrom, uint64_t spanLen, uint64_t frameHash,
                            uint32_t frameLen, uint32_t chunks, uint64_t spanHash) {
  store<uint64_t>(table_, off);
  store<uint64_t>(table_, len);
  store<uint64_t>(table_, spanFrom);
  store<uint64_t>(table_, spanLen);
  store<uint64_t>(table_, frameHash);
  store<uint32_t>(table_, frameLen);
  store<uint32_t>(table_, chunks);
  store<uint64_t>(table_, spanHash);
}

void WordIndexWriter::place(WordBlocks& blocks, uint64_t base) {
  for (WordBlocks::Made& m : blocks.made_) {
    if (m.tooLarge && err_.empty()) err_ = "a block of the word index too large";
    if (::lseek(fd_, static_cast<off_t>(at_), SEEK_SET) < 0 && err_.empty()) err_ = "seek " + tmp_;
    write(m.bytes);
    entry(at_, m.bytes.size(), base + m.spanFrom, m.spanLen, m.frameHash, m.frameLen, m.chunks, m.spanHash);
    at_ += m.bytes.size();
  }
  blocks.made_.clear();
}

void WordIndexWriter::line(std::string_view line, uint64_t off) {
  own_.line(line, off);
  place(own_, 0);
}

void WordIndexWriter::close() {
  own_.close();
  place(own_, 0);
}

void WordIndexWriter::put(WordBlocks&& blocks, uint64_t base) {
  close();
  blocks.close();
  place(blocks, base);
}

void WordIndexWriter::carry(int fd, const WordIndex::Block& b, uint64_t newFrom) {
  close();
  // In place the block stays where it is; only its span moves.
  if (inPlace_) {
    entry(b.off, b.len, newFrom, b.spanLen, b.frameHash, b.frameLen, b.chunks, b.spanHash);
    return;
  }
  // Copied in the kernel where it can be, else through a buffer; the
  // block keeps its hashes, so that damage done since it was read still
  // shows.
  loff_t in = static_cast<loff_t>(b.off), out = static_cast<loff_t>(at_);
  const loff_t end = static_cast<loff_t>(b.off + b.len);
  while (err_.empty() && in < end) {
    ssize_t n = ::copy_file_range(fd, &in, fd_, &out, static_cast<size_t>(end - in), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n > 0) continue;
    std::string piece;
    while (err_.empty() && in < end) {
      piece.resize(static_cast<size_t>(std::min<loff_t>(end - in, 1 << 20)));
      ssize_t r = ::pread(fd, piece.data(), piece.size(), in);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) {
        err_ = "read the old word index: " + std::string(r < 0 ? errnoText(errno) : "it became shorter");
        break;
      }
      if (::pwrite(fd_, piece.data(), static_cast<size_t>(r), out) != r) err_ = "write " + tmp_ + ": " + errnoText(errno);
      in += r;
      out += r;
    }
  }
  entry(at_, b.len, newFrom, b.spanLen, b.frameHash, b.frameLen, b.chunks, b.spanHash);
  at_ += b.len;
}

Status WordIndexWriter::finish(const SourceStamp& stamp) {
  close();
  if (::lseek(fd_, static_cast<off_t>(at_), SEEK_SET) < 0 && err_.empty()) err_ = "seek " + tmp_;
  write(table_);
  std::string head(kMagic, 8);
  store<uint64_t>(head, stamp.size);
  store<int64_t>(head, stamp.mtimeNs);
  store<uint64_t>(head, stamp.ino);
  store<uint64_t>(head, at_);
  store<uint64_t>(head, table_.size() / kWordTableEntry);
  store<uint64_t>(head, wordHash(table_));
  store<uint64_t>(head, wordHash(head));
  // The header last: in place, a reader sees the old one (and all it points
  // at, which stays as it was) or this one, or a torn one its hash refuses.
  if (err_.empty() && ::pwrite(fd_, head.data(), head.size(), 0) != static_cast<ssize_t>(head.size()))
    err_ = "write " + tmp_ + ": " + errnoText(errno);
  Status s;
  if (!err_.empty()) s = errorf(err_);
  if (inPlace_) {
    if (!s) {
      abandon();
      return s;
    }
    if (::close(std::exchange(fd_, -1)) != 0) s = sysError("close " + path_, errno);
    return s;
  }
  int fd = std::exchange(fd_, -1);
  if (::close(fd) != 0 && s) s = sysError("close " + tmp_, errno);
  if (s && ::rename(tmp_.c_str(), path_.c_str()) != 0) s = sysError("rename " + tmp_ + " " + path_, errno);
  if (!s) ::unlink(tmp_.c_str());
  return s;
}

void WordIndexWriter::abandon() {
  if (fd_ < 0) return;
  if (inPlace_) {
    // What was appended goes; the header was not touched.
    (void)::ftruncate(fd_, static_cast<off_t>(kept_));
    ::close(std::exchange(fd_, -1));
    return;
  }
  ::close(std::exchange(fd_, -1));
  ::unlink(tmp_.c_str());
}

}  // namespace lumvane::history
