/*
 * Compares the text of whole turns with exact strings, so that the header, the choice of items,
 * their order and the blank lines between them are checked together.
 */
#include "chat/turn_text.h"

#include <gtest/gtest.h>

namespace lumvane::chat {
namespace {

// The default text suits kinds that show none, such as "turn".
Item item(const char* k, const char* text = "") {
  Item it;
  it.K = k;
  it.Text = text;
  return it;
}

// Text stays empty because a tool part is built from the name, title and status.
Item tool(const char* name, const char* title, const char* status) {
  Item it = item("tool");
  it.Tool = name;
  it.Title = title;
  it.Status = status;
  return it;
}

// The agents "" and "gemini" expect the Claude header, which pins the fallback. An empty reply
// still counts as a part, so four newlines stand between its neighbours: two before it and two
// before the next part.
TEST(TurnText, Renders) {
  struct Case {
    const char* name;
    std::vector<Item> items;
    const char* agent;
    int64_t pane;
    bool working;
    const char* want;
  } cases[] = {
      {"nothing yet", {}, "codex", 7, false, "Codex in pane 7 \u00b7 idle\n\n(nothing in this conversation yet)"},
      {"the last prompt starts the turn",
       {item("assistant", "hi"), item("user", "a\nb"), tool("Bash", "ls", "running")},
       "claude", 3, true,
       "Claude in pane 3 \u00b7 working\n\n> a\n> b\n\n[Bash] ls (running)"},
      {"without a prompt every reply shows, thinking does not",
       {item("assistant", "one"), item("thinking", "hmm"), item("assistant", "two")},
       "omp", 12, false, "oh-my-pi in pane 12 \u00b7 idle\n\none\n\ntwo"},
      {"an empty reply is an empty part",
       {item("user", "q"), item("assistant", ""), item("assistant", "a")},
       "agy", 1, false, "Antigravity in pane 1 \u00b7 idle\n\n> q\n\n\n\na"},
      {"tool states, notes and turn ends",
       {item("user", "go"), tool("Edit", "Edited a.c", "error"), tool("Read", "Read b.c", "ok"),
        item("note", "Interrupted"), item("turn")},
       "", 2, false,
       "Claude in pane 2 \u00b7 idle\n\n> go\n\n[Edit] Edited a.c (failed)\n\n[Read] Read b.c\n\n(Interrupted)"},
      {"only items that show nothing", {item("thinking", "x"), item("turn")}, "gemini", 4, false,
       "Claude in pane 4 \u00b7 idle\n\n(nothing in this conversation yet)"},
      {"a prompt alone", {item("user", "")}, "claude", 5, true, "Claude in pane 5 \u00b7 working\n\n> "},
      {"an earlier prompt is not shown",
       {item("user", "first"), item("assistant", "r1"), item("user", "second\n"), item("turn")},
       "claude", 6, false, "Claude in pane 6 \u00b7 idle\n\n> second\n> "},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the printed name tells which row failed.
  for (const Case& c : cases) EXPECT_EQ(TurnText(c.items, c.agent, c.pane, c.working), c.want) << c.name;
}

}  // namespace
}  // namespace lumvane::chat
