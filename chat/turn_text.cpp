/*
 * Renders the newest turn of a conversation as a header line followed by quoted prompts, replies,
 * tool lines and notes in item order.
 */
#include "chat/turn_text.h"

#include <algorithm>

namespace lumvane::chat {

namespace {

// An agent name not listed here, the empty one included, gets the Claude label.
std::string_view label(std::string_view agent) {
  if (agent == "agy") return "Antigravity";
  if (agent == "omp") return "oh-my-pi";
  if (agent == "codex") return "Codex";
  return "Claude";
}

// The mark follows each newline too, so "a\nb" becomes "> a\n> b" and text that ends in a newline
// ends with a bare mark.
void quoted(std::string& out, std::string_view text) {
  out += "> ";
  for (char c : text) {
    out += c;
    if (c == '\n') out += "> ";
  }
}

}  // namespace

std::string TurnText(const std::vector<Item>& items, std::string_view agent, int64_t pane,
                     bool working) {
  std::string out(label(agent));
  out += " in pane ";
  out += std::to_string(pane);
  out += " \u00b7 ";
  out += working ? "working" : "idle";

  auto last = std::find_if(items.rbegin(), items.rend(), [](const Item& it) { return it.K == "user"; });
  bool hasUser = last != items.rend();
  // base() of a reverse iterator points one past its element, so one step back lands on the user
  // item itself.
  auto from = hasUser ? std::prev(last.base()) : items.begin();

  bool anyPart = false;
  for (auto it = from; it != items.end(); ++it) {
    const Item& item = *it;
    std::string part;
    if (item.K == "user") {
      quoted(part, item.Text);
    } else if (item.K == "assistant") {
      part = item.Text;
    } else if (item.K == "tool") {
      part = "[" + item.Tool + "] " + item.Title;
      if (item.Status == "error") {
        part += " (failed)";
      } else if (item.Status == "running") {
        part += " (running)";
      }
    } else if (item.K == "note") {
      part = "(" + item.Text + ")";
    } else {
      continue;
    }
    out += "\n\n";
    out += part;
    anyPart = true;
  }
  if (!hasUser && !anyPart) out += "\n\n(nothing in this conversation yet)";
  return out;
}

}  // namespace lumvane::chat
