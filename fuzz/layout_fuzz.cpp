// Control requests served by a daemon record with a small layout and no
// running panes: layout operations (those that start no shell and type into
// none) and the other short requests, each line of the input one request.
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json_out.h"
#include "daemon/approvals.h"
#include "daemon/daemon.h"
#include "daemon/remote/remote.h"
#include "fuzz/daemon_record.h"

using nlohmann::json;
using namespace lumvane;
using fuzz::exactNumbers;

namespace {

bool served(const std::string& cmd, const std::string& op) {
  // Requests that start shells, type, wait or stop the daemon are left out.
  if (cmd == "read" || cmd == "wait" || cmd == "stop" || cmd == "attach") return false;
  if (cmd != "layout") return true;
  return op != "new-tab" && op != "split" && op != "key" && op != "send";
}

struct Fixture {
  Daemon d;
  int fds[2] = {-1, -1};
  Fixture() {
    fuzz::useTempFolder(d);
    d.remote = std::make_unique<Remote>(d);  // nothing paired: no relay
    d.approvals = std::make_unique<Approvals>(d);
    if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) abort();
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Fixture* f = new Fixture();  // kept: the record is never destroyed
  Daemon& d = f->d;
  d.whileLocked([&] {
    d.model = decodeModel(fuzz::kSampleState);
  });
  std::string_view in(reinterpret_cast<const char*>(data), size);
  int servedCount = 0;
  for (size_t i = 0; i < in.size() && servedCount < 16;) {
    size_t e = in.find('\n', i);
    if (e == std::string_view::npos) e = in.size();
    auto r = parseRequest(std::string(in.substr(i, e - i)));
    i = e + 1;
    if (!r) continue;
    if (!served(r->str("cmd"), r->str("op"))) continue;
    servedCount++;
    Conn c{f->fds[0], {}};
    Answer a = d.command(c, *r);
    json tree = d.tree();
    std::string line = answerLine(a);
    bool exact = line.empty() || exactNumbers(json::parse(line));
    if (!exact || !exactNumbers(tree)) {
      fprintf(stderr, "the daemon sent a number that readers of doubles cannot take exactly:\n%s\n%s\n",
              line.c_str(), writeJSON(tree).c_str());
      abort();
    }
  }
  return 0;
}
