// The embedded tree: what the build put in matches the files of this folder,
// in the shape the install command and the agents rely on.
#include "integrations/builtin.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/files.h"
#include "base/hook_guard.h"

namespace lumvane::integrations {
namespace {

using nlohmann::ordered_json;

// Gives a copy of the file's bytes. A path the tree lacks is recorded as a failure and yields an
// empty string, on which the tests that parse JSON then end, since the parser throws on empty
// input.
std::string builtin(std::string_view path) {
  const std::string_view* data = find(path);
  EXPECT_NE(data, nullptr) << path;
  return data ? std::string(*data) : "";
}

// The list pins 7 files and the 10 folders derived from their paths, so an added, moved or renamed
// file changes it. A dot sorts before letters, which puts ".claude-plugin" ahead of "lumvane".
TEST(Builtin, TheTreeInWalkOrder) {
  const std::vector<std::pair<std::string, bool>> want = {
      {"integrations", true},
      {"integrations/claude-code", true},
      {"integrations/claude-code/.claude-plugin", true},
      {"integrations/claude-code/.claude-plugin/marketplace.json", false},
      {"integrations/claude-code/lumvane", true},
      {"integrations/claude-code/lumvane/.claude-plugin", true},
      {"integrations/claude-code/lumvane/.claude-plugin/plugin.json", false},
      {"integrations/claude-code/lumvane/bin", true},
      {"integrations/claude-code/lumvane/bin/lumvane-hook", false},
      {"integrations/claude-code/lumvane/hooks", true},
      {"integrations/claude-code/lumvane/hooks/hooks.json", false},
      {"integrations/claude-code/lumvane/skills", true},
      {"integrations/claude-code/lumvane/skills/lumvane-agents", true},
      {"integrations/claude-code/lumvane/skills/lumvane-agents/SKILL.md", false},
      {"integrations/claude-code/lumvane/skills/lumvane-history", true},
      {"integrations/claude-code/lumvane/skills/lumvane-history/SKILL.md", false},
      {"integrations/omp-lumvane.ts", false},
  };
  std::vector<std::pair<std::string, bool>> got;
  for (const Entry& e : walk()) {
    got.emplace_back(e.path, e.dir);
    // Checks both directions: a folder carries no bytes, and a file must carry some.
    EXPECT_EQ(e.dir, e.data.empty()) << e.path;
  }
  EXPECT_EQ(got, want);

  std::vector<Entry> sub = walk("integrations/claude-code");
  // The 17 entries less "integrations" itself and omp-lumvane.ts. It is an ASSERT because front()
  // needs a non-empty vector.
  ASSERT_EQ(sub.size(), 15u);
  EXPECT_EQ(sub.front().path, "integrations/claude-code");
  // After this root the embedded paths go on with "-" where a "/" is required.
  EXPECT_TRUE(walk("integrations/claude").empty()) << "a name's prefix is no folder";
  EXPECT_TRUE(walk("integrations/omp-lumvane.ts").empty());
  EXPECT_EQ(find("integrations/claude-code"), nullptr) << "folders hold no bytes";
}

// The build embeds the files as they are in the repository, byte for byte.
TEST(Builtin, BytesMatchTheSourceFiles) {
  // The loop sees only what was embedded, so this count is what notices a file left out of the
  // build.
  ASSERT_EQ(builtinFiles().size(), 7u);
  for (const BuiltinFile& f : builtinFiles()) {
    std::string rel(f.path.substr(std::string_view("integrations/").size()));
    auto src = readFile(std::string(LUMVANE_SOURCE_DIR) + "/integrations/" + rel);
    ASSERT_TRUE(src.ok()) << src.error();
    EXPECT_EQ(std::string(f.data), src.value()) << f.path;
    EXPECT_FALSE(f.data.empty()) << f.path;
  }
}

TEST(Builtin, HookTableHasSixEventsAndOneTimeOut) {
  ordered_json table = ordered_json::parse(builtin("integrations/claude-code/lumvane/hooks/hooks.json"));
  ASSERT_EQ(table.size(), 1u);
  const ordered_json& hooks = table.at("hooks");
  std::vector<std::string> events;
  for (const auto& [event, groups] : hooks.items()) {
    events.push_back(event);
    ASSERT_EQ(groups.size(), 1u) << event;
    // The group's one key is "hooks", which leaves no room for a matcher.
    ASSERT_EQ(groups[0].size(), 1u) << event;
    ASSERT_EQ(groups[0]["hooks"].size(), 1u) << event;
    // The inner quotes keep a plugin root with spaces one shell word. The event name follows as
    // the script's first argument, as in "${CLAUDE_PLUGIN_ROOT}/bin/lumvane-hook" Stop.
    ordered_json want = {{"type", "command"}, {"command", "\"${CLAUDE_PLUGIN_ROOT}/bin/lumvane-hook\" " + event}};
    if (event == "PermissionRequest") want["timeout"] = 600;
    // Whole objects are compared, so a timeout on another event fails too.
    EXPECT_EQ(groups[0]["hooks"][0], want) << event;
  }
  // ordered_json keeps the keys in file order, so the order of the events counts here.
  EXPECT_EQ(events, (std::vector<std::string>{"SessionStart", "SessionEnd", "UserPromptSubmit", "Notification", "Stop",
                                              "PermissionRequest"}));
}

TEST(Builtin, ManifestsAndSkills) {
  ordered_json market = ordered_json::parse(builtin("integrations/claude-code/.claude-plugin/marketplace.json"));
  EXPECT_EQ(market["name"], "lumvane");
  EXPECT_EQ(market["owner"], ordered_json({{"name", "Lumvane"}}));
  ASSERT_EQ(market["plugins"].size(), 1u);
  EXPECT_EQ(market["plugins"][0]["name"], "lumvane");
  // Relative to integrations/claude-code, this leads to the folder that holds the plugin.json read
  // next.
  EXPECT_EQ(market["plugins"][0]["source"], "./lumvane");

  ordered_json plugin = ordered_json::parse(builtin("integrations/claude-code/lumvane/.claude-plugin/plugin.json"));
  EXPECT_EQ(plugin["name"], "lumvane");
  // A new version in plugin.json has to be entered here as well.
  EXPECT_EQ(plugin["version"], "0.4.0");
  EXPECT_EQ(plugin["author"], ordered_json({{"name", "Lumvane"}}));

  for (const std::string name : {"lumvane-agents", "lumvane-history"}) {
    std::string skill = builtin("integrations/claude-code/lumvane/skills/" + name + "/SKILL.md");
    // Searching backwards from position 0 can only match at the very start, so 0 means the skill
    // opens with this front matter, its name equal to its folder's.
    EXPECT_EQ(skill.rfind("---\nname: " + name + "\ndescription: ", 0), 0u) << name;
    EXPECT_NE(skill.find("\n---\n"), std::string::npos) << name;
  }
}

TEST(Builtin, HookScriptTemplate) {
  std::string script = builtin("integrations/claude-code/lumvane/bin/lumvane-hook");
  EXPECT_EQ(script.rfind("#!/bin/sh\n", 0), 0u);
  // Outside Lumvane it ends first; a program that has gone is said once;
  // otherwise the program takes over.
  const std::string guard =
      hookProgramGuard("@BIN@", kClaudeHookMark,
                       "run \"lumvane install claude\" again with an installed lumvane (make install puts it in "
                       "~/.local/bin)",
                       "exit 0");
  // The newlines at both ends make this match a whole line, not part of one.
  size_t outside = script.find("\n[ -n \"$LUMVANE_SOCKET\" ] || exit 0\n");
  size_t gone = script.find("\n" + guard);
  // These must stop the test: npos is the largest size_t, so a missing guard would still pass the
  // order check below.
  ASSERT_NE(outside, std::string::npos) << script;
  ASSERT_NE(gone, std::string::npos) << script;
  EXPECT_LT(outside, gone);
  // Nothing may stand between the guard and the exec, nor after it. The embedded script still
  // holds the @BIN@ placeholder, and "$1" is the event name from the hook table.
  EXPECT_TRUE(script.ends_with("\n" + guard + "exec @BIN@ hook claude \"$1\"\n")) << script;
}

}  // namespace
}  // namespace lumvane::integrations
