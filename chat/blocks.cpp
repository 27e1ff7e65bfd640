/*
 * Keeps a list of recent shell commands for each pane, with their output taken from the text on
 * the pane's screen. Start adds a running block, Refresh updates the output of the newest running
 * one, and End closes it with exit code and duration. These methods, like List and Forget, hold
 * one mutex throughout and hand out copies. OutputAfter does the text work and touches no shared
 * state.
 */
#include "chat/blocks.h"

#include <charconv>

#include "base/time_util.h"
#include "base/utf8.h"
#include "chat/js/js.h"

namespace lumvane::chat {

using js::jsQuote;
using js::jsTrim;
using js::jsTrimEnd;
using js::u16len;

namespace {

// The parts are views into s, which must outlive them.
std::vector<std::string_view> splitLines(std::string_view s) {
  std::vector<std::string_view> out;
  for (size_t i = 0;;) {
    size_t lf = s.find('\n', i);
    out.push_back(s.substr(i, lf == std::string_view::npos ? std::string_view::npos : lf - i));
    if (lf == std::string_view::npos) return out;
    i = lf + 1;
  }
}

bool blank(std::string_view s) { return jsTrim(s).empty(); }

// The longest tail of s of at most max UTF-16 units that starts on a whole
// character: a character of two units is never cut in half.
std::string tailUnits(std::string_view s, size_t max) {
  size_t total = u16len(s);
  size_t i = 0;
  while (i < s.size() && total > max) {
    uint32_t cp;
    size_t n = decodeUTF8(s.substr(i), &cp);
    if (n == 0) {
      n = 1;  // an invalid byte counts as one unit
      cp = 0xFFFD;
    }
    total -= cp >= 0x10000 ? 2 : 1;
    i += n;
  }
  return std::string(s.substr(i));
}

}  // namespace

// The exit code, duration and truncation mark are written only once set, so a reader can tell "not
// yet known" from zero.
std::string ShellBlock::MarshalJSON() const {
  std::string b = "{\"id\":";
  jsQuote(b, ID);
  b += ",\"command\":";
  jsQuote(b, Command);
  b += ",\"startedAt\":" + std::to_string(StartedAt);
  b += Running ? ",\"running\":true" : ",\"running\":false";
  if (Exit) b += ",\"exit\":" + std::to_string(*Exit);
  if (Ms) b += ",\"ms\":" + std::to_string(*Ms);
  b += ",\"output\":";
  jsQuote(b, Output);
  if (Truncated) b += ",\"truncated\":true";
  b += '}';
  return b;
}

Blocks::Blocks(Clock now) : now_(now ? std::move(now) : Clock(nowMillis)) {}

// The caller must hold mu_. The reference points into the pane's list and holds only until that
// list changes.
ShellBlock& Blocks::startLocked(int64_t pane, std::string command, int64_t t) {
  std::vector<ShellBlock>& list = panes_[pane];
  ShellBlock b;
  b.ID = "b" + std::to_string(++seq_);
  b.Command = std::move(command);
  b.StartedAt = t;
  b.Running = true;
  list.push_back(std::move(b));
  // Drops the oldest blocks; the new one is at the end and stays.
  if (list.size() > kPerPane) list.erase(list.begin(), list.end() - kPerPane);
  return list.back();
}

ShellBlock Blocks::Start(int64_t pane, std::string command) {
  std::lock_guard lk(mu_);
  return startLocked(pane, std::move(command), now_());
}

ShellBlock Blocks::End(int64_t pane, const std::string& command, int exitCode, std::string_view screen) {
  std::lock_guard lk(mu_);
  const int64_t t = now_();
  std::vector<ShellBlock>& list = panes_[pane];
  ShellBlock* b = nullptr;
  // Searched from the newest, so that of two equal commands the later one is closed.
  for (auto p = list.rbegin(); p != list.rend(); ++p) {
    if (p->Running && p->Command == command) {
      b = &*p;
      break;
    }
  }
  // The start was never recorded or its block is gone. The new block starts at t, so its duration
  // is 0.
  if (!b) b = &startLocked(pane, command, t);
  // Leaves no other block of the pane running, so a later Refresh can't fill in an abandoned one.
  for (ShellBlock& other : panes_[pane])
    if (&other != b) other.Running = false;
  auto [out, cut] = OutputAfter(screen, command);
  b->Running = false;
  b->Exit = exitCode;
  // A clock set back in the meantime gives 0, not a negative duration.
  b->Ms = t - b->StartedAt < 0 ? 0 : t - b->StartedAt;
  b->Output = std::move(out);
  if (cut) b->Truncated = true;
  return *b;
}

std::optional<ShellBlock> Blocks::Refresh(int64_t pane, std::string_view screen) {
  std::lock_guard lk(mu_);
  auto p = panes_.find(pane);
  if (p == panes_.end()) return std::nullopt;
  for (auto b = p->second.rbegin(); b != p->second.rend(); ++b) {
    if (!b->Running) continue;
    auto [out, cut] = OutputAfter(screen, b->Command);
    // No value means there is nothing new to show.
    if (out == b->Output) return std::nullopt;
    b->Output = std::move(out);
    if (cut) b->Truncated = true;
    return *b;
  }
  return std::nullopt;
}

std::vector<ShellBlock> Blocks::List(int64_t pane) const {
  std::lock_guard lk(mu_);
  auto p = panes_.find(pane);
  return p == panes_.end() ? std::vector<ShellBlock>{} : p->second;
}

void Blocks::Forget(int64_t pane) {
  std::lock_guard lk(mu_);
  panes_.erase(pane);
}

std::pair<std::string, bool> OutputAfter(std::string_view screen, std::string_view command) {
  std::string text;
  text.reserve(screen.size());
  for (char c : screen)
    if (c != '\r') text += c;
  std::vector<std::string_view> lines = splitLines(text);
  while (!lines.empty() && blank(lines.back())) lines.pop_back();

  std::vector<std::string_view> cmdLines = splitLines(command);
  std::string first = jsTrim(cmdLines.at(0));
  if (first.empty()) return {"", false};

  size_t at = lines.size();
  std::string matched;
  // Searched from the bottom, so the latest run of a repeated command is found. The line need only
  // end with the command, as a prompt may stand before it.
  for (size_t i = lines.size(); i-- > 0;) {
    std::string end = jsTrimEnd(lines[i]);
    if (end.size() >= first.size() && end.compare(end.size() - first.size(), first.size(), first) == 0) {
      at = i;
      matched = std::move(end);
      break;
    }
  }
  if (at == lines.size()) return {"", false};

  // Skips as many lines as the command has, so the rest of a multi-line command doesn't count as
  // output.
  size_t from = at + cmdLines.size();
  std::vector<std::string_view> out;
  for (size_t i = from; i < lines.size(); i++) out.push_back(lines[i]);

  std::string prompt = jsTrim(std::string_view(matched).substr(0, matched.size() - first.size()));
  // From "$ ls" and the command ls the prompt is "$", and lines at the end that start with it are
  // removed. An empty prompt would match every line and remove all output.
  if (!prompt.empty()) {
    while (!out.empty() && jsTrim(out.back()).compare(0, prompt.size(), prompt) == 0) out.pop_back();
    while (!out.empty() && blank(out.back())) out.pop_back();
  }
  bool cut = out.size() > kBlockLines;
  if (cut) out.erase(out.begin(), out.end() - kBlockLines);
  std::string joined;
  for (size_t i = 0; i < out.size(); i++) {
    if (i) joined += '\n';
    joined += out[i];
  }
  // Applied after the limit on lines, since a few very long lines can still be too much. Both cuts
  // keep the end of the output.
  if (u16len(joined) > kBlockUnits) {
    joined = tailUnits(joined, kBlockUnits);
    cut = true;
  }
  return {std::move(joined), cut};
}

}  // namespace lumvane::chat
