// The HTTP proxy's two readers of outside input: a phone's "http" message
// (the text before the first NUL byte), which must never let a control
// character into the request, and a local server's answer (the rest: head
// lines up to a blank line, then the body, cut as the first byte says),
// which must come out as well-formed "http-res" pieces.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <variant>

#include "base/base64.h"
#include "daemon/remote/remote_http.h"
#include "protocol/wire_json.h"

using namespace lumvane;
using nlohmann::json;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "http_proxy: %s\n", what);
  std::abort();
}

// Reading the bytes as unsigned char matters: as signed values, UTF-8 bytes from 0x80 up would be
// negative and count as control characters.
bool clean(std::string_view s, bool tabOK) {
  for (unsigned char c : s)
    if ((c < 0x20 && !(tabOK && c == '\t')) || c == 0x7f) return false;
  return true;
}

void request(std::string_view text) {
  auto msg = protocol::parseWireJSON(text);
  if (!msg) return;
  auto r = readProxyRequest(*msg);
  if (auto* refusal = std::get_if<json>(&r)) {
    // The refusal is not const, so a missing key reads as null and ends in fail.
    if ((*refusal)["last"] != true || !(*refusal)["error"].is_string()) fail("a refusal of the wrong shape");
    return;
  }
  const ProxyRequest& q = std::get<ProxyRequest>(r);
  if (q.id.empty() || q.port < 1 || q.port > 65535) fail("a bad id or port was taken");
  // Spaces part the fields of an HTTP request line, so one inside the method or path would shift
  // what follows it.
  if (q.method.empty() || !clean(q.method, false) || q.method.find(' ') != std::string::npos) fail("a bad method was taken");
  if (!q.path.starts_with("/") || !clean(q.path, false) || q.path.find(' ') != std::string::npos) fail("a bad path was taken");
  for (const auto& [k, v] : q.headers) {
    if (k.empty() || !clean(k, false) || k.find_first_of(": ") != std::string::npos) fail("a bad header name was taken");
    if (!clean(v, true)) fail("a header value with a control character was taken");
    if (hopByHop(k)) fail("a hop-by-hop header was taken");
    if (canonicalHeaderKey(k) != k) fail("a header name not in canonical form");
  }
}

// Plays the local server: head lines one at a time, then body parts of at most cut bytes, and
// judges the collected pieces only after end(). A false from head() or body() stops all further
// feeding.
void answer(std::string_view in, size_t cut) {
  std::vector<json> pieces;
  ProxySend send = [&](const json& p) { pieces.push_back(p); };
  ProxyAnswer a("r1", 8080, send);
  std::string body;
  bool reading = true, inHead = true;
  while (reading && inHead && !in.empty()) {
    size_t nl = in.find('\n');
    // The line keeps its newline; a last line without one runs to the end of the input.
    std::string_view line = in.substr(0, nl == std::string_view::npos ? in.size() : nl + 1);
    in.remove_prefix(line.size());
    reading = a.head(line);
    if (line == "\n" || line == "\r\n") inHead = false;
  }
  while (reading && !in.empty()) {
    std::string_view part = in.substr(0, cut);
    in.remove_prefix(part.size());
    // Recorded before the call, so that a part on which body() returns false still counts as sent.
    body.append(part);
    reading = a.body(part);
  }
  a.end();

  if (pieces.empty()) fail("no answer");
  if (pieces[0].contains("error")) {
    if (pieces.size() != 1 || pieces[0]["last"] != true) fail("an error that is not the only piece");
    return;
  }
  std::string got;
  for (size_t i = 0; i < pieces.size(); i++) {
    const json& p = pieces[i];
    if (p["t"] != "http-res" || p["id"] != "r1") fail("a piece of the wrong shape");
    // Of three pieces, only the one at i == 2 may have last set to true.
    if ((p["last"] == true) != (i + 1 == pieces.size())) fail("last is not on the final piece only");
    if (p.contains("status") != (i == 0) || p.contains("headers") != (i == 0)) fail("status and headers off the first piece");
    auto data = decodeBase64Std(p["data"].get<std::string>());
    // Each piece is decoded by itself, so base64 may not run on from one piece into the next.
    if (!data || data->size() > kProxyPiece) fail("a piece's data is not base64 of at most 512 KiB");
    got += *data;
  }
  for (const auto& [name, value] : pieces[0]["headers"].items()) {
    if (hopByHop(name) || canonicalHeaderKey(name) != name) fail("a header that should not pass");
    if (!value.is_string()) fail("a header value that is not a text");
  }
  // A prefix is enough, since reading may stop early: for a body "abcdef", "abcd" passes and "abd"
  // fails. Output longer than the body fails too.
  if (got.size() > kProxyMaxBody || body.compare(0, got.size(), got) != 0) fail("the body is not what came");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  size_t nul = in.find('\0');
  request(in.substr(0, nul));
  // The cut runs from 1 (first byte 0 or 200) to 200 (first byte 199); at zero the body loop would
  // take nothing and might never end.
  if (nul != std::string_view::npos) answer(in.substr(nul + 1), data[0] % 200 + 1);
  return 0;
}
