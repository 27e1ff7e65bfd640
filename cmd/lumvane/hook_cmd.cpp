#include "cmd/lumvane/hook_cmd.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "base/fd_io.h"
#include "base/json_in.h"
#include "base/json_out.h"
#include "base/utf8.h"
#include "cmd/lumvane/client.h"
#include "cmd/lumvane/layout_cmds.h"

namespace lumvane::cli {

namespace {

constexpr size_t kMaxPayload = 8u << 20;

std::string readStdin(size_t limit) {
  std::string got;
  char buf[65536];
  while (got.size() < limit) {
    ssize_t n = ::read(STDIN_FILENO, buf, std::min(sizeof buf, limit - got.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

}  // namespace

std::string hookPayload(const std::string& raw) {
  const char* ws = " \t\r\n";
  size_t a = raw.find_first_not_of(ws);
  if (a == std::string::npos) return "{}";
  // Bytes that are not UTF-8 would make the whole line unreadable to the
  // daemon; as U+FFFD the rest of the event still arrives.
  std::string p = validUTF8(std::string_view(raw).substr(a, raw.find_last_not_of(ws) - a + 1));
  // Deeper than any reader takes, it would be refused whole; a lone
  // surrogate escape is sent as U+FFFD so the rest of the payload arrives.
  // The request around it takes one level.
  auto ready = boundedJSONText(p);
  if (!ready || !parseNested<nlohmann::json>(*ready, kMaxJSONDepth - 1)) return "{}";
  p = std::move(*ready);
  for (char& c : p)
    if (c == '\r' || c == '\n') c = ' ';
  return p;
}

int hook(const Args& args) {
  if (args.size() < 2) {
    fputs("lumvane hook AGENT EVENT [PAYLOAD]\n", stderr);
    return 2;
  }
  const char* sock = getenv("LUMVANE_SOCKET");
  const char* paneVar = getenv("LUMVANE_PANE_ID");
  if (!sock || !*sock || !paneVar) return 0;
  auto pane = parseDecimal(paneVar);
  if (!pane) return 0;

  std::string payload = hookPayload(args.size() >= 3 ? args[2] : readStdin(kMaxPayload));

  auto conn = dialPath(sock);
  if (!conn) return 0;
  const int fd = conn->get();

  std::string line = "{\"v\":1,\"agent\":";
  appendJSONString(line, args[0]);
  line += ",\"event\":";
  appendJSONString(line, args[1]);
  // The number itself, so a pane id written oddly ("+7", "007") still makes
  // valid JSON.
  line += ",\"pane\":" + std::to_string(*pane) + ",\"payload\":" + payload + "}\n";
  if (!sendAll(fd, line)) return 0;
  ::shutdown(fd, SHUT_WR);

  // A permission request can wait for minutes: no time limit.
  std::string answer;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    answer.append(buf, static_cast<size_t>(n));
  }
  size_t start = answer.find_first_not_of(' ');
  if (start != std::string::npos) fwrite(answer.data() + start, 1, answer.size() - start, stdout);
  return 0;
}

}  // namespace lumvane::cli
