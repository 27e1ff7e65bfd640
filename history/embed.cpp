/*
 * Turns texts into vectors through an HTTP embedding service, appends them to a file and ranks
 * candidates by closeness to a query vector. Store::Embedder checks the settings and the key;
 * Embedder::Embed then posts a text and passes the answer through readAnswer and normalized.
 * Vectors::load indexes the file's records by text hash, and Vectors::Embed adds the texts not yet
 * there. A tag made from address, format and model marks each record, so vectors made under other
 * settings are passed over.
 */
#include "history/embed.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/hash.h"
#include "base/json_in.h"
#include "base/json_out.h"
#include "base/strings.h"
#include "history/search.h"

namespace lumvane::history {

namespace {

// The bytes before a record's floats: 8 of space tag, 32 of text digest and 2 of element count.
// The readers take the count from bytes 40 and 41, so this changes only together with
// vectorRecord, eachRecord, scan and rankMeaningIn.
constexpr size_t kHead = 42;
constexpr size_t kMaxKeyFile = 64 << 10;
constexpr int kMaxAnswerDepth = 64;
constexpr float kMeaningBand = 0.15f;

// Little-endian on disk whatever the machine.
void putFloats(std::string& out, const std::vector<float>& v) {
  for (float f : v) {
    uint32_t u = std::bit_cast<uint32_t>(f);
    // Lowest byte first: 1.0f is 0x3F800000 and goes out as 00 00 80 3F, which getFloat puts
    // together again.
    for (int b = 0; b < 4; b++) out.push_back(static_cast<char>((u >> (8 * b)) & 0xFF));
  }
}
float getFloat(const unsigned char* p) {
  uint32_t u = uint32_t{p[0]} | uint32_t{p[1]} << 8 | uint32_t{p[2]} << 16 | uint32_t{p[3]} << 24;
  return std::bit_cast<float>(u);
}


Result<std::vector<float>> floats(const nlohmann::json& a, const char* what) {
  std::vector<float> out;
  if (a.is_null()) return out;
  if (!a.is_array()) return errorf(std::string("the embedding service's answer: \"") + what + "\" is not a list");
  out.reserve(a.size());
  for (const auto& x : a) {
    if (!x.is_number()) return errorf(std::string("the embedding service's answer: \"") + what + "\" holds a non-number");
    double d = x.get<double>();
    if (!std::isfinite(d) || std::fabs(d) > std::numeric_limits<float>::max())
      return errorf("the embedding service's answer: a number too large for single precision");
    out.push_back(static_cast<float>(d));
  }
  return out;
}

void curlOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Transfer {
  std::string answer;
  bool tooLong = false;
  std::string status;  // the last status line, without the protocol
  const Cancel* ctx = nullptr;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // Checked before appending, so answer never grows past kMaxAnswer. Returning 0 makes libcurl
  // stop the transfer with a write error, and tooLong tells Embed the real cause.
  if (t->answer.size() + len > kMaxAnswer) {
    t->tooLong = true;
    return 0;
  }
  t->answer.append(data, len);
  return len;
}

size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  // A transfer can bring several status lines, such as a 100 before the 200; each replaces the one
  // before. "HTTP/1.1 503 Service Unavailable" leaves "503 Service Unavailable".
  if (line.substr(0, 5) == "HTTP/") {
    size_t sp = line.find(' ');
    std::string rest = sp == std::string_view::npos ? "" : trimSpace(line.substr(sp + 1));
    // Shown to people: printable ASCII only, and not much of it.
    std::string clean;
    for (char c : rest)
      if (c >= 0x20 && c < 0x7f && clean.size() < 120) clean.push_back(c);
    t->status = clean;
  }
  return size * n;
}

int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  return t->ctx && t->ctx->done() ? 1 : 0;
}

bool isLoopbackHost(std::string host) {
  if (!host.empty() && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (host == "localhost" || host == "::1") return true;
  // 127.0.0.0/8 in dotted form.
  int parts = 0, first = -1;
  size_t i = 0;
  // The bound includes host.size() so that a trailing dot still yields one more, empty part and is
  // refused: "127.0.0.1." fails, as does the empty host.
  while (i <= host.size()) {
    size_t dot = host.find('.', i);
    if (dot == std::string::npos) dot = host.size();
    std::string p = host.substr(i, dot - i);
    if (p.empty() || p.size() > 3 || p.find_first_not_of("0123456789") != std::string::npos) return false;
    int octet = *decimal<int>(p);
    if (octet > 255) return false;
    if (parts == 0) first = octet;
    parts++;
    i = dot + 1;
    if (dot == host.size()) break;
  }
  return parts == 4 && first == 127;
}

}  // namespace

Digest textHash(std::string_view text) { return sha256(text); }

SpaceTag spaceTag(const Config& c) {
  std::string s = c.URL;
  // The zero byte keeps the fields apart: without it the format "ab" with model "c" would hash
  // like "a" with "bc". The query prefix and key file are left out, so changing them keeps the
  // stored vectors in use.
  s.push_back('\0');
  s += c.Format;
  s.push_back('\0');
  s += c.Model;
  auto d = sha256(s);
  SpaceTag t;
  std::copy_n(d.begin(), t.size(), t.begin());
  return t;
}

// Judges the address as libcurl's own parser splits it. One that does not parse or has no scheme
// gives false. With https any host will do; with http it must be this machine.
bool keySafeFor(const std::string& url) {
  CURLU* u = curl_url();
  if (!u) return false;
  bool ok = false;
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    if (curl_url_get(u, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_HOST, &host, 0) == CURLUE_OK) {
      std::string sc = scheme;
      ok = sc == "https" || (sc == "http" && isLoopbackHost(host));
    }
    curl_free(scheme);
    curl_free(host);
  }
  curl_url_cleanup(u);
  return ok;
}

// ---- settings and the client ----

history::Config Store::Config() const { return readConfig(*this); }

Status Store::SetConfig(const std::string& url, const std::string& format, const std::string& model,
                        const std::string& keyFile, const std::string& queryPrefix) const {
  return writeConfig(*this, history::Config{url, format, model, keyFile, queryPrefix});
}

Result<std::optional<history::Embedder>> Store::Embedder() const {
  history::Embedder e;
  e.config = Config();
  if (e.config.URL.empty()) return std::optional<history::Embedder>();
  if (e.config.Format.empty()) e.config.Format = "tarvo";
  if (!e.config.KeyFile.empty()) {
    // The key file is the user's secret: a regular file that only its owner
    // can read, as ssh asks of its keys.
    const std::string& kf = e.config.KeyFile;
    // O_NONBLOCK keeps the open from hanging on a named pipe with no writer. The checks below use
    // the open descriptor, so they hold for the very file that is read.
    int fd = ::open(kf.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) return errorf("the embedding key: open " + kf + ": " + std::strerror(errno));
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return errorf("the embedding key: " + kf + " is not a file");
    }
    // Any bit for group or others refuses the file: 0600 and 0400 pass, 0640 does not.
    if ((st.st_mode & 077) != 0) {
      ::close(fd);
      return errorf("the embedding key: " + kf + " can be read by others (chmod 600 " + kf + ")");
    }
    std::string text;
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        int err = errno;
        ::close(fd);
        return errorf("the embedding key: read " + kf + ": " + std::strerror(err));
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > kMaxKeyFile) {
        ::close(fd);
        return errorf("the embedding key: " + kf + " is larger than 64 KiB");
      }
    }
    ::close(fd);
    e.key = trimSpace(text);
  } else if (const char* k = getenv("LUMVANE_EMBED_KEY")) {
    // Used only when no key file is configured; it is taken untrimmed, so a line break at its end
    // is refused below.
    e.key = k;
  }
  // The key goes into a header: a line break in it would start another.
  if (e.key.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return errorf("the embedding key holds a line break");
  if (e.config.Format == "openai" && e.config.Model.empty()) return errorf("the openai format needs a model");
  if (!e.key.empty() && !keySafeFor(e.config.URL))
    return errorf("the embedding key goes only over https, or over http to this machine (" + e.config.URL + ")");
  return std::optional<history::Embedder>(std::move(e));
}

// The openai form is {"input":...,"model":...}; any other format gets {"text":...}, in which the
// model is not sent.
std::string Embedder::body(std::string_view text) const {
  std::string out = "{";
  if (config.Format == "openai") {
    appendJSONString(out, "input");
    out.push_back(':');
    appendJSONString(out, text);
    out += ",";
    appendJSONString(out, "model");
    out.push_back(':');
    appendJSONString(out, config.Model);
  } else {
    appendJSONString(out, "text");
    out.push_back(':');
    appendJSONString(out, text);
  }
  out.push_back('}');
  return out;
}

Result<std::vector<float>> Embedder::Embed(const Cancel& ctx, std::string_view text) const {
  if (ctx.done()) return errorf("the embedding request was cancelled");
  curlOnce();
  CURL* c = curl_easy_init();
  if (!c) return errorf("the embedding client could not start");
  Transfer t;
  t.ctx = &ctx;
  // libcurl does not copy POSTFIELDS, so payload, like the header list, has to live until the
  // transfer is over.
  const std::string payload = body(text);
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  if (!key.empty()) headers = curl_slist_append(headers, ("Authorization: Bearer " + key).c_str());
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - std::chrono::steady_clock::now());
  // The shorter of the client's timeout and the time left to ctx, in ms: 30000 and 2000 give 2000.
  // At least 1, because libcurl reads 0 as no limit and a passed deadline would give 0 or less.
  long limit = static_cast<long>(std::max<int64_t>(1, std::min<int64_t>(timeout.count(), left.count())));
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, config.URL.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  // A redirect is not followed: a 302 ends at the status check below, and the key is not sent on
  // to an address that keySafeFor has not judged.
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, limit);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  // Without this libcurl would not call onProgress, and a cancel would go unnoticed while the
  // transfer runs.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  // libcurl's messages name the address and what failed, never a header.
  if (t.tooLong) return errorf("the embedding service's answer is longer than 8 MiB");
  // Stopping from onBody also makes rc an error, so tooLong is looked at first; a cancel is
  // likewise told apart before the general message.
  if (rc == CURLE_ABORTED_BY_CALLBACK) return errorf("the embedding request was cancelled");
  if (rc != CURLE_OK)
    return errorf("the embedding service: " + std::string(errbuf[0] ? errbuf : curl_easy_strerror(rc)));
  if (code < 200 || code > 299)
    return errorf("the embedding service said " + (t.status.empty() ? std::to_string(code) : t.status));
  auto v = readAnswer(t.answer);
  if (!v) return v;
  return normalized(std::move(*v));
}

// Only a query gets the prefix; Vectors::Embed sends a chunk's text as it is.
Result<std::vector<float>> Embedder::Query(const Cancel& ctx, std::string_view query) const {
  return Embed(ctx, config.Prefix + std::string(query));
}

// Accepts {"vector":[...]} and {"data":[{"embedding":[...]}]}. When both are there a data list
// with entries wins, even if its first entry has no embedding, and the answer then counts as
// having no vector.
Result<std::vector<float>> readAnswer(std::string_view answer) {
  if (answer.size() > kMaxAnswer) return errorf("the embedding service's answer is longer than 8 MiB");
  auto text = boundedJSONText(answer);
  if (!text) return errorf("the embedding service's answer is not JSON");
  // Deeper nesting than the bound refuses the answer as it is parsed.
  std::string why;
  auto parsed = parseNested<nlohmann::json>(*text, kMaxAnswerDepth, &why);
  if (!parsed)
    return errorf(nestsDeeper(*text, kMaxAnswerDepth) ? "the embedding service's answer is nested too deeply"
                                                      : "the embedding service's answer: " + why);
  nlohmann::json& j = *parsed;
  if (!j.is_object()) return errorf("the embedding service's answer is not an object");
  std::vector<float> vec;
  if (auto it = j.find("vector"); it != j.end()) {
    auto v = floats(*it, "vector");
    if (!v) return v;
    vec = std::move(*v);
  }
  if (auto it = j.find("data"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return errorf("the embedding service's answer: \"data\" is not a list");
    std::vector<std::vector<float>> all;
    // Each entry is checked although only the first is used, so a bad later entry refuses the
    // whole answer.
    for (const auto& d : *it) {
      if (!d.is_object() && !d.is_null()) return errorf("the embedding service's answer: \"data\" holds a non-object");
      std::vector<float> one;
      if (d.is_object())
        if (auto e = d.find("embedding"); e != d.end()) {
          auto v = floats(*e, "embedding");
          if (!v) return v;
          one = std::move(*v);
        }
      all.push_back(std::move(one));
    }
    if (!all.empty()) vec = std::move(all.front());
  }
  if (vec.empty()) return errorf("the embedding service returned no vector");
  // A record holds the count in two bytes, so a longer vector could not be written to the file.
  if (vec.size() > kMaxElements)
    return errorf("the embedding service returned " + std::to_string(vec.size()) +
                  " elements, more than a vector can hold (65,535)");
  return vec;
}

// Scales to length 1, which makes the dot product of two results their cosine: 3, 4 has the sum 25
// and becomes 0.6, 0.8. The sum is a double because a large float's square overflows a float. An
// all-zero vector is returned as it is.
std::vector<float> normalized(std::vector<float> v) {
  double sum = 0;
  for (float f : v) sum += static_cast<double>(f) * static_cast<double>(f);
  if (sum == 0) return v;
  const float scale = static_cast<float>(1 / std::sqrt(sum));
  for (float& f : v) f *= scale;
  return v;
}

// ---- the vector file ----

std::string vectorRecord(const SpaceTag& tag, const Digest& d, const std::vector<float>& v) {
  std::string out;
  out.reserve(kHead + 4 * v.size());
  out.append(reinterpret_cast<const char*>(tag.data()), tag.size());
  out.append(reinterpret_cast<const char*>(d.data()), d.size());
  // The count, low byte first: 768 is 0x300 and goes out as 00 03, and the whole record takes 42 +
  // 4 * 768 = 3114 bytes. The caller must keep the count within 65,535.
  out.push_back(static_cast<char>(v.size() & 0xFF));
  out.push_back(static_cast<char>((v.size() >> 8) & 0xFF));
  putFloats(out, v);
  return out;
}

history::Vectors Store::Vectors(bool withElements) const {
  return history::Vectors::load(indexDir() + "/vectors.bin", spaceTag(Config()), withElements);
}

// A missing file, a link or anything but a regular file gives no entries and no error; path and
// tag are set first, so Embed can still create the file.
Vectors Vectors::load(std::string path, SpaceTag tag, bool withElements) {
  Vectors v;
  v.path_ = std::move(path);
  v.tag_ = tag;
  v.withElements_ = withElements;
  int fd = ::open(v.path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return v;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (withElements) v.elements_.reserve(static_cast<size_t>(st.st_size) / 4);
    v.end_ = v.scan(fd, 0);
  }
  ::close(fd);
  return v;
}

namespace {

// Calls take(record, offset) for every whole record of the file from the
// offset from on, read through one buffer; returns where the last whole
// record ends.
template <class Fn>
uint64_t eachRecord(int fd, uint64_t from, Fn&& take) {
  // The buffer must hold the largest record, 42 + 4 * 65535 = 262182 bytes. What is left over is
  // always less than one record, so there is room to read into.
  constexpr size_t block = 1u << 20;
  std::unique_ptr<unsigned char[]> buf(new unsigned char[2 * block]);
  size_t len = 0, pos = 0;  // bytes in buf; the next record's start
  uint64_t base = from;     // the file offset of buf[0]
  for (;;) {
    size_t have = len - pos;
    // Until the 42 bytes of the head are in, the length is unknown; then a count of 3 gives 42 +
    // 12 = 54.
    size_t need = kHead;
    if (have >= kHead) need = kHead + 4 * (size_t{buf[pos + 40]} | size_t{buf[pos + 41]} << 8);
    if (have >= need) {
      take(buf.get() + pos, base + pos);
      pos += need;
      continue;
    }
    // The cut-off start of the next record moves to the front, and base moves with it so that base
    // + pos stays the file offset.
    std::memmove(buf.get(), buf.get() + pos, have);
    base += pos;
    len = have;
    pos = 0;
    ssize_t n = ::pread(fd, buf.get() + len, 2 * block - len, static_cast<off_t>(base + len));
    if (n < 0 && errno == EINTR) continue;
    // At the end of the file base is the start of whatever is incomplete: read from 0, a record of
    // 54 bytes followed by 20 stray ones returns 54.
    if (n <= 0) return base;
    len += static_cast<size_t>(n);
  }
}

}  // namespace

uint64_t Vectors::scan(int fd, uint64_t from) {
  return eachRecord(fd, from, [&](const unsigned char* h, uint64_t off) {
    if (std::memcmp(h, tag_.data(), tag_.size()) != 0) return;
    Digest d;
    std::memcpy(d.data(), h + 8, d.size());
    Entry e;
    e.n = static_cast<uint32_t>(size_t{h[40]} | size_t{h[41]} << 8);
    e.offset = off + kHead;
    if (withElements_) {
      e.at = elements_.size();
      elements_.resize(e.at + e.n);
      if constexpr (std::endian::native == std::endian::little) {
        std::memcpy(elements_.data() + e.at, h + kHead, 4 * size_t{e.n});
      } else {
        for (size_t k = 0; k < e.n; k++) elements_[e.at + k] = getFloat(h + kHead + 4 * k);
      }
    }
    // A later record of the same text replaces the earlier entry, so the last one counts.
    entries_[d] = e;
  });
}

// Ranks like rankMeaning but straight from the file, holding one vector at a time besides the read
// buffer. NaN marks a candidate with no usable vector, and records of texts that are not
// candidates are skipped.
std::vector<size_t> rankMeaningIn(const std::string& path, const SpaceTag& tag, const std::vector<Digest>& candidates,
                                  const std::vector<float>& query) {
  std::unordered_map<Digest, float, DigestHasher> score;
  for (const Digest& d : candidates) score.emplace(d, std::numeric_limits<float>::quiet_NaN());
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd >= 0) {
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
      const size_t qn = query.size();
      std::vector<float> el(qn);
      eachRecord(fd, 0, [&](const unsigned char* h, uint64_t) {
        if (std::memcmp(h, tag.data(), tag.size()) != 0) return;
        Digest d;
        std::memcpy(d.data(), h + 8, d.size());
        auto it = score.find(d);
        if (it == score.end()) return;
        size_t n = size_t{h[40]} | size_t{h[41]} << 8;
        // The last record of a text counts, as when loading.
        if (n != qn) {
          // Clears a score that an earlier record of this text may have set, so that an outdated
          // vector is not used.
          it->second = std::numeric_limits<float>::quiet_NaN();
          return;
        }
        if constexpr (std::endian::native == std::endian::little) {
          std::memcpy(el.data(), h + kHead, 4 * n);
        } else {
          for (size_t k = 0; k < n; k++) el[k] = getFloat(h + kHead + 4 * k);
        }
        float dot = 0;
        for (size_t k = 0; k < n; k++) dot += el[k] * query[k];
        it->second = dot;
      });
    }
    ::close(fd);
  }
  std::vector<std::pair<size_t, float>> scored;
  for (size_t i = 0; i < candidates.size(); i++) {
    float s = score[candidates[i]];
    if (!std::isnan(s)) scored.emplace_back(i, s);
  }
  return bestByMeaning(std::move(scored));
}

// Null when the text has no entry, and also when loaded without elements, though n is then set.
// The pointer holds until elements_ next grows, as in Embed.
const float* Vectors::find(const Digest& d, size_t* n) const {
  auto it = entries_.find(d);
  if (it == entries_.end()) return nullptr;
  *n = it->second.n;
  if (it->second.at == SIZE_MAX) return nullptr;
  return elements_.data() + it->second.at;
}

std::optional<std::vector<float>> Vectors::Get(std::string_view text) const {
  auto it = entries_.find(textHash(text));
  if (it == entries_.end()) return std::nullopt;
  const Entry& e = it->second;
  if (e.at != SIZE_MAX) return std::vector<float>(elements_.begin() + e.at, elements_.begin() + e.at + e.n);
  // Loaded without elements: read them from the file.
  int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string raw(4 * size_t{e.n}, '\0');
  ssize_t got = ::pread(fd, raw.data(), raw.size(), static_cast<off_t>(e.offset));
  ::close(fd);
  if (got != static_cast<ssize_t>(raw.size())) return std::nullopt;
  std::vector<float> out(e.n);
  for (size_t k = 0; k < e.n; k++) out[k] = getFloat(reinterpret_cast<const unsigned char*>(raw.data()) + 4 * k);
  return out;
}

Result<int> Vectors::Embed(const Cancel& ctx, const Embedder& e, const std::vector<Chunk>& chunks,
                           const std::function<void(int, int)>& progress, int* doneOut) {
  // Points into chunks, which outlives the call. Texts are matched by hash: those already stored
  // are left out, and two chunks with the same text cost one request.
  std::vector<std::pair<Digest, const Chunk*>> todo;
  {
    std::unordered_map<Digest, bool, DigestHash> seen;
    for (const Chunk& c : chunks) {
      Digest d = textHash(c.Text);
      if (entries_.count(d) || !seen.emplace(d, true).second) continue;
      todo.emplace_back(d, &c);
    }
  }
  if (doneOut) *doneOut = 0;
  if (todo.empty()) return 0;
  int fd = ::open(path_.c_str(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
  if (fd < 0) return errorf("open " + path_ + ": " + std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return errorf(path_ + " is not a file");
  }
  // Whole records appended since loading are taken in; a record cut short
  // at the end (a process killed mid-append) is cut off, or every record
  // after it would be read out of step.
  if (static_cast<uint64_t>(st.st_size) != end_) {
    if (static_cast<uint64_t>(st.st_size) > end_) end_ = scan(fd, end_);
    if (static_cast<uint64_t>(st.st_size) > end_ && ::ftruncate(fd, static_cast<off_t>(end_)) != 0) {
      int err = errno;
      ::close(fd);
      return errorf("truncate " + path_ + ": " + std::strerror(err));
    }
  }
  int done = 0;
  const int all = static_cast<int>(todo.size());
  for (const auto& [d, c] : todo) {
    auto v = e.Embed(ctx, c->Text);
    if (!v) {
      ::close(fd);
      if (doneOut) *doneOut = done;
      return Error{v.error()};
    }
    std::string rec = vectorRecord(tag_, d, *v);
    ssize_t w;
    do w = ::write(fd, rec.data(), rec.size());
    while (w < 0 && errno == EINTR);
    if (w != static_cast<ssize_t>(rec.size())) {
      int err = w < 0 ? errno : ENOSPC;
      // A short write leaves a torn record: cut it off at once.
      if (w > 0 && ::ftruncate(fd, static_cast<off_t>(end_)) != 0) {
        // Left for the next run, which cuts it off before appending.
      }
      ::close(fd);
      if (doneOut) *doneOut = done;
      return errorf("write " + path_ + ": " + std::strerror(err));
    }
    Entry en;
    en.n = static_cast<uint32_t>(v->size());
    // O_APPEND writes at the file's real end while offsets are counted from end_, so nothing else
    // may append during the run.
    en.offset = end_ + kHead;
    if (withElements_) {
      en.at = elements_.size();
      elements_.insert(elements_.end(), v->begin(), v->end());
    }
    // Entered only once the whole record is written, so a failed write leaves no entry behind.
    entries_[d] = en;
    end_ += rec.size();
    done++;
    if (doneOut) *doneOut = done;
    if (progress) progress(done, all);
  }
  ::close(fd);
  return done;
}

std::vector<size_t> bestByMeaning(std::vector<std::pair<size_t, float>> scored) {
  std::vector<size_t> out;
  if (scored.empty()) return out;
  // Stable, so equal scores keep the candidates' order.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
  // With 0.82, 0.70 and 0.60 the floor is 0.67 and the first two stay. The scores fall from here
  // on, so the loop can stop at the first one below.
  const float floor = scored.front().second - kMeaningBand;
  for (const auto& [i, s] : scored) {
    if (out.size() >= kRankCut || s < floor) break;
    out.push_back(i);
  }
  return out;
}

std::vector<size_t> rankMeaning(const std::vector<Digest>& candidates, const Vectors& v,
                                const std::vector<float>& query) {
  std::vector<std::pair<size_t, float>> scored;
  for (size_t i = 0; i < candidates.size(); i++) {
    size_t n = 0;
    const float* p = v.find(candidates[i], &n);
    // A vector of another length cannot be compared. v has to be loaded with elements, or find
    // gives null and the result is empty.
    if (!p || n != query.size()) continue;
    float dot = 0;
    for (size_t k = 0; k < n; k++) dot += p[k] * query[k];
    scored.emplace_back(i, dot);
  }
  return bestByMeaning(std::move(scored));
}

}  // namespace lumvane::history
