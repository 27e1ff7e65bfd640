// Chat messages for the phones: the backfill of a 100,000-item chat (time
// and bytes of the messages as sent), and Changes after one new item, in
// that chat and in a 1,000-item one: the cost must follow the change, not
// the chat.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "bench/bench_gen.h"
#include "chat/follower.h"
#include "chat/js/js.h"

namespace {

using bench::seconds;
using lumvane::chat::Item;
using lumvane::chat::Message;

const char* const kWords[] = {"the", "file", "function", "return", "error", "caf\u00e9", "\u4e2d\u6587", "\U0001F600"};

std::string line(bench::TextGen& g, size_t i) {
  std::string text;
  lumvane::chat::js::jsQuote(text, g.text(10 + g.below(60)));
  return R"({"type":"user","uuid":"u)" + std::to_string(i) + R"(","message":{"content":)" + text + "}}\n";
}

template <class F>
double perCall(int n, F&& f) {
  auto t0 = std::chrono::steady_clock::now();
  for (int i = 0; i < n; i++) f();
  return seconds(std::chrono::steady_clock::now() - t0) / n;
}

void run(const std::string& dir, size_t items) {
  std::string path = dir + "/chat" + std::to_string(items) + ".jsonl";
  {
    std::ofstream f(path, std::ios::binary);
    bench::TextGen g(3, kWords);
    for (size_t i = 0; i < items; i++) f << line(g, i);
  }
  auto f = lumvane::chat::NewFollower(1, path, "claude");
  while (!f->Update().empty()) {
  }
  size_t bytes = 0, messages = 0;
  double backfill = perCall(50, [&] {
    auto ms = f->Backfill();
    messages = ms.size();
    bytes = 0;
    for (const Message& m : ms) bytes += m.MarshalJSON().size();
  });
  {
    std::ofstream out(path, std::ios::app | std::ios::binary);
    bench::TextGen g(9, kWords);
    out << line(g, items);
  }
  std::vector<Item> fresh = f->Update();
  size_t changeBytes = 0;
  double changes = perCall(20000, [&] {
    auto ms = f->Changes(fresh);
    changeBytes = ms.at(0).MarshalJSON().size();
  });
  std::printf("%7zu items: backfill %8.3f ms, %zu message(s), %zu bytes; Changes of 1 item %8.2f us, %zu bytes\n",
              items, backfill * 1e3, messages, bytes, changes * 1e6, changeBytes);
  unlink(path.c_str());
}

}  // namespace

int main() {
  std::string dir = bench::scratchFolder();
  run(dir, 1000);
  run(dir, 100000);
  rmdir(dir.c_str());
  return 0;
}
