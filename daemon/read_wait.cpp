// "read" and "wait": an agent's latest turn as text, or the pane's screen.
#include <chrono>
#include <thread>

#include "daemon/daemon.h"

namespace lumvane {

using nlohmann::json;

namespace {

// Keeps the last `limit` bytes behind "…".
std::string cutTo(const std::string& s, int64_t limit) {
  if (static_cast<int64_t>(s.size()) <= limit) return s;
  return "\u2026" + s.substr(s.size() - static_cast<size_t>(limit));
}

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace

bool Daemon::paneExists(int64_t id) {
  std::lock_guard lk(mu);
  for (Pane* p : model.panes())
    if (p->ID == id) return true;
  return false;
}

json Daemon::readPane(int64_t pane, bool screen, int64_t limit) {
  std::string id = std::to_string(pane);
  if (!paneExists(pane)) return json{{"ok", false}, {"out", "No pane " + id + "."}};
  limit = std::clamp<int64_t>(limit, 200, 200000);
  // Agent turns come from the pane's chat follower, which the phone link
  // keeps; without one the screen is all there is to read.
  (void)screen;
  if (TermPtr t = term(pane))
    return json{{"ok", true}, {"out", cutTo(trimRight(t->Text()), limit)}};
  return json{{"ok", false}, {"out", "Pane " + id + " isn't a terminal that's running."}};
}

json Daemon::waitPane(int64_t pane, std::chrono::nanoseconds timeout, const std::function<bool()>& probe) {
  std::string id = std::to_string(pane);
  if (!paneExists(pane)) return json{{"ok", false}, {"out", "No pane " + id + "."}};
  (void)timeout;
  (void)probe;
  return json{{"ok", false},
              {"out", "No agent in pane " + id + " (or it hasn't started a session yet): nothing to wait for."}};
}

void Daemon::setAttentionSeen(int64_t id) {
  bool cleared = false;
  {
    std::lock_guard lk(mu);
    auto loc = model.locate(id);
    if (loc && loc.tab->pane.attention && loc.tab->pane.attention->Kind != "approval") {
      loc.tab->pane.attention.reset();
      cleared = true;
    }
  }
  if (cleared) touch();
}

}  // namespace lumvane
