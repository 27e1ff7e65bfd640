// Agent transcripts line by line. The first line names the agent, so every
// reader that NewTranscript hands out is reached; the rest are the
// transcript's lines. The reading of tool calls answered in the terminal
// takes the same lines. A reader fed by Take ends as one fed by Feed.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "chat/transcript.h"
#include "chat/turn_text.h"

using namespace lumvane;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos || nl > 32) return 0;
  std::string_view agent = in.substr(0, nl);
  std::vector<std::string_view> lines;
  for (size_t i = nl + 1; i < in.size();) {
    size_t e = in.find('\n', i);
    if (e == std::string_view::npos) e = in.size();
    lines.push_back(in.substr(i, e - i));
    i = e + 1;
  }

  // Fed one line at a time, as a live transcript grows.
  auto one = chat::NewTranscript(agent);
  for (const auto& l : lines) {
    (void)one->Feed(std::span<const std::string_view>(&l, 1));
    (void)one->Meta();
  }
  // Fed at once, as an archived transcript is read: the same chat.
  auto all = chat::NewTranscript(agent);
  (void)all->Feed(std::span<const std::string_view>(lines));
  if (all->Items() != one->Items()) {
    fprintf(stderr, "the chat depends on how the lines were batched\n");
    abort();
  }
  // Taken without the change record, as the history index reads a copy:
  // the same chat and the same state.
  auto taken = chat::NewTranscript(agent);
  taken->Take(std::span<const std::string_view>(lines));
  if (taken->Items() != all->Items() || taken->Meta() != all->Meta()) {
    fprintf(stderr, "Take reads other items or state than Feed\n");
    abort();
  }
  for (const auto& it : one->Items()) (void)it.MarshalJSON();
  (void)chat::TurnText(one->Items(), agent, 1, one->Meta().Working);

  for (const auto& l : lines) (void)chat::toolEvents(l);
  return 0;
}
