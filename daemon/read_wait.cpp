// "read" and "wait": an agent's latest turn as text, or the pane's screen.
#include <chrono>
#include <thread>

#include "chat/turn_text.h"
#include "daemon/daemon.h"
#include "daemon/remote/remote.h"

namespace lumvane {

using nlohmann::json;

namespace {

// Keeps at most the last `limit` bytes behind "…", starting on a whole
// character.
std::string cutTo(const std::string& s, int64_t limit) {
  if (static_cast<int64_t>(s.size()) <= limit) return s;
  size_t from = s.size() - static_cast<size_t>(limit);
  while (from < s.size() && (static_cast<unsigned char>(s[from]) & 0xC0) == 0x80) from++;
  return "\u2026" + s.substr(from);
}

std::string trimRight(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\n' || s.back() == '\t')) s.pop_back();
  return s;
}

}  // namespace

bool Daemon::paneExists(int64_t id) {
  Lock lk(*this);
  for (Pane* p : model.panes())
    if (p->ID == id) return true;
  return false;
}

json Daemon::readPane(int64_t pane, bool screen, int64_t limit) {
  std::string id = std::to_string(pane);
  if (!paneExists(pane)) return json{{"ok", false}, {"out", "No pane " + id + "."}};
  std::shared_ptr<chat::Follower> f = screen ? nullptr : remote->follower(pane);
  limit = std::clamp<int64_t>(limit, 200, 200000);
  if (f) {
    f->CatchUp();
    remote->feedTitle(pane, *f);
    bool working = f->Working();
    std::string text = chat::TurnText(f->TurnItems(), f->Agent(), pane, working);
    return json{{"ok", true}, {"out", cutTo(text, limit)}, {"working", working}};
  }
  if (TermPtr t = term(pane)) return json{{"ok", true}, {"out", cutTo(trimRight(t->Text()), limit)}};
  return json{{"ok", false}, {"out", "Pane " + id + " isn't a terminal that's running."}};
}

json Daemon::waitPane(int64_t pane, std::chrono::nanoseconds timeout, const std::function<bool()>& probe) {
  using clock = std::chrono::steady_clock;
  std::string id = std::to_string(pane);
  if (!paneExists(pane)) return json{{"ok", false}, {"out", "No pane " + id + "."}};
  auto f = remote->follower(pane);
  if (!f)
    return json{{"ok", false},
                {"out", "No agent in pane " + id + " (or it hasn't started a session yet): nothing to wait for."}};
  auto start = clock::now();
  f->CatchUp();
  remote->feedTitle(pane, *f);
  size_t startItems = f->ItemCount();
  bool seenWorking = f->Working();
  for (;;) {
    if (!probe()) return json{{"ok", false}, {"out", "Stopped: the caller went away."}};
    if (f->Working()) {
      seenWorking = true;
    } else if (seenWorking || f->ItemCount() > startItems || clock::now() - start > std::chrono::seconds(15)) {
      json r = readPane(pane, false, 8000);
      return json{{"ok", r["ok"]}, {"out", r["out"]}};
    }
    if (timeout.count() > 0 && clock::now() - start > timeout) {
      auto secs = std::chrono::duration_cast<std::chrono::seconds>(timeout).count();
      return json{{"ok", false},
                  {"out", "Still working after " + std::to_string(secs) + " s (lumvane wait " + id +
                              " --timeout N to wait longer, 0 for no limit)."},
                  {"timedOut", true}};
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    f->CatchUp();
    remote->feedTitle(pane, *f);
  }
}

void Daemon::setAttentionSeen(int64_t id) {
  bool cleared = false;
  {
    Lock lk(*this);
    auto loc = model.locate(id);
    if (loc && loc.tab->pane.live.attention && loc.tab->pane.live.attention->Kind != "approval") {
      loc.tab->pane.live.attention.reset();
      cleared = true;
    }
  }
  if (cleared) touch();
}

}  // namespace lumvane
