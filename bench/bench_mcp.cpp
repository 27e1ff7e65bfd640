// `lumvane mcp` beside the control request behind it, in the same run, on a
// private daemon with a few tabs:
//   - "tools/call" of list_streams per second from one client over a pipe,
//     each answered before the next is sent;
//   - the bare control request it makes ({"cmd":"layout","op":"tree"}), one
//     connection each, per second;
//   - the same request through the control client (callCtx), which checks
//     that a daemon answers on a connection of its own first, as every
//     client command does;
//   - "ping" latency through the server, p50 and p99.
#include <poll.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_procs.h"
#include "cmd/lumvane/client.h"

namespace {

using bench::Clock;
using bench::die;
using bench::LumvaneDaemon;
using bench::ms;

constexpr int kWarm = 50;
constexpr int kCalls = 2000;
constexpr int kPings = 5000;

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

// `lumvane mcp` on two pipes, one request line answered at a time.
class McpClient {
 public:
  explicit McpClient(const std::vector<std::string>& env) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) die("pipe failed");
    bench::CStrings av({bench::lumvaneBin(), "mcp"}), ev(env);
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(null, 2);
      execve(av.ptrs[0], av.ptrs.data(), ev.ptrs.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~McpClient() {
    close(in_);
    close(out_);
    waitpid(pid_, nullptr, 0);
  }
  // Sends one line and returns the reply line.
  std::string ask(const std::string& line) {
    std::string l = line + "\n";
    if (write(in_, l.data(), l.size()) != static_cast<ssize_t>(l.size())) die("lumvane mcp went away");
    for (;;) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string reply = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return reply;
      }
      char b[65536];
      ssize_t n = read(out_, b, sizeof b);
      if (n <= 0) die("lumvane mcp closed its output");
      buf_.append(b, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1;
  std::string buf_;
};

// One control request on a connection of its own; the answer line.
std::string controlRequest(const std::string& socketPath, const std::string& line) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", socketPath.c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) die("connect failed");
  std::string l = line + "\n", got;
  if (send(fd, l.data(), l.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(l.size())) die("send failed");
  char b[65536];
  while (got.find('\n') == std::string::npos) {
    ssize_t n = read(fd, b, sizeof b);
    if (n <= 0) break;
    got.append(b, static_cast<size_t>(n));
  }
  close(fd);
  return got;
}

}  // namespace

int main() {
  bench::guardServers();
  LumvaneDaemon d;
  for (int i = 0; i < 4; i++) d.newPane();

  const std::string tree = R"({"cmd":"layout","op":"tree","v":1})";
  for (int i = 0; i < kWarm; i++) controlRequest(d.socket(), tree);
  auto start = Clock::now();
  for (int i = 0; i < kCalls; i++)
    if (controlRequest(d.socket(), tree).find("\"streams\"") == std::string::npos) die("bad tree answer");
  double bareMs = ms(Clock::now() - start);

  setenv("LUMVANE_SOCKET", d.socket().c_str(), 1);
  for (int i = 0; i < kWarm; i++) {
    nlohmann::json req{{"cmd", "layout"}, {"op", "tree"}};
    lumvane::cli::call(req);
  }
  start = Clock::now();
  for (int i = 0; i < kCalls; i++) {
    nlohmann::json req{{"cmd", "layout"}, {"op", "tree"}};
    if (!lumvane::cli::call(req).contains("streams")) die("bad tree answer from callCtx");
  }
  double clientMs = ms(Clock::now() - start);
  unsetenv("LUMVANE_SOCKET");

  McpClient mcp(d.env());
  const std::string call = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"list_streams"}})";
  for (int i = 0; i < kWarm; i++) mcp.ask(call);
  start = Clock::now();
  for (int i = 0; i < kCalls; i++)
    if (mcp.ask(call).find("\"isError\":false") == std::string::npos) die("list_streams failed");
  double mcpMs = ms(Clock::now() - start);

  const std::string ping = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  std::vector<double> pings;
  for (int i = 0; i < kPings; i++) {
    auto t = Clock::now();
    mcp.ask(ping);
    pings.push_back(ms(Clock::now() - t) * 1000);
  }

  auto rate = [](double total) { return kCalls / (total / 1000); };
  std::printf("control request layout tree, bare:     %8.0f per s (%.1f us each)\n", rate(bareMs), bareMs * 1000 / kCalls);
  std::printf("the same through callCtx (2 conns):    %8.0f per s (%.1f us each)\n", rate(clientMs),
              clientMs * 1000 / kCalls);
  std::printf("mcp tools/call list_streams:           %8.0f per s (%.1f us each)\n", rate(mcpMs), mcpMs * 1000 / kCalls);
  std::printf("tools/call vs bare request:            %8.2fx (%.1f us more)\n", mcpMs / bareMs,
              (mcpMs - bareMs) * 1000 / kCalls);
  std::printf("tools/call vs callCtx (the mcp layer): %8.2fx (%.1f us more)\n", mcpMs / clientMs,
              (mcpMs - clientMs) * 1000 / kCalls);
  std::printf("mcp ping latency:                      p50 %.1f us, p99 %.1f us\n", percentile(pings, 0.5),
              percentile(pings, 0.99));
  return 0;
}
