#include "cmd/lumvane/options.h"

#include <gtest/gtest.h>

namespace lumvane::cli {
namespace {

struct FlagCase {
  std::vector<std::string> words;
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
};

TEST(ParseFlags, Table) {
  const std::set<std::string> booleans = {"json", "quiet"};
  const std::vector<FlagCase> cases = {
      {{}, {}, {}},
      {{"--name", "x"}, {{"name", "x"}}, {}},
      {{"--name=x"}, {{"name", "x"}}, {}},
      {{"--name", "x", "--name", "y"}, {{"name", "y"}}, {}},
      {{"--name=a=b="}, {{"name", "a=b="}}, {}},
      {{"--name="}, {{"name", ""}}, {}},
      // A value option at the end has the empty value.
      {{"ls", "--cwd"}, {{"cwd", ""}}, {"ls"}},
      {{"--json"}, {{"json", "1"}}, {}},
      {{"--json=0"}, {{"json", "0"}}, {}},
      {{"--json="}, {{"json", ""}}, {}},
      // A boolean does not take the next word.
      {{"--json", "x"}, {{"json", "1"}}, {"x"}},
      // A value option takes the next word whatever it is.
      {{"--run", "--every", "1h"}, {{"run", "--every"}}, {"1h"}},
      {{"--run", "--json"}, {{"run", "--json"}}, {}},
      // "--" is positional and parsing goes on after it.
      {{"a", "--", "--b", "c"}, {{"b", "c"}}, {"a", "--"}},
      {{"--=x"}, {{"", "x"}}, {}},
      {{"-x", "-", "--quiet", "rm", "7"}, {{"quiet", "1"}}, {"-x", "-", "rm", "7"}},
      {{"--every", "1h", "--at=09:30", "add"}, {{"every", "1h"}, {"at", "09:30"}}, {"add"}},
  };
  for (const auto& c : cases) {
    std::string label;
    for (const auto& w : c.words) label += "[" + w + "]";
    SCOPED_TRACE(label);
    Flags f = parseFlags(c.words, booleans);
    EXPECT_EQ(f.options, c.options);
    EXPECT_EQ(f.positional, c.positional);
  }
}

}  // namespace
}  // namespace lumvane::cli
