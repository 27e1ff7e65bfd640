// The attach client beside a tmux client, both run on pseudo-terminals that
// this program types into and reads, in the same run:
//   - keystroke echo: a key typed into the client until its echo (from a
//     `cat` in the pane) comes out of the client, p50 and p99, the keys
//     going to the two clients in turn;
//   - attach time: from starting the client until a full 200x50 screen of
//     coloured cells has been drawn;
//   - throughput with one viewer: ~100 MiB printed in a pane while one
//     client is attached, until its end marker comes out of the client.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "bench/bench_gen.h"
#include "bench/bench_procs.h"

namespace {

using bench::Clock;
using bench::LumvaneDaemon;
using bench::ms;
using bench::PtyClient;
using bench::TmuxServer;
using bench::writeFile;
using bench::XorShift;

constexpr int kEchoWarm = 20;
constexpr int kEchoKeys = 1000;
constexpr int kAttachRuns = 15;
constexpr int kThroughputRuns = 3;
constexpr size_t kBig = 100u << 20;
constexpr const char* kLumvaneDetach =
    "\x1c"
    "d";
constexpr const char* kTmuxDetach =
    "\x02"
    "d";

double percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5);
  return v[std::min(i, v.size() - 1)];
}

constexpr uint64_t kSeed = 0x2545f4914f6cdd1dull;

// 50 rows of 200 cells, each with its own colours; the last row ends with
// the marker. No line feed after the last row, so nothing scrolls.
std::string fullScreen() {
  XorShift r(kSeed);
  std::string s = "\x1b[H\x1b[2J";
  for (int row = 0; row < 50; row++) {
    int cells = row == 49 ? 193 : 200;
    for (int c = 0; c < cells; c++)
      s += "\x1b[38;5;" + std::to_string(r.below(256)) + ";48;5;" + std::to_string(r.below(256)) + "m" +
           static_cast<char>('!' + r.below(90));
    s += "\x1b[0m";
    if (row < 49) s += "\r\n";
  }
  return s + "ENDMARK";
}

// Lines of coloured words, some CJK, ending with the marker.
std::string bigOutput() {
  XorShift r(kSeed);
  std::string s;
  s.reserve(kBig + 4096);
  const char* words[] = {"attach", "viewer", "stream", "daemon", "output", "render", "scroll", "cursor"};
  while (s.size() < kBig) {
    for (int i = static_cast<int>(r.below(14)); i >= 0; i--) {
      switch (r.below(6)) {
        case 0:
          s += "\x1b[" + std::to_string(31 + r.below(7)) + "m";
          break;
        case 1:
          s += "\x1b[38;5;" + std::to_string(r.below(256)) + "m";
          break;
        case 2:
          s += "\xe7\xbb\x88\xe7\xab\xaf";
          break;  // two wide characters
        default:
          s += words[r.below(8)];
          break;
      }
      s += ' ';
    }
    s += "\x1b[0m\n";
  }
  return s;
}

// The pane programs. Each waits in non-canonical mode without echo.
const char* kEchoPane = "stty -icanon -echo; printf READY; exec cat";
std::string screenPane(const std::string& file, bool waitForSize) {
  std::string wait = waitForSize ? "while [ \"$(stty size)\" != \"50 200\" ]; do sleep 0.02; done; " : "";
  return "stty -icanon -echo; " + wait + "cat '" + file + "'; exec cat >/dev/null";
}
std::string bigPane(const std::string& file) {
  return "stty -icanon -echo; printf READY; head -c1 >/dev/null; cat '" + file +
         "'; printf 'THE-END-%s' MARK; exec cat >/dev/null";
}

// One key typed into a client until its echo comes out of it.
double echoOnce(PtyClient& c, int i) {
  std::string key(1, i % 2 ? 'x' : 'z');
  c.discardPending();
  auto t0 = Clock::now();
  c.type(key);
  if (!c.waitFor(key, std::chrono::seconds(5))) bench::die("no echo");
  return ms(Clock::now() - t0);
}

struct Summary {
  double mid, high;  // median and a high percentile
};

// Both clients at once, a key to one and then to the other, which goes
// first changing every key: what the machine does meanwhile (other load,
// where the scheduler puts things) falls on both alike.
std::pair<Summary, Summary> echoBoth(LumvaneDaemon& d, TmuxServer& s) {
  long pane = d.newPane(kEchoPane);
  PtyClient l({bench::lumvaneBin(), "attach", std::to_string(pane)}, d.env(), 200, 50);
  if (!l.waitFor("READY")) bench::die("lumvane: the echo pane never showed");
  s.session("echo", 200, 50, kEchoPane);
  PtyClient t(s.argv({"attach", "-t", "echo"}), s.env(), 200, 50);
  if (!t.waitFor("READY")) bench::die("tmux: the echo pane never showed");
  std::vector<double> lt, tt;
  for (int i = 0; i < kEchoWarm + kEchoKeys; i++) {
    double a, b;
    if (i % 2) {
      a = echoOnce(l, i);
      b = echoOnce(t, i);
    } else {
      b = echoOnce(t, i);
      a = echoOnce(l, i);
    }
    if (i < kEchoWarm) continue;
    lt.push_back(a);
    tt.push_back(b);
  }
  l.quit(kLumvaneDetach);
  t.quit(kTmuxDetach);
  d.cli({"close", std::to_string(pane)});
  s.cmd({"kill-session", "-t", "echo"});
  return {{percentile(lt, 0.5), percentile(lt, 0.99)}, {percentile(tt, 0.5), percentile(tt, 0.99)}};
}

// The daemon alone: a socket attached to the pane, frames in and out, no
// client process and no terminal in between. Tells the daemon's share of
// the round trip.
Summary echoDaemonOnly(LumvaneDaemon& d) {
  long pane = d.newPane(kEchoPane);
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", d.socket().c_str());
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) bench::die("connect failed");
  std::string req = "{\"v\":1,\"cmd\":\"attach\",\"pane\":" + std::to_string(pane) + ",\"cols\":200,\"rows\":50}\n";
  if (write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) bench::die("write failed");
  std::string got;
  char buf[65536];
  auto readMore = [&] {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) bench::die("the daemon closed the attachment");
    got.append(buf, static_cast<size_t>(n));
  };
  while (got.find("READY") == std::string::npos) readMore();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // Whatever else came (a repaint) is not an echo.
  pollfd pf{fd, POLLIN, 0};
  while (poll(&pf, 1, 50) > 0) readMore();
  std::vector<double> t;
  for (int i = 0; i < kEchoWarm + kEchoKeys; i++) {
    char key = i % 2 ? 'x' : 'z';
    got.clear();
    const char frame[6] = {'i', 0, 0, 0, 1, key};
    auto t0 = Clock::now();
    if (write(fd, frame, 6) != 6) bench::die("write failed");
    while (got.find(key) == std::string::npos) readMore();
    if (i >= kEchoWarm) t.push_back(ms(Clock::now() - t0));
  }
  close(fd);
  d.cli({"close", std::to_string(pane)});
  return {percentile(t, 0.5), percentile(t, 0.99)};
}

// Attaching again and again to one full screen.
template <class Start>
Summary attachTimes(Start start, const char* detach) {
  std::vector<double> t;
  for (int i = 0; i < kAttachRuns; i++) {
    auto t0 = Clock::now();
    auto c = start();
    if (!c->waitFor("ENDMARK")) bench::die("the screen was never drawn");
    t.push_back(ms(Clock::now() - t0));
    if (!c->quit(detach)) bench::die("the client did not detach");
  }
  return {percentile(t, 0.5), percentile(t, 0.9)};
}

// Seconds for the big output through a pane with one attached client.
template <class Start>
double throughputOnce(Start start) {
  auto c = start();
  if (!c->waitFor("READY")) bench::die("the throughput pane never showed");
  auto t0 = Clock::now();
  c->type("g");
  if (!c->waitFor("THE-END-MARK", std::chrono::seconds(300))) bench::die("the output never ended");
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

}  // namespace

// "bench_attach echo" measures only the keystroke echo.
int main(int argc, char** argv) {
  const bool echoOnly = argc > 1 && std::string(argv[1]) == "echo";
  bench::guardServers();
  std::string tmuxBin = bench::findTmux();
  if (tmuxBin.empty()) {
    std::printf("tmux not found: nothing to compare with\n");
    return 0;
  }
  std::string dir = bench::tmpFolder();
  std::string screenFile = dir + "/screen", bigFile = dir + "/big";
  double mib = 0;
  if (!echoOnly) {
    writeFile(screenFile, fullScreen());
    std::string big = bigOutput();
    writeFile(bigFile, big);
    mib = static_cast<double>(big.size()) / (1 << 20);
  }

  {
    LumvaneDaemon d;
    TmuxServer s(tmuxBin);

    // Keystroke echo.
    auto [el, et] = echoBoth(d, s);
    Summary eo = echoDaemonOnly(d);
    std::printf("keystroke echo through an attached client (%d keys, 200x50):\n", kEchoKeys);
    std::printf("  lumvane: p50 %.3f ms, p99 %.3f ms\n", el.mid, el.high);
    std::printf("  tmux:    p50 %.3f ms, p99 %.3f ms\n", et.mid, et.high);
    std::printf("  (lumvane daemon alone, frames on a socket: p50 %.3f ms, p99 %.3f ms)\n", eo.mid, eo.high);
    std::printf("  ratio (tmux / lumvane, above 1 is faster): p50 %.2fx, p99 %.2fx\n", et.mid / el.mid,
                et.high / el.high);
    std::fflush(stdout);
    if (echoOnly) {
      bench::removeAll(dir);
      return 0;
    }

    // Attach to a full coloured screen. The lumvane pane starts at the
    // daemon's default size and draws once the first client has set 200x50.
    long pane = d.newPane(screenPane(screenFile, true));
    {
      PtyClient first({bench::lumvaneBin(), "attach", std::to_string(pane)}, d.env(), 200, 50);
      if (!first.waitFor("ENDMARK")) bench::die("lumvane: the screen was never drawn");
      first.quit(kLumvaneDetach);
    }
    Summary al = attachTimes(
        [&] {
          return std::make_unique<PtyClient>(std::vector<std::string>{bench::lumvaneBin(), "attach", std::to_string(pane)},
                                             d.env(), 200, 50);
        },
        kLumvaneDetach);
    d.cli({"close", std::to_string(pane)});
    s.session("screen", 200, 50, screenPane(screenFile, false));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Summary at = attachTimes(
        [&] {
          return std::make_unique<PtyClient>(s.argv({"attach", "-t", "screen"}), s.env(), 200, 50);
        },
        kTmuxDetach);
    s.cmd({"kill-session", "-t", "screen"});
    std::printf("attach to a full 200x50 coloured screen (%d attaches, from starting the client):\n", kAttachRuns);
    std::printf("  lumvane: median %.2f ms, p90 %.2f ms\n", al.mid, al.high);
    std::printf("  tmux:    median %.2f ms, p90 %.2f ms\n", at.mid, at.high);
    std::printf("  ratio (tmux / lumvane): %.2fx\n", at.mid / al.mid);
    std::fflush(stdout);

    // Output with one attached viewer.
    double bestL = 1e9, bestT = 1e9;
    for (int i = 0; i < kThroughputRuns; i++) {
      long p = d.newPane(bigPane(bigFile));
      double a = throughputOnce([&] {
        return std::make_unique<PtyClient>(std::vector<std::string>{bench::lumvaneBin(), "attach", std::to_string(p)}, d.env(),
                                           200, 50);
      });
      d.cli({"close", std::to_string(p)});
      s.session("big", 200, 50, bigPane(bigFile));
      double b = throughputOnce([&] {
        return std::make_unique<PtyClient>(s.argv({"attach", "-t", "big"}), s.env(), 200, 50);
      });
      s.cmd({"kill-session", "-t", "big"});
      std::printf("  run %d: lumvane %.2f s (%.0f MiB/s), tmux %.2f s (%.0f MiB/s)\n", i + 1, a, mib / a, b, mib / b);
      std::fflush(stdout);
      bestL = std::min(bestL, a);
      bestT = std::min(bestT, b);
    }
    std::printf("output with one attached viewer (%.0f MiB, 200x50, best of %d):\n", mib, kThroughputRuns);
    std::printf("  lumvane: %.2f s, %.0f MiB/s\n", bestL, mib / bestL);
    std::printf("  tmux:    %.2f s, %.0f MiB/s\n", bestT, mib / bestT);
    std::printf("  ratio (lumvane throughput / tmux): %.2fx\n", bestT / bestL);
  }
  bench::removeAll(dir);
  return 0;
}
